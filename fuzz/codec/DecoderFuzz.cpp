// Fuzzes DecodeMjpegFrame with whatever the capture side may hand it: frames that begin with
// FF D8 FF E0 and end with FF D9 (the caller's check), up to one ring slot long. The frame
// is copied into a buffer of exactly its size so that any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "JpegDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t start[4] = {0xFF, 0xD8, 0xFF, 0xE0};
  if (size < 4 || size > 153'600 - 2 || std::memcmp(data, start, 4) != 0) return 0;
  std::vector<std::uint8_t> frame(data, data + size);
  if (size < 6 || frame[size - 2] != 0xFF || frame[size - 1] != 0xD9) {
    frame.push_back(0xFF);
    frame.push_back(0xD9);
  }
  ResetDequantTablesForTest();  // each input on its own, so crashes reproduce
  const DecodeOutcome outcome = DecodeMjpegFrame(frame.data(), frame.data() + frame.size());
  if (static_cast<unsigned>(outcome) > static_cast<unsigned>(DecodeOutcome::ScanTooLong))
    __builtin_trap();
  return 0;
}
