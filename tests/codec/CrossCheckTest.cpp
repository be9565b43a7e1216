// Our decoder and encoder against libjpeg-turbo as an independent codec.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "CaseName.h"
#include "CodecContext.h"
#include "DisplayBitmap.h"
#include "JfifHeader.h"
#include "JpegDecoder.h"
#include "JpegEncoder.h"
#include "TestPictures.h"

namespace {

struct DecodeCase {
  PictureKind kind;
  int quality;
  unsigned restartMcus;
};

class DecoderCrossCheck : public ::testing::TestWithParam<DecodeCase> {};

// Pictures libjpeg-turbo encodes, decoded by ours and by it (without fancy upsampling, so
// each chroma sample colours two pixels as ours does): only the rounding of the integer
// transforms differs.
TEST_P(DecoderCrossCheck, MatchesReferenceDecode) {
  const DecodeCase& c = GetParam();
  const auto codec = std::make_unique<CodecContext>();
  auto jpeg = ReferenceEncode(MakePicture(c.kind), c.quality, c.restartMcus);
  ASSERT_EQ(DecodeMjpegFrame(*codec, jpeg.data(), jpeg.data() + jpeg.size()), DecodeOutcome::Shown);
  ReferenceDecode ref = DecodeWithReference(jpeg.data(), jpeg.size());
  ASSERT_TRUE(ref.ok) << ref.error;
  const std::uint8_t* shown = codec->displayBitmap.bytes;
  Difference d = Compare(Bitmap(shown, shown + DisplayBitmapSize), ref.bitmap);
  std::printf("decode %s q%d restart %u: max %d mean %.4f within 3: %.5f\n", PictureName(c.kind),
              c.quality, c.restartMcus, d.max, d.mean, d.withinThree);
  EXPECT_LT(d.mean, 1.0);
  EXPECT_GE(d.withinThree, 0.999);
}

INSTANTIATE_TEST_SUITE_P(Pictures, DecoderCrossCheck,
                         ::testing::Values(DecodeCase{PictureKind::Natural, 75, 0},
                                           DecodeCase{PictureKind::Natural, 90, 7},
                                           DecodeCase{PictureKind::Synthetic, 85, 0},
                                           DecodeCase{PictureKind::Synthetic, 95, 20},
                                           DecodeCase{PictureKind::HighDetail, 80, 0},
                                           DecodeCase{PictureKind::HighDetail, 92, 1}),
                         [](const ::testing::TestParamInfo<DecodeCase>& param) {
                           return testsupport::CaseName(PictureName(param.param.kind)) + "_Q" +
                                  std::to_string(param.param.quality) + "_Restart" +
                                  std::to_string(param.param.restartMcus);
                         });

struct EncodeCase {
  PictureKind kind;
  double psnrFloor;
};

class EncoderCrossCheck : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncoderCrossCheck, ReferenceDecodesOurStreamCleanly) {
  const EncodeCase& c = GetParam();
  Bitmap picture = MakePicture(c.kind);
  const auto codec = std::make_unique<CodecContext>();
  std::memcpy(codec->displayBitmap.bytes, picture.data(), DisplayBitmapSize);
  JpegStream stream = EncodeJfifStream(*codec, LensboxComment);
  ASSERT_NE(stream.begin, nullptr);
  const std::size_t size = static_cast<std::size_t>(stream.end - stream.begin);
  const JfifHeader header = MakeJfifHeader(LensboxComment);
  ASSERT_TRUE(std::equal(header.begin(), header.end(), stream.begin));
  EXPECT_EQ(stream.end[-2], 0xFF);
  EXPECT_EQ(stream.end[-1], 0xD9);
  ReferenceDecode ref = DecodeWithReference(stream.begin, size);
  ASSERT_TRUE(ref.ok) << ref.error;
  EXPECT_EQ(ref.warnings, 0);
  EXPECT_EQ(ref.components, 3);
  double psnr = Psnr(picture, ref.bitmap);
  std::printf("encode %s: %zu bytes, PSNR %.2f dB\n", PictureName(c.kind), size, psnr);
  EXPECT_GE(psnr, c.psnrFloor);
}

INSTANTIATE_TEST_SUITE_P(Pictures, EncoderCrossCheck,
                         ::testing::Values(EncodeCase{PictureKind::Natural, 36.0},
                                           EncodeCase{PictureKind::Synthetic, 34.0},
                                           EncodeCase{PictureKind::HighDetail, 10.5}),
                         [](const ::testing::TestParamInfo<EncodeCase>& param) {
                           return testsupport::CaseName(PictureName(param.param.kind));
                         });

}  // namespace
