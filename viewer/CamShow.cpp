// Start-up in this order: options; the application (the window system); the title; the camera
// (found, stream chosen, opened); the capture events; the window, created hidden; the obtain and
// supply threads; the window shown; the message loop. Shutdown: supplyStopFlag, the script (if
// one runs, it is killed with its commands), the window, the stream (StopStream), the
// application.
//
// The window exists before the threads start, so the supply thread always finds a client
// window to repaint while the viewer runs. SIGINT, SIGTERM and SIGHUP are blocked in every
// thread and taken by a thread of their own, which ends the message loop: the viewer then shuts
// down as when its window is closed, the camera released. One taken during start-up ends it at
// the next step instead: the message loop cannot be told before the GUI link is open.
//
// A lost window system ends the viewer through the same shutdown, less the window (see
// WatchQtMessages).
#include "CamShow.h"

#include <signal.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QMenuBar>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CaptureEngine.h"
#include "CodecContext.h"
#include "ColorCoefficients.h"
#include "CommandLine.h"
#include "DisplayWindow.h"
#include "MessageBoxes.h"
#include "Options.h"
#include "RexxCall.h"
#include "StringTable.h"
#include "SupplyThread.h"
#include "Viewer.h"
#include "ViewerObserver.h"

namespace {

// The main thread's and the obtain thread's box texts.
MessageText mainMessage;
MessageText obtainMessage;

std::atomic<bool> stopSignalled{false};

bool StopSignalled() { return stopSignalled.load(std::memory_order_acquire); }

void BlockStopSignals(sigset_t& set) {
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Takes the stop signals for the whole process and ends the message loop on each.
void StartSignalThread() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  std::thread([] {
    sigset_t set;
    BlockStopSignals(set);
    for (;;) {
      int taken = 0;
      if (sigwait(&set, &taken) != 0) continue;
      stopSignalled.store(true, std::memory_order_release);
      PostQuitMessage();
    }
  }).detach();
}

// The status the viewer ends with: 0 when it was asked to stop, else the first failure's.
int ExitStatus() {
  if (StopSignalled()) return ExitClosed;
  return NotedExitCause();
}

// The obtain thread's failure: Retry looks for the camera again, Cancel ends the viewer.
constexpr ULONG StyleRetryError = MB_RETRYCANCEL | MB_ERROR | MB_MOVEABLE;  // 0x4042

void RestartStream();

class ViewerHost final : public CaptureHost {
 public:
  void ReportFailure(CaptureText text, APIRET code) override {
    if (text == CaptureText::FrameSize) {
      NoteExitCause(ExitNoStream);
      ComposeErrorText(mainMessage, code, IDS_FRAME_SIZE_ERROR);
      WinMessageBox(mainMessage.text, windowTitle, StyleErrorBox);
      return;
    }
    // The stream has ended: its frames are no longer shown, nor is it watched for a picture.
    liveRun.store(0, std::memory_order_release);
    // Noted before the box, so that whatever ends the viewer while the box is up (the window
    // system going away) leaves this failure's status; Retry takes it back.
    NoteExitCause(ExitObtainFailed);
    ComposeErrorText(obtainMessage, code, IDS_OBTAIN_ERROR);
    // This thread ends right after the answer; the GUI thread closes its stream and starts the
    // next one.
    if (WinMessageBox(obtainMessage.text, windowTitle, StyleRetryError) == MBID_RETRY &&
        PostGuiCall(RestartStream)) {
      WithdrawExitCause(ExitObtainFailed);
      return;
    }
    PostQuitMessage();
  }

  void ControlFailed(const char* text) override {
    cli::StderrLine("camshow", cli::Priority::Error, text);
  }

  bool AskRetry() override {
    if (StopSignalled()) return false;
    ComposePlainText(mainMessage, IDS_NOT_FOUND);
    return WinMessageBox(mainMessage.text, windowTitle, StyleRetryQuestion) == MBID_RETRY;
  }
};

ViewerHost viewerHost;

// The shutdown's steps. Each runs once, on the GUI thread: all of them in order after the message
// loop, or those that need no window system when it is lost (WatchQtMessages).
struct Shutdown {
  bool streamRuns = false;  // the obtain and supply threads have been started
  bool workersTold = false;
  bool streamStopped = false;
  TID supplyThread = 0;
};
Shutdown shutdown;

// GUI thread. A stream's camera is open: shutdown stops that stream (StopStream); after a Retry
// that found no camera it only closes the capture events.
bool cameraOpen = false;
ULONG lastRun = 0;  // the last run started, stamped on its frames

// The stop flag comes first, so that a frame the supply thread finishes after the window has gone
// ends it quietly instead of reporting a failed repaint. Closing the GUI link answers every box a
// worker waits for, and a script still running is ended with its commands, so that both worker
// threads can end.
void StopWorkers() {
  if (shutdown.workersTold) return;
  shutdown.workersTold = true;
  supplyStopFlag.store(1, std::memory_order_release);
  CloseGuiLink();
  RexxAbortCommand();
}

// StopStream closes the ring's events, which ends the supply thread's wait; it then ends quietly.
// Waiting for it keeps the process from ending underneath a thread still at work.
void StopCapture() {
  if (!shutdown.streamRuns || shutdown.streamStopped) return;
  shutdown.streamStopped = true;
  if (cameraOpen) {
    StopStream(captureEngine);
  } else {
    // A Retry that found no camera closed the last stream already.
    supplyStopFlag.store(1, std::memory_order_release);
    CloseCaptureEvents(captureEngine);
  }
  DosWaitThread(&shutdown.supplyThread, DCWW_WAIT);
}

// Whether the calling thread is the GUI thread and its X11 connection has broken.
bool WindowSystemLost() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (app == nullptr || QThread::currentThread() != app->thread()) return false;
  auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr && x11->connection() != nullptr &&
         xcb_connection_has_error(x11->connection()) != 0;
}

QtMessageHandler forwardQtMessage = nullptr;

// Qt's X11 platform tells a broken connection in a warning and then calls exit() on the GUI
// thread, which would destroy static objects under the running threads; an obtain thread
// waiting in its error box for this very thread would never end, and with it the process. The
// warning is the last moment the viewer has: it stops the workers and the stream as the shutdown
// does (the camera released, the script's commands ended), leaves the window alone, and ends
// the process with its status.
void WatchQtMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  forwardQtMessage(type, context, message);
  static bool ending = false;  // GUI thread only
  if (!WindowSystemLost() || ending) return;
  ending = true;
  NoteExitCause(ExitNoDisplay);
  StopWorkers();
  StopCapture();
  std::fflush(nullptr);
  std::_Exit(ExitStatus());
}

// The window system cannot be reached: Qt would abort, this program ends with a status instead.
bool DisplayReachable() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// A plain error box of the camera's start, and the exit cause that goes with it.
bool Refuse(ULONG id, CamShowExit cause, CamShowExit& failure) {
  ComposePlainText(mainMessage, id);
  WinMessageBox(mainMessage.text, windowTitle, StyleErrorBox);
  failure = cause;
  return false;
}

// The camera search, the stream selection and the open, the same at start-up and after Retry,
// with the same boxes. False, with the cause to end with, when no stream can be shown.
bool OpenCameraStream(CamShowExit& failure) {
  captureEngine.selection = StreamSelection{};
  if (!FindCamera(captureEngine)) {
    failure = ExitNoCamera;
    if (captureEngine.unreadableDevice == 0 || StopSignalled()) return false;
    // A report that came but cannot be taken apart is the camera's; any other failure to read
    // it is a camera that another program holds.
    if (captureEngine.unreadableCode == USB_ERROR_PROTOCOL)
      return Refuse(IDS_DESCRIPTOR_ERROR, ExitNoStream, failure);
    return Refuse(IDS_OPEN_ERROR, ExitOpenFailed, failure);
  }
  switch (SelectStream(captureEngine)) {
    case SelectOutcome::Selected:
      break;
    case SelectOutcome::NoPacketSize:  // "Frame Size error!" has been shown
      failure = ExitNoStream;
      return false;
    case SelectOutcome::Overrun:
    case SelectOutcome::ZeroLength:
    case SelectOutcome::ShortDescriptor:
      return Refuse(IDS_DESCRIPTOR_ERROR, ExitNoStream, failure);
  }
  const StreamSelection& selection = captureEngine.selection;
  const ULONG tag = selection.formatTag;
  if (tag != FormatTagMjpeg && tag != FormatTagYuyv) {
    // The stream would run, but no frame of it could ever be shown: say so instead of showing
    // a black window; a size that was asked for and is missing with the sizes there are.
    ComposeErrorText(mainMessage, tag, IDS_FORMAT_ERROR);
    std::string text = mainMessage.text;
    const CaptureOptions& options = captureEngine.options;
    if (options.frameSizeGiven) {
      ComposePlainText(mainMessage, IDS_SIZES_OFFERED);
      text += "\n" + std::to_string(options.frameWidth) + "x" +
              std::to_string(options.frameHeight) + ": " + mainMessage.text + " " +
              OfferedFrameSizes(captureEngine.descriptors);
    }
    WinMessageBox(text.c_str(), windowTitle, StyleErrorBox);
    failure = ExitNoStream;
    return false;
  }
  // The picture is decoded or converted by the codec at the frame's size, up to the largest it
  // holds. The size is the option's, so a stream after Retry has the size of the first, which
  // the window was made for: the context is written only at the first start, before the supply
  // thread runs.
  if ((codecContext.frameWidth != selection.frameWidth ||
       codecContext.frameHeight != selection.frameHeight) &&
      !SetFrameSize(codecContext, selection.frameWidth, selection.frameHeight)) {
    ComposePlainText(mainMessage, IDS_SIZE_NOT_SHOWN);
    const std::string text = std::string(mainMessage.text) + " " +
                             std::to_string(selection.frameWidth) + "x" +
                             std::to_string(selection.frameHeight);
    WinMessageBox(text.c_str(), windowTitle, StyleErrorBox);
    failure = ExitNoStream;
    return false;
  }
  if (OpenCamera(captureEngine) != NO_ERROR) return Refuse(IDS_OPEN_ERROR, ExitOpenFailed, failure);
  cameraOpen = true;
  return true;
}

// Starts the obtain thread on the open camera, as a new run whose frames the supply thread
// shows.
void RunStream() {
  frameRing.producerGeneration = ++lastRun;
  liveFormatTag.store(captureEngine.selection.formatTag, std::memory_order_relaxed);
  liveRun.store(lastRun, std::memory_order_release);
  StartObtainThread(captureEngine);
}

// GUI thread, after Retry in the obtain thread's box: the ended stream is closed, and the camera
// is searched for, selected and opened again as at start-up; the window goes on with the new
// stream. A failure on the way ends the viewer as it would at start-up.
void RestartStream() {
  EndStream(captureEngine);
  cameraOpen = false;
  CamShowExit failure = ExitClosed;
  if (StopSignalled() || !OpenCameraStream(failure)) {
    NoteExitCause(failure);
    PostQuitMessage();
    return;
  }
  RunStream();
}

}  // namespace

void CamShowEarlySetUp() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  RexxStartHelper();
  sigset_t set;
  BlockStopSignals(set);
  // A write beyond a file size limit fails with an error code instead of ending the process.
  signal(SIGXFSZ, SIG_IGN);
}

int CamShowMain(int argc, char** argv, const UsbBackend& usb) {
  const ViewerCommandLine line = ReadViewerCommandLine(argc, argv);
  if (line.outcome == cli::Outcome::Help || line.outcome == cli::Outcome::Version) {
    std::fputs(line.outcome == cli::Outcome::Help ? CamShowUsage : CamShowVersion, stdout);
    return 0;
  }
  auto usageError = [](const std::vector<cli::Note>& notes) {
    for (const cli::Note& note : notes) cli::StderrLine("camshow", note.priority, note.text);
    std::fputs(CamShowUsage, stderr);
    return static_cast<int>(ExitUsage);
  };
  if (line.outcome == cli::Outcome::UsageError) return usageError(line.notes);
  auto unknownOption = [&](const char* argument) {
    return usageError({{cli::Priority::Error, cli::UnknownOptionText(argument)}});
  };
  // Without a window system there is no Qt to take its own options either.
  if (!line.notOurs.empty() && !DisplayReachable()) return unknownOption(line.notOurs.front());
  captureEngine.options = line.options;
  for (const std::string& error : line.options.controlErrors)
    cli::StderrLine("camshow", cli::Priority::Error, error);
  SelectColorCoefficients(codecContext.colorCoefficients, line.colorSelector);
  CamShowEarlySetUp();
  StartSignalThread();

  if (!DisplayReachable()) {
    std::fputs("camshow: no display (DISPLAY is not set)\n", stderr);
    NoteExitCause(ExitNoDisplay);
    return ExitStatus();
  }
  QApplication app(argc, argv);
  // The handler that was there before keeps every message; it is known before ours is installed,
  // as a message may come from any thread at any time.
  if (forwardQtMessage == nullptr) {
    forwardQtMessage = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(WatchQtMessages);
  }
  // Qt has taken its own arguments (-platform, -display, ...) out of argv: what is left of the
  // others was meant for camshow.
  auto left = [&](const char* argument) {
    return std::find(argv + 1, argv + argc, argument) != argv + argc;
  };
  for (const char* argument : line.notOurs) {
    if (left(argument)) return unknownOption(argument);
  }
  for (const char* argument : line.ignored) {
    if (left(argument))
      cli::StderrLine("camshow", cli::Priority::Warning,
                      "ignored argument '" + std::string(argument) + "'");
  }
  QApplication::setQuitOnLastWindowClosed(false);
  if (WinLoadString(IDS_TITLE, MessageTextSize, windowTitle) == 0) return ExitNoDisplay;
  OpenGuiLink();
  // A stop signal taken before the link was open could not end the message loop (the signal
  // thread sets the flag before it tries, and the link's lock orders the two).
  if (StopSignalled()) {
    CloseGuiLink();
    return ExitStatus();
  }

  captureEngine.host = &viewerHost;
  captureEngine.usb = &usb;
  captureEngine.ring = &frameRing;
  captureEngine.consumerStopFlag = &supplyStopFlag;
  frameRing.consumerStopFlag = &supplyStopFlag;

  auto endWithoutStream = [](CamShowExit cause) {
    NoteExitCause(cause);
    CloseGuiLink();
    return ExitStatus();
  };
  if (CamShowExit failure = ExitClosed; !OpenCameraStream(failure))
    return endWithoutStream(failure);
  CreateCaptureEvents(captureEngine);

  const StreamSelection& selection = captureEngine.selection;
  auto window = std::make_unique<CamShowWindow>(
      windowTitle, BlitCorner{static_cast<LONG>(selection.frameWidth),
                              static_cast<LONG>(selection.frameHeight)});
  SetClientWindow(window->Client());

  shutdown.streamRuns = true;
  RunStream();
  DosCreateThread(&shutdown.supplyThread, SupplyThread, 0, STACK_COMMITTED, 8192);

  // A stop signal taken from here on ends the message loop; one taken before it ran (its end
  // queued meanwhile may have gone to a box's loop) skips it.
  if (!StopSignalled()) {
    window->show();
    if (ViewerObserver* observer = CurrentViewerObserver()) observer->WindowShown(*window);
    if (!StopSignalled()) QApplication::exec();
  }

  StopWorkers();
  window.reset();
  StopCapture();
  return ExitStatus();
}
