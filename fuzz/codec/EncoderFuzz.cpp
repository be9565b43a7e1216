// Fuzzes the encoder over arbitrary bitmaps (the input tiled over the picture) of 320 x 240 or
// of a small size of any residue against the 16 x 8 MCU, and over output capacities: nothing
// may be written past the output, a finished stream must end in FF D9 with every other 0xFF
// stuffed, the scalar kernels must give the same bytes, and our decoder must accept it without
// an invalid code (or refuse it as too long for its size, when it is).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "CodecContext.h"
#include "CodecKernels.h"
#include "DisplayBitmap.h"
#include "FreshContext.h"
#include "JfifHeader.h"
#include "JpegBuffers.h"
#include "JpegDecoder.h"
#include "JpegEncoder.h"

namespace {

// Bytes after each output that must keep their value: a write past the capacity traps in a
// build without the address sanitizer too (with it, the first byte past the allocation
// does). The buffers are left uninitialised otherwise; clearing them cost more than the checks.
constexpr std::size_t GuardSize = 64;
constexpr std::uint8_t GuardByte = 0xA5;

std::unique_ptr<std::uint8_t[]> GuardedOutput(std::size_t offset, std::size_t capacity) {
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(offset + capacity + GuardSize);
  std::memset(buffer.get() + offset + capacity, GuardByte, GuardSize);
  return buffer;
}

bool GuardIntact(const std::uint8_t* end) {
  return std::all_of(end, end + GuardSize, [](std::uint8_t b) { return b == GuardByte; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  [[maybe_unused]] static const KernelSet kernels = ChooseCodecKernels();  // as at start-up
  std::size_t capacity = JpegWorkBufferSize;
  if (size >= 2) {
    // the first two bytes pick a capacity: all of it, or a small one that may not suffice
    const std::size_t pick = static_cast<std::size_t>(data[0] << 8 | data[1]);
    if (pick < 0x8000) capacity = 1 + pick * 2;
    data += 2;
    size -= 2;
  }
  std::size_t width = DisplayWidth, height = DisplayHeight;
  if (size >= 2 && data[0] < 0x80) {
    // the next two pick a small picture, 1 to 128 x 1 to 256: every edge-MCU residue at a
    // fraction of the cost of 320 x 240, which the other half of the inputs keep
    width = std::size_t{1} + data[0];
    height = std::size_t{1} + data[1];
    data += 2;
    size -= 2;
  }
  // the rest tiled by doubling copies (one copy per byte took a fifth of the target's time),
  // into a bitmap of exactly the picture's size so that a read past it is caught
  const std::size_t bitmapSize = 3 * width * height;
  const auto bitmap = std::make_unique_for_overwrite<std::uint8_t[]>(bitmapSize);
  std::size_t filled = std::min(size, bitmapSize);
  if (filled == 0) std::memset(bitmap.get(), 0, bitmapSize);
  std::memcpy(bitmap.get(), data, filled);
  for (; filled > 0 && filled < bitmapSize; filled *= 2)
    std::memcpy(bitmap.get() + filled, bitmap.get(), std::min(filled, bitmapSize - filled));

  // The output goes straight after a JFIF header, so that the stream can be decoded in place.
  const auto stream = GuardedOutput(JfifHeaderSize, capacity);
  WriteJfifHeader(stream.get(), LensboxComment, static_cast<std::uint32_t>(width),
                  static_cast<std::uint32_t>(height));
  std::uint8_t* const out = stream.get() + JfifHeaderSize;
  const auto scalar = GuardedOutput(0, capacity);
  const EncodeResult r = EncodeBitmap(bitmap.get(), width, height, out, capacity);
  // the kernels in force and the scalar ones give the same outcome and the same stream
  const EncodeResult s = EncodeBitmapScalar(bitmap.get(), width, height, scalar.get(), capacity);
  if (!GuardIntact(out + capacity) || !GuardIntact(scalar.get() + capacity)) __builtin_trap();
  if (s.outcome != r.outcome) __builtin_trap();
  if (r.outcome != EncodeOutcome::Done) return 0;
  if (s.size != r.size || std::memcmp(out, scalar.get(), r.size) != 0) __builtin_trap();
  if (r.size < 2 || r.size > capacity || out[r.size - 2] != 0xFF || out[r.size - 1] != 0xD9)
    __builtin_trap();
  // every 0xFF before the final FF D9 is followed by 00
  const std::uint8_t* const last = out + r.size - 2;
  for (const std::uint8_t* p = out; (p = static_cast<const std::uint8_t*>(std::memchr(
                                         p, 0xFF, static_cast<std::size_t>(last - p)))) != nullptr;
       p += 2)
    if (p[1] != 0x00) __builtin_trap();
  // The decoder takes as many scan bytes as the picture's YUYV frame has (a camera's bound):
  // a small, detailed picture may code to more.
  static CodecContext* const codec = new CodecContext;
  CodecContext& decoder = FreshContext(*codec);
  const DecodeOutcome decoded = DecodeMjpegFrame(decoder, stream.get(), out + r.size);
  const bool fits = r.size <= JpegWorkBufferCapacity(width, height);
  if (decoded != (fits ? DecodeOutcome::Shown : DecodeOutcome::ScanTooLong)) __builtin_trap();
  if (fits && (decoder.frameWidth != width || decoder.frameHeight != height)) __builtin_trap();
  return 0;
}
