// The HTTP mode's event loop on Linux: one epoll loop over non-blocking sockets
// (level-triggered) on the network thread, with the listener, the eventfd of the picture
// exchange and every connection in one set; the deadlines of the connections; the listener's
// set-up; the start and stop of the two threads. What a connection does is HttpConnection.cpp,
// what it sends HttpResponse.cpp, the pictures HttpPictureExchange.cpp, who may use it
// HttpAccess.cpp and HttpPasswordCheck.cpp.
#include "HttpService.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "CommandLine.h"
#include "Console.h"
#include "HttpResponse.h"
#include "HttpServiceState.h"
#include "ServiceManager.h"
#include "Sys.h"

namespace http {

namespace {

constexpr int MaxEventsPerWait = 64;
constexpr int LongestWaitMs = 1000;
constexpr int OutOfFilesPauseMs = 200;

HttpService* threadService = nullptr;  // main thread, before the threads start

void FrameThread(ULONG) {
  RunFrameThread(*threadService);
  DosExit(EXIT_THREAD, 0);
}

int MsUntil(Clock::time_point when, Clock::time_point now) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// Every listening socket watched for clients, or none.
void WatchListeners(HttpServiceState& state, std::uint32_t events) {
  for (std::size_t k = 0; k < state.listenerCount; ++k) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = k;
    (void)sys::EpollCtl(state.epoll, EPOLL_CTL_MOD, state.listeners[k], &event);
  }
}

void ResumeAccepting(HttpServiceState& state) {
  if (!state.acceptPaused) return;
  WatchListeners(state, EPOLLIN);
  state.acceptPaused = false;
}

void PauseAccepting(HttpServiceState& state, Clock::time_point until) {
  state.acceptAgainAt = until;
  if (state.acceptPaused) return;
  WatchListeners(state, 0);
  state.acceptPaused = true;
}

// Whether a connection record is free or may be made: the admitted and the refused ones
// together never have more than maxConnections + MaxRefusing.
bool RecordAvailable(const HttpServiceState& state) {
  return !state.freeSlots.empty() ||
         state.connections.size() < state.owner->maxConnections + MaxRefusing;
}

// Whether another connection may be admitted: one below the total, and a record for it.
bool RoomForAnother(const HttpServiceState& state) {
  return state.admitted < state.owner->maxConnections && RecordAvailable(state);
}

ClientAddress PeerOf(const sockaddr_storage& address) {
  ClientAddress peer{};
  if (address.ss_family == AF_INET6) {
    std::memcpy(peer.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
  } else if (address.ss_family == AF_INET) {
    peer[10] = peer[11] = 0xFF;
    std::memcpy(peer.data() + 12, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
  }
  return peer;
}

std::size_t TakeSlot(HttpServiceState& state) {
  if (!state.freeSlots.empty()) {
    const std::size_t slot = state.freeSlots.back();
    state.freeSlots.pop_back();
    return slot;
  }
  state.connections.push_back(std::make_unique<Connection>());
  return state.connections.size() - 1;
}

// A client over its address's share, or one that would take the last free connection while
// its address holds some: 503. With no room to let it linger, the answer goes out in one send
// and the connection is closed (a client that sent its request already may then see a reset
// instead: it is refused either way).
void TurnAway(HttpServiceState& state, int fd) {
  if (state.refusing < MaxRefusing && RecordAvailable(state)) {
    const std::size_t slot = TakeSlot(state);
    if (OpenConnection(state, slot, fd)) {
      ++state.refusing;
      Refuse(state, slot);
    } else {
      state.freeSlots.push_back(slot);
    }
    return;
  }
  Connection& answer = *state.turnedAway;
  answer.fd = fd;
  WriteError(answer, 503, "Service Unavailable", true);
  (void)Flush(answer);
  (void)sys::Close(fd);
  answer.fd = -1;
}

// Clients waiting on listening socket k.
void AcceptClients(HttpServiceState& state, std::size_t k) {
  const HttpService& service = *state.owner;
  const int listener = state.listeners[k];
  for (;;) {
    if (!RoomForAnother(state))
      return PauseAccepting(state, Clock::time_point{});  // resumed when a connection ends
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = sys::Accept(listener, reinterpret_cast<sockaddr*>(&address), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
          return;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors: tried again when a connection ends, or after a while.
          return PauseAccepting(state, Clock::now() + std::chrono::milliseconds(OutOfFilesPauseMs));
        default:
          continue;  // a client that failed in the backlog (accept(2))
      }
    }
    const ClientAddress peer = PeerOf(address);
    const auto held = state.perAddress.find(peer);
    const std::size_t has = held == state.perAddress.end() ? 0 : held->second;
    const bool lastFree = state.admitted + 1 >= service.maxConnections;
    if (has >= service.connectionsPerAddress || (has > 0 && lastFree)) {
      TurnAway(state, fd);
      continue;
    }
    const std::size_t slot = TakeSlot(state);
    if (!OpenConnection(state, slot, fd)) {
      state.freeSlots.push_back(slot);
      continue;
    }
    Connection& c = *state.connections[slot];
    c.counted = true;
    c.peer = peer;
    c.listenerTakesLocalhost = state.listenerTakesLocalhost[k];
    ++state.admitted;
    ++state.perAddress[peer];
  }
}

// The newest picture from the frame thread: it replaces the current one, and every client that
// waits for a picture gets it.
void TakeNewPicture(HttpServiceState& state) {
  std::uint64_t count;
  (void)!sys::Read(state.exchange.wakeFd, &count, sizeof count);
  PictureBuffer* picture = TakeNewestPicture(state.exchange);
  UpdateOutage(state, Clock::now());
  if (picture == nullptr) return;
  // A picture of a stream that has ended is never sent, however late the loop takes it.
  if (state.outage || picture->generation != state.owner->liveGeneration.load()) {
    GiveBufferBack(state.exchange, picture);
    return;
  }
  if (state.current != nullptr) {
    state.current->retired = true;
    if (state.current->users == 0) GiveBufferBack(state.exchange, state.current);
  }
  picture->retired = false;
  picture->users = 0;
  state.current = picture;
  HandOutPicture(state);
}

// Deadlines that passed, and the wait until the next one.
int CheckDeadlines(HttpServiceState& state) {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = now + std::chrono::milliseconds(LongestWaitMs);
  if (state.acceptPaused && state.acceptAgainAt > now && state.acceptAgainAt < next)
    next = state.acceptAgainAt;
  for (std::size_t slot = 0; slot < state.connections.size(); ++slot) {
    Connection& c = *state.connections[slot];
    if (c.phase == Phase::StreamWaiting && state.outage) {
      const Clock::time_point due = PlaceholderTurn(state, slot, now);
      if (c.phase == Phase::StreamWaiting) {
        if (due < next) next = due;
        continue;
      }
    }
    if (c.phase == Phase::Free || c.phase == Phase::StreamWaiting) continue;
    if (c.phase == Phase::Sending && (c.events & EPOLLOUT) == 0) continue;  // not blocked
    if (c.deadline > now) {
      if (c.deadline < next) next = c.deadline;
      continue;
    }
    DeadlinePassed(state, slot);
    if (c.phase != Phase::Free && c.phase != Phase::StreamWaiting && c.deadline > now &&
        c.deadline < next)
      next = c.deadline;
  }
  return MsUntil(next, now);
}

// The passed sockets, made non-blocking, or a socket of its own. False when there is none.
bool OpenListeningSockets(HttpService& service, HttpServiceState& state) {
  state.listenerCount = 0;
  if (service.passedSocketCount == 0) {
    const int listener =
        MakeListeningSocket(service, SOCK_NONBLOCK | SOCK_CLOEXEC, HttpListenBacklog);
    if (listener < 0) return false;
    state.listeners[state.listenerCount++] = listener;
    return true;
  }
  for (std::size_t k = 0; k < service.passedSocketCount; ++k) {
    const int passed = service.passedSockets[k];
    const int flags = sys::Fcntl(passed, F_GETFL);
    if (flags == -1 || sys::Fcntl(passed, F_SETFL, flags | O_NONBLOCK) == -1) {
      if (!Stopping(service)) SocketErrorReport("fcntl", errno);
      return false;
    }
    state.listeners[state.listenerCount++] = passed;
  }
  return true;
}

void CloseEverything(HttpServiceState& state) {
  for (std::size_t slot = 0; slot < state.connections.size(); ++slot)
    if (state.connections[slot]->phase != Phase::Free) Close(state, slot);
  for (std::size_t k = 0; k < state.listenerCount; ++k) (void)sys::Close(state.listeners[k]);
  state.listenerCount = 0;
  if (state.epoll >= 0) (void)sys::Close(state.epoll);
  state.epoll = -1;
}

void RunNetworkThread(HttpService& service) {
  HttpServiceState& state = *service.state;
  state.epoll = sys::EpollCreate(EPOLL_CLOEXEC);
  if (state.epoll < 0) {
    if (!Stopping(service)) SocketErrorReport("epoll_create1", errno);
    CloseEverything(state);
    return ReportEnd(service, ServiceEnd::SetupFailed);
  }
  epoll_event event{};
  event.events = EPOLLIN;
  for (std::size_t k = 0; k < state.listenerCount; ++k) {
    event.data.u64 = k;
    (void)sys::EpollCtl(state.epoll, EPOLL_CTL_ADD, state.listeners[k], &event);
  }
  event.data.u64 = WakeKey;
  (void)sys::EpollCtl(state.epoll, EPOLL_CTL_ADD, state.exchange.wakeFd, &event);

  epoll_event ready[MaxEventsPerWait];
  int waitMs = LongestWaitMs;
  while (!Stopping(service)) {
    waitMs = service_manager::ShorterWaitMs(waitMs, service.watchdog.Tick());
    const int n = sys::EpollWait(state.epoll, ready, MaxEventsPerWait, waitMs);
    state.frameRate.Sample(Clock::now(), FramesCaptured(state));
    if (n < 0) {
      if (!Stopping(service)) SocketErrorReport("epoll_wait", errno);
      CloseEverything(state);
      return ReportEnd(service, ServiceEnd::Failed);
    }
    for (int i = 0; i < n && !Stopping(service); ++i) {
      const std::uint64_t key = ready[i].data.u64;
      if (key < state.listenerCount)
        AcceptClients(state, static_cast<std::size_t>(key));
      else if (key == WakeKey) {
        TakeNewPicture(state);
        PasswordChecksFinished(state);  // the checking thread wakes the loop the same way
      } else
        OnConnectionEvent(state, static_cast<std::size_t>(key - FirstConnectionKey),
                          ready[i].events);
    }
    UpdateOutage(state, Clock::now());
    waitMs = CheckDeadlines(state);
    state.freeSlots.insert(state.freeSlots.end(), state.closedSlots.begin(),
                           state.closedSlots.end());
    state.closedSlots.clear();
    if (state.acceptPaused && Clock::now() >= state.acceptAgainAt && RoomForAnother(state))
      ResumeAccepting(state);
  }
  CloseEverything(state);
}

void NetworkThread(ULONG) {
  RunNetworkThread(*threadService);
  DosExit(EXIT_THREAD, 0);
}

// A thousand clients need a thousand descriptors: the soft limit is raised as far as the
// limits need and the hard limit allows. A limit that stays short is said on standard error:
// clients beyond it wait in the backlog while accepting pauses.
void RaiseDescriptorLimit(const HttpService& service) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = service.maxConnections + MaxRefusing + 64;
  if (limit.rlim_cur >= wanted) return;
  const rlim_t was = limit.rlim_cur;
  const bool hardTooLow = limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted;
  limit.rlim_cur = hardTooLow ? limit.rlim_max : wanted;
  std::string why;
  if (limit.rlim_cur > was && setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    char text[128];
    why = std::string("setrlimit: ") + strerror_r(errno, text, sizeof text);
    limit.rlim_cur = was;
  } else if (hardTooLow) {
    why = "its hard limit is " + std::to_string(limit.rlim_max);
  } else {
    return;
  }
  cli::StderrLine("lensbox", cli::Priority::Warning,
                  "cannot raise the descriptor limit from " + std::to_string(was) + " to " +
                      std::to_string(wanted) + " (" + why + "): at most about " +
                      std::to_string(limit.rlim_cur > 64 ? limit.rlim_cur - 64 : 0) +
                      " connections at once; raise LimitNOFILE= or ulimit -n");
}

}  // namespace

}  // namespace http

HttpService::HttpService() : state(std::make_unique<HttpServiceState>()) {}
HttpService::~HttpService() = default;

APIRET StartHttpService(HttpService& service) {
  HttpServiceState& state = *service.state;
  state.owner = &service;
  state.startedAt = http::Clock::now();
  state.page = http::MakePage(service.pictureWidth, service.pictureHeight);
  http::RaiseDescriptorLimit(service);
  state.exchange.mostBuffers = service.maxConnections + 3;
  // Here rather than on the network thread, so that a port that cannot be had ends the program
  // at once, before any camera is looked for.
  if (!http::OpenListeningSockets(service, state)) {
    http::CloseEverything(state);
    return ERROR_OPEN_FAILED;
  }
  for (std::size_t k = 0; k < state.listenerCount; ++k) {
    sockaddr_storage own{};
    socklen_t ownLength = sizeof own;
    state.listenerTakesLocalhost[k] =
        getsockname(state.listeners[k], reinterpret_cast<sockaddr*>(&own), &ownLength) == 0 &&
        TakesLocalhost(own);
  }
  // The port listens: clients wait in its backlog until the network thread takes them.
  ConsoleLine("On-line. Use Ctrl+Break to end.");
  for (std::size_t k = 0; k < state.listenerCount; ++k) ServingLine(state.listeners[k], true);
  service_manager::NotifyReady();
  state.exchange.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state.exchange.wakeFd < 0) {
    SocketErrorReport("eventfd", errno);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  state.exchange.lastFrameAt.store(http::Clock::now().time_since_epoch().count(),
                                   std::memory_order_relaxed);
  if (!service.access.users.empty()) state.gate.Start(&service.access.users, state.exchange.wakeFd);
  http::threadService = &service;
  TID tid = 0;
  APIRET rc = DosCreateThread(&tid, http::FrameThread, 0, CREATE_READY | STACK_COMMITTED, 8192);
  if (rc != NO_ERROR) return rc;
  state.frameThread.store(tid, std::memory_order_release);
  rc = DosCreateThread(&tid, http::NetworkThread, 0, CREATE_READY | STACK_COMMITTED, 8192);
  if (rc != NO_ERROR) return rc;
  state.networkThread.store(tid, std::memory_order_release);
  return NO_ERROR;
}

void WakeHttpService(HttpService& service) {
  if (service.state->exchange.wakeFd >= 0) http::WakeLoop(service.state->exchange);
}

void StopHttpService(HttpService& service) {
  HttpServiceState& state = *service.state;
  service.serverStopFlag.store(1, std::memory_order_relaxed);
  if (state.exchange.wakeFd >= 0) http::WakeLoop(state.exchange);
  TID network = state.networkThread.exchange(0, std::memory_order_acq_rel);
  if (network != 0) (void)DosWaitThread(&network, DCWW_WAIT);
  TID frames = state.frameThread.exchange(0, std::memory_order_acq_rel);
  if (frames != 0) (void)DosWaitThread(&frames, DCWW_WAIT);
  state.gate.Stop();
}
