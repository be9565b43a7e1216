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
  return ConvertFrame(tag, frame.data(), frame.data() + frame.size());
}

TEST(FrameChecks, Mjpeg) {
  const Bytes good = GoodJpeg();
  struct Case {
    const char* name;
    Bytes frame;
    PassOutcome outcome;
  };
  Bytes noApp0 = good;
  noApp0[3] = 0xDB;
  Bytes noEoi(good.begin(), good.end() - 2);
  Bytes trailing = good;
  trailing.push_back(0x00);
  Bytes damagedEoi = good;
  damagedEoi.back() = 0xD8;
  const Case cases[] = {
      {"good", good, PassOutcome::Shown},
      {"FF D8 FF DB", noApp0, PassOutcome::Dropped},
      {"no EOI", noEoi, PassOutcome::Dropped},
      {"bytes after EOI", trailing, PassOutcome::Dropped},
      {"last byte not D9", damagedEoi, PassOutcome::Dropped},
      {"SOI, APP0 marker, EOI only", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xD9},
       PassOutcome::Dropped},
      {"four bytes", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, PassOutcome::Dropped},
      {"empty", Bytes{}, PassOutcome::Dropped},
  };
  for (const Case& c : cases) EXPECT_EQ(Check(FormatTagMjpeg, c.frame), c.outcome) << c.name;
}

TEST(FrameChecks, YuyvLength) {
  EXPECT_EQ(Check(FormatTagYuyv, Bytes(153'600, 0x80)), PassOutcome::Shown);
  EXPECT_EQ(Check(FormatTagYuyv, Bytes(153'599, 0x80)), PassOutcome::Dropped);
  EXPECT_EQ(Check(FormatTagYuyv, Bytes(12, 0x80)), PassOutcome::Dropped);
  EXPECT_EQ(Check(FormatTagYuyv, Bytes{}), PassOutcome::Dropped);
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
