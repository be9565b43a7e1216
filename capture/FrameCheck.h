// Whether a frame that the obtain thread published is whole enough to show or serve: the one
// rule both consumers apply before they decode, convert or send a frame.
//
// Any thread: FrameIsWhole only reads the frame's bytes; AcceptFrame also counts in the engine's
// atomic rejection counters.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Dos.h"

// Why frames came to nothing, counted where they are checked, so that a host can tell a user
// why a stream shows nothing. Each counter only grows; relaxed atomics, as a reader only
// compares counts and reads no data by them.
enum class Rejection : std::uint8_t {
  DamagedFrame,  // the frame lost data on the way (ERR, lost or cut packets) or did not decode
  HeaderLength,  // payloads whose header is not 12 bytes long; a run of them counts once
  MissingApp0,   // an MJPEG frame without the APP0 marker behind its start-of-image marker
  FrameLayout,   // any other frame the checks reject: another layout, length or markers
};
inline constexpr std::size_t RejectionKinds = 4;

struct RejectionCounts {
  std::atomic<ULONG> counts[RejectionKinds] = {};

  void Count(Rejection r) {
    counts[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed);
  }
  ULONG Of(Rejection r) const {
    return counts[static_cast<std::size_t>(r)].load(std::memory_order_relaxed);
  }
};

// One 320 x 240 YUYV frame (FrameRing.h's FrameBufferSize).
inline constexpr ULONG StandardYuyvFrameBytes = 320 * 240 * 2;

// By format tag: an MJPEG frame begins with the start-of-image marker directly followed by the
// JFIF APP0 marker (FF D8 FF E0) and ends with the end-of-image marker (FF D9); a YUYV frame is
// exactly `yuyvBytes` long, W x H x 2 of the stream's frame size (a consumer passes that of its
// codec context). A frame of any other tag is never whole.
bool FrameIsWhole(ULONG formatTag, const std::uint8_t* start, const std::uint8_t* end,
                  ULONG yuyvBytes = StandardYuyvFrameBytes);

// FrameIsWhole on a consumer's side: a frame that fails counts in `counts` (the engine's
// rejections), as MissingApp0 when an MJPEG frame's start-of-image marker is followed by
// another marker than APP0, as FrameLayout otherwise.
bool AcceptFrame(RejectionCounts& counts, ULONG formatTag, const std::uint8_t* start,
                 const std::uint8_t* end, ULONG yuyvBytes = StandardYuyvFrameBytes);
