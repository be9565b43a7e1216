// What the two menu commands write: the test shot "camshow.raw" (a frame exactly as the obtain
// thread assembled it), and the snapshot: "camshow.bmp" and "camshow.jpg" of the picture on
// screen, then the REXX procedure "camshow.cmd", whose non-empty result is shown in a box.
//
// Supply thread only: it is the only writer of displayBitmap and the only user of the encoder
// and of the interpreter. Every file is opened create-or-replace, write-only, deny read and
// write (an exclusive lock). A snapshot file that cannot be written whole, the open included
// (a file another program holds, a directory that cannot be written), keeps its old contents and
// is named in the result box; the other file and the script still follow. A test shot that
// fails is not reported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Dos.h"

inline constexpr const char* RawFileName = "camshow.raw";
inline constexpr const char* BmpFileName = "camshow.bmp";
inline constexpr const char* JpegFileName = "camshow.jpg";
// With "./" the interpreter takes the procedure from the current directory (it never looks
// there for a bare name), and never a same-named file elsewhere on its search path.
inline constexpr const char* ScriptName = "./camshow.cmd";
// The interpreter's shell environment, so that the procedure's commands reach the shell.
inline constexpr const char* ScriptEnvironment = "SYSTEM";

inline constexpr ULONG BmpHeaderSize = 26;
inline constexpr ULONG BmpFileSize = 230'426;

// A BMP pixel row holds 3 bytes a pixel, padded to a multiple of 4 bytes.
constexpr ULONG BmpRowBytes(ULONG width) { return (3 * width + 3) / 4 * 4; }
constexpr ULONG BmpFileSizeOf(ULONG width, ULONG height) {
  return BmpHeaderSize + BmpRowBytes(width) * height;
}
static_assert(BmpFileSizeOf(320, 240) == BmpFileSize);

// The frame bytes from start up to end.
void WriteTestShot(const std::uint8_t* start, const std::uint8_t* end);

// The 26-byte BMP header (12-byte core information header, the picture's width and height)
// and the rows of the bottom-up BGR bitmap of width x height (230,400 bytes at 320 x 240), each
// padded to BmpRowBytes.
void WriteBmpFile(const std::uint8_t* bitmap, ULONG width, ULONG height);

// Encodes displayBitmap and writes the JFIF header with camshow's comment and the encoder's
// data, FF D9 included.
void WriteJpegFile();

// Runs the procedure and shows its result, if any, in an information box with `caption`.
void RunScriptHook(const char* caption);

// BMP file, JPEG file, script hook, in this order.
void TakeSnapshot(const char* caption);
