// Packet handling over arbitrary packet streams, in both formats, with an unknown format tag
// and in raw packet mode, through the frame ring with a consumer that takes every frame.
//
// Input: one mode byte (bits 0-1: 0 MJPEG, 1 YUYV, 2 no frame chosen, 3 raw packet mode), two
// bytes of packet size (taken modulo 6,142, at least 1), then buffers: a status byte (odd = the
// transfer failed) and, per packet, a 16-bit received length followed by up to a packet's bytes.
// Lengths beyond the packet size are passed through, as a broken library might report them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CaptureEngine.h"

namespace {

struct Rig {
  Rig() {
    engine->ring = ring;
    if (CreateCaptureEvents(*engine) != NO_ERROR) std::abort();
  }
  CaptureEngine* engine = new CaptureEngine;
  FrameRing* ring = new FrameRing;
};

void TakeFrames(FrameRing& ring, ULONG tag, bool raw) {
  for (;;) {
    if (ring.consumerCountdown == 1 &&
        DosWaitEventSem(ring.readyEvent, SEM_IMMEDIATE_RETURN) != NO_ERROR)
      return;
    const AcquireResult r = AcquireFrame(ring);
    if (r.outcome != AcquireOutcome::Frame) std::abort();
    const std::size_t length = static_cast<std::size_t>(r.slot->end - r.slot->start);
    if (r.slot->end < r.slot->start || length > FrameBufferSize) std::abort();
    if (raw || tag == FormatTagYuyv) {
      if (length != FrameBufferSize) std::abort();
    } else if (tag == FormatTagMjpeg) {
      if (length < 2 || r.slot->end[-2] != 0xFF || r.slot->end[-1] != 0xD9) std::abort();
    } else {
      std::abort();  // no frame chosen: nothing may be published
    }
    if (ReleaseFrame(ring) != NO_ERROR) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  CaptureEngine& engine = *rig.engine;
  if (size < 3) return 0;
  const unsigned mode = data[0] & 3;
  const ULONG packetSize = std::max<ULONG>(1, (ULONG{data[1]} | ULONG{data[2]} << 8) % 6142);
  const ULONG tags[] = {FormatTagMjpeg, FormatTagYuyv, FormatTagInitial, FormatTagInitial};
  engine.selection.formatTag = tags[mode];
  engine.options.rawPacketMode = mode == 3 ? '0' : '1';
  engine.selection.packetSize = packetSize;
  engine.selection.packetsPerBuffer =
      std::min(IsoDataSize / packetSize / 8 * 8, MaxPacketsPerBuffer);
  BeginAssembly(engine);

  IsoBuffer& buffer = engine.isoBuffers[0];
  std::size_t at = 3;
  while (at < size) {
    buffer.descriptor.status = (data[at++] & 1) != 0 ? 5 : 0;
    ULONG k = 0;
    for (; k < engine.selection.packetsPerBuffer && at + 2 <= size; ++k) {
      const ULONG length = ULONG{data[at]} | ULONG{data[at + 1]} << 8;
      at += 2;
      const std::size_t bytes = std::min<std::size_t>({length, packetSize, size - at});
      std::memcpy(buffer.data + k * packetSize, data + at, bytes);
      at += bytes;
      buffer.descriptor.packetLength[k] = static_cast<std::uint16_t>(length);
    }
    for (; k < engine.selection.packetsPerBuffer; ++k) buffer.descriptor.packetLength[k] = 0;
    if (ProcessIsoBuffer(engine, buffer) != NO_ERROR) std::abort();
    TakeFrames(*rig.ring, engine.selection.formatTag, mode == 3);
    if (at + 2 > size) break;
  }
  return 0;
}
