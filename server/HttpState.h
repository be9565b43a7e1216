// The HTTP mode's state document (/state): what the camera is, how its frames fare, and who is
// served, as one JSON object (JsonWriter.h). lensbox(1) names and explains every field.
//
// Threads: the network thread alone; the figures of other threads it reads are atomics or
// under their own mutex (ServiceLink::cameraMutex).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "HttpPictureExchange.h"

struct HttpServiceState;

namespace http {

// The camera's measured frame rate: frames per second over the last few seconds, from samples
// of the count of frames captured, one a second at most, taken as the loop goes round (at least
// once a second, as its wait is bounded).
class FrameRateMeter {
 public:
  void Sample(Clock::time_point now, std::uint64_t frames);
  // From the oldest sample kept to now; 0 before a second has been seen.
  double Rate(Clock::time_point now, std::uint64_t frames) const;

 private:
  struct Point {
    Clock::time_point at;
    std::uint64_t frames;
  };
  static constexpr std::size_t Points = 4;
  std::array<Point, Points> points_{};
  std::size_t count_ = 0;
  std::size_t newest_ = 0;
};

// The frames the camera delivered whole so far (0 without a capture engine).
std::uint64_t FramesCaptured(const HttpServiceState& state);

// The document, as it stands at `now`.
std::string StateDocument(HttpServiceState& state, Clock::time_point now);

}  // namespace http
