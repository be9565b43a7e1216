// Start-up in this order: options; the application (the window system); the title; the camera
// (found, stream chosen, opened); the capture events; the window, created hidden; the obtain and
// supply threads; the window shown; the message loop. Shutdown: supplyStopFlag, the window, the
// stream (StopStream), the application.
//
// The window exists before the threads start, so the supply thread always finds a client
// window to repaint while the viewer runs.
#include "CamShow.h"

#include <QApplication>
#include <QMenuBar>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "CaptureEngine.h"
#include "ColorCoefficients.h"
#include "DisplayWindow.h"
#include "MessageBoxes.h"
#include "Options.h"
#include "StringTable.h"
#include "SupplyThread.h"
#include "Viewer.h"
#include "ViewerObserver.h"

namespace {

// The main thread's and the obtain thread's box texts.
MessageText mainMessage;
MessageText obtainMessage;

class ViewerHost final : public CaptureHost {
 public:
  void ReportFailure(CaptureText text, APIRET code) override {
    if (text == CaptureText::FrameSize) {
      ComposeErrorText(mainMessage, code, IDS_FRAME_SIZE_ERROR);
      WinMessageBox(mainMessage.text, windowTitle, StyleErrorBox);
      return;
    }
    ComposeErrorText(obtainMessage, code, IDS_OBTAIN_ERROR);
    WinMessageBox(obtainMessage.text, windowTitle, StyleErrorBox);
    PostQuitMessage();
  }

  bool AskRetry() override {
    ComposePlainText(mainMessage, IDS_NOT_FOUND);
    return WinMessageBox(mainMessage.text, windowTitle, StyleRetryQuestion) == MBID_RETRY;
  }
};

ViewerHost viewerHost;

// The window system cannot be reached: Qt would abort, this program ends with 0 instead.
bool DisplayReachable() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

int CamShowMain(int argc, char** argv) {
  if (const char* text = InformationRequested(argc, argv)) {
    std::fputs(text, stdout);
    return 0;
  }
  std::uint32_t colorSelector = NoColorSet;
  std::vector<const char*> ignored;
  ScanArguments(argc, argv, captureEngine.options, colorSelector, &ignored);
  SelectColorCoefficients(colorSelector);

  if (!DisplayReachable()) {
    std::fputs("camshow: no display (DISPLAY is not set)\n", stderr);
    return 0;
  }
  QApplication app(argc, argv);
  // Qt has taken its own arguments (-platform, -display, ...) out of argv: what is left of the
  // ignored ones was meant for camshow.
  for (const char* argument : ignored) {
    if (std::find(argv + 1, argv + argc, argument) != argv + argc)
      std::fprintf(stderr, "camshow: ignored argument '%s'\n", argument);
  }
  QApplication::setQuitOnLastWindowClosed(false);
  if (WinLoadString(IDS_TITLE, MessageTextSize, windowTitle) == 0) return 0;
  OpenGuiLink();

  captureEngine.host = &viewerHost;
  captureEngine.ring = &frameRing;
  captureEngine.consumerStopFlag = &supplyStopFlag;
  frameRing.consumerStopFlag = &supplyStopFlag;

  auto endWithoutStream = [] {
    CloseGuiLink();
    return 0;
  };
  if (!FindCamera(captureEngine)) return endWithoutStream();
  if (SelectStream(captureEngine) != SelectOutcome::Selected) return endWithoutStream();
  if (OpenCamera(captureEngine) != NO_ERROR) {
    ComposePlainText(mainMessage, IDS_OPEN_ERROR);
    WinMessageBox(mainMessage.text, windowTitle, StyleErrorBox);
    return endWithoutStream();
  }
  CreateCaptureEvents(captureEngine);

  auto window = std::make_unique<CamShowWindow>(windowTitle);
  SetClientWindow(window->Client());

  StartObtainThread(captureEngine);
  TID supplyThread = 0;
  DosCreateThread(&supplyThread, SupplyThread, 0, STACK_COMMITTED, 8192);

  window->show();
  if (ViewerObserver* observer = CurrentViewerObserver()) observer->WindowShown(*window);
  QApplication::exec();

  // Shutdown. The stop flag comes first, so that a frame the supply thread finishes after the
  // window has gone ends it quietly instead of reporting a failed repaint.
  supplyStopFlag.store(1, std::memory_order_release);
  CloseGuiLink();
  window.reset();
  StopStream(captureEngine);
  // StopStream closed the ring's events, which ends the supply thread's wait; it then ends
  // quietly. Waiting for it keeps the process from ending underneath a thread still at work.
  DosWaitThread(&supplyThread, DCWW_WAIT);
  return 0;
}
