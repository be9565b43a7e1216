// Which frames the supply thread shows: the MJPEG checks (SOI directly followed by APP0, EOI as
// the last two bytes, a clean decode) and the YUYV length, with frames built by the program's
// own encoder and header.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CaptureEngine.h"
#include "DisplayBitmap.h"
#include "JfifHeader.h"
#include "JpegEncoder.h"
#include "SupplyThread.h"
#include "Viewer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Encoded in a context of its own, so that the viewer's picture is left alone.
Bytes GoodJpeg() {
  const auto codec = std::make_unique<CodecContext>();
  for (std::size_t i = 0; i < DisplayBitmapSize; ++i)
    codec->displayBitmap.bytes[i] = static_cast<std::uint8_t>(i * 7);
  EncodeResult encoded = EncodeDisplayBitmap(*codec);
  EXPECT_EQ(encoded.outcome, EncodeOutcome::Done);
  const JfifHeader header = MakeJfifHeader(CamshowComment);
  Bytes frame(header.begin(), header.end());
  const std::uint8_t* data = codec->jpegWorkBuffer.data;
  frame.insert(frame.end(), data, data + encoded.size);
  return frame;
}

PassOutcome Check(ULONG tag, const Bytes& frame) {
  RejectionCounts ignored;
  return ConvertFrame(tag, frame.data(), frame.data() + frame.size(), ignored);
}

// The counts of one frame's check: which reason, if any, it was counted under.
std::string CountedAs(const RejectionCounts& counts) {
  const char* names[RejectionKinds] = {"damaged", "header length", "no APP0", "layout"};
  std::string counted;
  for (std::size_t i = 0; i < RejectionKinds; ++i)
    for (ULONG n = counts.Of(static_cast<Rejection>(i)); n != 0; --n)
      counted += std::string(counted.empty() ? "" : ", ") + names[i];
  return counted.empty() ? "none" : counted;
}

// The frame's SOF0 with other sampling factors (H << 4 | V) for component `component`.
Bytes WithSampling(Bytes frame, int component, std::uint8_t sampling) {
  for (std::size_t i = 2; i + 17 < frame.size(); ++i) {
    if (frame[i] == 0xFF && frame[i + 1] == 0xC0) {
      // marker, length, precision, height, width, count; then id, H/V, table per component
      frame[i + 11 + 3 * static_cast<std::size_t>(component)] = sampling;
      return frame;
    }
  }
  ADD_FAILURE() << "no SOF0";
  return frame;
}

// The frame's SOF0 with another picture size.
Bytes WithSize(Bytes frame, std::uint16_t width, std::uint16_t height) {
  for (std::size_t i = 2; i + 8 < frame.size(); ++i) {
    if (frame[i] == 0xFF && frame[i + 1] == 0xC0) {
      frame[i + 5] = static_cast<std::uint8_t>(height >> 8);
      frame[i + 6] = static_cast<std::uint8_t>(height);
      frame[i + 7] = static_cast<std::uint8_t>(width >> 8);
      frame[i + 8] = static_cast<std::uint8_t>(width);
      return frame;
    }
  }
  ADD_FAILURE() << "no SOF0";
  return frame;
}

// Each frame's outcome, and the one reason a frame not shown is counted under.
TEST(FrameChecks, Mjpeg) {
  const Bytes good = GoodJpeg();
  struct Case {
    const char* name;
    Bytes frame;
    PassOutcome outcome;
    const char* countedAs;
  };
  Bytes noApp0 = good;
  noApp0[3] = 0xDB;
  Bytes noEoi(good.begin(), good.end() - 2);
  Bytes trailing = good;
  trailing.push_back(0x00);
  Bytes damagedEoi = good;
  damagedEoi.back() = 0xD8;
  const Case cases[] = {
      {"good", good, PassOutcome::Shown, "none"},
      {"FF D8 FF DB", noApp0, PassOutcome::Dropped, "no APP0"},
      {"no EOI", noEoi, PassOutcome::Dropped, "layout"},
      {"bytes after EOI", trailing, PassOutcome::Dropped, "layout"},
      {"last byte not D9", damagedEoi, PassOutcome::Dropped, "layout"},
      {"SOI, APP0 marker, EOI only", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xD9},
       PassOutcome::Dropped, "damaged"},
      // 2x1 and 2x2 luma are shown (a 4:2:0 frame in ViewerCamsimTest), no other sampling
      {"luma 1x1", WithSampling(good, 0, 0x11), PassOutcome::Unsupported, "layout"},
      {"luma 1x2", WithSampling(good, 0, 0x12), PassOutcome::Unsupported, "layout"},
      {"luma 4x1", WithSampling(good, 0, 0x41), PassOutcome::Unsupported, "layout"},
      {"Cb 2x1", WithSampling(good, 1, 0x21), PassOutcome::Unsupported, "layout"},
      {"Cr 1x2", WithSampling(good, 2, 0x12), PassOutcome::Unsupported, "layout"},
      // of another size than the stream's: the decoder would change the picture's size
      {"640 x 480", WithSize(good, 640, 480), PassOutcome::Unsupported, "layout"},
      {"320 x 256", WithSize(good, 320, 256), PassOutcome::Unsupported, "layout"},
      {"four bytes", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, PassOutcome::Dropped, "no APP0"},
      {"empty", Bytes{}, PassOutcome::Dropped, "layout"},
  };
  for (const Case& c : cases) {
    RejectionCounts counts;
    EXPECT_EQ(ConvertFrame(FormatTagMjpeg, c.frame.data(), c.frame.data() + c.frame.size(), counts),
              c.outcome)
        << c.name;
    EXPECT_EQ(CountedAs(counts), c.countedAs) << c.name;
  }
}

TEST(FrameChecks, YuyvLength) {
  EXPECT_EQ(Check(FormatTagYuyv, Bytes(153'600, 0x80)), PassOutcome::Shown);
  EXPECT_EQ(Check(FormatTagYuyv, Bytes(153'599, 0x80)), PassOutcome::Dropped);
  EXPECT_EQ(Check(FormatTagYuyv, Bytes(12, 0x80)), PassOutcome::Dropped);
  EXPECT_EQ(Check(FormatTagYuyv, Bytes{}), PassOutcome::Dropped);
  // A YUYV frame of another length is one of another layout, whatever its first bytes.
  RejectionCounts counts;
  const Bytes jpegLike = {0xFF, 0xD8, 0xFF, 0xDB, 0xFF, 0xD9};
  ConvertFrame(FormatTagYuyv, jpegLike.data(), jpegLike.data() + jpegLike.size(), counts);
  EXPECT_EQ(CountedAs(counts), "layout");
}

// A YUYV frame that is shown replaces the whole picture; a dropped one leaves it alone.
TEST(FrameChecks, DroppedFrameLeavesPicture) {
  std::memset(codecContext.displayBitmap.bytes, 0x55, DisplayBitmapSize);
  Check(FormatTagYuyv, Bytes(1000, 0x00));
  EXPECT_EQ(codecContext.displayBitmap.bytes[0], 0x55);
  EXPECT_EQ(codecContext.displayBitmap.bytes[DisplayBitmapSize - 1], 0x55);
  Check(FormatTagYuyv, Bytes(153'600, 0x10));  // Y = 16, Cb = Cr = 16: not grey 0x55
  EXPECT_NE(codecContext.displayBitmap.bytes[0], 0x55);
}

// A frame of a tag that is neither MJPEG nor YUYV cannot be shown: it is dropped (so no snapshot
// is taken of it), whatever it holds, and the picture stays.
TEST(FrameChecks, OtherTagIsDroppedAndKeepsPicture) {
  std::memset(codecContext.displayBitmap.bytes, 0x33, DisplayBitmapSize);
  EXPECT_EQ(Check(FormatTagInitial, Bytes(10, 0)), PassOutcome::Dropped);
  EXPECT_EQ(Check(FormatTagInitial, Bytes(153'600, 0x10)), PassOutcome::Dropped);
  EXPECT_EQ(Check(FormatTagInitial, GoodJpeg()), PassOutcome::Dropped);
  std::memset(codecContext.displayBitmap.bytes, 0x33, DisplayBitmapSize);
  EXPECT_EQ(Check(0x32315559 /* "YU12" */, Bytes(153'600, 0x10)), PassOutcome::Dropped);
  EXPECT_EQ(codecContext.displayBitmap.bytes[1234], 0x33);
}

}  // namespace
