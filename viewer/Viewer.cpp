// The definitions of the viewer's shared process state (Viewer.h).
#include "Viewer.h"

#include "CamShow.h"

char windowTitle[MessageTextSize];
CaptureEngine captureEngine;
CodecContext codecContext;
FrameRing frameRing;
std::atomic<std::uint8_t> supplyStopFlag{0};
std::atomic<std::uint8_t> ShotRequest{ShotNone};
std::mutex displayBitmapLock;
std::atomic<std::uint32_t> unsupportedFrames{0};
// While this is 0 the supply thread converts no frame.
std::atomic<ULONG> liveRun{0};
std::atomic<ULONG> liveFormatTag{FormatTagInitial};

namespace {
std::atomic<int> exitCause{ExitClosed};
}  // namespace

void NoteExitCause(CamShowExit cause) {
  // ExitClosed stands for no cause yet, so the first cause noted stays until it is withdrawn;
  // later ones change nothing.
  int none = ExitClosed;
  exitCause.compare_exchange_strong(none, cause, std::memory_order_acq_rel);
}

void WithdrawExitCause(CamShowExit cause) {
  // Resets only if this cause is still the one noted; another thread's different cause survives.
  int noted = cause;
  exitCause.compare_exchange_strong(noted, ExitClosed, std::memory_order_acq_rel);
}

int NotedExitCause() { return exitCause.load(std::memory_order_acquire); }
