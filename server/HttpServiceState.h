// The HTTP mode's own state, shared by its parts: the picture exchange between the two threads
// (HttpPictureExchange.h), and the network thread's connections and listener, which the event
// loop (HttpService.cpp) and the connection state machine (HttpConnection.cpp) work on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dos.h"
#include "HttpConnection.h"
#include "HttpPasswordCheck.h"
#include "HttpPictureExchange.h"
#include "HttpPlaceholder.h"
#include "HttpService.h"
#include "HttpState.h"

struct HttpServiceState {
  http::PictureExchange exchange;

  std::atomic<TID> frameThread{0};
  std::atomic<TID> networkThread{0};

  HttpService* owner = nullptr;  // fixed before the threads start
  std::string page;              // fixed before the threads start: the page at the picture's size

  // Network thread only.
  int epoll = -1;
  int listeners[MaxListeningSockets] = {};
  std::size_t listenerCount = 0;
  bool listenerTakesLocalhost[MaxListeningSockets] = {};  // on loopback or every address
  bool acceptPaused = false;
  http::Clock::time_point acceptAgainAt{};  // while paused: not before this, with a free slot
  // Grows to maxConnections + MaxRefusing records at most.
  std::vector<std::unique_ptr<http::Connection>> connections;
  std::vector<std::size_t> freeSlots;
  std::size_t admitted = 0;  // open connections counted against the limits
  std::size_t refusing = 0;  // open connections being turned away, not counted
  // The answer to a client turned away without a record of its own.
  std::unique_ptr<http::Connection> turnedAway = std::make_unique<http::Connection>();
  // The admitted connections of each client address that has any.
  std::unordered_map<http::ClientAddress, std::uint32_t, http::ClientAddressHash> perAddress;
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
  http::Clock::time_point startedAt{};  // set before the threads start: the service's uptime
  http::FrameRateMeter frameRate;
};

namespace http {

// The epoll keys: listening socket k has key k, then the eventfd, then each connection slot
// from FirstConnectionKey.
inline constexpr std::uint64_t WakeKey = MaxListeningSockets;
inline constexpr std::uint64_t FirstConnectionKey = WakeKey + 1;

inline bool Stopping(const HttpService& service) {
  return service.serverStopFlag.load(std::memory_order_relaxed) != 0;
}

// Tells the program that the service cannot go on, unless the exit routine caused the failure.
inline void ReportEnd(HttpService& service, ServiceEnd how) {
  if (!Stopping(service) && service.ended != nullptr) service.ended(how);
}

}  // namespace http
