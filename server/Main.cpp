// lensbox: a TCP picture server for one UVC camera. Every client that connects gets one JPEG
// picture of the scene and the connection is closed; the server runs until it is stopped
// (Ctrl+C, SIGTERM or SIGHUP), when its exit routine stops the stream and says "stopped.".
//
// Threads: the main thread reads the options, finds and opens the camera, starts the obtain
// thread (the capture engine) and the server thread (the picture service) and then sleeps for
// ever; the exit routine runs on the exit list's own thread.
#include <atomic>

#include "CaptureEngine.h"
#include "ColorCoefficients.h"
#include "Console.h"
#include "Dos.h"
#include "FrameRing.h"
#include "LensboxHost.h"
#include "Options.h"
#include "PictureService.h"

namespace {

LensboxHost host;
FrameRing ring;
CaptureEngine engine;
PictureService service;

// Set by the main thread once the camera is open. Before that the exit routine does nothing, so
// that a stop during the camera search ends the program without a word.
std::atomic<bool> cameraOpen{false};

void ExitRoutine(ULONG) {
  if (cameraOpen.load(std::memory_order_acquire)) {
    StopStream(engine);
    CloseListeningSocket(service);
    // The server thread ends silently now that its events and sockets are gone; wait for it,
    // so that nothing of it runs on while the process ends.
    WaitForServerThread(service);
    ConsoleLine("stopped.");
  }
  DosExitList(EXLST_EXIT, nullptr);
}

int StartupFailed() {
  ConsoleLine("stopped.");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Registered first, before any thread exists (the USB backends may start some during the
  // search): adding the routine blocks the stop signals in this thread, every later thread
  // inherits that, and so a signal always reaches the exit list rather than killing the
  // process in passing.
  DosExitList(EXLST_ADD, ExitRoutine);

  const ServerOptions options = ScanArguments(argc, argv);
  SelectColorCoefficients(options.colorSetSelector);
  SetBindAddress(service, options.portHigh, options.portLow);

  engine.host = &host;
  engine.ring = &ring;
  engine.consumerStopFlag = &service.serverStopFlag;
  engine.options = options.capture;
  ring.consumerStopFlag = &service.serverStopFlag;

  ConsoleLine("started.");
  if (!FindCamera(engine)) return StartupFailed();
  if (SelectStream(engine) != SelectOutcome::Selected) return StartupFailed();
  if (OpenCamera(engine) != NO_ERROR) {
    ConsoleLine("device driver open error.");
    return StartupFailed();
  }
  cameraOpen.store(true, std::memory_order_release);

  // Failures from here on are not examined: a thread that cannot start leaves the program
  // running without it until it is stopped.
  (void)CreateCaptureEvents(engine);
  service.ring = &ring;
  service.formatTag = engine.selection.formatTag;
  (void)StartObtainThread(engine);
  (void)StartServerThread(service);

  for (;;) DosSleep(SEM_INDEFINITE_WAIT);
}
