// What the in-process tests of the two services share: the console read through a pipe, the
// clients on real sockets, and MJPEG frames that pass the frame check.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CaptureEngine.h"
#include "FreePort.h"
#include "PictureService.h"

using Bytes = std::vector<std::uint8_t>;
inline constexpr int WaitMs = 60000;  // wide: a loaded machine under a sanitizer

// Standard output, redirected into a pipe and collected line by line (and echoed to stderr so
// that gtest's own messages stay visible).
class ConsoleCapture {
 public:
  ConsoleCapture() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    savedStdout_ = dup(1);
    dup2(fds[1], 1);
    close(fds[1]);
    readEnd_ = fds[0];
    reader_ = std::thread([this] { Read(); });
  }
  ~ConsoleCapture() {
    fflush(stdout);
    dup2(savedStdout_, 1);  // closes the pipe's last write end: the reader sees the end
    close(savedStdout_);
    reader_.join();
    close(readEnd_);
  }
  bool WaitForLine(const std::string& line) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(WaitMs), [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }
  bool WaitForLineCount(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(WaitMs),
                             [&] { return lines_.size() >= count; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void Read() {
    std::string pending;
    char buffer[512];
    for (;;) {
      const ssize_t n = read(readEnd_, buffer, sizeof buffer);
      if (n <= 0) return;
      (void)!write(2, buffer, static_cast<std::size_t>(n));
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t at; (at = pending.find("\r\n")) != std::string::npos;) {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, at));
        pending.erase(0, at + 2);
        changed_.notify_all();
      }
    }
  }
  int savedStdout_ = -1;
  int readEnd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A client socket, connected (it may sit in the server's backlog); from `source` when given, a
// loopback address of its own (any of 127.0.0.0/8 reaches the service), so that one test plays
// several client addresses.
inline int Connect(unsigned port, int receiveBuffer = 0, const char* source = nullptr) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, source, &from.sin_addr), 1);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return s;
}

// Everything up to the server's close; `reset` tells whether the connection was reset.
inline Bytes ReadAll(int s, bool* reset = nullptr) {
  Bytes data;
  std::uint8_t buffer[16384];
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, WaitMs) != 1) {
      ADD_FAILURE() << "no end of the picture in time";
      break;
    }
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n < 0 && reset != nullptr) *reset = errno == ECONNRESET;
    if (n <= 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  close(s);
  return data;
}

inline Bytes MjpegFrame(std::size_t length, std::uint8_t fill) {
  Bytes f(length, fill);
  const std::uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE0};
  std::copy(std::begin(head), std::end(head), f.begin());
  f[length - 2] = 0xFF;
  f[length - 1] = 0xD9;
  return f;
}

// What a service needs before it starts: the ring's events and its consumer's stop flag, the
// codec context, and a free loopback port to listen on, which it returns.
inline unsigned PrepareService(ServiceLink& service, FrameRing& ring, CodecContext& codec) {
  EXPECT_EQ(DosCreateEventSem(nullptr, &ring.freeEvent, 0, 0), NO_ERROR);
  EXPECT_EQ(DosCreateEventSem(nullptr, &ring.readyEvent, 0, 0), NO_ERROR);
  ring.consumerStopFlag = &service.serverStopFlag;
  const unsigned port = FreePort();
  SetBindAddress(service, static_cast<std::uint8_t>(port >> 8),
                 static_cast<std::uint8_t>(port & 0xFF));
  service.ring = &ring;
  service.codec = &codec;
  return port;
}
