// The picture service on POSIX sockets: socket, setsockopt SO_REUSEADDR, bind, listen; then
// accept, send, close per client, each through the system-call seam (Sys.h), which retries
// EINTR and lets tests inject failures. A failed call is reported as "call: error text". Sends use
// MSG_NOSIGNAL so that a client that goes away cannot end the process with SIGPIPE, and a send
// time-out so that a client that never reads cannot hold the service for ever.
#include "PictureService.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "CaptureEngine.h"
#include "Console.h"
#include "FrameCheck.h"
#include "JpegEncoder.h"
#include "Sys.h"
#include "YuyvConvert.h"

namespace {

PictureService* threadService = nullptr;  // main thread, before the server thread starts

constexpr ULONG SocketFailureCode = 0xFFFFFFFF;  // -1, as the failing call returned it

bool Stopping(const PictureService& service) {
  return service.serverStopFlag.load(std::memory_order_relaxed) != 0;
}

// The listening socket is the server thread's from its making to its close, which comes once
// the thread has stopped using it: the exit routine only marks the slot and wakes the thread,
// so that the number is never closed while the thread may still poll it (and the number then
// name another descriptor).
void CloseOwnListener(PictureService& service, int listener) {
  int mine = listener;
  // Unless the exit routine has marked the slot SocketsClosed already.
  (void)service.listeningSocket.compare_exchange_strong(mine, NoSocket, std::memory_order_acq_rel);
  (void)sys::Close(listener);
}

// Set-up failure: the call's report, then the thread ends. "On-line" is never printed.
// False when there is nothing to listen on.
bool OpenListeningSockets(PictureService& service, Listeners& listeners) {
  listeners.count = 0;
  if (service.passedSocketCount > 0) {
    int empty = NoSocket;
    if (!service.listeningSocket.compare_exchange_strong(empty, service.passedSockets[0],
                                                         std::memory_order_acq_rel))
      return false;  // the exit routine has run, and closes the passed sockets with the process
    for (std::size_t i = 0; i < service.passedSocketCount; ++i)
      listeners.fds[listeners.count++] = service.passedSockets[i];
    return true;
  }
  const int listener = MakeListeningSocket(service, 0, ListenBacklog);
  if (listener == -1) return false;
  int empty = NoSocket;
  if (!service.listeningSocket.compare_exchange_strong(empty, listener,
                                                       std::memory_order_acq_rel)) {
    sys::Close(listener);  // the exit routine has run: this socket was never the service's
    return false;
  }
  listeners.fds[listeners.count++] = listener;
  return true;
}

// Reports a failure in the loop unless the exit routine caused it.
void LoopFailure(const PictureService& service, const char* call, int error) {
  if (Stopping(service)) return;
  ErrorCodeLine(SocketFailureCode);
  SocketErrorReport(call, error);
}

// Linux answers a close with unread input (say, an HTTP request) by a reset, which can destroy
// the end of the picture before the client has read it. So after the picture the connection
// is half-closed, and whatever the client sent is thrown away unread until the client closes
// its side, for at most LingerMs. That happens in the set of lingering connections, while the
// server thread waits for its next client, so no client waits for another to close.
using Clock = std::chrono::steady_clock;

void RemoveLingering(PictureService& service, std::size_t at) {
  std::copy(service.lingering + at + 1, service.lingering + service.lingeringCount,
            service.lingering + at);
  --service.lingeringCount;
}

void AddLingering(PictureService& service, int connection) {
  if (service.lingeringCount == MaxLingering) {
    // Full: the connection that has lingered longest is reset, so the set stays bounded however
    // many clients never close.
    const linger reset{1, 0};
    (void)sys::SetSockOpt(service.lingering[0].socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    (void)sys::Close(service.lingering[0].socket);
    RemoveLingering(service, 0);
  }
  service.lingering[service.lingeringCount++] =
      LingeringConnection{connection, Clock::now() + std::chrono::milliseconds(LingerMs)};
}

// The poll time-out until the next lingering connection is due: -1 when there is none.
int LingerTimeoutMs(const PictureService& service) {
  if (service.lingeringCount == 0) return -1;
  auto due = service.lingering[0].until;
  for (std::size_t i = 1; i < service.lingeringCount; ++i)
    due = std::min(due, service.lingering[i].until);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// After a poll over the lingering connections (ready[i] belongs to lingering[i]): discards what
// came, and closes those whose client closed, that failed, or whose time is up.
void ServeLingering(PictureService& service, const pollfd* ready) {
  const auto now = Clock::now();
  std::size_t kept = 0;
  const std::size_t count = service.lingeringCount;
  for (std::size_t i = 0; i < count; ++i) {
    const LingeringConnection c = service.lingering[i];
    bool done = now >= c.until;
    if (!done && ready[i].revents != 0) {
      // MSG_TRUNC on a stream socket discards the bytes without copying them anywhere.
      const ssize_t n = sys::Recv(c.socket, nullptr, 1 << 16, MSG_TRUNC | MSG_DONTWAIT);
      done = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    if (done) {
      (void)sys::Close(c.socket);
    } else {
      service.lingering[kept++] = c;
    }
  }
  service.lingeringCount = kept;
}

void CloseLingering(PictureService& service) {
  for (std::size_t i = 0; i < service.lingeringCount; ++i)
    (void)sys::Close(service.lingering[i].socket);
  service.lingeringCount = 0;
}

// Errors that Linux's accept passes on from a connection that failed while it waited in the
// backlog (accept(2)): a failure of that client, not of the service, so take the next one.
bool AcceptMayRetry(int error) {
  switch (error) {
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Waits for the next client, with the listening socket (non-blocking) and the wake-up event
// watched together. During an outage (turnAway) every client that connects is closed at once,
// without data, and the wait ends when a stream runs again. Otherwise the wait ends with the
// next client, whose connection is then in service.connection. Returns the connection,
// StreamResumed, or -1 when the service has to end (reported unless stopping).
constexpr int StreamResumed = -3;

// Errors of accept that say the process or the system has run out of descriptors or memory
// for now: a client can cause them (by holding connections open), so they must not end the
// service. The client stays in the backlog and is accepted once a descriptor is free again.
bool AcceptMustPause(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// How long accepting pauses after such an error, unless a lingering connection closes first.
constexpr int OutOfFilesPauseMs = 200;

// What one poll watches: the wake-up event, the listening sockets, the lingering connections.
struct PollSet {
  pollfd ready[1 + MaxListeningSockets + MaxLingering];
  // After the poll: the first listening socket with a client waiting, or -1.
  int listenerReady = -1;
};

// One poll over the wake-up event, the listening sockets (not while accepting pauses, until
// acceptAgainAt) and the lingering connections, which are then served. False when the poll
// failed (reported unless stopping).
bool PollService(PictureService& service, const Listeners& listeners, PollSet& set,
                 Clock::time_point acceptAgainAt = {}) {
  int timeoutMs = LingerTimeoutMs(service);
  const auto now = Clock::now();
  const bool paused = acceptAgainAt > now;
  if (paused) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(acceptAgainAt - now).count();
    if (timeoutMs < 0 || left < timeoutMs) timeoutMs = static_cast<int>(left);
  }
  timeoutMs = service_manager::ShorterWaitMs(timeoutMs, service.watchdog.Tick());
  set.ready[0] = pollfd{service.wakeFd, POLLIN, 0};
  for (std::size_t i = 0; i < listeners.count; ++i)  // poll passes over a negative number
    set.ready[1 + i] = pollfd{paused ? -1 : listeners.fds[i], POLLIN, 0};
  pollfd* const lingering = set.ready + 1 + listeners.count;
  for (std::size_t i = 0; i < service.lingeringCount; ++i)
    lingering[i] = pollfd{service.lingering[i].socket, POLLIN, 0};
  const int polled = sys::Poll(
      set.ready, static_cast<nfds_t>(1 + listeners.count + service.lingeringCount), timeoutMs);
  if (polled == -1) {
    LoopFailure(service, "accept", errno);
    return false;
  }
  set.listenerReady = -1;
  for (std::size_t i = 0; i < listeners.count && set.listenerReady < 0; ++i)
    if (set.ready[1 + i].revents != 0) set.listenerReady = listeners.fds[i];
  ServeLingering(service, lingering);
  return true;
}

bool IsLingering(const PictureService& service, int connection) {
  for (std::size_t i = 0; i < service.lingeringCount; ++i)
    if (service.lingering[i].socket == connection) return true;
  return false;
}

// After a picture: the next frame's work (a YUYV frame's encoding) waits until the client just
// served has closed, so that it does not compete with that client's last bytes for the CPU,
// but only while nobody else is waiting: a client that connects, a wake-up or a client that
// never closes (at most LingerMs) ends the wait. False when the service has to end.
bool LetClientFinish(PictureService& service, const Listeners& listeners, int connection) {
  PollSet set;
  while (!Stopping(service) && IsLingering(service, connection)) {
    if (!PollService(service, listeners, set)) return false;
    if (set.listenerReady >= 0 || set.ready[0].revents != 0) return true;
  }
  return true;
}

int WaitForClient(PictureService& service, const Listeners& listeners, bool turnAway) {
  PollSet set;
  Clock::time_point acceptAgainAt{};  // while in the future, accepting pauses
  for (;;) {
    if (Stopping(service)) return -1;
    if (turnAway && service.liveGeneration.load() != NoStream) return StreamResumed;
    const std::size_t lingeringBefore = service.lingeringCount;
    if (!PollService(service, listeners, set, acceptAgainAt)) return -1;
    if (service.lingeringCount < lingeringBefore) acceptAgainAt = {};  // a descriptor is free
    if (set.ready[0].revents != 0) {
      std::uint64_t posts;
      (void)!sys::Read(service.wakeFd, &posts, sizeof posts);
    }
    if (set.listenerReady < 0) continue;
    // The client that woke the poll may have come after the stream had begun again.
    if (turnAway && service.liveGeneration.load() != NoStream) return StreamResumed;
    const int connection = sys::Accept(set.listenerReady, 0);
    if (connection == -1) {
      const int error = errno;
      // The client went away between the poll and the accept, or failed in the backlog.
      if (error == EAGAIN || error == EWOULDBLOCK) continue;
      if (!Stopping(service) && AcceptMayRetry(error)) continue;
      if (!Stopping(service) && AcceptMustPause(error)) {
        acceptAgainAt = Clock::now() + std::chrono::milliseconds(OutOfFilesPauseMs);
        continue;
      }
      LoopFailure(service, "accept", error);
      return -1;
    }
    if (turnAway) {
      (void)sys::Close(connection);  // no stream: a clear end at once instead of a wait
      continue;
    }
    int empty = NoSocket;
    if (!service.connection.compare_exchange_strong(empty, connection, std::memory_order_acq_rel)) {
      sys::Close(connection);  // stopping: the exit routine has closed the service
      return -1;
    }
    return connection;
  }
}

// Takes a connection out of service.connection and closes it. False when the exit routine took
// it first (it ends it) or the close failed (reported).
bool CloseClient(PictureService& service, int connection) {
  int mine = connection;
  if (!service.connection.compare_exchange_strong(mine, NoSocket, std::memory_order_acq_rel))
    return false;
  if (sys::Close(connection) == -1) {
    LoopFailure(service, "soclose", errno);
    return false;
  }
  return true;
}

// One client: the whole picture in one send. A send that fails or stops short (the client
// reset, or it did not read within the time-out) is not reported; such a connection is reset
// rather than closed, so the client cannot take the piece it got for a whole picture.
bool ServeClient(PictureService& service, int connection, const Picture& picture) {
  // The send buffer takes the whole picture at once; the time-out only bounds a send into a
  // buffer that the kernel keeps smaller than asked for.
  const int sendBuffer = SendBufferBytes;
  (void)sys::SetSockOpt(connection, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  const timeval timeout{SendTimeoutSeconds, 0};
  (void)sys::SetSockOpt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const auto length = static_cast<std::size_t>(picture.end - picture.start);
  const ssize_t sent = sys::Send(connection, picture.start, length, MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(length)) {
    const linger reset{1, 0};
    (void)sys::SetSockOpt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return CloseClient(service, connection);
  }
  (void)sys::Shutdown(connection, SHUT_WR);
  // From here on the connection is the lingering set's; the exit routine no longer sees it.
  int mine = connection;
  if (!service.connection.compare_exchange_strong(mine, NoSocket, std::memory_order_acq_rel))
    return false;
  AddLingering(service, connection);
  return true;
}

// A frame of the stream being served; not one from before an outage, nor the frame that only
// wakes the thread when the stream has ended.
bool Fresh(const PictureService& service, const FrameSlot& slot) {
  const ULONG live = service.liveGeneration.load();
  return live != NoStream && slot.generation == live;
}

ServiceEnd Ended(const PictureService& service) {
  return Stopping(service) ? ServiceEnd::Stopped : ServiceEnd::Failed;
}

void ServerThread(ULONG) {
  PictureService& service = *threadService;
  const ServiceEnd how = RunPictureService(service);
  if (how != ServiceEnd::Stopped && !Stopping(service) && service.ended != nullptr)
    service.ended(how);
  DosExit(EXIT_THREAD, 0);
}

}  // namespace

PictureService::PictureService() : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PictureService::~PictureService() {
  if (wakeFd >= 0) sys::Close(wakeFd);
}

void WakePictureService(PictureService& service) {
  const std::uint64_t one = 1;
  (void)!sys::Write(service.wakeFd, &one, sizeof one);
}

void SetBindAddress(ServiceLink& service, std::uint8_t portHigh, std::uint8_t portLow,
                    const ListenAddress& address) {
  service.bindAddressLength = MakeSocketAddress(
      address, static_cast<std::uint16_t>(portHigh << 8 | portLow), service.bindAddress);
}

int MakeListeningSocket(const ServiceLink& service, int typeFlags, int backlog) {
  const bool stopping = service.serverStopFlag.load(std::memory_order_relaxed) != 0;
  const int family = service.bindAddress.ss_family;
  const int listener = sys::Socket(family, SOCK_STREAM | typeFlags, IPPROTO_TCP);
  if (listener == -1) {
    if (!stopping) SocketErrorReport("socket", errno);
    return -1;
  }
  const int on = 1;
  const int off = 0;
  const char* failed = nullptr;
  if (sys::SetSockOpt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1 ||
      (family == AF_INET6 &&
       sys::SetSockOpt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == -1))
    failed = "setsockopt";
  else if (sys::Bind(listener, reinterpret_cast<const sockaddr*>(&service.bindAddress),
                     service.bindAddressLength) == -1)
    failed = "bind";
  else if (sys::Listen(listener, backlog) == -1)
    failed = "listen";
  if (failed == nullptr) return listener;
  const int error = errno;
  if (!stopping) {
    SocketErrorReport(failed, error);
    if (std::strcmp(failed, "bind") == 0)
      BindFailureLine(reinterpret_cast<const sockaddr*>(&service.bindAddress),
                      service.bindAddressLength, error);
  }
  (void)sys::Close(listener);
  return -1;
}

bool PreparePicture(CodecContext& codec, ULONG formatTag, const std::uint8_t* start,
                    const std::uint8_t* end, Picture& picture) {
  if (!FrameIsWhole(formatTag, start, end, codec.frameWidth * codec.frameHeight * 2)) return false;
  if (formatTag == FormatTagMjpeg) {
    picture = Picture{start, end};  // straight from the slot, no copy
    return true;
  }
  return EncodeYuyvPicture(codec, start, picture);
}

bool EncodeYuyvPicture(CodecContext& codec, const std::uint8_t* frame, Picture& picture) {
  ConvertYuyvFrame(codec, frame);
  const JpegStream stream = EncodeJfifStream(codec, LensboxComment);
  if (stream.begin == nullptr) return false;
  picture = Picture{stream.begin, stream.end};
  return true;
}

namespace {

// The service loop on the listening sockets, until stop or a failure.
ServiceEnd ServeUntilEnd(PictureService& service, const Listeners& listeners) {
  // Waited on with poll, beside the wake-up event; a client that goes away between the poll
  // and the accept then costs no blocked accept.
  for (std::size_t i = 0; i < listeners.count; ++i) {
    const int listener = listeners.fds[i];
    (void)sys::Fcntl(listener, F_SETFL, sys::Fcntl(listener, F_GETFL) | O_NONBLOCK);
  }
  ConsoleLine("On-line. Use Ctrl+Break to end.");
  for (std::size_t i = 0; i < listeners.count; ++i) ServingLine(listeners.fds[i], false);
  service_manager::NotifyReady();
  FrameRing& ring = *service.ring;
  // A client that was waiting for a frame which, once it came, belonged to an earlier stream:
  // it gets the next fresh frame, or a close if no stream runs.
  int held = NoSocket;
  for (;;) {
    // With a watchdog the wait for a frame is cut short when a ping is due, and taken up again.
    const int pingDueMs = service.watchdog.Tick();
    const AcquireResult taken =
        AcquireFrame(ring, pingDueMs < 0 ? SEM_INDEFINITE_WAIT : static_cast<ULONG>(pingDueMs));
    if (taken.outcome == AcquireOutcome::Stop) return ServiceEnd::Stopped;
    if (taken.outcome == AcquireOutcome::Failed && taken.code == ERROR_TIMEOUT && pingDueMs >= 0)
      continue;
    if (taken.outcome == AcquireOutcome::Failed) {
      if (Stopping(service)) return ServiceEnd::Stopped;
      ErrorCodeLine(taken.code);
      return ServiceEnd::Failed;
    }
    bool outage = false;
    if (Fresh(service, *taken.slot)) {
      Picture picture{};
      if (PreparePicture(*service.codec, service.formatTag.load(), taken.slot->start,
                         taken.slot->end, picture)) {
        // On failure the slot stays held: the thread ends and nothing else consumes.
        int client = held;
        held = NoSocket;
        if (client == NoSocket) client = WaitForClient(service, listeners, false);
        if (client < 0) return Ended(service);
        if (!Fresh(service, *taken.slot)) {
          held = client;  // the stream ended while the frame waited for this client
        } else if (!ServeClient(service, client, picture) ||
                   !LetClientFinish(service, listeners, client)) {
          return Ended(service);
        }
      }
    } else {
      outage = service.liveGeneration.load() == NoStream;
    }
    const APIRET released = ReleaseFrame(ring);
    if (released != NO_ERROR) {
      if (Stopping(service)) return ServiceEnd::Stopped;
      ErrorCodeLine(released);
      return ServiceEnd::Failed;
    }
    if (outage) {
      if (held != NoSocket && !CloseClient(service, held)) return Ended(service);
      held = NoSocket;
      if (WaitForClient(service, listeners, true) != StreamResumed) return Ended(service);
    }
  }
}

}  // namespace

ServiceEnd RunPictureService(PictureService& service) {
  Listeners listeners;
  if (!OpenListeningSockets(service, listeners))
    return Stopping(service) ? ServiceEnd::Stopped : ServiceEnd::SetupFailed;
  const ServiceEnd how = ServeUntilEnd(service, listeners);
  CloseLingering(service);
  for (std::size_t i = 0; i < listeners.count; ++i) CloseOwnListener(service, listeners.fds[i]);
  return how;
}

void CloseListeningSocket(PictureService& service) {
  // The connection is only shut down: the server thread, woken in its send or its wait for the
  // client, finds the slot taken and ends without closing it. What was already sent still
  // reaches the client.
  const int connection = service.connection.exchange(SocketsClosed, std::memory_order_acq_rel);
  if (connection >= 0) (void)sys::Shutdown(connection, SHUT_RDWR);
  // No listening socket is made from now on; the one there is stays the server thread's, which
  // closes it as it ends. The thread waits for clients in a poll beside the wake-up event, and
  // never in a blocking accept.
  (void)service.listeningSocket.exchange(SocketsClosed, std::memory_order_acq_rel);
  WakePictureService(service);
}

APIRET StartServerThread(PictureService& service) {
  threadService = &service;
  TID tid = 0;
  const APIRET rc = DosCreateThread(&tid, ServerThread, 0, CREATE_READY | STACK_COMMITTED, 8192);
  if (rc == NO_ERROR) service.serverThread.store(tid, std::memory_order_release);
  return rc;
}

void WaitForServerThread(PictureService& service) {
  TID tid = service.serverThread.exchange(0, std::memory_order_acq_rel);
  if (tid != 0) (void)DosWaitThread(&tid, DCWW_WAIT);
}
