// Our decoder and encoder against libjpeg-turbo as an independent codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CaseName.h"
#include "CodecContext.h"
#include "DisplayBitmap.h"
#include "JfifHeader.h"
#include "JpegDecoder.h"
#include "JpegEncoder.h"
#include "TestPictures.h"

namespace {

// One picture for the decoder check at the context's starting size. `restartMcus` is the restart
// interval in MCUs, and 0 means no restart markers.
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
  // The outcome must be Shown before any pixel is compared, because a dropped frame leaves the
  // bitmap as it was and the differences would then say nothing about decoding.
  ASSERT_EQ(DecodeMjpegFrame(*codec, jpeg.data(), jpeg.data() + jpeg.size()), DecodeOutcome::Shown);
  ReferenceDecode ref = DecodeWithReference(jpeg.data(), jpeg.size());
  ASSERT_TRUE(ref.ok) << ref.error;
  const std::uint8_t* shown = codec->displayBitmap.bytes;
  Difference d = Compare(Bitmap(shown, shown + DisplayBitmapSize), ref.bitmap);
  std::printf("decode %s q%d restart %u: max %d mean %.4f within 3: %.5f\n", PictureName(c.kind),
              c.quality, c.restartMcus, d.max, d.mean, d.withinThree);
  // Two bounds work together: the mean catches a small shift spread over the whole picture, and
  // the share within 3 levels catches local damage. The maximum is only printed, so a few larger
  // outliers (up to one in a thousand) do not fail the test.
  EXPECT_LT(d.mean, 1.0);
  EXPECT_GE(d.withinThree, 0.999);
}

// The intervals reach different restart paths. At 20 MCUs a row (320 / 16), an interval of 20
// restarts at each row's end, 7 restarts at shifting places within rows, and 1 resets the
// predictors after each MCU.
INSTANTIATE_TEST_SUITE_P(Pictures, DecoderCrossCheck,
                         ::testing::Values(DecodeCase{PictureKind::Natural, 75, 0},
                                           DecodeCase{PictureKind::Natural, 90, 7},
                                           DecodeCase{PictureKind::Synthetic, 85, 0},
                                           DecodeCase{PictureKind::Synthetic, 95, 20},
                                           DecodeCase{PictureKind::HighDetail, 80, 0},
                                           DecodeCase{PictureKind::HighDetail, 92, 1}),
                         [](const ::testing::TestParamInfo<DecodeCase>& param) {
                           // GoogleTest wants names that are unique in the suite and made of
                           // letters, digits and underscores. Each kind occurs twice, so quality
                           // and interval tell its cases apart.
                           return testsupport::CaseName(PictureName(param.param.kind)) + "_Q" +
                                  std::to_string(param.param.quality) + "_Restart" +
                                  std::to_string(param.param.restartMcus);
                         });

// Pictures of other sizes and both samplings (4:2:2, and 4:2:0 as many HD cameras send),
// including sizes that end in partial MCUs, which the decoder must crop and not shift.
struct SizedDecodeCase {
  // `verticalSampling` is luma's vertical factor: 1 gives 4:2:2 with MCUs of 16x8 pixels, 2 gives
  // 4:2:0 with MCUs of 16x16.
  int width, height, verticalSampling;
  unsigned restartMcus;
};

class SizedDecoderCrossCheck : public ::testing::TestWithParam<SizedDecodeCase> {};

TEST_P(SizedDecoderCrossCheck, MatchesReferenceDecode) {
  const SizedDecodeCase& c = GetParam();
  const auto codec = std::make_unique<CodecContext>();
  const Bitmap picture = MakePicture(PictureKind::Natural, c.width, c.height);
  const auto jpeg =
      ReferenceEncode(picture, 85, c.restartMcus, c.width, c.height, c.verticalSampling);
  ASSERT_EQ(DecodeMjpegFrame(*codec, jpeg.data(), jpeg.data() + jpeg.size()), DecodeOutcome::Shown);
  // A new context starts at the default display size, which none of these cases uses, so a match
  // shows that the size came from the stream's frame header.
  EXPECT_EQ(codec->frameWidth, static_cast<std::uint32_t>(c.width));
  EXPECT_EQ(codec->frameHeight, static_cast<std::uint32_t>(c.height));
  ReferenceDecode ref = DecodeWithReferenceAnySize(jpeg.data(), jpeg.size());
  ASSERT_TRUE(ref.ok) << ref.error;
  // The shown bytes are cut to `picture.size()` below, so the reference bitmap must have that same
  // length for the two to be compared byte for byte.
  ASSERT_EQ(ref.bitmap.size(), picture.size());
  const std::uint8_t* shown = codec->displayBitmap.bytes;
  const Difference d = Compare(Bitmap(shown, shown + picture.size()), ref.bitmap);
  std::printf("decode %dx%d v%d restart %u: max %d mean %.4f within 3: %.5f\n", c.width, c.height,
              c.verticalSampling, c.restartMcus, d.max, d.mean, d.withinThree);
  EXPECT_LT(d.mean, 1.0);
  EXPECT_GE(d.withinThree, 0.999);
}

// The last two sizes end in partial MCUs both ways. 100x36 in 16x8 MCUs takes 7 columns and 5
// rows, with 4 pixels used in the last of each; 117x41 in 16x16 MCUs takes 8 by 3, with 5 columns
// and 9 rows used. 1080 lines in 4:2:0 also end in half an MCU (67.5 rows).
INSTANTIATE_TEST_SUITE_P(
    Sizes, SizedDecoderCrossCheck,
    ::testing::Values(SizedDecodeCase{640, 480, 1, 0}, SizedDecodeCase{640, 480, 2, 0},
                      SizedDecodeCase{1280, 720, 1, 9}, SizedDecodeCase{1280, 720, 2, 0},
                      SizedDecodeCase{1920, 1080, 2, 0}, SizedDecodeCase{100, 36, 1, 0},
                      SizedDecodeCase{117, 41, 2, 3}),
    [](const ::testing::TestParamInfo<SizedDecodeCase>& param) {
      const SizedDecodeCase& c = param.param;
      return std::to_string(c.width) + "x" + std::to_string(c.height) +
             (c.verticalSampling == 2 ? "_420" : "_422") + "_Restart" +
             std::to_string(c.restartMcus);
    });

struct EncodeCase {
  PictureKind kind;
  // Lowest accepted PSNR in dB between the source picture and the reference's decode of our
  // stream.
  double psnrFloor;
};

class EncoderCrossCheck : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncoderCrossCheck, ReferenceDecodesOurStreamCleanly) {
  const EncodeCase& c = GetParam();
  Bitmap picture = MakePicture(c.kind);
  const auto codec = std::make_unique<CodecContext>();
  // The encoder takes its input from the context's display bitmap, so the picture is placed there
  // directly; the new context already has the matching size.
  std::memcpy(codec->displayBitmap.bytes, picture.data(), DisplayBitmapSize);
  JpegStream stream = EncodeJfifStream(*codec, LensboxComment);
  ASSERT_NE(stream.begin, nullptr);
  const std::size_t size = static_cast<std::size_t>(stream.end - stream.begin);
  const JfifHeader header = MakeJfifHeader(LensboxComment);
  ASSERT_TRUE(std::equal(header.begin(), header.end(), stream.begin));
  // `end` points one past the last byte, so these two are the closing EOI marker, FF D9.
  EXPECT_EQ(stream.end[-2], 0xFF);
  EXPECT_EQ(stream.end[-1], 0xD9);
  ReferenceDecode ref = DecodeWithReference(stream.begin, size);
  ASSERT_TRUE(ref.ok) << ref.error;
  // libjpeg reports much damaged data only as a warning and decodes on, so a successful decode
  // alone would not prove the stream well formed.
  EXPECT_EQ(ref.warnings, 0);
  EXPECT_EQ(ref.components, 3);
  double psnr = Psnr(picture, ref.bitmap);
  std::printf("encode %s: %zu bytes, PSNR %.2f dB\n", PictureName(c.kind), size, psnr);
  EXPECT_GE(psnr, c.psnrFloor);
}

// The floors follow how well each kind survives compression. With a peak of 255, 36 dB is an RMS
// error of about 4 levels, while 10.5 dB is about 76, so the last case mainly tests that dense
// data stay decodable.
INSTANTIATE_TEST_SUITE_P(Pictures, EncoderCrossCheck,
                         ::testing::Values(EncodeCase{PictureKind::Natural, 36.0},
                                           EncodeCase{PictureKind::Synthetic, 34.0},
                                           EncodeCase{PictureKind::HighDetail, 10.5}),
                         [](const ::testing::TestParamInfo<EncodeCase>& param) {
                           return testsupport::CaseName(PictureName(param.param.kind));
                         });

}  // namespace

namespace {

// Our stream at other sizes, edge MCUs padded: the reference reads the frame's size from the
// header and decodes the picture close to the source.
struct SizedEncodeCase {
  int width, height;
};

class SizedEncoderCrossCheck : public ::testing::TestWithParam<SizedEncodeCase> {};

TEST_P(SizedEncoderCrossCheck, ReferenceDecodesOurStreamAtItsSize) {
  const SizedEncodeCase& c = GetParam();
  const Bitmap picture = MakePicture(PictureKind::Natural, c.width, c.height);
  const auto codec = std::make_unique<CodecContext>();
  // The size must be set before encoding, since a new context stands at the default one and the
  // encoder would otherwise code the wrong area.
  ASSERT_TRUE(SetFrameSize(*codec, static_cast<std::uint32_t>(c.width),
                           static_cast<std::uint32_t>(c.height)));
  std::memcpy(codec->displayBitmap.bytes, picture.data(), picture.size());
  const JpegStream stream = EncodeJfifStream(*codec, LensboxComment);
  ASSERT_NE(stream.begin, nullptr);
  const std::size_t size = static_cast<std::size_t>(stream.end - stream.begin);
  ReferenceDecode ref = DecodeWithReferenceAnySize(stream.begin, size);
  ASSERT_TRUE(ref.ok) << ref.error;
  EXPECT_EQ(ref.warnings, 0);
  // The coded data cover whole MCUs, 336x248 for a 333x245 picture, so the exact size can come
  // only from the header.
  EXPECT_EQ(ref.width, c.width);
  EXPECT_EQ(ref.height, c.height);
  const double psnr = Psnr(picture, ref.bitmap);
  std::printf("encode %dx%d: %zu bytes, PSNR %.2f dB\n", c.width, c.height, size, psnr);
  EXPECT_GE(psnr, 35.0);
}

// Only 333x245 needs padding, in both directions; the other sizes are whole numbers of 16x8 MCUs.
INSTANTIATE_TEST_SUITE_P(Sizes, SizedEncoderCrossCheck,
                         ::testing::Values(SizedEncodeCase{640, 480}, SizedEncodeCase{1280, 720},
                                           SizedEncodeCase{1920, 1080}, SizedEncodeCase{333, 245}),
                         [](const ::testing::TestParamInfo<SizedEncodeCase>& param) {
                           return std::to_string(param.param.width) + "x" +
                                  std::to_string(param.param.height);
                         });

// An edge MCU is coded as if the picture went on with its last column and row repeated: the
// same data as the picture padded that way to whole MCUs.
TEST(EncoderAtSize, EdgeMcusRepeatTheLastColumnAndRow) {
  // The padded size rounds up to whole 16x8 MCUs: 21 x 16 = 336 and 31 x 8 = 248.
  constexpr int w = 333, h = 245, paddedW = 336, paddedH = 248;
  const Bitmap picture = MakePicture(PictureKind::HighDetail, w, h);
  Bitmap padded(static_cast<std::size_t>(3 * paddedW * paddedH));
  // Clamping the source position repeats the edge: columns 333 to 335 read column 332, rows 245 to
  // 247 read row 244, and the corner reads pixel (332, 244). Each offset is computed with its own
  // picture's size, as the two layouts differ.
  for (int y = 0; y < paddedH; ++y)
    for (int x = 0; x < paddedW; ++x)
      std::memcpy(padded.data() + PixelOffset(paddedW, paddedH, static_cast<std::size_t>(x),
                                              static_cast<std::size_t>(y)),
                  picture.data() + PixelOffset(w, h, static_cast<std::size_t>(std::min(x, w - 1)),
                                               static_cast<std::size_t>(std::min(y, h - 1))),
                  3);
  std::vector<std::uint8_t> a(400'000), b(400'000);
  // This call works on plain buffers without a context. Its output can be equal for two different
  // picture sizes only because it holds no frame size.
  const EncodeResult edge = EncodeBitmap(picture.data(), w, h, a.data(), a.size());
  const EncodeResult whole = EncodeBitmap(padded.data(), paddedW, paddedH, b.data(), b.size());
  ASSERT_EQ(edge.outcome, EncodeOutcome::Done);
  ASSERT_EQ(whole.outcome, EncodeOutcome::Done);
  // Both buffers are cut to the bytes written, so that the comparison covers the lengths as well
  // and not the unused tails.
  a.resize(edge.size);
  b.resize(whole.size);
  EXPECT_TRUE(a == b);
}

}  // namespace
