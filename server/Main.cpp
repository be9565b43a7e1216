// lensbox: a TCP picture server for one UVC camera. Every client that connects gets one JPEG
// picture of the scene and the connection is closed; the server runs until it is stopped
// (Ctrl+C, SIGTERM or SIGHUP), when its exit routine stops the stream and says "stopped.".
//
// Threads: the main thread reads the options, finds and opens the camera, starts the obtain
// thread (the capture engine) and the server thread (the picture service) and then sleeps for
// ever; the exit routine runs on the exit list's own thread.
#include <cstdio>
#include <mutex>
#include <vector>

#include "CaptureEngine.h"
#include "CodecKernels.h"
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

// Held by the main thread from the open of the camera until both threads run. The exit routine
// runs on a thread of its own and takes it too: a stop that comes in the middle of start-up
// waits until the events and threads it has to stop exist, and then sees them.
std::mutex startup;
// Guarded by startup. Before the camera is open the exit routine does nothing, so that a stop
// during the camera search ends the program without a word.
bool cameraOpen = false;

void ExitRoutine(ULONG) {
  std::lock_guard lock(startup);
  if (cameraOpen) {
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
  if (const char* text = InformationRequested(argc, argv)) {
    std::fputs(text, stdout);
    return 0;
  }
  // Registered first, before any thread exists (the USB backends may start some during the
  // search): adding the routine blocks the stop signals in this thread, every later thread
  // inherits that, and so a signal always reaches the exit list rather than killing the
  // process in passing.
  DosExitList(EXLST_ADD, ExitRoutine);

  std::vector<const char*> ignored;
  const ServerOptions options = ScanArguments(argc, argv, &ignored);
  // Standard error, so that the console on standard output stays as it is.
  for (const char* argument : ignored)
    std::fprintf(stderr, "lensbox: ignored argument '%s'\n", argument);
  SelectColorCoefficients(options.colorSetSelector);
  ChooseCodecKernels();
  SetBindAddress(service, options.portHigh, options.portLow);

  engine.host = &host;
  engine.ring = &ring;
  engine.consumerStopFlag = &service.serverStopFlag;
  engine.options = options.capture;
  ring.consumerStopFlag = &service.serverStopFlag;

  ConsoleLine("started.");
  if (!FindCamera(engine)) return StartupFailed();
  if (SelectStream(engine) != SelectOutcome::Selected) return StartupFailed();
  {
    std::lock_guard lock(startup);
    if (OpenCamera(engine) != NO_ERROR) {
      ConsoleLine("device driver open error.");
      return StartupFailed();
    }
    cameraOpen = true;

    // Failures from here on are not examined: a thread that cannot start leaves the program
    // running without it until it is stopped.
    (void)CreateCaptureEvents(engine);
    service.ring = &ring;
    service.formatTag = engine.selection.formatTag;
    (void)StartObtainThread(engine);
    (void)StartServerThread(service);
  }

  for (;;) DosSleep(SEM_INDEFINITE_WAIT);
}
