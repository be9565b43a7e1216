// What the capture engine asks of lensbox: console lines for its trace and failures, a camera
// search that polls every 100 ms until a camera is attached (silent on the console; after 3 s
// one line on standard error says that it waits), a stream that counts as
// ended when no frame comes for some seconds, and word to the main thread when a stream ends.
//
// Called from the main thread (search, selection), the obtain thread (its failure path,
// "[open isochronous]") and the exit routine ("[close isochronous]"); it keeps no state.
#pragma once

#include "CaptureHost.h"

// A stream that completes no frame for this long has ended, as one whose transfers stopped.
inline constexpr ULONG StreamFrameTimeoutMs = 5000;

class LensboxHost final : public CaptureHost {
 public:
  LensboxHost() {
    pollForCamera = true;
    frameTimeoutMs = StreamFrameTimeoutMs;
  }
  void ReportFailure(CaptureText text, APIRET code) override;
  void TraceCode(ULONG value) override;
  void ConsoleLine(const char* text) override;
  void ObtainThreadEnds() override;
  void StillNoCamera() override;
  void ControlFailed(const char* text) override;

  // Set before the obtain thread starts: called on the obtain thread as it ends, after a stop
  // as after a failure.
  void (*streamEnded)() = nullptr;
  // Set before the obtain thread starts: called on the obtain thread when its stream has
  // failed, before the failure is reported, so that no client that comes after the report
  // gets a frame of the lost stream.
  void (*streamLost)() = nullptr;
};
