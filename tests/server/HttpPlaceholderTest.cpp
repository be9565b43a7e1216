// The HTTP mode's placeholder picture: drawn at any size the codec takes (the text clipped, not
// written past the picture, when the picture is smaller than it), encoded once per size, and
// decoded by libjpeg-turbo to what was drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "DisplayBitmap.h"
#include "HttpPlaceholder.h"
#include "TestPictures.h"

namespace {

struct Size {
  std::uint32_t width;
  std::uint32_t height;
};

class PlaceholderSizeTest : public testing::TestWithParam<Size> {};

TEST_P(PlaceholderSizeTest, DecodesToADarkPictureWithTheTextInTheMiddle) {
  const auto [width, height] = GetParam();
  Bitmap drawn(std::size_t{3} * width * height);
  http::DrawPlaceholder(drawn.data(), width, height);

  // The light pixels are the text: a small part of the picture, centred.
  std::uint32_t left = width, right = 0, top = height, bottom = 0;
  std::size_t light = 0;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      if (drawn[PixelOffset(width, height, x, y)] > 128) {
        ++light;
        left = std::min(left, x);
        right = std::max(right, x + 1);
        top = std::min(top, y);
        bottom = std::max(bottom, y + 1);
      }
  if (width >= 100) {  // below that the text is cut off at the picture's edges
    ASSERT_GT(light, 0u);
    const std::uint32_t scale = http::PlaceholderScale(width, height);
    EXPECT_LT(light, std::size_t{width} * height / 10);
    EXPECT_LE(std::max(left, width - right) - std::min(left, width - right), 1u);
    EXPECT_LE(std::max(top, height - bottom) - std::min(top, height - bottom), 2 * scale + 1);
  }

  http::Placeholders placeholders;
  const http::PictureBuffer* picture = placeholders.Get(width, height);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(placeholders.Get(width, height), picture) << "encoded once per size";
  const ReferenceDecode decoded = DecodeWithReferenceAnySize(picture->bytes.get(), picture->length);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.warnings, 0);
  EXPECT_EQ(decoded.width, static_cast<int>(width));
  EXPECT_EQ(decoded.height, static_cast<int>(height));
  EXPECT_GT(Psnr(decoded.bitmap, drawn), 30.0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PlaceholderSizeTest,
                         testing::Values(Size{320, 240}, Size{160, 120}, Size{640, 480},
                                         Size{1920, 1080}, Size{176, 144}, Size{30, 10}),
                         [](const testing::TestParamInfo<Size>& param) {
                           return std::to_string(param.param.width) + "x" +
                                  std::to_string(param.param.height);
                         });

TEST(PlaceholderTest, NoPlaceholderOutsideTheCodecsSizes) {
  http::Placeholders placeholders;
  EXPECT_EQ(placeholders.Get(0, 240), nullptr);
  EXPECT_EQ(placeholders.Get(MaxFrameWidth + 1, 240), nullptr);
  EXPECT_NE(placeholders.Get(320, 240), nullptr);
}

}  // namespace
