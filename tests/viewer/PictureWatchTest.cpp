// The supply thread's rule for a stream without a picture, on made-up times and counts: told
// once after 5 s without a frame shown, with the reason whose count grew most in that time.
#include <gtest/gtest.h>

#include <string>

#include "PictureWatch.h"

namespace {

using Clock = PictureWatch::Clock;
using std::chrono::milliseconds;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

std::string Told(const PictureWatch::Verdict& v) {
  if (!v.due) return "nothing";
  if (!v.reason) return "no whole frame";
  switch (*v.reason) {
    case Rejection::DamagedFrame:
      return "damaged";
    case Rejection::HeaderLength:
      return "header length";
    case Rejection::MissingApp0:
      return "no APP0";
    case Rejection::FrameLayout:
      return "layout";
  }
  return "?";
}

TEST(PictureWatch, TellsOnceAfterTheTimeWithTheReasonThatGrewMost) {
  RejectionCounts counts;
  counts.Count(Rejection::DamagedFrame);  // before the watch began: not this time's
  counts.Count(Rejection::DamagedFrame);
  PictureWatch watch(counts);
  watch.Follow(1, t0);
  EXPECT_EQ(watch.WaitLimitMs(t0), 5000u);
  counts.Count(Rejection::DamagedFrame);
  for (int i = 0; i < 3; ++i) counts.Count(Rejection::MissingApp0);
  EXPECT_EQ(Told(watch.Check(t0 + milliseconds(4999))), "nothing");
  EXPECT_EQ(watch.WaitLimitMs(t0 + milliseconds(4999)), 1u);
  EXPECT_EQ(Told(watch.Check(t0 + milliseconds(5000))), "no APP0");
  EXPECT_EQ(Told(watch.Check(t0 + milliseconds(9000))), "nothing") << "told once";

  // A frame shown starts the watch again, and its counts.
  watch.Restart(t0 + milliseconds(10'000));
  counts.Count(Rejection::HeaderLength);
  EXPECT_EQ(Told(watch.Check(t0 + milliseconds(14'999))), "nothing");
  EXPECT_EQ(Told(watch.Check(t0 + milliseconds(15'000))), "header length");

  watch.Restart(t0 + milliseconds(20'000));
  EXPECT_EQ(Told(watch.Check(t0 + milliseconds(25'000))), "no whole frame");
}

TEST(PictureWatch, WatchesOnlyARunningStreamAndStartsAgainWithANewRun) {
  RejectionCounts counts;
  PictureWatch watch(counts);
  watch.Follow(0, t0);
  EXPECT_EQ(Told(watch.Check(t0 + std::chrono::minutes(1))), "nothing") << "no stream runs";
  EXPECT_LE(watch.WaitLimitMs(t0), 1000u) << "a new run is looked for";
  watch.Follow(1, t0 + std::chrono::minutes(1));
  EXPECT_EQ(Told(watch.Check(t0 + std::chrono::minutes(1) + milliseconds(4999))), "nothing");
  watch.Follow(1, t0 + std::chrono::minutes(2));  // the same run: no new start
  EXPECT_EQ(Told(watch.Check(t0 + std::chrono::minutes(1) + milliseconds(5000))), "no whole frame");
  watch.Follow(2, t0 + std::chrono::minutes(3));
  EXPECT_EQ(Told(watch.Check(t0 + std::chrono::minutes(3) + milliseconds(4000))), "nothing");
  EXPECT_EQ(Told(watch.Check(t0 + std::chrono::minutes(3) + milliseconds(5000))), "no whole frame");
}

}  // namespace
