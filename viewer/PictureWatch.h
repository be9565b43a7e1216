// The watch over a stream that shows nothing: once the stream being shown has given no frame to
// show for NoPictureTimeout (no frame came whole, or every one was rejected), the user is told
// once, with the reason counted most in that time. A frame shown starts the watch again.
//
// Supply thread only; it reads the engine's rejection counts, which the obtain thread writes too.
// Times come from the caller, so the rule can be tested without waiting.
#pragma once

#include <chrono>
#include <optional>

#include "Dos.h"
#include "FrameCheck.h"

inline constexpr std::chrono::milliseconds NoPictureTimeout{5000};

class PictureWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PictureWatch(const RejectionCounts& counts) : counts_(counts) {}

  // The run of the stream being shown, 0 while none runs (nothing is told then). A new run
  // starts the watch again.
  void Follow(ULONG run, Clock::time_point now);
  // A frame was shown, or the supply thread was held up (a snapshot, a box waiting for the
  // user): the time without a picture, and the counts of it, start again.
  void Restart(Clock::time_point now);
  // How long the supply thread may wait for the next frame before it looks at the watch again.
  ULONG WaitLimitMs(Clock::time_point now) const;

  struct Verdict {
    bool due;                         // tell the user now
    std::optional<Rejection> reason;  // the rejection counted most; none: no frame came whole
  };
  // Due once per time without a picture, when it has lasted NoPictureTimeout.
  Verdict Check(Clock::time_point now);

 private:
  // While nothing is to be told the thread still looks again now and then, so that a new run
  // is followed even when it never gives a frame.
  static constexpr ULONG IdleLookMs = 1000;

  void TakeBaseline();

  const RejectionCounts& counts_;
  ULONG run_ = 0;
  bool told_ = false;
  Clock::time_point since_{};
  ULONG baseline_[RejectionKinds] = {};
};
