// The frame ring: three frame buffers in a circle that carry complete frames from the obtain
// thread (the producer) to exactly one consumer thread, without copying and without locks.
//
// The producer assembles a frame in the slot at producerCursor and publishes it; when the
// consumer holds every other slot it drops the frame instead and writes the next one over it,
// so it never waits. The consumer takes frames in publication order and reads them in place.
// The two sides learn of each other only through the post counts of readyEvent (frames
// published) and freeEvent (slots released); each counter and cursor has a single owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "Dos.h"
#include "FrameCheck.h"

// One 320 x 240 YUYV frame: the room a frame has unless the stream's frame size asks for more.
inline constexpr ULONG FrameBufferSize = StandardYuyvFrameBytes;
// The room of a slot: a frame of up to 4 MiB, enough for a 1920 x 1080 YUYV frame (4,147,200
// bytes).
// Static storage that is touched only as far as frames reach.
inline constexpr ULONG FrameSlotCapacity = 4 * 1024 * 1024;
inline constexpr ULONG FrameSlotCount = 3;

struct FrameSlot {
  FrameSlot* next;      // fixed
  std::uint8_t* start;  // fixed: first byte of the slot's buffer
  std::uint8_t* end;    // producer: one past the frame's last byte; read by the consumer after
                        // it acquired the slot
  ULONG generation;     // producer: the ring's producerGeneration when the frame was handed on
  // Producer: when the frame was handed on, that is when its last byte had come, so that a
  // consumer can tell a frame made after some moment from one that waited in the ring.
  std::chrono::steady_clock::time_point completedAt;
  // Producer: the same moment on the wall clock (CLOCK_REALTIME), the picture's capture time
  // as clients are told it.
  std::chrono::system_clock::time_point capturedAt;
};

enum class PublishOutcome { Published, Dropped, Failed };
struct PublishResult {
  PublishOutcome outcome;
  APIRET code;  // the failing call's code when outcome is Failed, else 0
};

enum class AcquireOutcome { Frame, Stop, Failed };
struct AcquireResult {
  AcquireOutcome outcome;
  FrameSlot* slot;  // the frame, from slot->start to slot->end, when outcome is Frame
  APIRET code;      // the failing call's code when outcome is Failed, else 0
};

struct FrameRing {
  FrameRing();
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  ULONG freeCount = 3;          // producer
  ULONG consumerCountdown = 1;  // consumer
  FrameSlot slot[FrameSlotCount];
  FrameSlot* producerCursor;  // producer: the slot being filled
  // Producer: stamped on every frame it hands on, so that a consumer can tell the frames of one
  // run of the stream from those of an earlier one. Changed only while no producer runs.
  ULONG producerGeneration = 0;
  FrameSlot* consumerCursor;  // consumer: the slot taken last

  HEV freeEvent = 0;     // created by the host before the threads start
  HEV readyEvent = 0;    // created by the host before the threads start
  ULONG freePosts = 0;   // producer
  ULONG readyPosts = 0;  // consumer

  // The consumer's stop flag, set once by the shutdown code (relaxed stores are enough: the
  // flag only decides whether to take a frame that the semaphores already ordered).
  const std::atomic<std::uint8_t>* consumerStopFlag = nullptr;

  alignas(64) std::uint8_t buffers[FrameSlotCount][FrameSlotCapacity];
};

// Producer: the frame in producerCursor's slot ends at `end`. Afterwards the next frame is
// written from producerCursor->start (a new slot after a publication, the same after a drop).
PublishResult PublishFrame(FrameRing& ring, std::uint8_t* end);

// Consumer: waits for the next published frame, without limit unless a time-out is given (then
// a wait that runs out is Failed with 640). After a failed wait or reset the ring knows of no
// waiting frame, so the next call waits again.
AcquireResult AcquireFrame(FrameRing& ring, ULONG timeoutMs = SEM_INDEFINITE_WAIT);

// Any thread, once the consumer's stop flag is set: a consumer that waits in AcquireFrame (or
// is about to) wakes and answers Stop, without a frame being published.
APIRET WakeConsumer(FrameRing& ring);

// Consumer: hands the slot taken last back to the producer. Every acquired slot is released,
// also a frame that was rejected.
APIRET ReleaseFrame(FrameRing& ring);
