// The system calls that the platform layer (the REXX binding's processes included) and the
// server make, in one place.
//
// Each call retries EINTR itself: an interrupted call is made again (Poll, EpollWait and Sleep
// with what is left of their time), so callers never see EINTR. Close is the exception that the
// kernel imposes: the descriptor is gone even when close is interrupted, so it is never repeated.
// Otherwise the calls answer as the system calls do (-1 and errno on failure).
//
// Tests install a FaultInjector to make any call fail, or pass on fewer bytes than asked,
// without the help of the operating system. Every call consults it before each attempt, so an
// injected EINTR goes through the same retry as a real one; a sleep that a fault other than
// EINTR fails ends at once, as a failed nanosleep does. Close and Connect are made even
// when a fault is injected, and then answer the fault, as the kernel has begun them by the time
// it reports one. Without an injector the cost is one atomic load per call. Safe from any
// thread, also while the process exits.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace sys {

enum class Call : std::uint8_t {
  Open,
  Close,
  Read,
  Write,
  Recv,
  Send,
  Poll,
  Socket,
  Connect,
  Shutdown,
  SetSockOpt,
  GetSockOpt,
  Fcntl,
  Flock,
  Ftruncate,
  Sleep,
  Bind,
  Listen,
  Accept,
  EpollCreate,
  EpollCtl,
  EpollWait,
  SendMsg,
  RecvMsg,
  Fork,
  Pipe,
  SocketPair,
  WaitPid,
};

// What one attempt of a call does instead of the plain call.
struct Fault {
  int error = 0;  // non-zero: the call is not made and fails with this errno
  // Read, Write, Recv, Send, SendMsg: at most this many bytes are passed to the system (a short
  // count); 0 makes the call answer 0.
  std::size_t maxBytes = std::numeric_limits<std::size_t>::max();
};

class FaultInjector {
 public:
  virtual ~FaultInjector() = default;
  // Called on the calling thread before each attempt of a call; fd is -1 where the call has
  // none (Open, Socket), size the byte count asked for (0 where there is none).
  virtual Fault Before(Call call, int fd, std::size_t size) = 0;
};

// Installs the injector (nullptr removes it). When this returns, no call is still inside the
// previous injector, so the caller may destroy it.
void SetFaultInjector(FaultInjector* injector);

int Open(const char* path, int flags, mode_t mode = 0);
int Close(int fd);
ssize_t Read(int fd, void* data, std::size_t size);
ssize_t Write(int fd, const void* data, std::size_t size);
ssize_t Recv(int fd, void* data, std::size_t size, int flags);
ssize_t Send(int fd, const void* data, std::size_t size, int flags);
// The size the injector sees, and may cut short, is that of all the message's pieces.
ssize_t SendMsg(int fd, const msghdr* message, int flags);
// Takes no short count.
ssize_t RecvMsg(int fd, msghdr* message, int flags);
// Waits up to timeoutMs in all (negative: no limit), across interruptions.
int Poll(pollfd* fds, nfds_t count, int timeoutMs);
int Socket(int domain, int type, int protocol);
// An interrupted connect goes on in the background; it answers EINPROGRESS, as a non-blocking
// socket does, so the caller waits for it the same way.
int Connect(int fd, const sockaddr* address, socklen_t length);
int Shutdown(int fd, int how);
int Bind(int fd, const sockaddr* address, socklen_t length);
int Listen(int fd, int backlog);
// accept4 without the peer's address; flags as accept4's (SOCK_NONBLOCK, SOCK_CLOEXEC).
int Accept(int fd, int flags);
// The same, with the peer's address (address and length as accept4(2) takes them).
int Accept(int fd, sockaddr* address, socklen_t* length, int flags);
int EpollCreate(int flags);
int EpollCtl(int epoll, int operation, int fd, epoll_event* event);
// Waits up to timeoutMs in all (negative: no limit), across interruptions.
int EpollWait(int epoll, epoll_event* events, int count, int timeoutMs);
int SetSockOpt(int fd, int level, int name, const void* value, socklen_t length);
int GetSockOpt(int fd, int level, int name, void* value, socklen_t* length);
// The commands that take an int or nothing (F_GETFL, F_SETFL, F_GETFD, F_SETFD).
int Fcntl(int fd, int command, int argument = 0);
int Flock(int fd, int operation);
int Ftruncate(int fd, off_t length);
// A child that inherits an installed injector consults its own copy of it.
pid_t Fork();
// pipe2: flags O_CLOEXEC, O_NONBLOCK.
int Pipe(int (&fds)[2], int flags);
int SocketPair(int domain, int type, int protocol, int (&fds)[2]);
pid_t WaitPid(pid_t pid, int* status, int options);
// Sleeps the whole duration, across interruptions.
void Sleep(timespec duration);

}  // namespace sys
