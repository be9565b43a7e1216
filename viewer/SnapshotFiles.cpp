// The files of the two menu commands (SnapshotFiles.h): the test shot, the snapshot's bitmap and
// JPEG, and the REXX procedure whose result is shown in a box. Supply thread.
#include "SnapshotFiles.h"

#include <array>

#include "DisplayBitmap.h"
#include "JfifHeader.h"
#include "JpegEncoder.h"
#include "MessageBoxes.h"
#include "RexxCall.h"

namespace {

constexpr ULONG SnapshotOpenFlags = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
constexpr ULONG SnapshotOpenMode =
    OPEN_FLAGS_SEQUENTIAL | OPEN_FLAGS_NOINHERIT | OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_WRITEONLY;
static_assert(SnapshotOpenFlags == 0x0012 && SnapshotOpenMode == 0x0191);

bool OpenForSnapshot(const char* name, HFILE& file) {
  ULONG action = 0;
  return DosOpen(name, &file, &action, 0, 0, SnapshotOpenFlags, SnapshotOpenMode, nullptr) ==
         NO_ERROR;
}

// "BM", file size, two reserved words, pixel data offset; then the core information header:
// its size, width, height (16 bits each), one plane, 24 bits per pixel. Little-endian.
std::array<std::uint8_t, BmpHeaderSize> bmpHeader = {
    'B', 'M', 0, 0, 0,  0, 0,   0, 0, 0, 26, 0, 0, 0,  //
    12,  0,   0, 0, 64, 1, 240, 0, 1, 0, 24, 0,        //
};

void SetBmpFileSize(ULONG size) {
  for (int i = 0; i < 4; ++i)
    bmpHeader[static_cast<std::size_t>(2 + i)] = static_cast<std::uint8_t>(size >> (8 * i));
}

// The interpreter's result, kept for the life of the process: empty at start and after every
// release that succeeded.
RexxResult scriptResult;

}  // namespace

void WriteTestShot(const std::uint8_t* start, const std::uint8_t* end) {
  HFILE file = 0;
  if (!OpenForSnapshot(RawFileName, file)) return;
  ULONG written = 0;
  DosWrite(file, start, static_cast<ULONG>(end - start), &written);
  DosClose(file);
}

void WriteBmpFile(const std::uint8_t* bitmap) {
  SetBmpFileSize(BmpFileSize);
  HFILE file = 0;
  if (!OpenForSnapshot(BmpFileName, file)) return;
  ULONG written = 0;
  if (DosWrite(file, bmpHeader.data(), BmpHeaderSize, &written) == NO_ERROR) {
    DosWrite(file, bitmap, static_cast<ULONG>(DisplayBitmapSize), &written);
  }
  DosClose(file);
}

void WriteJpegFile() {
  // The encoder completes its data itself (pending bits padded with 1 bits, then FF D9).
  EncodeResult encoded = EncodeDisplayBitmap();
  if (encoded.outcome != EncodeOutcome::Done) return;
  HFILE file = 0;
  if (!OpenForSnapshot(JpegFileName, file)) return;
  ULONG written = 0;
  if (DosWrite(file, JfifHeaderTemplate.data(), JfifHeaderSize, &written) == NO_ERROR) {
    DosWrite(file, jpegWorkBuffer.data, static_cast<ULONG>(encoded.size), &written);
  }
  DosClose(file);
}

void RunScriptHook(const char* caption) {
  std::int16_t returnCode = 0;
  if (RexxRunCommand(ScriptName, ScriptEnvironment, scriptResult, returnCode) != 0) return;
  if (scriptResult.pointer == nullptr) return;
  if (scriptResult.length != 0) {
    std::size_t length = scriptResult.length;
    scriptResult.length = 0;
    // The result is counted, not necessarily zero-terminated: exactly its bytes are shown.
    WinMessageBox(scriptResult.pointer, length, caption, StyleResultBox);
  }
  if (RexxReleaseMemory(scriptResult.pointer) == 0) scriptResult.pointer = nullptr;
}

void TakeSnapshot(const char* caption) {
  WriteBmpFile(displayBitmap.bytes);
  WriteJpegFile();
  RunScriptHook(caption);
}
