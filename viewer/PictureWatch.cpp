// The no-picture watch of the supply thread (PictureWatch.h).
#include "PictureWatch.h"

#include <algorithm>

// Measures how long no picture was shown and names the rejection that grew most meanwhile. Follow
// and Restart set the start time and baseline; WaitLimitMs and Check work from these. After one
// due verdict, Check stays quiet until a restart.
void PictureWatch::Follow(ULONG run, Clock::time_point now) {
  if (run == run_) return;
  run_ = run;
  Restart(now);
}

void PictureWatch::Restart(Clock::time_point now) {
  since_ = now;
  told_ = false;
  TakeBaseline();
}

void PictureWatch::TakeBaseline() {
  for (std::size_t i = 0; i < RejectionKinds; ++i)
    baseline_[i] = counts_.Of(static_cast<Rejection>(i));
}

ULONG PictureWatch::WaitLimitMs(Clock::time_point now) const {
  if (run_ == 0 || told_) return IdleLookMs;
  // Rounded up, so 0.4 ms left waits 1 ms instead of waking before Check is due.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(since_ + NoPictureTimeout - now);
  return static_cast<ULONG>(
      std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, NoPictureTimeout.count()));
}

PictureWatch::Verdict PictureWatch::Check(Clock::time_point now) {
  if (run_ == 0 || told_ || now - since_ < NoPictureTimeout) return {false, std::nullopt};
  told_ = true;
  std::optional<Rejection> reason;
  ULONG most = 0;
  for (std::size_t i = 0; i < RejectionKinds; ++i) {
    // Unsigned: a counter that wrapped since the baseline still gives its growth.
    const ULONG grown = counts_.Of(static_cast<Rejection>(i)) - baseline_[i];
    // On a tie the lower-numbered kind wins; without growth, reason stays empty.
    if (grown > most) {
      most = grown;
      reason = static_cast<Rejection>(i);
    }
  }
  return {true, reason};
}
