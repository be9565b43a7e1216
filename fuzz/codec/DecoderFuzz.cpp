// Fuzzes DecodeMjpegFrame, differentially against its reference reader, with whatever the capture
// side may hand it: frames that begin with FF D8 FF E0 and end with FF D9 (the caller's check), up
// to one ring slot long. The frame is copied into a buffer of exactly its size so that any read
// past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "CodecContext.h"
#include "CodecKernels.h"
#include "FreshContext.h"
#include "JpegDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  [[maybe_unused]] static const KernelSet kernels = ChooseCodecKernels();  // as at start-up
  static constexpr std::uint8_t start[4] = {0xFF, 0xD8, 0xFF, 0xE0};
  if (size < 4 || size > 153'600 - 2 || std::memcmp(data, start, 4) != 0) return 0;
  std::vector<std::uint8_t> frame(data, data + size);
  if (size < 6 || frame[size - 2] != 0xFF || frame[size - 1] != 0xD9) {
    frame.push_back(0xFF);
    frame.push_back(0xD9);
  }
  // Each input on its own, in fresh contexts, so crashes reproduce; the byte-at-a-time
  // reference reader must give the same outcome and bitmap.
  static CodecContext* const referenceContext = new CodecContext;
  static CodecContext* const decodedContext = new CodecContext;
  CodecContext& reference = FreshContext(*referenceContext);
  CodecContext& decoded = FreshContext(*decodedContext);
  const DecodeOutcome expected =
      DecodeMjpegFrameReference(reference, frame.data(), frame.data() + frame.size());
  const DecodeOutcome outcome =
      DecodeMjpegFrame(decoded, frame.data(), frame.data() + frame.size());
  if (outcome != expected) __builtin_trap();
  if (std::memcmp(reference.displayBitmap.bytes, decoded.displayBitmap.bytes, DisplayBitmapSize) !=
      0)
    __builtin_trap();
  return 0;
}
