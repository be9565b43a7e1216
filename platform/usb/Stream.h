// A byte stream with time-outs: everything the USB/IP client sends and receives passes through
// it, over TCP (whose socket calls go through the platform's system-call seam, Sys.h, which
// retries interrupted calls) or, for the fuzzers, from memory.
//
// Read and Write may be called from different threads at the same time; Shutdown may be called
// from any thread and wakes a blocked Read or Write, which then answers Closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace usbip {

enum class IoResult { Ok, Closed, Timeout, Failed };

inline constexpr int WaitForever = -1;

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads exactly size bytes; timeoutMs bounds the wait for each piece (WaitForever: none).
  virtual IoResult Read(void* data, std::size_t size, int timeoutMs) = 0;
  // Reads exactly size bytes, waiting up to firstTimeoutMs for the first of them and up to
  // restTimeoutMs for each further piece.
  IoResult ReadMessage(void* data, std::size_t size, int firstTimeoutMs, int restTimeoutMs) {
    auto* p = static_cast<std::uint8_t*>(data);
    std::size_t got = 0;
    IoResult result = ReadSome(p, size, firstTimeoutMs, &got);
    if (result != IoResult::Ok || got == size) return result;
    return Read(p + got, size - got, restTimeoutMs);
  }
  // Reads at least one and at most size bytes; *got says how many.
  virtual IoResult ReadSome(void* data, std::size_t size, int timeoutMs, std::size_t* got) = 0;
  // Writes every byte within timeoutMs in all.
  virtual IoResult Write(const void* data, std::size_t size, int timeoutMs) = 0;
  // Ends both directions; blocked and later calls answer Closed.
  virtual void Shutdown() = 0;
  // Ends the sending direction only: the peer reads the end of the stream and closes its side.
  virtual void ShutdownWrite() = 0;
};

// Connects to host:port over TCP (TCP_NODELAY, keep-alive probes) within timeoutMs.
std::unique_ptr<Stream> ConnectTcp(const std::string& host, std::uint16_t port, int timeoutMs);

// Plays the given bytes as what the peer sends, then Closed; everything written is dropped.
std::unique_ptr<Stream> MemoryStream(std::span<const std::uint8_t> bytes);

}  // namespace usbip
