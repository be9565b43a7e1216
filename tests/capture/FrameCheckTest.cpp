// FrameIsWhole, the check both consumers make before they show or serve a frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "CaptureEngine.h"
#include "FrameCheck.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// SOI, APP0 marker, filler, EOI.
Bytes MjpegFrame(std::size_t length) {
  // The length must be at least 6, so that the four header bytes and the two closing bytes don't
  // overlap. The filler 0x5A can't be mistaken for a marker.
  Bytes f(length, 0x5A);
  f[0] = 0xFF;
  f[1] = 0xD8;
  f[2] = 0xFF;
  f[3] = 0xE0;
  f[length - 2] = 0xFF;
  f[length - 1] = 0xD9;
  return f;
}

TEST(FrameCheck, ByFormatTag) {
  const Bytes good = MjpegFrame(100), six = MjpegFrame(6);
  // Each damaged copy differs from the good frame in one byte, so a rejection can come only from
  // the marker under test.
  Bytes noApp0 = good;
  noApp0[3] = 0xDB;
  Bytes noEoi = good;
  noEoi[99] = 0xD8;
  // The header is right, but five bytes can't hold both the header and the two closing bytes.
  const Bytes tiny{0xFF, 0xD8, 0xFF, 0xE0, 0xFF};
  // One byte more than the 320 * 240 * 2 = 153600 of a whole frame, so the case that is too long
  // still points into real memory.
  const Bytes yuyv(320 * 240 * 2 + 1, 0x10);
  const struct {
    const char* name;
    ULONG tag;
    const std::uint8_t* start;
    std::size_t length;
    bool whole;
  } cases[] = {
      {"mjpeg", FormatTagMjpeg, good.data(), good.size(), true},
      {"mjpeg of six bytes", FormatTagMjpeg, six.data(), six.size(), true},
      {"mjpeg without APP0", FormatTagMjpeg, noApp0.data(), noApp0.size(), false},
      {"mjpeg without EOI", FormatTagMjpeg, noEoi.data(), noEoi.size(), false},
      {"mjpeg of five bytes", FormatTagMjpeg, tiny.data(), tiny.size(), false},
      {"mjpeg empty", FormatTagMjpeg, good.data(), 0, false},
      {"yuyv whole", FormatTagYuyv, yuyv.data(), 153600, true},
      {"yuyv short", FormatTagYuyv, yuyv.data(), 153599, false},
      {"yuyv long", FormatTagYuyv, yuyv.data(), 153601, false},
      {"mjpeg frame under the yuyv tag", FormatTagYuyv, good.data(), good.size(), false},
      {"no format chosen", FormatTagInitial, good.data(), good.size(), false},
      {"yuyv frame under no format", FormatTagInitial, yuyv.data(), 153600, false},
  };
  // The end pointer is one past the last byte, so the empty case passes equal pointers.
  for (const auto& c : cases)
    EXPECT_EQ(FrameIsWhole(c.tag, c.start, c.start + c.length), c.whole) << c.name;
}

}  // namespace
