// Fuzzes the encoder over arbitrary bitmaps (the input tiled over 230,400 bytes) and output
// capacities: nothing may be written past the output, a finished stream must end in FF D9
// with every other 0xFF stuffed, the scalar kernels must give the same bytes, and our decoder
// must accept it without an invalid code.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "CodecContext.h"
#include "CodecKernels.h"
#include "DisplayBitmap.h"
#include "JfifHeader.h"
#include "JpegDecoder.h"
#include "JpegEncoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  [[maybe_unused]] static const KernelSet kernels = ChooseCodecKernels();  // as at start-up
  std::vector<std::uint8_t> bitmap(DisplayBitmapSize, 0);
  std::size_t capacity = JpegWorkBufferSize;
  if (size >= 2) {
    // the first two bytes pick a capacity: all of it, or a small one that may not suffice
    const std::size_t pick = static_cast<std::size_t>(data[0] << 8 | data[1]);
    if (pick < 0x8000) capacity = 1 + pick * 2;
    data += 2;
    size -= 2;
  }
  for (std::size_t i = 0; size > 0 && i < bitmap.size(); ++i) bitmap[i] = data[i % size];
  std::vector<std::uint8_t> out(capacity), scalar(capacity);
  const EncodeResult r = EncodeBitmap(bitmap.data(), out.data(), out.size());
  // the kernels in force and the scalar ones give the same outcome and the same stream
  const EncodeResult s = EncodeBitmapScalar(bitmap.data(), scalar.data(), scalar.size());
  if (s.outcome != r.outcome) __builtin_trap();
  if (r.outcome != EncodeOutcome::Done) return 0;
  if (s.size != r.size || std::memcmp(out.data(), scalar.data(), r.size) != 0) __builtin_trap();
  if (r.size < 2 || r.size > capacity || out[r.size - 2] != 0xFF || out[r.size - 1] != 0xD9)
    __builtin_trap();
  for (std::size_t i = 0; i + 2 < r.size; ++i)
    if (out[i] == 0xFF && out[++i] != 0x00) __builtin_trap();
  const JfifHeader header = MakeJfifHeader(LensboxComment);
  std::vector<std::uint8_t> stream(header.begin(), header.end());
  stream.insert(stream.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r.size));
  const auto codec = std::make_unique<CodecContext>();
  if (DecodeMjpegFrame(*codec, stream.data(), stream.data() + stream.size()) !=
      DecodeOutcome::Shown)
    __builtin_trap();
  return 0;
}
