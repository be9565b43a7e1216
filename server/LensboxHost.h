// What the capture engine asks of lensbox: console lines for its trace and failures, and a
// camera search that polls every 100 ms, silently, until a camera is attached.
//
// Called from the main thread (search, selection), the obtain thread (its failure path,
// "[open isochronous]") and the exit routine ("[close isochronous]"); it keeps no state.
#pragma once

#include "CaptureHost.h"

class LensboxHost final : public CaptureHost {
 public:
  LensboxHost() { pollForCamera = true; }
  void ReportFailure(CaptureText text, APIRET code) override;
  void TraceCode(ULONG value) override;
  void ConsoleLine(const char* text) override;
};
