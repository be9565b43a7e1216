// The picture exchange (HttpPictureExchange.h) and the frame thread that fills it.
#include "HttpPictureExchange.h"

#include <unistd.h>

#include <cstring>

#include "CaptureEngine.h"
#include "Console.h"
#include "HttpServiceState.h"
#include "PictureService.h"
#include "Sys.h"

namespace http {

PictureBuffer* TakeFreeBuffer(PictureExchange& exchange) {
  std::lock_guard lock(exchange.mutex);
  if (!exchange.freeBuffers.empty()) {
    PictureBuffer* buffer = exchange.freeBuffers.back();
    exchange.freeBuffers.pop_back();
    return buffer;
  }
  if (exchange.buffers.size() >= exchange.mostBuffers) return nullptr;
  exchange.buffers.push_back(std::make_unique<PictureBuffer>());
  return exchange.buffers.back().get();
}

void PublishPicture(PictureExchange& exchange, PictureBuffer* buffer) {
  {
    std::lock_guard lock(exchange.mutex);
    if (exchange.newest != nullptr) exchange.freeBuffers.push_back(exchange.newest);  // never taken
    exchange.newest = buffer;
  }
  WakeLoop(exchange);
}

PictureBuffer* TakeNewestPicture(PictureExchange& exchange) {
  std::lock_guard lock(exchange.mutex);
  PictureBuffer* picture = exchange.newest;
  exchange.newest = nullptr;
  return picture;
}

void GiveBufferBack(PictureExchange& exchange, PictureBuffer* buffer) {
  std::lock_guard lock(exchange.mutex);
  exchange.freeBuffers.push_back(buffer);
}

void WakeLoop(const PictureExchange& exchange) {
  const std::uint64_t one = 1;
  (void)!sys::Write(exchange.wakeFd, &one, sizeof one);
}

namespace {

// Copies or encodes the frame into a free buffer and hands it to the loop. False: no buffer.
bool PassFrameOn(HttpService& service, const FrameSlot& slot) {
  PictureExchange& exchange = service.state->exchange;
  Picture picture{};
  if (!PreparePicture(*service.codec, service.formatTag.load(), slot.start, slot.end, picture))
    return true;  // dropped
  PictureBuffer* buffer = TakeFreeBuffer(exchange);
  if (buffer == nullptr) return false;
  buffer->length = static_cast<std::size_t>(picture.end - picture.start);
  std::memcpy(buffer->bytes.get(), picture.start, buffer->length);
  buffer->sequence = ++exchange.sequence;
  buffer->generation = slot.generation;
  buffer->completedAt = slot.completedAt;
  buffer->capturedAt = slot.capturedAt;
  PublishPicture(exchange, buffer);
  return true;
}

}  // namespace

void RunFrameThread(HttpService& service) {
  PictureExchange& exchange = service.state->exchange;
  FrameRing& ring = *service.ring;
  for (;;) {
    const AcquireResult taken = AcquireFrame(ring);
    if (taken.outcome == AcquireOutcome::Stop) return;
    if (taken.outcome == AcquireOutcome::Failed) {
      if (Stopping(service)) return;
      ErrorCodeLine(taken.code);
      return ReportEnd(service, ServiceEnd::Failed);
    }
    // Frames of an earlier stream, and the one that only wakes this thread after the stream
    // ended, are never served.
    const ULONG live = service.liveGeneration.load();
    if (live != NoStream && taken.slot->generation == live) {
      const FrameSlot& slot = *taken.slot;
      exchange.lastFrameAt.store(Clock::now().time_since_epoch().count(),
                                 std::memory_order_relaxed);
      exchange.newestFrameAt.store(slot.completedAt.time_since_epoch().count(),
                                   std::memory_order_relaxed);
      // Every frame is checked, also while nobody wants pictures, so that the counts of frames
      // refused say what the camera sends.
      const bool whole =
          service.capture == nullptr ||
          AcceptFrame(service.capture->rejections, service.formatTag.load(), slot.start, slot.end,
                      service.codec->frameWidth * service.codec->frameHeight * 2);
      if (whole && exchange.picturesWanted.load(std::memory_order_relaxed))
        (void)PassFrameOn(service, slot);  // without a free buffer the frame is skipped
    }
    const APIRET released = ReleaseFrame(ring);
    if (released != NO_ERROR) {
      if (Stopping(service)) return;
      ErrorCodeLine(released);
      return ReportEnd(service, ServiceEnd::Failed);
    }
  }
}

}  // namespace http
