// The HTTP mode's pictures between its two threads. The frame thread (the ring's one consumer)
// copies or encodes each frame wanted into a free buffer and publishes it as the newest; the
// network thread takes the newest when the eventfd wakes it, sends from it, and gives it back
// once it is retired and no connection sends from it any more. A buffer is never written while
// a client is sending from it.
//
// Threads: the fields under `mutex` are shared; the others say who writes them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Dos.h"
#include "FrameRing.h"
#include "HttpService.h"

namespace http {

using Clock = std::chrono::steady_clock;

// One picture for the clients: a copy of the frame (MJPEG) or its encoded stream (YUYV).
struct PictureBuffer {
  // Not cleared: pages that no picture has reached yet stay unmapped.
  std::unique_ptr<std::uint8_t[]> bytes{new std::uint8_t[FrameSlotCapacity]};
  std::size_t length = 0;
  std::uint64_t sequence = 0;       // frame thread: 1, 2, 3, ... in the order taken
  ULONG generation = 0;             // frame thread: the stream's, as its frame was stamped
  Clock::time_point completedAt{};  // frame thread: when the camera's frame was complete
  std::chrono::system_clock::time_point capturedAt{};  // frame thread: the same, wall clock
  std::uint32_t users = 0;  // network thread: connections sending from it
  bool retired = false;     // network thread: a newer one came; free when unused
};

struct PictureExchange {
  // Shared by the two threads, under `mutex`.
  std::mutex mutex;
  std::vector<std::unique_ptr<PictureBuffer>> buffers;  // grows to mostBuffers at most
  std::vector<PictureBuffer*> freeBuffers;
  PictureBuffer* newest = nullptr;  // published by the frame thread, not yet taken by the loop

  // Fixed before the threads start: one per admitted client, the newest, the one pending and
  // the one being filled.
  std::size_t mostBuffers = DefaultMaxHttpConnections + 3;
  int wakeFd = -1;                          // eventfd: a picture is ready, or stop
  std::atomic<bool> picturesWanted{false};  // network thread writes, frame thread reads
  std::atomic<Clock::rep> lastFrameAt{0};   // frame thread writes: any frame taken from the ring
  // Frame thread writes: when the newest frame of the stream was complete (0: none yet).
  std::atomic<Clock::rep> newestFrameAt{0};

  // Frame thread only.
  std::uint64_t sequence = 0;
};

// Frame thread: a free buffer (made while fewer than mostBuffers exist), or nullptr.
PictureBuffer* TakeFreeBuffer(PictureExchange& exchange);
// Frame thread: `buffer` becomes the newest (a newest never taken goes back to the free ones),
// and the loop is woken.
void PublishPicture(PictureExchange& exchange, PictureBuffer* buffer);
// Network thread: the newest picture published since the last call, or nullptr.
PictureBuffer* TakeNewestPicture(PictureExchange& exchange);
// Network thread: a buffer nobody sends from any more.
void GiveBufferBack(PictureExchange& exchange, PictureBuffer* buffer);
// Any thread: one post on the eventfd, which wakes the loop.
void WakeLoop(const PictureExchange& exchange);

// The frame thread's body: until the ring stops or fails (reported, unless stopping).
void RunFrameThread(HttpService& service);

}  // namespace http
