// lensbox: a TCP picture server for one UVC camera. Every client that connects gets one JPEG
// picture of the scene and the connection is closed; the server runs until it is stopped
// (Ctrl+C, SIGTERM or SIGHUP), when its exit routine stops the stream and says "stopped.".
// A failure that leaves nothing to serve ends it through the same routine, with the exit
// status of its cause (ExitStatus.h).
//
// Threads: the main thread reads the options, finds and opens the camera, starts the obtain
// thread (the capture engine) and the server thread (the picture service) and then waits until
// one of them ends by itself; the exit routine runs on the exit list's own thread, or on the
// main thread when the program ends itself.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "CaptureEngine.h"
#include "CodecKernels.h"
#include "ColorCoefficients.h"
#include "Console.h"
#include "Dos.h"
#include "ExitStatus.h"
#include "FrameRing.h"
#include "LensboxHost.h"
#include "Options.h"
#include "PassedSocket.h"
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
// Guarded by startup: the exit routine ends with "stopped.". Not while the first camera search
// runs; from the first failure or the open of the camera on.
bool sayStopped = false;

// Posted when the server thread has ended by itself; endStatus says why.
HEV mainEvent = 0;
std::atomic<int> endStatus{ExitStopped};

void ExitRoutine(ULONG) {
  std::lock_guard lock(startup);
  if (cameraOpen) {
    StopStream(engine);
    CloseListeningSocket(service);
    // The server thread ends silently now that its events and sockets are gone; wait for it,
    // so that nothing of it runs on while the process ends.
    WaitForServerThread(service);
  }
  if (sayStopped) ConsoleLine("stopped.");
  DosExitList(EXLST_EXIT, nullptr);
}

// Ends the program through the exit routine (atexit), which stops whatever runs.
[[noreturn]] void End(int status) {
  {
    std::lock_guard lock(startup);
    sayStopped = true;
  }
  std::exit(status);
}

// On the server thread, which ends right after: a service that cannot serve ends the program
// instead of leaving it running without a purpose.
void ServiceEnded(ServiceEnd how) {
  endStatus.store(how == ServiceEnd::SetupFailed ? ExitServiceSetupFailed : ExitServiceFailed);
  DosPostEventSem(mainEvent);
}

bool FormatIsServed(ULONG formatTag) {
  return formatTag == FormatTagMjpeg || formatTag == FormatTagYuyv;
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
  // A console line to a closed standard output (lensbox | head) fails quietly instead of
  // ending the process half-way, in the exit routine as anywhere else.
  signal(SIGPIPE, SIG_IGN);

  std::vector<const char*> ignored;
  const ServerOptions options = ScanArguments(argc, argv, &ignored);
  // Standard error, so that the console on standard output stays as it is.
  for (const char* argument : ignored)
    std::fprintf(stderr, "lensbox: ignored argument '%s'\n", argument);
  SelectColorCoefficients(options.colorSetSelector);
  ChooseCodecKernels();
  SetBindAddress(service, options.portHigh, options.portLow);
  service.passedSocket = TakePassedListeningSocket();

  engine.host = &host;
  engine.ring = &ring;
  engine.consumerStopFlag = &service.serverStopFlag;
  engine.options = options.capture;
  ring.consumerStopFlag = &service.serverStopFlag;
  service.ended = ServiceEnded;
  (void)DosCreateEventSem(nullptr, &mainEvent, 0, 0);

  ConsoleLine("started.");
  if (!FindCamera(engine)) End(ExitSearchFailed);
  if (SelectStream(engine) != SelectOutcome::Selected) End(ExitSelectionFailed);
  // Every frame of any other tag would fail the frame check: clients would wait for ever.
  if (!FormatIsServed(engine.selection.formatTag)) End(ExitNoUsableFormat);
  {
    std::lock_guard lock(startup);
    if (OpenCamera(engine) != NO_ERROR) {
      ConsoleLine("device driver open error.");
      sayStopped = true;
    } else {
      cameraOpen = true;
      sayStopped = true;
      // Failures from here on are not examined: a thread that cannot start leaves the program
      // running without it until it is stopped.
      (void)CreateCaptureEvents(engine);
      service.ring = &ring;
      service.formatTag = engine.selection.formatTag;
      (void)StartObtainThread(engine);
      (void)StartServerThread(service);
    }
  }
  if (!cameraOpen) End(ExitOpenFailed);

  for (;;) {
    if (DosWaitEventSem(mainEvent, SEM_INDEFINITE_WAIT) != NO_ERROR) DosSleep(SEM_INDEFINITE_WAIT);
    ULONG posts = 0;
    (void)DosResetEventSem(mainEvent, &posts);
    if (const int status = endStatus.load(); status != ExitStopped) End(status);
  }
}
