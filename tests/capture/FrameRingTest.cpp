// The frame ring: the drop rule, the order in which slots are taken, the post-count
// bookkeeping, stopping and failures, and a threaded run that checks the ring's invariants.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FrameRing.h"

namespace {

class Ring {
 public:
  Ring() : ring_(std::make_unique<FrameRing>()) {
    EXPECT_EQ(DosCreateEventSem(nullptr, &ring_->freeEvent, 0, 0), NO_ERROR);
    EXPECT_EQ(DosCreateEventSem(nullptr, &ring_->readyEvent, 0, 0), NO_ERROR);
    ring_->consumerStopFlag = &stop_;
  }
  ~Ring() {
    DosCloseEventSem(ring_->readyEvent);
    DosCloseEventSem(ring_->freeEvent);
  }
  FrameRing& operator*() { return *ring_; }
  FrameRing* operator->() { return ring_.get(); }
  int SlotNumber(const FrameSlot* slot) const {
    return slot == nullptr ? 0 : static_cast<int>(slot - ring_->slot) + 1;
  }
  std::atomic<std::uint8_t> stop_{0};

 private:
  std::unique_ptr<FrameRing> ring_;
};

// One step of a single-threaded script. Publish writes frame number `frame` into the producer's
// slot first; Acquire expects the slot number and the frame number found in it.
enum class Op { Publish, Acquire, Release };
struct Step {
  Op op;
  int frame;     // Publish: frame to write; Acquire: frame expected in the slot
  int expected;  // Publish: 1 published, 0 dropped; Acquire: slot number
};
struct RingCase {
  std::string name;
  std::vector<Step> steps;
  ULONG freeCount;       // expected at the end
  int producerSlot;      // expected at the end
  ULONG lastFreePosts;   // what the producer's last reset collected
  ULONG lastReadyPosts;  // what the consumer's last reset collected
};

Step P(int frame, bool published) { return {Op::Publish, frame, published ? 1 : 0}; }
Step A(int slot, int frame) { return {Op::Acquire, frame, slot}; }
Step R() { return {Op::Release, 0, 0}; }

class RingScript : public ::testing::TestWithParam<RingCase> {};

TEST_P(RingScript, FollowsTheDropRuleAndThePublicationOrder) {
  Ring ring;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (step.op) {
      case Op::Publish: {
        std::uint8_t* start = ring->producerCursor->start;
        std::memcpy(start, &step.frame, sizeof step.frame);
        PublishResult r = PublishFrame(*ring, start + sizeof step.frame);
        ASSERT_EQ(r.code, NO_ERROR);
        ASSERT_EQ(r.outcome,
                  step.expected != 0 ? PublishOutcome::Published : PublishOutcome::Dropped);
        ASSERT_GE(ring->freeCount, 1u);
        break;
      }
      case Op::Acquire: {
        AcquireResult r = AcquireFrame(*ring);
        ASSERT_EQ(r.outcome, AcquireOutcome::Frame);
        ASSERT_EQ(ring.SlotNumber(r.slot), step.expected);
        ASSERT_EQ(r.slot->end - r.slot->start, static_cast<long>(sizeof(int)));
        int frame;
        std::memcpy(&frame, r.slot->start, sizeof frame);
        ASSERT_EQ(frame, step.frame);
        break;
      }
      case Op::Release:
        ASSERT_EQ(ReleaseFrame(*ring), NO_ERROR);
        break;
    }
  }
  EXPECT_EQ(ring->freeCount, GetParam().freeCount);
  EXPECT_EQ(ring.SlotNumber(ring->producerCursor), GetParam().producerSlot);
  EXPECT_EQ(ring->freePosts, GetParam().lastFreePosts);
  EXPECT_EQ(ring->readyPosts, GetParam().lastReadyPosts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RingScript,
    ::testing::Values(
        // Nobody takes frames: slots 1 and 2 are published, then slot 3 is overwritten.
        RingCase{"ConsumerNeverAcquires",
                 {P(1, true), P(2, true), P(3, false), P(4, false), P(5, false)},
                 1,
                 3,
                 0,
                 0},
        RingCase{"FirstAcquireTakesSlotOne", {P(1, true), A(1, 1)}, 2, 2, 0, 1},
        // Both releases happen before the producer's next frame: one reset collects two posts.
        RingCase{"TwoReleasesCollectedByOneReset",
                 {P(1, true), P(2, true), A(1, 1), R(), A(2, 2), R(), P(3, true)},
                 2,
                 1,
                 2,
                 2},
        // The consumer holds slot 1 for a long time: frame 2 is published while slot 2 is free,
        // 3 to 5 are overwritten in slot 3. After the release the consumer first gets frame 2,
        // as old as the hold, then frame 6, completed after the release.
        RingCase{"LongHold",
                 {P(1, true), A(1, 1), P(2, true), P(3, false), P(4, false), P(5, false), R(),
                  P(6, true), A(2, 2), R(), A(3, 6), R(), P(7, true), A(1, 7)},
                 2,
                 2,
                 2,
                 1},
        // Frame 3 is published after the release but before the consumer reset readyEvent
        // again: that post finds the event still posted (299), still counts, and the next
        // reset collects two.
        RingCase{"PostToAStillPostedEventStillCounts",
                 {P(1, true), A(1, 1), P(2, true), R(), P(3, true), A(2, 2), R(), A(3, 3)},
                 1,
                 1,
                 1,
                 2},
        // A rejected frame is released like any other and its slot comes back into use.
        RingCase{"RejectedFrameSlotComesBack",
                 {P(1, true), A(1, 1), R(), P(2, true), A(2, 2), R(), P(3, true), A(3, 3), R(),
                  P(4, true), A(1, 4)},
                 2,
                 2,
                 1,
                 1}),
    [](const auto& tc) { return tc.param.name; });

TEST(FrameRing, StartsAsTheCircleOfThreeBuffers) {
  Ring ring;
  for (ULONG i = 0; i < FrameSlotCount; ++i) {
    EXPECT_EQ(ring->slot[i].next, &ring->slot[(i + 1) % 3]);
    EXPECT_EQ(ring->slot[i].start, ring->buffers[i]);
    EXPECT_EQ(ring->slot[i].end, nullptr);
  }
  EXPECT_EQ(ring.SlotNumber(ring->producerCursor), 1);
  EXPECT_EQ(ring.SlotNumber(ring->consumerCursor), 3);
  EXPECT_EQ(ring->freeCount, 3u);
  EXPECT_EQ(ring->consumerCountdown, 1u);
  EXPECT_EQ(ring->buffers[1] - ring->buffers[0], static_cast<long>(FrameSlotCapacity));
}

// A frame keeps the time it was handed on, not the time it was taken: one that waited in the
// ring is older than a moment between the two publications, the next one is not.
TEST(FrameRing, AFrameCarriesTheTimeItWasPublished) {
  Ring ring;
  ASSERT_EQ(PublishFrame(*ring, ring->producerCursor->start + 1).outcome,
            PublishOutcome::Published);
  const auto between = std::chrono::steady_clock::now();
  ASSERT_EQ(PublishFrame(*ring, ring->producerCursor->start + 2).outcome,
            PublishOutcome::Published);
  const AcquireResult waited = AcquireFrame(*ring);
  ASSERT_EQ(waited.outcome, AcquireOutcome::Frame);
  EXPECT_LE(waited.slot->completedAt, between);
  ASSERT_EQ(ReleaseFrame(*ring), NO_ERROR);
  const AcquireResult next = AcquireFrame(*ring);
  ASSERT_EQ(next.outcome, AcquireOutcome::Frame);
  EXPECT_GE(next.slot->completedAt, between);
}

TEST(FrameRing, StopFlagSeenAfterAFrameArrivedTakesNoSlot) {
  Ring ring;
  ASSERT_EQ(PublishFrame(*ring, ring->producerCursor->start + 1).outcome,
            PublishOutcome::Published);
  ring.stop_ = 1;
  AcquireResult r = AcquireFrame(*ring);
  EXPECT_EQ(r.outcome, AcquireOutcome::Stop);
  EXPECT_EQ(ring.SlotNumber(ring->consumerCursor), 3) << "the consumer moved on anyway";
}

TEST(FrameRing, ABlockedConsumerWokenAfterItsStopFlagEndsWithoutTakingTheFrame) {
  Ring ring;
  std::atomic<int> outcome{-1};
  std::thread consumer([&] { outcome = static_cast<int>(AcquireFrame(*ring).outcome); });
  ring.stop_ = 1;
  ASSERT_EQ(PublishFrame(*ring, ring->producerCursor->start + 1).outcome,
            PublishOutcome::Published);
  consumer.join();
  EXPECT_EQ(outcome.load(), static_cast<int>(AcquireOutcome::Stop));
}

// A stop wakes a consumer that waits while no frame comes (the camera being closed, a silent
// camera): it answers Stop without taking a slot, and the producer's side is untouched.
TEST(FrameRing, WakeConsumerEndsABlockedConsumerWithoutAFrame) {
  Ring ring;
  std::atomic<int> outcome{-1};
  std::thread consumer([&] { outcome = static_cast<int>(AcquireFrame(*ring).outcome); });
  ring.stop_ = 1;
  ASSERT_EQ(WakeConsumer(*ring), NO_ERROR);
  consumer.join();
  EXPECT_EQ(outcome.load(), static_cast<int>(AcquireOutcome::Stop));
  EXPECT_EQ(ring.SlotNumber(ring->consumerCursor), 3) << "the consumer took a slot";
  EXPECT_EQ(ring->freeCount, 3u);
}

TEST(FrameRing, AFailingResetOfTheFreeEventIsTheProducersFailure) {
  Ring ring;
  ASSERT_EQ(DosCloseEventSem(ring->freeEvent), NO_ERROR);
  PublishResult p = PublishFrame(*ring, ring->producerCursor->start);
  EXPECT_EQ(p.outcome, PublishOutcome::Failed) << "only 300 may be tolerated from the reset";
  EXPECT_EQ(p.code, ERROR_INVALID_HANDLE);
  ULONG posts = 0;
  EXPECT_EQ(DosResetEventSem(ring->readyEvent, &posts), ERROR_ALREADY_RESET)
      << "a failed collection must not go on to publish";
  EXPECT_EQ(ReleaseFrame(*ring), ERROR_INVALID_HANDLE);
}

TEST(FrameRing, AFailingPostOrWaitOnTheReadyEventIsReportedWithItsCode) {
  Ring ring;
  ASSERT_EQ(DosCloseEventSem(ring->readyEvent), NO_ERROR);
  PublishResult p = PublishFrame(*ring, ring->producerCursor->start);
  EXPECT_EQ(p.outcome, PublishOutcome::Failed);
  EXPECT_EQ(p.code, ERROR_INVALID_HANDLE);
  AcquireResult a = AcquireFrame(*ring);
  EXPECT_EQ(a.outcome, AcquireOutcome::Failed);
  EXPECT_EQ(a.code, ERROR_INVALID_HANDLE);
}

TEST(FrameRing, ABlockedConsumerGetsAnErrorWhenTheReadyEventIsClosed) {
  Ring ring;
  std::atomic<APIRET> code{0};
  std::thread consumer([&] { code = AcquireFrame(*ring).code; });
  // Closing wakes the waiter whether it is already waiting or only about to.
  DosCloseEventSem(ring->readyEvent);
  consumer.join();
  EXPECT_EQ(code.load(), ERROR_INVALID_HANDLE);
}

// After a wait that failed, the consumer must wait again: no slot is taken until a frame has
// been published, and then exactly that frame.
struct FailedWait {
  std::string name;
  bool closeEvent;  // the wait fails with 6 (closed) instead of running out (640)
};

class AfterAFailedWait : public ::testing::TestWithParam<FailedWait> {};

TEST_P(AfterAFailedWait, TheNextAcquireWaitsForAPublishedFrame) {
  Ring ring;
  if (GetParam().closeEvent) {
    ASSERT_EQ(DosCloseEventSem(ring->readyEvent), NO_ERROR);
    EXPECT_EQ(AcquireFrame(*ring).code, ERROR_INVALID_HANDLE);
    ASSERT_EQ(DosCreateEventSem(nullptr, &ring->readyEvent, 0, 0), NO_ERROR);
  } else {
    EXPECT_EQ(AcquireFrame(*ring, SEM_IMMEDIATE_RETURN).code, ERROR_TIMEOUT);
  }
  AcquireResult early = AcquireFrame(*ring, SEM_IMMEDIATE_RETURN);
  EXPECT_EQ(early.outcome, AcquireOutcome::Failed) << "a slot taken without a frame";
  EXPECT_EQ(early.code, ERROR_TIMEOUT);

  std::uint8_t* start = ring->producerCursor->start;
  start[0] = 0x5A;
  ASSERT_EQ(PublishFrame(*ring, start + 1).outcome, PublishOutcome::Published);
  AcquireResult taken = AcquireFrame(*ring, SEM_IMMEDIATE_RETURN);
  ASSERT_EQ(taken.outcome, AcquireOutcome::Frame);
  EXPECT_EQ(ring.SlotNumber(taken.slot), 1);
  EXPECT_EQ(taken.slot->end - taken.slot->start, 1);
  ASSERT_EQ(ReleaseFrame(*ring), NO_ERROR);
  EXPECT_EQ(AcquireFrame(*ring, SEM_IMMEDIATE_RETURN).code, ERROR_TIMEOUT)
      << "the one frame was counted twice";
}

INSTANTIATE_TEST_SUITE_P(Failures, AfterAFailedWait,
                         ::testing::Values(FailedWait{"EventClosed", true},
                                           FailedWait{"WaitRanOut", false}),
                         [](const auto& tc) { return tc.param.name; });

// A producer publishing stamped frames as fast as it can and a consumer that holds some frames
// long and releases others at once. Every step checks the ring's invariants; ThreadSanitizer
// checks that no slot is read while it is written.
TEST(FrameRing, ThreadedRunKeepsTheInvariants) {
  Ring ring;
  constexpr std::uint64_t Frames = 20000;
  constexpr std::uint64_t EndMark = ~std::uint64_t{0};
  std::atomic<std::uint64_t> completed{0};  // frames the producer completed
  std::atomic<std::uint64_t> published{0};  // producer: frames published
  std::atomic<std::uint64_t> released{0};   // consumer: counted just before each release
  std::atomic<bool> invariantBroken{false};
  std::vector<std::uint64_t> publishedOrder, takenOrder;

  auto frameLength = [](std::uint64_t seq) { return 16 + seq % 4000; };

  std::thread producer([&] {
    auto publish = [&](std::uint64_t seq) {
      std::uint8_t* start = ring->producerCursor->start;
      std::size_t length = seq == EndMark ? 16 : frameLength(seq);
      std::memcpy(start, &seq, 8);
      std::memset(start + 8, static_cast<int>(seq & 0xFF), length - 16);
      std::memcpy(start + length - 8, &seq, 8);
      PublishResult r = PublishFrame(*ring, start + length);
      completed.fetch_add(1, std::memory_order_release);
      if (r.outcome == PublishOutcome::Failed) invariantBroken = true;
      if (r.outcome != PublishOutcome::Published) return false;
      publishedOrder.push_back(seq);
      std::uint64_t inFlight = published.fetch_add(1) + 1 - released.load();
      if (inFlight > 2 || ring->freeCount < 1) invariantBroken = true;
      return true;
    };
    for (std::uint64_t seq = 1; seq <= Frames; ++seq) publish(seq);
    while (!publish(EndMark)) std::this_thread::yield();
  });

  std::uint64_t lastSeq = 0;
  for (std::uint64_t n = 0;; ++n) {
    AcquireResult r = AcquireFrame(*ring);
    ASSERT_EQ(r.outcome, AcquireOutcome::Frame);
    std::uint64_t head, tail;
    std::memcpy(&head, r.slot->start, 8);
    std::memcpy(&tail, r.slot->end - 8, 8);
    ASSERT_EQ(head, tail) << "the slot was written while the consumer held it";
    if (head == EndMark) {
      released.fetch_add(1);
      ASSERT_EQ(ReleaseFrame(*ring), NO_ERROR);
      break;
    }
    ASSERT_GT(head, lastSeq) << "frames out of publication order";
    ASSERT_EQ(static_cast<std::uint64_t>(r.slot->end - r.slot->start), frameLength(head));
    lastSeq = head;
    takenOrder.push_back(head);
    if (n % 7 == 3) {
      // A long hold: the producer completes several frames meanwhile and must drop them.
      std::uint64_t until = completed.load(std::memory_order_acquire) + 5;
      while (completed.load(std::memory_order_acquire) < until &&
             completed.load(std::memory_order_acquire) < Frames)
        std::this_thread::yield();
    }
    released.fetch_add(1);
    ASSERT_EQ(ReleaseFrame(*ring), NO_ERROR);
  }
  producer.join();
  EXPECT_FALSE(invariantBroken.load());
  ASSERT_FALSE(publishedOrder.empty());
  publishedOrder.pop_back();  // the end mark
  EXPECT_EQ(takenOrder, publishedOrder) << "a published frame was lost or taken twice";
  EXPECT_LT(takenOrder.size(), Frames) << "the holds should have made the producer drop frames";
}

}  // namespace
