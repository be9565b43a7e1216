// YUYV conversion: the pixel values of the colour sets, the /c selection, the row order and
// every kernel against the scalar reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CodecContext.h"
#include "CodecKernels.h"
#include "ColorCoefficients.h"
#include "DisplayBitmap.h"
#include "TestPictures.h"
#include "YuyvConvert.h"

namespace {

struct Rgb {
  int red, green, blue;
};

// Converts a frame of one repeated group (Y, Cb, Y, Cr) in `codec` and returns the top-left
// pixel.
Rgb ConvertUniform(CodecContext& codec, std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
  std::vector<std::uint8_t> frame(YuyvFrameSize);
  for (std::size_t i = 0; i < frame.size(); i += 4) {
    frame[i] = y;
    frame[i + 1] = cb;
    frame[i + 2] = y;
    frame[i + 3] = cr;
  }
  ConvertYuyvFrame(codec, frame.data());
  const std::uint8_t* px = codec.displayBitmap.bytes + DisplayPixelOffset(0, 0);
  return {px[2], px[1], px[0]};
}

struct PixelCase {
  std::uint32_t selector;  // NoColorSet: the set active at start
  std::uint8_t y, cb, cr;
  Rgb expected;
};

// Y16_Cb128_Cr128, with _Set2 when a set is selected.
std::string PixelCaseName(const ::testing::TestParamInfo<PixelCase>& info) {
  const PixelCase& c = info.param;
  std::string name =
      "Y" + std::to_string(c.y) + "_Cb" + std::to_string(c.cb) + "_Cr" + std::to_string(c.cr);
  if (c.selector != NoColorSet) name += "_Set" + std::to_string(c.selector);
  return name;
}

class YuyvPixels : public ::testing::TestWithParam<PixelCase> {};

TEST_P(YuyvPixels, ConvertsToTheListedColour) {
  const PixelCase& c = GetParam();
  const auto codec = std::make_unique<CodecContext>();
  SelectColorCoefficients(codec->colorCoefficients, c.selector);
  Rgb got = ConvertUniform(*codec, c.y, c.cb, c.cr);
  EXPECT_EQ(got.red, c.expected.red);
  EXPECT_EQ(got.green, c.expected.green);
  EXPECT_EQ(got.blue, c.expected.blue);
}

INSTANTIATE_TEST_SUITE_P(StartSet, YuyvPixels,
                         ::testing::Values(PixelCase{NoColorSet, 16, 128, 128, {0, 0, 0}},
                                           PixelCase{NoColorSet, 235, 128, 128, {255, 255, 255}},
                                           PixelCase{NoColorSet, 128, 128, 128, {130, 130, 130}},
                                           PixelCase{NoColorSet, 126, 128, 128, {128, 128, 128}},
                                           PixelCase{NoColorSet, 15, 128, 128, {0, 0, 0}},
                                           PixelCase{NoColorSet, 0, 128, 128, {0, 0, 0}},
                                           PixelCase{NoColorSet, 255, 128, 128, {255, 255, 255}},
                                           PixelCase{NoColorSet, 128, 255, 128, {130, 103, 255}},
                                           PixelCase{NoColorSet, 128, 0, 128, {130, 158, 0}},
                                           PixelCase{NoColorSet, 128, 128, 255, {255, 63, 130}},
                                           PixelCase{NoColorSet, 128, 128, 0, {0, 199, 130}},
                                           PixelCase{NoColorSet, 81, 90, 240, {255, 24, 0}}),
                         PixelCaseName);

INSTANTIATE_TEST_SUITE_P(BuiltInSets, YuyvPixels,
                         ::testing::Values(PixelCase{0, 16, 128, 128, {16, 16, 16}},
                                           PixelCase{0, 128, 128, 128, {128, 128, 128}},
                                           PixelCase{0, 81, 90, 240, {238, 14, 14}},
                                           PixelCase{2, 81, 90, 240, {254, 0, 0}},
                                           PixelCase{2, 145, 54, 34, {0, 255, 1}},
                                           PixelCase{2, 128, 255, 128, {130, 81, 255}}),
                         PixelCaseName);

// The option scan's view of /c: "/c2" picks set 2, "/c5" is ignored, "/c" alone reads as 0,
// a later valid /c replaces an earlier one and an invalid one keeps it.
TEST(ColorSetOption, SelectsByTheLastValidNumber) {
  struct Case {
    std::vector<std::uint32_t> numbers;
    ColorCoefficients expected;
  };
  const Case cases[] = {
      {{}, StartColorCoefficients},  {{2}, BuiltInColorSets[2]}, {{5}, StartColorCoefficients},
      {{3}, StartColorCoefficients}, {{0}, BuiltInColorSets[0]}, {{1, 7}, BuiltInColorSets[1]},
      {{1, 0}, BuiltInColorSets[0]},
  };
  for (const Case& c : cases) {
    const auto codec = std::make_unique<CodecContext>();
    std::uint32_t selector = NoColorSet;
    for (std::uint32_t n : c.numbers) ApplyColorSetOption(n, selector);
    SelectColorCoefficients(codec->colorCoefficients, selector);
    EXPECT_EQ(codec->colorCoefficients, c.expected) << "after " << c.numbers.size() << " /c";
  }
}

TEST(ColorSetOption, SetTwoChangesTheConversion) {
  const auto codec = std::make_unique<CodecContext>();
  std::uint32_t selector = NoColorSet;
  ApplyColorSetOption(2, selector);
  SelectColorCoefficients(codec->colorCoefficients, selector);
  Rgb got = ConvertUniform(*codec, 128, 255, 128);
  EXPECT_EQ(got.red, 130);
  EXPECT_EQ(got.green, 81);
  EXPECT_EQ(got.blue, 255);
}

// Both pixels of a group share the chroma terms, each with its own luma; the first frame row
// is the last row in memory.
TEST(YuyvLayout, GroupsAndRowsLandWhereTheyBelong) {
  const auto codec = std::make_unique<CodecContext>();
  std::vector<std::uint8_t> frame(YuyvFrameSize, 128);
  // row 0, group 0: Y0 = 16 (black), Y1 = 235 (white)
  frame[0] = 16;
  frame[2] = 235;
  // last row, last group: Y0 = 235, Y1 = 16
  frame[YuyvFrameSize - 4] = 235;
  frame[YuyvFrameSize - 2] = 16;
  ConvertYuyvFrame(*codec, frame.data());
  const std::uint8_t* top = codec->displayBitmap.bytes + 239 * 960;
  EXPECT_EQ(top[0], 0);
  EXPECT_EQ(top[3], 255);
  EXPECT_EQ(top[6], 130);  // next group: grey 128 -> 130
  const std::uint8_t* bottom = codec->displayBitmap.bytes;
  EXPECT_EQ(bottom[960 - 6], 255);
  EXPECT_EQ(bottom[960 - 3], 0);
  EXPECT_EQ(bottom[960 - 9], 130);
}

// The kernels under test: the one of each set this processor runs, put in force in turn.
// Restores the set in force when done.
class EveryKernel {
 public:
  EveryKernel() : before_(ActiveCodecKernels()) {
    for (KernelSet set : {KernelSet::Scalar, KernelSet::Avx2, KernelSet::Avx512, KernelSet::Neon})
      if (ProcessorRuns(set)) sets_.push_back(set);
  }
  ~EveryKernel() { UseCodecKernels(before_); }
  EveryKernel(const EveryKernel&) = delete;
  EveryKernel& operator=(const EveryKernel&) = delete;

  // Calls check(name) with each kernel in force.
  template <typename Check>
  void ForEach(Check check) const {
    for (KernelSet set : sets_) {
      UseCodecKernels(set);
      check(KernelSetName(set));
    }
  }

 private:
  KernelSet before_;
  std::vector<KernelSet> sets_;
};

// Coefficients at the edges of the kernels' split K = Kh 2^16 + Kl: Kh at its extremes, Kl
// just below and at 2^15 (where the vector kernels' signed low multiply needs its fix) and at
// 0 and 2^16 - 1.
constexpr std::int32_t EdgeCoefficients[] = {
    std::numeric_limits<std::int32_t>::min(),
    std::numeric_limits<std::int32_t>::min() + 0x7FFF,
    std::numeric_limits<std::int32_t>::min() + 0x8000,
    std::numeric_limits<std::int32_t>::min() + 0xFFFF,
    -0x10001,
    -0x8001,
    -0x8000,
    -1,
    0,
    1,
    0x7FFF,
    0x8000,
    0xFFFF,
    0x10000,
    0x7FFF0000,
    0x7FFF7FFF,
    0x7FFF8000,
    std::numeric_limits<std::int32_t>::max(),
};
constexpr std::size_t EdgeCount = std::size(EdgeCoefficients);

// The sets the equality tests convert with: the built-in ones, random 32-bit coefficients with
// random offsets, every edge coefficient in all five places, and mixtures of edge coefficients
// whose large terms of opposite sign cancel into the visible range.
std::vector<ColorCoefficients> KernelTestSets() {
  std::vector<ColorCoefficients> sets(BuiltInColorSets.begin(), BuiltInColorSets.end());
  sets.push_back(StartColorCoefficients);
  std::mt19937 rng(7);
  for (int i = 0; i < 6; ++i) {
    sets.push_back({static_cast<std::int32_t>(rng()), static_cast<std::int32_t>(rng()),
                    static_cast<std::int32_t>(rng()), static_cast<std::int32_t>(rng()),
                    static_cast<std::int32_t>(rng()), static_cast<std::int32_t>(rng() % 256)});
  }
  for (std::size_t i = 0; i < EdgeCount; ++i) {
    const std::int32_t k = EdgeCoefficients[i];
    sets.push_back({k, k, k, k, k, i % 2 == 0 ? 0 : MaxLumaOffset});
    sets.push_back({k, EdgeCoefficients[(i + 5) % EdgeCount], EdgeCoefficients[(i + 8) % EdgeCount],
                    EdgeCoefficients[(i + 11) % EdgeCount], EdgeCoefficients[(i + 13) % EdgeCount],
                    i % 2 == 0 ? MaxLumaOffset : 16});
  }
  return sets;
}

// "set 3 {lumaScale, ..., lumaOffset}" for failure messages.
std::string Describe(std::size_t index, const ColorCoefficients& set) {
  return "set " + std::to_string(index) + " {" + std::to_string(set.lumaScale) + ", " +
         std::to_string(set.blueFromCb) + ", " + std::to_string(set.greenFromCb) + ", " +
         std::to_string(set.greenFromCr) + ", " + std::to_string(set.redFromCr) + ", " +
         std::to_string(set.lumaOffset) + "}";
}

// Every kernel must give the scalar reference's bytes, for any frame and any set, and touch
// nothing outside the bitmap.
TEST(YuyvKernels, EveryKernelEqualsScalarReference) {
  const EveryKernel kernels;
  const std::vector<ColorCoefficients> sets = KernelTestSets();
  std::uint32_t seed = 1;
  for (std::size_t n = 0; n < sets.size(); ++n) {
    const ColorCoefficients& set = sets[n];
    for (int round = 0; round < 2; ++round) {
      auto frame = MakeYuyvNoise(seed++);
      std::vector<std::uint8_t> scalar(DisplayBitmapSize), portable(DisplayBitmapSize);
      ASSERT_TRUE(ConvertYuyvScalar(frame.data(), set, scalar.data()));
      ConvertYuyvPortableForTest(frame.data(), set, portable.data());
      EXPECT_EQ(portable, scalar) << Describe(n, set);
      kernels.ForEach([&](const char* kernel) {
        std::vector<std::uint8_t> fast(DisplayBitmapSize + 64, 0xA5);
        ConvertYuyv(frame.data(), set, fast.data() + 32);
        EXPECT_TRUE(std::equal(scalar.begin(), scalar.end(), fast.begin() + 32))
            << kernel << ", " << Describe(n, set);
        for (std::size_t i = 0; i < 32; ++i) {
          EXPECT_EQ(fast[i], 0xA5) << kernel;
          EXPECT_EQ(fast[DisplayBitmapSize + 32 + i], 0xA5) << kernel;
        }
      });
    }
  }
}

// Every combination of luma and chroma values of one group, for every set.
TEST(YuyvKernels, AllSampleValuesAgree) {
  const EveryKernel kernels;
  std::vector<std::uint8_t> frame(YuyvFrameSize);
  std::vector<std::uint8_t> fast(DisplayBitmapSize), scalar(DisplayBitmapSize);
  const std::vector<ColorCoefficients> sets = KernelTestSets();
  for (std::size_t n = 0; n < sets.size(); ++n) {
    const ColorCoefficients& set = sets[n];
    // 256 x 256 chroma pairs over the frame's 38,400 groups, luma running through all values.
    for (std::uint32_t base = 0; base < 65536; base += 38400) {
      for (std::uint32_t g = 0; g < 38400; ++g) {
        std::uint32_t v = (base + g) & 0xFFFF;
        frame[4 * g] = static_cast<std::uint8_t>(g);
        frame[4 * g + 1] = static_cast<std::uint8_t>(v);
        frame[4 * g + 2] = static_cast<std::uint8_t>(g * 7 + 3);
        frame[4 * g + 3] = static_cast<std::uint8_t>(v >> 8);
      }
      ConvertYuyvScalar(frame.data(), set, scalar.data());
      kernels.ForEach([&](const char* kernel) {
        ConvertYuyv(frame.data(), set, fast.data());
        EXPECT_TRUE(fast == scalar) << kernel << ", " << Describe(n, set);
      });
      ConvertYuyvPortableForTest(frame.data(), set, fast.data());
      EXPECT_TRUE(fast == scalar) << "portable, " << Describe(n, set);
    }
  }
}

// The luma offsets the interface takes (0 to 255) give every kernel the reference's bytes, with
// any coefficients; any other offset is refused by every entry point, which then leave the
// bitmap untouched. The offsets past 32,768 once gave wrong bytes in the 16-bit vector lanes
// and overflowed the portable kernel's 32-bit products.
TEST(YuyvKernels, LumaOffsetRange) {
  struct Case {
    std::int32_t lumaOffset;
    bool convertible;
  };
  const Case cases[] = {
      {0, true},
      {16, true},
      {128, true},
      {255, true},
      {-1, false},
      {256, false},
      {32'767, false},
      {32'769, false},
      {398'642, false},
      {1'048'576, false},
      {std::numeric_limits<std::int32_t>::max(), false},
      {std::numeric_limits<std::int32_t>::min(), false},
  };
  const EveryKernel kernels;
  std::mt19937 rng(16);
  const std::vector<std::uint8_t> zeros(YuyvFrameSize, 0);
  const auto noise = MakeYuyvNoise(16);
  for (const Case& c : cases) {
    for (int round = 0; round < 4; ++round) {
      // the start set's coefficients, then arbitrary 32-bit ones
      ColorCoefficients set = StartColorCoefficients;
      if (round > 0) {
        set = {static_cast<std::int32_t>(rng()), static_cast<std::int32_t>(rng()),
               static_cast<std::int32_t>(rng()), static_cast<std::int32_t>(rng()),
               static_cast<std::int32_t>(rng()), 0};
      }
      set.lumaOffset = c.lumaOffset;
      EXPECT_EQ(IsConvertibleColorSet(set), c.convertible) << c.lumaOffset;
      const std::uint8_t* frame = round % 2 == 0 ? zeros.data() : noise.data();
      const std::vector<std::uint8_t> untouched(DisplayBitmapSize, 0xA5);
      std::vector<std::uint8_t> scalar = untouched, portable = untouched;
      EXPECT_EQ(ConvertYuyvScalar(frame, set, scalar.data()), c.convertible) << c.lumaOffset;
      EXPECT_EQ(ConvertYuyvPortableForTest(frame, set, portable.data()), c.convertible)
          << c.lumaOffset;
      EXPECT_EQ(portable, c.convertible ? scalar : untouched)
          << "portable, offset " << c.lumaOffset << " round " << round;
      if (!c.convertible) {
        EXPECT_EQ(scalar, untouched) << c.lumaOffset;
      }
      kernels.ForEach([&](const char* kernel) {
        std::vector<std::uint8_t> fast = untouched;
        EXPECT_EQ(ConvertYuyv(frame, set, fast.data()), c.convertible)
            << kernel << ", offset " << c.lumaOffset;
        EXPECT_TRUE(fast == (c.convertible ? scalar : untouched))
            << kernel << ", offset " << c.lumaOffset << " round " << round;
      });
    }
  }
}

}  // namespace
