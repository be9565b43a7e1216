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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CaptureEngine.h"
#include "CodecContext.h"
#include "CodecKernels.h"
#include "ColorCoefficients.h"
#include "Console.h"
#include "Credentials.h"
#include "Dos.h"
#include "ExitStatus.h"
#include "FrameRing.h"
#include "HttpService.h"
#include "LensboxHost.h"
#include "Options.h"
#include "PassedSocket.h"
#include "PictureService.h"
#include "ServiceManager.h"
#include "StandardHandles.h"
#include "UsbCalls.h"

namespace {

// First of all, before the objects below open descriptors as they are made (the picture
// service's wake-up eventfd): a closed standard input or output would lend them its number,
// and the console would go into it.
[[maybe_unused]] const bool standardHandlesValid = OpenMissingStandardHandles();

LensboxHost host;
FrameRing ring;
CaptureEngine engine;
PictureService service;
HttpService http;  // instead of the raw service with /h
// The codec's state, worked by the consumer thread of whichever service runs.
CodecContext codec;

// Held by the main thread while it opens the camera and starts or ends a stream, never across a
// camera's teardown (which can wait on the kernel, lensbox(1), NOTES). The exit routine runs on
// a thread of its own and takes it too: a stop that comes in the middle of start-up or of a
// recovery waits until the events and threads it has to stop exist (or are gone), and then
// sees them.
std::mutex startup;
// Guarded by startup: the camera and its obtain thread. Closing: the stream has ended by
// itself and the main thread is closing the camera, without the lock; cameraClosed is notified
// when it is done.
enum class CameraState { Closed, Streaming, Closing };
CameraState camera = CameraState::Closed;
std::condition_variable cameraClosed;
// Guarded by startup. Events made and the server thread started: from the first open on.
bool serviceStarted = false;
// Guarded by startup: the exit routine ends with "stopped.". Not while the first camera search
// of the raw mode runs (a stop then ends the program without a word); from the first failure
// or open on, and in the HTTP mode from the start of its service, which comes first.
bool sayStopped = false;
// Guarded by startup: the exit routine has run; the main thread starts nothing more.
bool stopping = false;

// Posted when the server thread has ended by itself (endStatus says why) or when a stream has
// ended (streamEnded).
HEV mainEvent = 0;
std::atomic<int> endStatus{ExitStopped};
std::atomic<bool> streamEnded{false};
// Main thread: the generation of the last stream started.
ULONG lastGeneration = 0;
// Main thread, before the first stream: /h serves HTTP (http) instead of raw pictures (service).
bool httpMode = false;

// The consumer first, so that no client waits for the camera's teardown: it is told to stop
// and woken wherever it waits (a frame, a client, a send), its listening socket is closed as
// it ends, and it is waited for. Only the service the options chose runs; the other's calls do
// nothing.
void StopService() {
  service.serverStopFlag.store(1);
  http.serverStopFlag.store(1);
  (void)WakeConsumer(ring);
  CloseListeningSocket(service);
  WaitForServerThread(service);
  StopHttpService(http);
}

void ExitRoutine(ULONG) {
  std::unique_lock lock(startup);
  stopping = true;
  if (serviceStarted) StopService();
  if (camera == CameraState::Streaming) {
    StopStream(engine);
  } else if (serviceStarted) {
    // Between two streams the camera is closed already, or the main thread is still closing
    // it ("[close isochronous]"); the events are closed after that.
    cameraClosed.wait(lock, [] { return camera != CameraState::Closing; });
    CloseCaptureEvents(engine);
  }
  if (sayStopped) ConsoleLine("stopped.");
  DosExitList(EXLST_EXIT, nullptr);
}

// Ends the program with `status` through the exit routine, which stops and waits for every
// thread; no static object is destroyed under a thread (platform/dos/README.md, "Ending").
[[noreturn]] void End(int status) {
  {
    std::lock_guard lock(startup);
    sayStopped = true;
  }
  DosExit(EXIT_PROCESS, static_cast<ULONG>(status));
}

// On the server thread, which ends right after: a service that cannot serve ends the program
// instead of leaving it running without a purpose.
void ServiceEnded(ServiceEnd how) {
  endStatus.store(how == ServiceEnd::SetupFailed ? ExitServiceSetupFailed : ExitServiceFailed);
  DosPostEventSem(mainEvent);
}

// On the obtain thread, as it ends.
void StreamEnded() {
  streamEnded.store(true);
  DosPostEventSem(mainEvent);
}

// Tells both services (only the one the options chose runs) which stream they serve: its
// format, size and camera, then its generation, then a wake-up, so that a woken service sees
// them all.
void ServeGeneration(ULONG generation, const StreamSelection& selection) {
  std::optional<ServedCamera> described;
  if (generation != NoStream)
    described =
        ServedCamera{selection.vendorId,   selection.productId,   selection.formatTag,
                     selection.frameWidth, selection.frameHeight, selection.probe.FrameInterval()};
  for (ServiceLink* link : std::initializer_list<ServiceLink*>{&service, &http}) {
    DescribeCamera(*link, described);
    link->formatTag.store(selection.formatTag);
    link->streamWidth.store(selection.frameWidth);
    link->streamHeight.store(selection.frameHeight);
    link->liveGeneration.store(generation);
  }
  WakePictureService(service);
  WakeHttpService(http);
}

// On the obtain thread, when its stream has failed and before it says so: from now on no
// client gets a frame (the main thread hands the ended stream over only after the report),
// no camera is described, and the outage is counted. The next stream is started only after
// this thread has ended.
void StreamLost() {
  for (ServiceLink* link : std::initializer_list<ServiceLink*>{&service, &http}) {
    link->liveGeneration.store(NoStream);
    DescribeCamera(*link, std::nullopt);
    link->outages.fetch_add(1, std::memory_order_relaxed);
  }
  WakePictureService(service);
  WakeHttpService(http);
}

// How long a failed camera search waits before it looks again, after a stream has ended.
constexpr ULONG SearchRetryMs = 500;

bool FormatIsServed(ULONG formatTag) {
  return formatTag == FormatTagMjpeg || formatTag == FormatTagYuyv;
}

// The camera search, selection, open and stream start, the same at start-up and after a stream
// has ended, with the same console lines. Returns 0, or the exit status of the failure.
int StartStream() {
  engine.selection = StreamSelection{};
  if (!FindCamera(engine)) return ExitSearchFailed;
  if (SelectStream(engine) != SelectOutcome::Selected) return ExitSelectionFailed;
  const StreamSelection& selection = engine.selection;
  // Every frame of any other tag would fail the frame check: clients would wait for ever.
  if (!FormatIsServed(selection.formatTag)) {
    if (engine.options.frameSizeGiven)
      cli::StderrLine("lensbox", cli::Priority::Error,
                      "the camera has no frame of " + std::to_string(engine.options.frameWidth) +
                          "x" + std::to_string(engine.options.frameHeight) + "; it offers " +
                          OfferedFrameSizes(engine.descriptors));
    return ExitNoUsableFormat;
  }
  if (!FrameFitsSlot(selection)) {
    cli::StderrLine("lensbox", cli::Priority::Error,
                    "frames of " + std::to_string(selection.frameWidth) + "x" +
                        std::to_string(selection.frameHeight) +
                        " are larger than the 4 MiB a frame buffer holds");
    return ExitNoUsableFormat;
  }
  // MJPEG frames are served as they came; YUYV frames are converted and encoded at the frame's
  // size, which the codec takes at the first start, before a service takes a frame (the HTTP
  // mode's runs from the start, but reads the context only for frames of a generation that
  // ServeGeneration publishes after this). The size is the option's, so every later start has
  // the same one: the context is never written under a service that uses it (a first stream
  // in MJPEG sets it too, for a camera that comes back in YUYV).
  const bool sized =
      (codec.frameWidth == selection.frameWidth && codec.frameHeight == selection.frameHeight) ||
      SetFrameSize(codec, selection.frameWidth, selection.frameHeight);
  if (!sized && selection.formatTag == FormatTagYuyv) {
    cli::StderrLine("lensbox", cli::Priority::Error,
                    "YUYV frames of " + std::to_string(selection.frameWidth) + "x" +
                        std::to_string(selection.frameHeight) + " cannot be encoded, at most " +
                        std::to_string(MaxFrameWidth) + "x" + std::to_string(MaxFrameHeight) +
                        "; /m serves the camera's MJPEG frames at any size");
    return ExitNoUsableFormat;
  }
  std::lock_guard lock(startup);
  if (stopping) {
    for (;;) DosSleep(SEM_INDEFINITE_WAIT);  // the exit routine ends the process
  }
  sayStopped = true;
  if (OpenCamera(engine) != NO_ERROR) {
    ConsoleLine("device driver open error.");
    return ExitOpenFailed;
  }
  // Failures from here on are not examined: a thread that cannot start leaves the program
  // running without it until it is stopped.
  if (!serviceStarted) (void)CreateCaptureEvents(engine);
  ring.producerGeneration = ++lastGeneration;
  ServeGeneration(lastGeneration, engine.selection);
  (void)StartObtainThread(engine);
  camera = CameraState::Streaming;
  if (!serviceStarted) {  // the raw service; the HTTP mode's runs from the start
    service.ring = &ring;
    (void)StartServerThread(service);
    serviceStarted = true;
  }
  return 0;
}

// The HTTP mode serves from the start, before a camera is looked for: its port listens, the
// page is there, snapshots get 503 and stream viewers the placeholder at the size the options
// ask for, until the first stream runs. Returns 0, or the exit status of the failure.
int StartHttpBeforeCamera(const CaptureOptions& options) {
  std::lock_guard lock(startup);
  if (stopping) {
    for (;;) DosSleep(SEM_INDEFINITE_WAIT);  // the exit routine ends the process
  }
  sayStopped = true;  // it has said "On-line." (or why not)
  (void)CreateCaptureEvents(engine);
  http.ring = &ring;
  http.pictureWidth = options.frameWidth;
  http.pictureHeight = options.frameHeight;
  http.streamWidth.store(options.frameWidth);
  http.streamHeight.store(options.frameHeight);
  http.liveGeneration.store(NoStream);
  // Marked even when the start fails half-way: the exit routine stops whatever did start.
  serviceStarted = true;
  return StartHttpService(http) == NO_ERROR ? 0 : ExitServiceSetupFailed;
}

// The stream has ended by itself (reported): clients are turned away from now on, and the
// server thread, if it waits for a frame, is woken by one that belongs to no stream, both at
// once; then the camera is closed, without the lock, so that a teardown the kernel holds up
// (a silent USB/IP server) holds up neither the clients nor the exit routine.
// False when the exit routine has run (a stop also ends the stream): nothing more to do.
bool CloseEndedStream() {
  {
    std::lock_guard lock(startup);
    if (stopping) return false;
    if (camera != CameraState::Streaming) return true;
    camera = CameraState::Closing;
    ServeGeneration(NoStream, engine.selection);
    // The obtain thread is done with the ring (it said so as it ended): this thread is the
    // ring's producer now.
    ring.producerGeneration = NoStream;
    (void)PublishFrame(ring, ring.producerCursor->start);
  }
  EndStream(engine);
  std::lock_guard lock(startup);
  camera = CameraState::Closed;
  cameraClosed.notify_all();
  return !stopping;
}

// The HTTP mode's access settings from the options; false, after a line that says why, when
// the credentials file cannot be used (a server that was meant to ask for passwords does not
// start without them).
bool SetHttpAccess(const ServerOptions& options) {
  http.controls = &engine.controls;
  HttpAccessSettings& access = http.access;
  access.allowedHosts = options.allowedHosts;
  access.allowedOrigins = options.allowedOrigins;
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) == 0) access.hostName = name;
  if (options.credentialsFile.empty()) return true;
  CredentialsRead read = LoadCredentials(options.credentialsFile);
  if (!read.error.empty()) {
    cli::StderrLine("lensbox", cli::Priority::Error, read.error);
    return false;
  }
  access.users = std::move(read.users);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const ServerCommandLine commandLine = ReadServerCommandLine(argc, argv);
  if (commandLine.outcome == cli::Outcome::Help || commandLine.outcome == cli::Outcome::Version) {
    std::fputs(commandLine.outcome == cli::Outcome::Help ? LensboxUsage : LensboxVersion, stdout);
    return 0;
  }
  // Standard error, so that the console on standard output stays as it is.
  for (const cli::Note& note : commandLine.notes)
    cli::StderrLine("lensbox", note.priority, note.text);
  if (commandLine.outcome == cli::Outcome::UsageError) {
    std::fputs(LensboxUsage, stderr);
    return ExitUsage;  // before anything has started
  }
  if (!SetHttpAccess(commandLine.options)) return ExitUsage;
  // Registered first, before any thread exists (the USB backends may start some during the
  // search): adding the routine blocks the stop signals in this thread, every later thread
  // inherits that, and so a signal always reaches the exit list rather than killing the
  // process in passing.
  DosExitList(EXLST_ADD, ExitRoutine);
  // A console line to a closed standard output (lensbox | head) fails quietly instead of
  // ending the process half-way, in the exit routine as anywhere else.
  signal(SIGPIPE, SIG_IGN);

  const ServerOptions& options = commandLine.options;
  SelectColorCoefficients(codec.colorCoefficients, options.colorSetSelector);
  ChooseCodecKernels();
  SetBindAddress(service, options.portHigh, options.portLow, options.address);
  service.passedSocketCount =
      TakePassedListeningSockets(service.passedSockets, MaxListeningSockets);
  SetBindAddress(http, options.portHigh, options.portLow, options.address);
  http.passedSocketCount = service.passedSocketCount;
  std::copy(service.passedSockets, service.passedSockets + service.passedSocketCount,
            http.passedSockets);
  httpMode = options.httpMode;
  http.maxConnections = options.maxClients;
  http.connectionsPerAddress = options.clientsPerAddress;
  std::atomic<std::uint8_t>& consumerStopFlag =
      httpMode ? http.serverStopFlag : service.serverStopFlag;

  service.watchdog.interval = http.watchdog.interval = service_manager::WatchdogPingInterval();
  service.codec = http.codec = &codec;
  service.capture = http.capture = &engine;
  engine.host = &host;
  engine.usb = &SystemUsb();
  engine.ring = &ring;
  engine.consumerStopFlag = &consumerStopFlag;
  engine.options = options.capture;
  ring.consumerStopFlag = &consumerStopFlag;
  service.ended = http.ended = ServiceEnded;
  (void)DosCreateEventSem(nullptr, &mainEvent, 0, 0);

  host.streamEnded = StreamEnded;
  host.streamLost = StreamLost;
  ConsoleLine("started.");
  if (httpMode) {
    if (const int status = StartHttpBeforeCamera(options.capture); status != 0) End(status);
  }
  if (const int status = StartStream(); status != 0) End(status);
  for (;;) {
    if (DosWaitEventSem(mainEvent, SEM_INDEFINITE_WAIT) != NO_ERROR) DosSleep(SEM_INDEFINITE_WAIT);
    ULONG posts = 0;
    (void)DosResetEventSem(mainEvent, &posts);
    if (const int status = endStatus.load(); status != ExitStopped) End(status);
    if (streamEnded.exchange(false)) {
      if (!CloseEndedStream()) DosSleep(SEM_INDEFINITE_WAIT);  // the exit routine ends it
      // Back to waiting for a camera, as at start-up, except that a failed search is tried
      // again: a camera plugged in again is still being set up by the kernel, and for a
      // moment its report cannot be read.
      int status = StartStream();
      while (status == ExitSearchFailed) {
        DosSleep(SearchRetryMs);
        status = StartStream();
      }
      if (status != 0) End(status);
    }
  }
}
