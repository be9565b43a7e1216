// The files of the two menu commands (SnapshotFiles.h): the test shot, the snapshot's bitmap and
// JPEG, and the REXX procedure whose result is shown in a box. Supply thread.
#include "SnapshotFiles.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "DisplayBitmap.h"
#include "JfifHeader.h"
#include "JpegEncoder.h"
#include "MessageBoxes.h"
#include "RexxCall.h"
#include "StringTable.h"
#include "Viewer.h"

namespace {

constexpr ULONG SnapshotOpenFlags = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
constexpr ULONG SnapshotOpenMode =
    OPEN_FLAGS_SEQUENTIAL | OPEN_FLAGS_NOINHERIT | OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_WRITEONLY;
static_assert(SnapshotOpenFlags == 0x0012 && SnapshotOpenMode == 0x0191);

constexpr ULONG HoldFlags = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;

struct Part {
  const void* bytes;
  ULONG length;
};

// The encoder's output did not fit its buffer: there is no picture to write.
constexpr APIRET ERROR_BUFFER_OVERFLOW = 111;

// Writes the parts to `name` whole or not at all. The file under its own name is opened (and
// locked) first, without being truncated, so that a file another program holds is left alone;
// the bytes go to a temporary name beside it, which replaces the file only once every byte was
// written and the file closed. On a failure the old file stays as it was and one that this call
// created is removed. Answers NO_ERROR or the code of the open, write, close or rename that
// failed.
APIRET WriteWholeFile(const char* name, const std::vector<Part>& parts) {
  HFILE held = 0;
  ULONG action = 0;
  APIRET rc = DosOpen(name, &held, &action, 0, 0, HoldFlags, SnapshotOpenMode, nullptr);
  if (rc != NO_ERROR) return rc;
  const std::string temporary = std::string(name) + ".part";
  HFILE file = 0;
  ULONG ignored = 0;
  rc = DosOpen(temporary.c_str(), &file, &ignored, 0, 0, SnapshotOpenFlags, SnapshotOpenMode,
               nullptr);
  if (rc == NO_ERROR) {
    for (const Part& part : parts) {
      ULONG written = 0;
      rc = DosWrite(file, part.bytes, part.length, &written);
      if (rc == NO_ERROR && written != part.length) rc = ERROR_WRITE_FAULT;
      if (rc != NO_ERROR) break;
    }
    const APIRET closed = DosClose(file);
    if (rc == NO_ERROR) rc = closed;
    if (rc == NO_ERROR && std::rename(temporary.c_str(), name) != 0) rc = ERROR_WRITE_FAULT;
    if (rc != NO_ERROR) std::remove(temporary.c_str());
  }
  if (rc != NO_ERROR && action == FILE_CREATED) std::remove(name);
  DosClose(held);
  return rc;
}

// What a snapshot could not save, for the result box: one line per file.
std::string saveFailures;

void NoteFailure(const char* name, APIRET code) {
  char prefix[CodePrefixSize + 1] = {};
  WriteCodePrefix(code, prefix);
  saveFailures += std::string(prefix, CodePrefixSize) + name + " not saved!\n";
}

// "BM", file size, two reserved words, pixel data offset; then the core information header:
// its size, width, height (16 bits each), one plane, 24 bits per pixel. Little-endian.
std::array<std::uint8_t, BmpHeaderSize> bmpHeader = {
    'B', 'M', 0, 0, 0,  0, 0,   0, 0, 0, 26, 0, 0, 0,  //
    12,  0,   0, 0, 64, 1, 240, 0, 1, 0, 24, 0,        //
};

void PutLittleEndian(std::size_t offset, ULONG value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    bmpHeader[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The zero bytes that pad a pixel row to a multiple of 4.
constexpr std::uint8_t RowPadding[3] = {};

// The interpreter's result, kept for the life of the process: empty at start and after every
// release that succeeded.
RexxResult scriptResult;

}  // namespace

void WriteTestShot(const std::uint8_t* start, const std::uint8_t* end) {
  (void)WriteWholeFile(RawFileName, {{start, static_cast<ULONG>(end - start)}});
}

void WriteBmpFile(const std::uint8_t* bitmap, ULONG width, ULONG height) {
  PutLittleEndian(2, BmpFileSizeOf(width, height), 4);
  PutLittleEndian(18, width, 2);
  PutLittleEndian(20, height, 2);
  const ULONG rowBytes = 3 * width;
  const ULONG padding = BmpRowBytes(width) - rowBytes;
  // The bitmap's rows are those of the file when no padding is due (every width that is a
  // multiple of 4, 320 among them): then one write.
  std::vector<Part> parts = {{bmpHeader.data(), BmpHeaderSize}};
  if (padding == 0) {
    parts.push_back({bitmap, rowBytes * height});
  } else {
    for (ULONG row = 0; row < height; ++row) {
      parts.push_back({bitmap + std::size_t{row} * rowBytes, rowBytes});
      parts.push_back({RowPadding, padding});
    }
  }
  const APIRET rc = WriteWholeFile(BmpFileName, parts);
  if (rc != NO_ERROR) NoteFailure(BmpFileName, rc);
}

void WriteJpegFile() {
  // The encoder completes its data itself (pending bits padded with 1 bits, then FF D9) and
  // puts the header with camshow's comment in front; the file gets them in two writes.
  const JpegStream stream = EncodeJfifStream(codecContext, CamshowComment);
  if (stream.begin == nullptr) return NoteFailure(JpegFileName, ERROR_BUFFER_OVERFLOW);
  const std::uint8_t* data = stream.begin + JfifHeaderSize;
  const APIRET rc = WriteWholeFile(JpegFileName, {{stream.begin, JfifHeaderSize},
                                                  {data, static_cast<ULONG>(stream.end - data)}});
  if (rc != NO_ERROR) NoteFailure(JpegFileName, rc);
}

void RunScriptHook(const char* caption) {
  std::int16_t returnCode = 0;
  const bool ran = RexxRunCommand(ScriptName, ScriptEnvironment, scriptResult, returnCode) == 0;
  std::string text;
  if (ran && scriptResult.pointer != nullptr && scriptResult.length != 0) {
    // The result is counted, not necessarily zero-terminated: exactly its bytes are shown.
    text.assign(scriptResult.pointer, scriptResult.length);
    scriptResult.length = 0;
  }
  const bool cut = ran && scriptResult.cut;
  if (ran && scriptResult.pointer != nullptr && RexxReleaseMemory(scriptResult.pointer) == 0)
    scriptResult.pointer = nullptr;
  // A file the snapshot could not save is told in the same box, after the script's result; so
  // is the end of the interpreter's helper process, once.
  std::string failures = std::move(saveFailures);
  saveFailures.clear();
  failures += RexxTakeNotice();
  if (text.empty() && failures.empty()) return;
  ShowResultBox(text, cut, failures, caption);
}

void TakeSnapshot(const char* caption) {
  saveFailures.clear();
  WriteBmpFile(codecContext.displayBitmap.bytes, codecContext.frameWidth, codecContext.frameHeight);
  WriteJpegFile();
  RunScriptHook(caption);
}
