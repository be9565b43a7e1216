// The picture service of lensbox: a TCP listener that hands every client one JPEG picture and
// closes the connection. Nothing is read from a client and nothing frames the picture.
//
// The server thread is the frame ring's consumer. For each frame it takes: check it, turn a
// YUYV frame into a JFIF stream, wait for one client, send, close, give the slot back. The
// frame is ready before the client arrives, so a client is answered at once; the slot stays
// held while the thread waits for a client.
//
// Threads: the main thread fills the service before the server thread starts; the server thread
// runs RunPictureService; the exit routine sets serverStopFlag and then calls
// CloseListeningSocket, which wakes the thread's wait for a client (and makes a send to the
// client being served fail) so that the thread ends silently, closing its listening socket as
// it goes, and then waits for the thread to end.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "CodecContext.h"
#include "Dos.h"
#include "FrameRing.h"
#include "ListenAddress.h"
#include "ServiceManager.h"

// A send that makes no progress for this long is given up (a client that never reads).
inline constexpr int SendTimeoutSeconds = 5;
// Room for a burst of connections: with a short queue Linux completes the handshake on the
// client's side and then drops the connection, and a client that sends nothing never learns
// it. The kernel caps it at net.core.somaxconn.
inline constexpr int ListenBacklog = 4096;
// After the picture, how long the client may take to close its side while what it sent is
// discarded.
inline constexpr int LingerMs = 2000;
// The send buffer of every connection: the largest picture (an MJPEG frame fills at most one
// frame slot) goes into it at once, whether the client reads or not, so a slow or idle client
// costs the service loop nothing. Linux doubles the value for its bookkeeping and caps it at
// net.core.wmem_max.
inline constexpr int SendBufferBytes = 2 * static_cast<int>(FrameBufferSize);
// Connections whose picture went out whole and whose client has not closed yet; when a new one
// would not fit, the oldest is reset.
inline constexpr std::size_t MaxLingering = 128;

// Listening sockets a service manager may pass (one per ListenStream= line, say 127.0.0.1 and
// ::1); descriptors passed beyond these are not used.
inline constexpr std::size_t MaxListeningSockets = 8;

inline constexpr int NoSocket = -1;
inline constexpr int SocketsClosed = -2;

// How the server thread's body ended.
enum class ServiceEnd {
  Stopped,      // serverStopFlag was set
  SetupFailed,  // socket, setsockopt, bind or listen failed (reported)
  Failed,       // accept, soclose or the ring failed in the loop (reported)
};

// The value of liveGeneration while no stream runs (and the stamp of the frame that wakes the
// server thread then): no frame is fresh.
inline constexpr ULONG NoStream = 0xFFFFFFFF;

// One lingering connection: its sending side is shut; what the client sends is discarded
// until it closes, or until `until`.
struct LingeringConnection {
  int socket;
  std::chrono::steady_clock::time_point until;
};

struct CaptureEngine;

// The camera a stream comes from, as the HTTP mode's state page tells it.
struct ServedCamera {
  ULONG vendorId = 0;
  ULONG productId = 0;
  ULONG formatTag = 0;
  ULONG width = 0;
  ULONG height = 0;
  ULONG frameInterval = 0;  // dwFrameInterval as the stream asks for it, in 100 ns units
};

// What the main thread and the exit routine share with either service (this raw one, or the
// HTTP mode's).
struct ServiceLink {
  // Main thread, before the service starts; read-only afterwards. An IPv6 address is bound
  // with IPV6_V6ONLY off, so that "::" takes IPv4 clients too.
  sockaddr_storage bindAddress{};
  socklen_t bindAddressLength = 0;
  // Listening sockets handed over by the service manager (socket activation): the service
  // then serves on all of them instead of making its own, and bindAddress is not used.
  int passedSockets[MaxListeningSockets] = {};
  std::size_t passedSocketCount = 0;
  FrameRing* ring = nullptr;
  // The size of the pictures served, from the first stream's selection (the HTTP page shows the
  // picture at it).
  ULONG pictureWidth = 320;
  ULONG pictureHeight = 240;
  // The program's codec state: the service's consumer thread alone converts and encodes in it.
  CodecContext* codec = nullptr;

  // The stream being served. The main thread sets formatTag and the frame size, then
  // liveGeneration (the ring's producerGeneration of the run it starts), and then wakes the
  // service; when the stream has ended, the obtain thread (as it reports the failure) and then
  // the main thread set NoStream. Only frames stamped with liveGeneration are served, so a
  // frame from before an outage is never sent after it; while no stream runs the raw service
  // turns every client away at once, the HTTP mode answers snapshots with 503 and shows stream
  // viewers its placeholder. Both 0 when the program never changes the stream (the tests).
  std::atomic<ULONG> formatTag{0};
  std::atomic<ULONG> liveGeneration{0};
  // The size of the stream's frames: the last stream's while none runs, the size the options
  // ask for before the first (the HTTP mode's placeholder is drawn at it).
  std::atomic<ULONG> streamWidth{320};
  std::atomic<ULONG> streamHeight{240};

  // Written once by the exit routine (StopStream), read by the service's threads. Relaxed: it
  // only decides whether a failure is reported and whether a loop goes on, and the exit routine
  // closes or wakes what the threads wait on after setting it.
  std::atomic<std::uint8_t> serverStopFlag{0};

  // The service manager's watchdog, pinged from the service loop: its interval is set by the
  // main thread before the service starts (zero: none asked for); the loop's thread ticks it.
  service_manager::WatchdogPing watchdog;

  // Main thread, before the service starts: called on the service's thread when a set-up
  // failure or a failure in its loop ends the service by itself (not after serverStopFlag),
  // so that the program can end with a status that says why.
  void (*ended)(ServiceEnd how) = nullptr;

  // For the HTTP mode's state page. The camera: described by the main thread as it starts a
  // stream (before liveGeneration) and forgotten when the stream has ended, under cameraMutex
  // (DescribeCamera, CameraServed). The capture engine, set by the main thread before the
  // service starts (null in tests without one): the service reads its atomic frame counts and
  // adds its own rejections to the engine's. Outages: streams that ended by themselves, counted
  // by the obtain thread as it reports each one.
  std::mutex cameraMutex;
  std::optional<ServedCamera> camera;
  CaptureEngine* capture = nullptr;
  std::atomic<std::uint32_t> outages{0};
};

// Any thread: the camera of the stream that runs, or none.
inline void DescribeCamera(ServiceLink& service, std::optional<ServedCamera> camera) {
  std::lock_guard lock(service.cameraMutex);
  service.camera = camera;
}
inline std::optional<ServedCamera> CameraServed(ServiceLink& service) {
  std::lock_guard lock(service.cameraMutex);
  return service.camera;
}

struct PictureService : ServiceLink {
  PictureService();
  ~PictureService();
  PictureService(const PictureService&) = delete;
  PictureService& operator=(const PictureService&) = delete;

  // The listening socket and the connection being served. The server thread puts a socket in
  // only while the slot holds NoSocket; the exit routine leaves SocketsClosed in both, after
  // which the server thread never puts one in again. The listening socket stays the server
  // thread's, which closes it once it has stopped using it; a connection is owned by whoever
  // takes it out of its slot, so the exit routine never touches a closed descriptor.
  std::atomic<int> listeningSocket{NoSocket};
  std::atomic<int> connection{NoSocket};

  // Main thread, once the server thread exists; read by the exit routine.
  std::atomic<TID> serverThread{0};

  // An eventfd, made with the service: written by WakePictureService so that a server thread
  // waiting for clients during an outage looks at liveGeneration again.
  int wakeFd = -1;

  // The server thread's alone: lingering connections in the order they were served, drained
  // while the thread waits for the next client.
  LingeringConnection lingering[MaxLingering] = {};
  std::size_t lingeringCount = 0;
};

// Sets the bind address to `address` (every local IPv4 address unless given) and the port given
// high byte first.
void SetBindAddress(ServiceLink& service, std::uint8_t portHigh, std::uint8_t portLow,
                    const ListenAddress& address = ListenAddress{});

// The listening sockets a service serves on: those passed, or the one it made.
struct Listeners {
  int fds[MaxListeningSockets];
  std::size_t count = 0;
};

// Makes, binds and listens on the socket of the bind address (socket, setsockopt, bind,
// listen), reporting a failed call as "call: error text" and a failed bind also with its
// address, unless the service is stopping. Returns the socket or -1. Used by both services.
int MakeListeningSocket(const ServiceLink& service, int typeFlags, int backlog);

// A picture ready to send: the frame itself (MJPEG) or the encoded stream (YUYV).
struct Picture {
  const std::uint8_t* start;
  const std::uint8_t* end;
};

// Checks the frame from start to end by format tag and, for YUYV, converts and encodes it in
// `codec` (the picture then lies in its work buffer). False: the frame is dropped. Runs on the
// service's consumer thread.
bool PreparePicture(CodecContext& codec, ULONG formatTag, const std::uint8_t* start,
                    const std::uint8_t* end, Picture& picture);

// Converts a whole YUYV frame into the context's DisplayBitmap with its colour set and encodes
// it: the 640-byte header template directly followed by the entropy-coded data and FF D9.
// False when the encoder's output would not fit its buffer.
bool EncodeYuyvPicture(CodecContext& codec, const std::uint8_t* frame, Picture& picture);

// The server thread's body: set-up, then the service loop until stop or a failure (reported
// on the console unless serverStopFlag is set). Returns when the thread should end.
ServiceEnd RunPictureService(PictureService& service);

// The exit routine's step, after serverStopFlag is set: cuts the connection being served, if
// any, and wakes the server thread, which then ends and closes its listening socket (not this
// call: the thread may still poll its number); from then on the server thread makes no new
// socket. Safe to call more than once.
void CloseListeningSocket(PictureService& service);

// After a change of liveGeneration (or of serverStopFlag): a server thread that waits for
// clients while no stream runs looks again. Any thread.
void WakePictureService(PictureService& service);

// Starts the server thread (8 KiB stack, at once) on `service`; one per process.
APIRET StartServerThread(PictureService& service);

// Waits until the server thread has ended (after CloseListeningSocket and the closing of the
// ring's events it ends promptly). Returns at once when it was never started.
void WaitForServerThread(PictureService& service);
