// lensbox's HTTP mode (/h): the port of the picture service answers HTTP/1.1 and HTTP/1.0.
//
//   GET /snapshot.jpg  one JPEG picture, captured after the request arrived
//   GET /stream        multipart/x-mixed-replace: every picture as the camera makes it; a client
//                      that falls behind gets the newest one when it is ready for the next
//   GET /              a small page that shows the stream, links the snapshot and has a slider
//                      per camera control
//   GET /controls      the camera's controls as JSON; POST /controls sets them from a form
//                      (HttpControls.h), for whom ControlChangeAllowed lets (else 403)
//   GET /state         JSON: the camera, its frames, the clients (HttpState.h)
//   OPTIONS         a CORS preflight, for the origins allowed
//   HEAD on each; 400, 401, 403, 404, 405, 408, 411, 413, 414, 421, 429, 431, 501, 503, 505
//   otherwise. /snapshot and /?action=snapshot are the snapshot, /stream.mjpg and
//   /?action=stream the stream.
//
// Two threads. The frame thread is the frame ring's one consumer: while anybody wants
// pictures it checks each frame, encodes a YUYV frame (or takes an MJPEG frame as it came),
// copies the picture into a buffer of its own and gives the slot back at once. The network
// thread runs one event loop over non-blocking sockets (epoll): it accepts, reads and parses
// requests (HttpRequest.h), and sends each client the newest picture at the client's own pace,
// so a stalled client holds nothing but its own connection and the one picture it is on.
//
// Picture buffers pass between the two threads through a small exchange under a mutex (the free
// buffers, and the one newest picture not yet taken) and an eventfd that wakes the loop. A
// buffer is never written while a client is sending from it; the loop counts its users.
//
// Threads: the main thread fills the service and starts it; the exit routine sets
// serverStopFlag (through StopStream, which also closes the ring's events so that the frame
// thread ends) and then calls StopHttpService, which wakes the loop, lets it close every socket,
// and waits for both threads.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "Controls.h"
#include "Dos.h"
#include "FrameRing.h"
#include "HttpAccess.h"
#include "PictureService.h"

// Limits of the HTTP mode. The connections at once, in all and per client address, are the
// service's settings (HttpService); these are fixed.
inline constexpr std::size_t DefaultMaxHttpConnections = 1024;
inline constexpr std::size_t DefaultConnectionsPerAddress = 32;
// Connections being turned away with a 503 (over their address's share, or an address that
// would take the last free connection while it has some already): they linger until the
// client closes, as any answered connection does, so that the answer is not lost to a reset.
// Beyond these a refused connection gets its 503 in one send and is closed at once.
inline constexpr std::size_t MaxRefusing = 64;
inline constexpr int HttpListenBacklog = ListenBacklog;  // as the raw mode's
inline constexpr int RequestTimeoutMs = 10000;    // from the first byte of a request to its end
inline constexpr int IdleTimeoutMs = 10000;       // no byte of a request since accept or a response
inline constexpr int SendStallTimeoutMs = 10000;  // a client that reads nothing for this long
inline constexpr int StreamIdleTimeoutMs = 3000;  // no frame for this long: no stream runs (503)
inline constexpr int LingerAfterCloseMs = 2000;   // reading what the client still sends, unread

struct HttpServiceState;  // the two threads' own state (HttpService.cpp)

// What it shares with the raw service is in ServiceLink; passed sockets are made non-blocking.
struct HttpService : ServiceLink {
  HttpService();
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Who may use it (HttpAccess.h): fixed before the service starts.
  HttpAccessSettings access;
  // The camera's controls (the capture engine's), or none; fixed before the service starts.
  CameraControls* controls = nullptr;

  // Main thread, before the service starts. Connections at once: in all (further clients wait
  // in the backlog until one ends), and from one client address (further ones get 503). The
  // last free connection of the total is kept for an address that has none yet, so that one
  // peer can never take them all.
  std::size_t maxConnections = DefaultMaxHttpConnections;
  std::size_t connectionsPerAddress = DefaultConnectionsPerAddress;

  // Main thread, before the service starts (the tests shorten them): a request not complete
  // this long after its first byte gets 408; a connection on which no request begins this long
  // after it was accepted or answered is closed without a word.
  int requestTimeoutMs = RequestTimeoutMs;
  int idleTimeoutMs = IdleTimeoutMs;

  std::unique_ptr<HttpServiceState> state;
};

// Opens the listening socket on the calling thread (a failed call is reported as "call: error
// text", as the raw service does, and answered with ERROR_OPEN_FAILED), says "On-line." and
// READY=1 to a service manager, then starts the frame thread and the network thread. One
// service per process.
APIRET StartHttpService(HttpService& service);

// After a change of liveGeneration: the loop answers the snapshots that wait when the stream has
// ended. Any thread.
void WakeHttpService(HttpService& service);

// The exit routine's step, after StopStream: the loop closes every connection and the listening
// socket, and both threads are waited for. Returns at once when the service was never started.
void StopHttpService(HttpService& service);
