// The USB/IP client's byte stream over TCP, its socket calls made through the system-call seam
// (Sys.h); and the in-memory stream that the fuzzers play their inputs through.
#include "Stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "Sys.h"

namespace usbip {

namespace {

using Clock = std::chrono::steady_clock;

// TCP keep-alive: a server whose host vanishes without closing is noticed after about eight
// seconds of silence (5 s idle, then 3 probes 1 s apart).
constexpr int KeepAliveIdleS = 5;
constexpr int KeepAliveIntervalS = 1;
constexpr int KeepAliveProbes = 3;

// Clamped at 0 because poll takes a negative time-out as no limit, so a deadline already passed
// would block forever. Fractions are cut: 0.9 ms left gives 0, a mere look without waiting.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for the descriptor to become ready; 0 on time-out, -1 on error.
int WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  return sys::Poll(&p, 1, timeoutMs);
}

// Owns the descriptor. Shutdown only ends the connection and the destructor closes it, so the
// number stays valid while another thread is still inside a call; such threads must be done before
// the object is destroyed.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream() override { sys::Close(fd_); }

  IoResult ReadSome(void* data, std::size_t size, int timeoutMs, std::size_t* got) override {
    *got = 0;
    for (;;) {
      // Checked on each pass, so that bytes still in the socket's receive queue are not handed out
      // after Shutdown.
      if (shut_.load(std::memory_order_acquire)) return IoResult::Closed;
      // Try first and wait only when nothing is there: while streaming, the bytes usually are.
      ssize_t n = sys::Recv(fd_, data, size, MSG_DONTWAIT);
      if (n > 0) {
        *got = static_cast<std::size_t>(n);
        return IoResult::Ok;
      }
      if (n == 0) return IoResult::Closed;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return errno == ECONNRESET ? IoResult::Closed : IoResult::Failed;
      // Readiness also covers a hang-up or a socket error; the next Recv then tells which it was.
      int ready = WaitFor(fd_, POLLIN, timeoutMs);
      if (ready == 0) return IoResult::Timeout;
      if (ready < 0) return IoResult::Failed;
    }
  }

  IoResult Read(void* data, std::size_t size, int timeoutMs) override {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
      std::size_t got = 0;
      // Each piece gets the full timeoutMs again: with 1000 ms, a message arriving in three pieces
      // may take nearly 3 s. After a result other than Ok, the buffer may hold part of the message
      // and the caller is not told how much.
      IoResult result = ReadSome(p, size, timeoutMs, &got);
      if (result != IoResult::Ok) return result;
      p += got;
      size -= got;
    }
    return IoResult::Ok;
  }

  IoResult Write(const void* data, std::size_t size, int timeoutMs) override {
    // One deadline covers all pieces, so a peer that drains its side slowly cannot stretch the
    // call by taking a few bytes at a time.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
      if (shut_.load(std::memory_order_acquire)) return IoResult::Closed;
      // MSG_NOSIGNAL turns a closed peer into EPIPE; without it the process would get SIGPIPE,
      // which ends it by default.
      ssize_t n = sys::Send(fd_, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          int ready = WaitFor(fd_, POLLOUT, MsLeft(deadline));
          if (ready == 0) return IoResult::Timeout;
          if (ready < 0) return IoResult::Failed;
          continue;
        }
        return (errno == EPIPE || errno == ECONNRESET) ? IoResult::Closed : IoResult::Failed;
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return IoResult::Ok;
  }

  void Shutdown() override {
    // Set before the socket is shut down, so that a thread woken by that finds the flag on its
    // next pass.
    shut_.store(true, std::memory_order_release);
    sys::Shutdown(fd_, SHUT_RDWR);
  }

  // Leaves shut_ alone: reads must go on until the peer closes its side, which Session::Close
  // waits for.
  void ShutdownWrite() override { sys::Shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
  std::atomic<bool> shut_{false};  // set by Shutdown from any thread
};

class BytesStream final : public Stream {
 public:
  explicit BytesStream(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

  IoResult Read(void* data, std::size_t size, int) override {
    // at_ never exceeds the size, so the subtraction cannot wrap, as at_ + size could. With 10
    // bytes and at_ at 8, a Read of 4 finds 2 left, copies nothing, uses them up and answers
    // Closed.
    if (shut_ || bytes_.size() - at_ < size) {
      at_ = bytes_.size();
      return IoResult::Closed;
    }
    std::memcpy(data, bytes_.data() + at_, size);
    at_ += size;
    return IoResult::Ok;
  }
  IoResult ReadSome(void* data, std::size_t size, int, std::size_t* got) override {
    *got = 0;
    if (shut_ || at_ == bytes_.size() || size == 0) return IoResult::Closed;
    *got = std::min(size, bytes_.size() - at_);
    std::memcpy(data, bytes_.data() + at_, *got);
    at_ += *got;
    return IoResult::Ok;
  }
  IoResult Write(const void*, std::size_t, int) override {
    return shut_ ? IoResult::Closed : IoResult::Ok;
  }
  void Shutdown() override { shut_ = true; }
  void ShutdownWrite() override {}

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool shut_ = false;  // single-threaded use only
};

}  // namespace

std::unique_ptr<Stream> ConnectTcp(const std::string& host, std::uint16_t port, int timeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return nullptr;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int fd = -1;
  // Tries the addresses in the resolver's order until one connects; all share the one deadline.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = sys::Socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = sys::Connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      int ready = WaitFor(fd, POLLOUT, MsLeft(deadline));
      int error = 0;
      socklen_t length = sizeof error;
      // A failed connect makes the socket writable too, so only SO_ERROR tells success from
      // refusal.
      if (ready == 1 && sys::GetSockOpt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
          error == 0)
        rc = 0;
    }
    if (rc != 0) {
      sys::Close(fd);
      // Back to -1, so that the loop goes on to the next address.
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return nullptr;
  // Blocking mode again: the stream waits with poll and reads with MSG_DONTWAIT.
  sys::Fcntl(fd, F_SETFL, sys::Fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  // Sends small requests at once instead of holding them until earlier data is acknowledged.
  sys::SetSockOpt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sys::SetSockOpt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = KeepAliveIdleS, interval = KeepAliveIntervalS, count = KeepAliveProbes;
  sys::SetSockOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  sys::SetSockOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  sys::SetSockOpt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  return std::make_unique<TcpStream>(fd);
}

std::unique_ptr<Stream> MemoryStream(std::span<const std::uint8_t> bytes) {
  return std::make_unique<BytesStream>(bytes);
}

}  // namespace usbip
