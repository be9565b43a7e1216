// Inverse DCT and colour output: the listed flat and single-coefficient blocks, the bound
// against an exact transform, and the colour cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "CodecTables.h"
#include "DisplayBitmap.h"
#include "JpegDecoder.h"

namespace {

// The input the decoder gives for the dequantised coefficient F at natural index n.
std::int32_t Input(int f, std::size_t n) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(f) * PrescaleFactors[n]) >> 7);
}

// One MCU's coefficients (zero) and the picture they are stored into, as a decoder's context
// holds them.
struct Output {
  McuCoefficients mcu{};
  std::vector<std::uint8_t> bitmap = std::vector<std::uint8_t>(DisplayBitmapSize);

  // Sample value of luma (x, y) in an MCU whose chroma is neutral.
  int LumaSample(std::size_t x, std::size_t y) const { return bitmap[DisplayPixelOffset(x, y)]; }

  void DecodeMcuAt00() {
    InverseDct(mcu);
    StoreMcuPixels(mcu, bitmap.data(), 0, 0);
  }
};

struct FlatCase {
  int f;
  int expected;
};

TEST(InverseDct, DcOnlyBlockIsFlat) {
  const FlatCase cases[] = {{80, 138}, {-81, 117}, {-1024, 0}, {1016, 255}, {0, 128}, {7, 128}};
  for (const FlatCase& c : cases) {
    Output out;
    out.mcu.block[0][0] = Input(c.f, 0);
    out.mcu.block[1][0] = Input(c.f, 0);
    out.DecodeMcuAt00();
    for (std::size_t y = 0; y < 8; ++y)
      for (std::size_t x = 0; x < 16; ++x)
        ASSERT_EQ(out.LumaSample(x, y), c.expected) << "F " << c.f << " at " << x << "," << y;
  }
}

TEST(InverseDct, SingleFirstHarmonic) {
  const int expected[8] = {145, 142, 137, 131, 124, 118, 113, 110};
  Output out;
  out.mcu.block[0][1] = Input(100, 1);  // row 0, column 1: varies across
  out.mcu.block[1][8] = Input(100, 8);  // row 1, column 0: varies down
  out.DecodeMcuAt00();
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 8; ++j) {
      EXPECT_EQ(out.LumaSample(j, i), expected[j]) << "left block row " << i << " col " << j;
      EXPECT_EQ(out.LumaSample(8 + i, j), expected[j]) << "right block col " << i << " row " << j;
    }
  }
}

// Exact 2-D inverse DCT of T.81 A.3.3, then rounded down: the integer transform may differ
// from it by at most 1 in any sample.
TEST(InverseDct, WithinOneOfExactTransform) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> count(1, 20), position(0, 63), dcValue(-1024, 1016),
      acValue(-400, 400);
  int worst = 0;
  for (int round = 0; round < 3000; ++round) {
    int f[64] = {};
    f[0] = dcValue(rng);
    for (int i = count(rng); i > 0; --i) f[position(rng)] = acValue(rng) / (1 + i);
    std::int32_t block[64];
    for (std::size_t n = 0; n < 64; ++n) block[n] = Input(f[n], n);
    InverseDctBlock(block);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        double sum = 0;
        for (int v = 0; v < 8; ++v)
          for (int u = 0; u < 8; ++u)
            sum += (u == 0 ? M_SQRT1_2 : 1.0) * (v == 0 ? M_SQRT1_2 : 1.0) * f[8 * v + u] *
                   std::cos((2 * x + 1) * u * M_PI / 16) * std::cos((2 * y + 1) * v * M_PI / 16);
        const int exact = static_cast<int>(std::floor(sum / 4));
        const int ours = block[8 * y + x] >> 18;
        worst = std::max(worst, std::abs(exact - ours));
      }
    }
  }
  EXPECT_LE(worst, 1);
}

struct ColourCase {
  int lumaDc, cbDc, crDc;
  int red, green, blue;
};

TEST(ColourOutput, ListedColours) {
  const ColourCase cases[] = {
      {0, 80, -160, 99, 140, 145},
      {0, -1024, 1016, 255, 83, 0},
      {1016, 0, 0, 255, 255, 255},
      {-1024, 0, 0, 0, 0, 0},
  };
  for (const ColourCase& c : cases) {
    Output out;
    out.mcu.block[0][0] = out.mcu.block[1][0] = Input(c.lumaDc, 0);
    out.mcu.block[2][0] = Input(c.cbDc, 0);
    out.mcu.block[3][0] = Input(c.crDc, 0);
    out.DecodeMcuAt00();
    for (std::size_t y = 0; y < 8; ++y) {
      for (std::size_t x = 0; x < 16; ++x) {
        const std::uint8_t* px = out.bitmap.data() + DisplayPixelOffset(x, y);
        ASSERT_EQ(px[2], c.red);
        ASSERT_EQ(px[1], c.green);
        ASSERT_EQ(px[0], c.blue);
      }
    }
  }
}

// A chroma block that varies only across columns changes colour every two pixels, and both
// pixels of a pair get the same colour; the MCU lands at its own 16 x 8 place.
TEST(ColourOutput, ChromaSampleColoursAPixelPair) {
  Output out;
  out.mcu.block[2][1] = Input(200, 1);
  InverseDct(out.mcu);
  StoreMcuPixels(out.mcu, out.bitmap.data(), 29, 19);
  for (std::size_t y = 232; y < 240; ++y) {
    for (std::size_t c = 0; c < 8; ++c) {
      const std::uint8_t* left = out.bitmap.data() + DisplayPixelOffset(304 + 2 * c, y);
      const std::uint8_t* right = left + 3;
      EXPECT_EQ(left[0], right[0]);
      EXPECT_EQ(left[1], right[1]);
      EXPECT_EQ(left[2], right[2]);
      if (c > 0) {
        EXPECT_LT(left[0], left[-3]) << "blue falls across the row";
      }
    }
  }
  EXPECT_EQ(DisplayPixelOffset(304, 232), 7 * 960 + 912u);
}

// The kernels chosen for this processor against the scalar references, over realistic
// coefficients and over arbitrary 32-bit values (damaged data, where the sums wrap).
TEST(Kernels, InverseDctEqualsScalarReference) {
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> small(-3000, 3000);
  for (int round = 0; round < 4000; ++round) {
    std::int32_t a[64], b[64];
    for (std::size_t n = 0; n < 64; ++n) {
      const bool wild = round % 4 == 3;
      // every fourth block has values in row 0 only, the kernel's short path
      const bool rowZeroOnly = round % 4 == 1 && n >= 8;
      a[n] = wild          ? static_cast<std::int32_t>(rng())
             : rowZeroOnly ? 0
                           : (rng() % 3 == 0 ? Input(small(rng), n) : 0);
      b[n] = a[n];
    }
    InverseDctBlock(a);
    InverseDctBlockScalar(b);
    ASSERT_TRUE(std::equal(a, a + 64, b)) << "round " << round;
  }
}

// The pair transform (two blocks at once in the AVX-512 kernel) against two scalar ones, each
// block of the pair drawn on its own: realistic, row 0 only (the short path, taken only when
// both blocks qualify), DC only, all zero, arbitrary 32-bit values and the extremes.
TEST(Kernels, InverseDctPairEqualsScalarReference) {
  std::mt19937 rng(23);
  std::uniform_int_distribution<int> small(-3000, 3000);
  const std::int32_t extremes[] = {INT32_MIN, INT32_MAX, -1, 1, 0, INT32_MIN + 1, 1 << 30};
  alignas(64) std::int32_t a[128];
  std::int32_t b[128];
  for (int round = 0; round < 6000; ++round) {
    const int kinds[2] = {round % 6, (round / 6) % 6};
    for (std::size_t half = 0; half < 2; ++half) {
      for (std::size_t n = 0; n < 64; ++n) {
        std::int32_t v = 0;
        switch (kinds[half]) {
          case 0:
            v = rng() % 3 == 0 ? Input(small(rng), n) : 0;
            break;
          case 1:
            v = n < 8 ? Input(small(rng), n) : 0;
            break;
          case 2:
            v = n == 0 ? Input(small(rng), n) : 0;
            break;
          case 3:
            break;
          case 4:
            v = static_cast<std::int32_t>(rng());
            break;
          default:
            v = extremes[rng() % std::size(extremes)];
        }
        a[64 * half + n] = b[64 * half + n] = v;
      }
    }
    InverseDctPair(a);
    InverseDctBlockScalar(b);
    InverseDctBlockScalar(b + 64);
    ASSERT_TRUE(std::equal(a, a + 128, b))
        << "round " << round << " kinds " << kinds[0] << "," << kinds[1];
  }
}

// Every MCU position (the corners included, where a store past the 48 bytes of a row would
// show), with realistic values, arbitrary 32-bit ones and the extremes.
TEST(Kernels, StoreMcuPixelsEqualsScalarReference) {
  std::mt19937 rng(22);
  const std::int32_t extremes[] = {INT32_MIN, INT32_MAX, -1, 0, 1 << 25, -(1 << 25), 1 << 30};
  std::vector<std::uint8_t> viaKernel(DisplayBitmapSize);
  Output out;
  for (int round = 0; round < 1800; ++round) {
    const int kind = round / 600;
    for (auto& block : out.mcu.block)
      for (auto& v : block)
        v = kind == 0   ? static_cast<std::int32_t>(rng() % (1u << 27)) - (1 << 26)
            : kind == 1 ? static_cast<std::int32_t>(rng())
                        : extremes[rng() % std::size(extremes)];
    const int row = (round / 20) % 30, column = round % 20;
    std::fill(viaKernel.begin(), viaKernel.end(), 0x5A);
    StoreMcuPixels(out.mcu, viaKernel.data(), row, column);
    std::fill(out.bitmap.begin(), out.bitmap.end(), 0x5A);
    StoreMcuPixelsScalar(out.mcu, out.bitmap.data(), row, column);
    ASSERT_EQ(0, std::memcmp(viaKernel.data(), out.bitmap.data(), DisplayBitmapSize))
        << "round " << round << " MCU " << row << "," << column;
  }
}

}  // namespace
