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

void ResumeAccepting(HttpServiceState& state) {
  if (!state.acceptPaused) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = ListenerKey;
  (void)sys::EpollCtl(state.epoll, EPOLL_CTL_MOD, state.listener, &event);
  state.acceptPaused = false;
}

void PauseAccepting(HttpServiceState& state, Clock::time_point until) {
  state.acceptAgainAt = until;
  if (state.acceptPaused) return;
  epoll_event event{};
  event.data.u64 = ListenerKey;
  (void)sys::EpollCtl(state.epoll, EPOLL_CTL_MOD, state.listener, &event);
  state.acceptPaused = true;
}

void AcceptClients(HttpServiceState& state) {
  for (;;) {
    if (state.freeSlots.empty() && state.connections.size() >= MaxHttpConnections)
      return PauseAccepting(state, Clock::time_point{});  // resumed when a connection ends
    const int fd = sys::Accept(state.listener, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
    std::size_t slot;
    if (!state.freeSlots.empty()) {
      slot = state.freeSlots.back();
      state.freeSlots.pop_back();
    } else {
      slot = state.connections.size();
      state.connections.push_back(std::make_unique<Connection>());
    }
    if (!OpenConnection(state, slot, fd)) state.freeSlots.push_back(slot);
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

int OpenListeningSocket(HttpService& service) {
  if (service.passedSocket != NoSocket) {
    const int flags = sys::Fcntl(service.passedSocket, F_GETFL);
    if (flags == -1 || sys::Fcntl(service.passedSocket, F_SETFL, flags | O_NONBLOCK) == -1) {
      if (!Stopping(service)) SocketErrorReport("fcntl", errno);
      return -1;
    }
    return service.passedSocket;
  }
  const int listener =
      sys::Socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (listener == -1) {
    if (!Stopping(service)) SocketErrorReport("socket", errno);
    return -1;
  }
  const int on = 1;
  const char* failed = nullptr;
  if (sys::SetSockOpt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1)
    failed = "setsockopt";
  else if (sys::Bind(listener, reinterpret_cast<const sockaddr*>(&service.bindAddress),
                     sizeof service.bindAddress) == -1)
    failed = "bind";
  else if (sys::Listen(listener, HttpListenBacklog) == -1)
    failed = "listen";
  if (failed != nullptr) {
    const int error = errno;
    if (!Stopping(service)) SocketErrorReport(failed, error);
    if (!Stopping(service) && std::strcmp(failed, "bind") == 0)
      BindFailureLine(reinterpret_cast<const sockaddr*>(&service.bindAddress),
                      sizeof service.bindAddress, error);
    (void)sys::Close(listener);
    return -1;
  }
  return listener;
}

void CloseEverything(HttpServiceState& state) {
  for (std::size_t slot = 0; slot < state.connections.size(); ++slot)
    if (state.connections[slot]->phase != Phase::Free) Close(state, slot);
  if (state.listener >= 0) (void)sys::Close(state.listener);
  state.listener = -1;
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
  event.data.u64 = ListenerKey;
  (void)sys::EpollCtl(state.epoll, EPOLL_CTL_ADD, state.listener, &event);
  event.data.u64 = WakeKey;
  (void)sys::EpollCtl(state.epoll, EPOLL_CTL_ADD, state.exchange.wakeFd, &event);

  epoll_event ready[MaxEventsPerWait];
  int waitMs = LongestWaitMs;
  while (!Stopping(service)) {
    waitMs = service_manager::ShorterWaitMs(waitMs, service.watchdog.Tick());
    const int n = sys::EpollWait(state.epoll, ready, MaxEventsPerWait, waitMs);
    if (n < 0) {
      if (!Stopping(service)) SocketErrorReport("epoll_wait", errno);
      CloseEverything(state);
      return ReportEnd(service, ServiceEnd::Failed);
    }
    for (int i = 0; i < n && !Stopping(service); ++i) {
      const std::uint64_t key = ready[i].data.u64;
      if (key == ListenerKey)
        AcceptClients(state);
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
    if (state.acceptPaused && Clock::now() >= state.acceptAgainAt &&
        (!state.freeSlots.empty() || state.connections.size() < MaxHttpConnections))
      ResumeAccepting(state);
  }
  CloseEverything(state);
}

void NetworkThread(ULONG) {
  RunNetworkThread(*threadService);
  DosExit(EXIT_THREAD, 0);
}

// A thousand clients need a thousand descriptors: the soft limit is raised as far as needed
// and the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = MaxHttpConnections + 64;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur =
      limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted ? wanted : limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

}  // namespace http

HttpService::HttpService() : state(std::make_unique<HttpServiceState>()) {}
HttpService::~HttpService() = default;

APIRET StartHttpService(HttpService& service) {
  HttpServiceState& state = *service.state;
  state.owner = &service;
  state.page = http::MakePage(service.pictureWidth, service.pictureHeight);
  http::RaiseDescriptorLimit();
  // Here rather than on the network thread, so that a port that cannot be had ends the program
  // at once, before any camera is looked for.
  state.listener = http::OpenListeningSocket(service);
  if (state.listener < 0) return ERROR_OPEN_FAILED;
  sockaddr_storage own{};
  socklen_t ownLength = sizeof own;
  if (getsockname(state.listener, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0)
    state.listenerTakesLocalhost = TakesLocalhost(own);
  // The port listens: clients wait in its backlog until the network thread takes them.
  ConsoleLine("On-line. Use Ctrl+Break to end.");
  ServingLine(state.listener, true);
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
