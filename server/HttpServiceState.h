// The HTTP mode's own state, shared by its parts: the picture exchange between the two threads
// (HttpPictureExchange.h), and the network thread's connections and listener, which the event
// loop (HttpService.cpp) and the connection state machine (HttpConnection.cpp) work on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Dos.h"
#include "HttpConnection.h"
#include "HttpPasswordCheck.h"
#include "HttpPictureExchange.h"
#include "HttpPlaceholder.h"
#include "HttpService.h"

struct HttpServiceState {
  http::PictureExchange exchange;

  std::atomic<TID> frameThread{0};
  std::atomic<TID> networkThread{0};

  HttpService* owner = nullptr;  // fixed before the threads start
  std::string page;              // fixed before the threads start: the page at the picture's size

  // Network thread only.
  int epoll = -1;
  int listener = -1;
  bool listenerTakesLocalhost = false;  // the listener is on loopback or every address
  bool acceptPaused = false;
  http::Clock::time_point acceptAgainAt{};  // while paused: not before this, with a free slot
  std::vector<std::unique_ptr<http::Connection>> connections;  // grows to MaxHttpConnections
  std::vector<std::size_t> freeSlots;
  std::vector<std::size_t> closedSlots;    // closed during this wait
  http::PictureBuffer* current = nullptr;  // the newest picture the loop has
  std::size_t waitingSnapshots = 0;
  std::size_t streamClients = 0;
  std::uint64_t lastTicket = 0;  // of the password checks started
  // With a credentials file in force: the password checks (their own thread inside).
  http::PasswordGate gate;
  // No stream runs (none yet, it ended, or no frame came for StreamIdleTimeoutMs): stream
  // clients get the placeholder of the stream's size once a second, snapshots 503.
  bool outage = true;
  ULONG liveSeen = NoStream;            // the stream's generation when the loop last looked
  http::Clock::time_point liveSince{};  // when the loop first saw it
  http::Placeholders placeholders;
};

namespace http {

// The epoll keys: the listener, the eventfd, and each connection slot from FirstConnectionKey.
inline constexpr std::uint64_t ListenerKey = 0;
inline constexpr std::uint64_t WakeKey = 1;
inline constexpr std::uint64_t FirstConnectionKey = 2;

inline bool Stopping(const HttpService& service) {
  return service.serverStopFlag.load(std::memory_order_relaxed) != 0;
}

// Tells the program that the service cannot go on, unless the exit routine caused the failure.
inline void ReportEnd(HttpService& service, ServiceEnd how) {
  if (!Stopping(service) && service.ended != nullptr) service.ended(how);
}

}  // namespace http
