// Fuzzes DecodeMjpegFrame, differentially against its reference reader, with whatever the capture
// side may hand it: frames that begin with FF D8 FF E0 and end with FF D9 (the caller's check), up
// to the largest ring slot long, of any size that their SOF0 gives. The frame is copied into a
// buffer of exactly its size so that any read past it is caught.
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
  // the largest ring slot (4 MiB) less the FF D9 that may be appended
  if (size < 4 || size > 4 * 1024 * 1024 - 2 || std::memcmp(data, start, 4) != 0) return 0;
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
  // the whole picture at the frame's size, not only its first 320 x 240 pixels' bytes
  if (decoded.frameWidth != reference.frameWidth || decoded.frameHeight != reference.frameHeight)
    __builtin_trap();
  const std::size_t bytes = std::size_t{3} * decoded.frameWidth * decoded.frameHeight;
  if (std::memcmp(reference.displayBitmap.bytes, decoded.displayBitmap.bytes, bytes) != 0)
    __builtin_trap();
  return 0;
}
