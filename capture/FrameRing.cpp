// The frame ring's three operations. The producer's bookkeeping tolerates exactly the codes
// 299 (already posted) and 300 (nothing released since the last reset); anything else is the
// caller's failure.
#include "FrameRing.h"

FrameRing::FrameRing() {
  for (ULONG i = 0; i < FrameSlotCount; ++i) {
    slot[i].next = &slot[(i + 1) % FrameSlotCount];
    slot[i].start = buffers[i];
    slot[i].end = nullptr;
    slot[i].generation = 0;
    slot[i].completedAt = {};
    slot[i].capturedAt = {};
  }
  producerCursor = &slot[0];
  consumerCursor = &slot[FrameSlotCount - 1];
}

PublishResult PublishFrame(FrameRing& ring, std::uint8_t* end) {
  ring.producerCursor->end = end;
  ring.producerCursor->generation = ring.producerGeneration;
  ring.producerCursor->completedAt = std::chrono::steady_clock::now();
  ring.producerCursor->capturedAt = std::chrono::system_clock::now();

  // Collect the releases made since the last frame.
  APIRET rc = DosResetEventSem(ring.freeEvent, &ring.freePosts);
  if (rc == NO_ERROR) {
    ring.freeCount += ring.freePosts;
  } else if (rc != ERROR_ALREADY_RESET) {
    return {PublishOutcome::Failed, rc};
  }

  // Only the producer's own slot is free: keep writing into it.
  if (ring.freeCount <= 1) return {PublishOutcome::Dropped, NO_ERROR};

  rc = DosPostEventSem(ring.readyEvent);
  if (rc != NO_ERROR && rc != ERROR_ALREADY_POSTED) return {PublishOutcome::Failed, rc};
  ring.freeCount -= 1;
  ring.producerCursor = ring.producerCursor->next;
  return {PublishOutcome::Published, NO_ERROR};
}

AcquireResult AcquireFrame(FrameRing& ring, ULONG timeoutMs) {
  ring.consumerCountdown -= 1;
  if (ring.consumerCountdown == 0) {
    APIRET rc = DosWaitEventSem(ring.readyEvent, timeoutMs);
    if (rc == NO_ERROR) rc = DosResetEventSem(ring.readyEvent, &ring.readyPosts);
    if (rc != NO_ERROR) {
      // Nothing was collected. Left at 0, the next call would count down past it and take a
      // slot in which no frame was published.
      ring.consumerCountdown = 1;
      return {AcquireOutcome::Failed, nullptr, rc};
    }
    ring.consumerCountdown += ring.readyPosts;
  }
  if (ring.consumerStopFlag != nullptr &&
      ring.consumerStopFlag->load(std::memory_order_relaxed) != 0)
    return {AcquireOutcome::Stop, nullptr, NO_ERROR};
  ring.consumerCursor = ring.consumerCursor->next;
  return {AcquireOutcome::Frame, ring.consumerCursor, NO_ERROR};
}

APIRET WakeConsumer(FrameRing& ring) {
  // The stop flag is checked before a slot is taken, so the extra post is never counted as a
  // frame.
  APIRET rc = DosPostEventSem(ring.readyEvent);
  return rc == ERROR_ALREADY_POSTED ? NO_ERROR : rc;
}

APIRET ReleaseFrame(FrameRing& ring) {
  APIRET rc = DosPostEventSem(ring.freeEvent);
  return rc == ERROR_ALREADY_POSTED ? NO_ERROR : rc;
}
