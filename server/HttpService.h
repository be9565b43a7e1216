// lensbox's HTTP mode (/h): the port of the picture service answers HTTP/1.1 and HTTP/1.0.
//
//   GET /snapshot.jpg  one JPEG picture, captured after the request arrived
//   GET /stream        multipart/x-mixed-replace: every picture as the camera makes it; a client
//                      that falls behind gets the newest one when it is ready for the next
//   GET /              a small page that shows the stream and links the snapshot
//   OPTIONS         a CORS preflight, for the origins allowed
//   HEAD on each; 400, 401, 404, 405, 408, 414, 421, 429, 431, 503, 505 otherwise.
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

#include "Dos.h"
#include "FrameRing.h"
#include "HttpAccess.h"
#include "PictureService.h"

// Limits of the HTTP mode.
inline constexpr std::size_t MaxHttpConnections = 1024;
inline constexpr int HttpListenBacklog = 511;
inline constexpr int RequestTimeoutMs = 10000;    // from the first byte of a request to its end
inline constexpr int SendStallTimeoutMs = 10000;  // a client that reads nothing for this long
inline constexpr int StreamIdleTimeoutMs = 3000;  // no frame for this long: no stream runs (503)
inline constexpr int LingerAfterCloseMs = 2000;   // reading what the client still sends, unread

struct HttpServiceState;  // the two threads' own state (HttpService.cpp)

// What it shares with the raw service is in ServiceLink; a passed socket is made non-blocking.
struct HttpService : ServiceLink {
  HttpService();
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Who may use it (HttpAccess.h): fixed before the service starts.
  HttpAccessSettings access;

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
