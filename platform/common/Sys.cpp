// The system-call seam (Sys.h): EINTR retried here for the whole platform layer and the server,
// and the hook through which tests inject failures and short counts.
#include "Sys.h"

#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "Immortal.h"

namespace sys {

namespace {

std::atomic<FaultInjector*> installed{nullptr};  // written by SetFaultInjector, any thread

// Held shared while a call is inside the injector, so that removing one can wait for them.
std::shared_mutex& InjectorLock() { return Immortal<std::shared_mutex>(); }

Fault Consult(Call call, int fd, std::size_t size) {
  if (installed.load(std::memory_order_acquire) == nullptr) return Fault{};
  std::shared_lock lock(InjectorLock());
  FaultInjector* injector = installed.load(std::memory_order_acquire);
  return injector != nullptr ? injector->Before(call, fd, size) : Fault{};
}

// Makes attempt(bytes) until it is not interrupted; bytes is size, or less where a test asks.
template <class Attempt>
auto Retrying(Call call, int fd, std::size_t size, Attempt attempt) {
  for (;;) {
    Fault fault = Consult(call, fd, size);
    decltype(attempt(size)) result;
    if (fault.error != 0) {
      errno = fault.error;
      result = -1;
    } else {
      result = attempt(std::min(size, fault.maxBytes));
    }
    if (result >= 0 || errno != EINTR) return result;
  }
}

using Clock = std::chrono::steady_clock;

// What is left of a wait of timeoutMs that began at `start`, for the next attempt: the whole
// of it for the first, never less than 0, and no limit stays no limit.
int MsLeft(int timeoutMs, Clock::time_point start) {
  if (timeoutMs <= 0) return timeoutMs;
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// A message cut to its first `size` bytes, for an injected short count.
ssize_t SendFirstBytes(int fd, const msghdr& message, int flags, std::size_t size) {
  std::vector<iovec> pieces;
  for (std::size_t i = 0; i < message.msg_iovlen && size > 0; ++i) {
    iovec piece = message.msg_iov[i];
    piece.iov_len = std::min(piece.iov_len, size);
    size -= piece.iov_len;
    pieces.push_back(piece);
  }
  msghdr cut = message;
  cut.msg_iov = pieces.data();
  cut.msg_iovlen = pieces.size();
  return ::sendmsg(fd, &cut, flags);
}

}  // namespace

void SetFaultInjector(FaultInjector* injector) {
  std::unique_lock lock(InjectorLock());
  installed.store(injector, std::memory_order_release);
}

int Open(const char* path, int flags, mode_t mode) {
  return Retrying(Call::Open, -1, 0, [&](std::size_t) { return ::open(path, flags, mode); });
}

int Close(int fd) {
  Fault fault = Consult(Call::Close, fd, 0);
  // On Linux the descriptor is released even when close fails or is interrupted: never repeat
  // it, as the number may already belong to a descriptor that another thread has opened.
  int rc = ::close(fd);
  if (fault.error != 0) {
    errno = fault.error;
    rc = -1;
  }
  return rc != 0 && errno == EINTR ? 0 : rc;
}

ssize_t Read(int fd, void* data, std::size_t size) {
  return Retrying(Call::Read, fd, size, [&](std::size_t n) { return ::read(fd, data, n); });
}

ssize_t Write(int fd, const void* data, std::size_t size) {
  return Retrying(Call::Write, fd, size, [&](std::size_t n) { return ::write(fd, data, n); });
}

ssize_t Recv(int fd, void* data, std::size_t size, int flags) {
  return Retrying(Call::Recv, fd, size, [&](std::size_t n) { return ::recv(fd, data, n, flags); });
}

ssize_t Send(int fd, const void* data, std::size_t size, int flags) {
  return Retrying(Call::Send, fd, size, [&](std::size_t n) { return ::send(fd, data, n, flags); });
}

ssize_t SendMsg(int fd, const msghdr* message, int flags) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < message->msg_iovlen; ++i) size += message->msg_iov[i].iov_len;
  return Retrying(Call::SendMsg, fd, size, [&](std::size_t n) {
    return n < size ? SendFirstBytes(fd, *message, flags, n) : ::sendmsg(fd, message, flags);
  });
}

ssize_t RecvMsg(int fd, msghdr* message, int flags) {
  return Retrying(Call::RecvMsg, fd, 0, [&](std::size_t) { return ::recvmsg(fd, message, flags); });
}

int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
  const Clock::time_point start = Clock::now();
  return Retrying(Call::Poll, count > 0 ? fds[0].fd : -1, 0,
                  [&](std::size_t) { return ::poll(fds, count, MsLeft(timeoutMs, start)); });
}

int Socket(int domain, int type, int protocol) {
  return Retrying(Call::Socket, -1, 0,
                  [&](std::size_t) { return ::socket(domain, type, protocol); });
}

int Connect(int fd, const sockaddr* address, socklen_t length) {
  Fault fault = Consult(Call::Connect, fd, 0);
  // Made even when a fault is injected: a real interruption, too, comes after the kernel has
  // begun connecting.
  int rc = ::connect(fd, address, length);
  if (fault.error != 0) {
    errno = fault.error;
    rc = -1;
  }
  // Repeating an interrupted connect would fail (EALREADY); the connection is under way.
  if (rc != 0 && errno == EINTR) errno = EINPROGRESS;
  return rc;
}

int Shutdown(int fd, int how) {
  return Retrying(Call::Shutdown, fd, 0, [&](std::size_t) { return ::shutdown(fd, how); });
}

int Bind(int fd, const sockaddr* address, socklen_t length) {
  return Retrying(Call::Bind, fd, 0, [&](std::size_t) { return ::bind(fd, address, length); });
}

int Listen(int fd, int backlog) {
  return Retrying(Call::Listen, fd, 0, [&](std::size_t) { return ::listen(fd, backlog); });
}

int Accept(int fd, int flags) { return Accept(fd, nullptr, nullptr, flags); }

int Accept(int fd, sockaddr* address, socklen_t* length, int flags) {
  return Retrying(Call::Accept, fd, 0,
                  [&](std::size_t) { return ::accept4(fd, address, length, flags); });
}

int EpollCreate(int flags) {
  return Retrying(Call::EpollCreate, -1, 0, [&](std::size_t) { return ::epoll_create1(flags); });
}

int EpollCtl(int epoll, int operation, int fd, epoll_event* event) {
  return Retrying(Call::EpollCtl, fd, 0,
                  [&](std::size_t) { return ::epoll_ctl(epoll, operation, fd, event); });
}

int EpollWait(int epoll, epoll_event* events, int count, int timeoutMs) {
  const Clock::time_point start = Clock::now();
  return Retrying(Call::EpollWait, epoll, 0, [&](std::size_t) {
    return ::epoll_wait(epoll, events, count, MsLeft(timeoutMs, start));
  });
}

int SetSockOpt(int fd, int level, int name, const void* value, socklen_t length) {
  return Retrying(Call::SetSockOpt, fd, 0,
                  [&](std::size_t) { return ::setsockopt(fd, level, name, value, length); });
}

int GetSockOpt(int fd, int level, int name, void* value, socklen_t* length) {
  return Retrying(Call::GetSockOpt, fd, 0,
                  [&](std::size_t) { return ::getsockopt(fd, level, name, value, length); });
}

int Fcntl(int fd, int command, int argument) {
  return Retrying(Call::Fcntl, fd, 0, [&](std::size_t) { return ::fcntl(fd, command, argument); });
}

int Flock(int fd, int operation) {
  return Retrying(Call::Flock, fd, 0, [&](std::size_t) { return ::flock(fd, operation); });
}

int Ftruncate(int fd, off_t length) {
  return Retrying(Call::Ftruncate, fd, 0, [&](std::size_t) { return ::ftruncate(fd, length); });
}

pid_t Fork() {
  return Retrying(Call::Fork, -1, 0, [](std::size_t) { return ::fork(); });
}

int Pipe(int (&fds)[2], int flags) {
  return Retrying(Call::Pipe, -1, 0, [&](std::size_t) { return ::pipe2(fds, flags); });
}

int SocketPair(int domain, int type, int protocol, int (&fds)[2]) {
  return Retrying(Call::SocketPair, -1, 0,
                  [&](std::size_t) { return ::socketpair(domain, type, protocol, fds); });
}

pid_t WaitPid(pid_t pid, int* status, int options) {
  return Retrying(Call::WaitPid, -1, 0,
                  [&](std::size_t) { return ::waitpid(pid, status, options); });
}

void Sleep(timespec duration) {
  // An interrupted nanosleep leaves what is left of the duration in it, for the next attempt.
  (void)Retrying(Call::Sleep, -1, 0,
                 [&](std::size_t) { return ::nanosleep(&duration, &duration); });
}

}  // namespace sys
