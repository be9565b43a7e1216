// lensbox's side of the capture engine (LensboxHost.h): the engine's trace and failure reports
// become console lines.
#include "LensboxHost.h"

#include "CommandLine.h"
#include "Console.h"

void LensboxHost::ReportFailure(CaptureText text, APIRET code) {
  if (text == CaptureText::ObtainThread && streamLost != nullptr) streamLost();
  ErrorCodeLine(code);
  ::ConsoleLine(text == CaptureText::FrameSize ? "frame size error." : "obtain thread error.");
}

void LensboxHost::TraceCode(ULONG value) { ErrorCodeLine(value); }

void LensboxHost::ConsoleLine(const char* text) { ::ConsoleLine(text); }

void LensboxHost::StillNoCamera() { WaitingForCameraLine(); }

void LensboxHost::ControlFailed(const char* text) {
  cli::StderrLine("lensbox", cli::Priority::Error, text);
}

void LensboxHost::ObtainThreadEnds() {
  if (streamEnded != nullptr) streamEnded();
}
