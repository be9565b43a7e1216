// JPEG encoder: stream sizes of uniform pictures, the bit writer's stuffing and padding, run
// lengths, the DC predictor chain, the forward DCT's scale, and the output bound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "CodecContext.h"
#include "DisplayBitmap.h"
#include "EncoderInternals.h"
#include "JfifHeader.h"
#include "JpegEncoder.h"
#include "TestPictures.h"

namespace {

std::vector<std::uint8_t> EncodeStream(const Bitmap& picture,
                                       JfifComment comment = LensboxComment) {
  const auto codec = std::make_unique<CodecContext>();
  std::memcpy(codec->displayBitmap.bytes, picture.data(), DisplayBitmapSize);
  JpegStream s = EncodeJfifStream(*codec, comment);
  if (s.begin == nullptr) return {};
  return {s.begin, s.end};
}

// The comment a program passes heads its stream; the rest of the stream does not depend on it.
TEST(EncoderStream, TheProgramsCommentHeadsItsStream) {
  const Bitmap picture = MakePicture(PictureKind::Natural);
  const std::vector<std::uint8_t> lensbox = EncodeStream(picture, LensboxComment);
  const std::vector<std::uint8_t> camshow = EncodeStream(picture, CamshowComment);
  ASSERT_EQ(camshow.size(), lensbox.size());
  const struct {
    JfifComment comment;
    const std::vector<std::uint8_t>* stream;
  } cases[] = {{CamshowComment, &camshow}, {LensboxComment, &lensbox}};
  for (const auto& c : cases) {
    const JfifHeader header = MakeJfifHeader(c.comment);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), c.stream->begin())) << c.comment.text;
  }
  EXPECT_TRUE(std::equal(camshow.begin() + JfifHeaderSize, camshow.end(),
                         lensbox.begin() + JfifHeaderSize));
}

TEST(EncoderStream, UniformPicturesHaveTheMinimalSizes) {
  struct Case {
    const char* name;
    Bitmap picture;
    std::size_t size;
  };
  const Case cases[] = {
      {"white", MakeUniform(255, 255, 255), 2144},
      {"black", MakeUniform(0, 0, 0), 2144},
      {"grey 128", MakeUniform(128, 128, 128), 2142},
  };
  for (const Case& c : cases) {
    auto stream = EncodeStream(c.picture);
    ASSERT_EQ(stream.size(), c.size) << c.name;
    const JfifHeader header = MakeJfifHeader(LensboxComment);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), stream.begin()));
    EXPECT_EQ(stream[c.size - 2], 0xFF);
    EXPECT_EQ(stream[c.size - 1], 0xD9);
    ReferenceDecode ref = DecodeWithReference(stream.data(), stream.size());
    ASSERT_TRUE(ref.ok) << c.name << ": " << ref.error;
    EXPECT_EQ(ref.warnings, 0) << c.name;
    EXPECT_GE(Psnr(c.picture, ref.bitmap), 45.0) << c.name;
  }
}

// Every 0xFF inside the entropy-coded data is followed by 0x00, and only the EOI follows the
// data.
TEST(EncoderStream, EveryFfInTheDataIsStuffed) {
  auto stream = EncodeStream(MakeNoise(3));
  ASSERT_GT(stream.size(), JfifHeaderSize + 2);
  std::size_t ffs = 0;
  for (std::size_t i = JfifHeaderSize; i + 2 < stream.size(); ++i) {
    if (stream[i] == 0xFF) {
      ++ffs;
      ASSERT_EQ(stream[i + 1], 0x00) << "at " << i;
      ++i;
    }
  }
  EXPECT_GT(ffs, 0u);
}

struct BitsCase {
  const char* name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> puts;  // (bits, count)
  std::vector<std::uint8_t> expected;
};

TEST(BitWriter, StuffsAndPadsWithOnes) {
  const BitsCase cases[] = {
      {"nothing pending", {}, {0xFF, 0xD9}},
      {"one 0 bit", {{0, 1}}, {0x7F, 0xFF, 0xD9}},
      {"101", {{0b101, 3}}, {0xBF, 0xFF, 0xD9}},
      {"seven ones pad to FF", {{0x7F, 7}}, {0xFF, 0x00, 0xFF, 0xD9}},
      {"a whole FF byte", {{0xFF, 8}}, {0xFF, 0x00, 0xFF, 0xD9}},
      {"FF in the middle", {{0x3, 4}, {0xFF, 8}, {0x0, 4}}, {0x3F, 0xF0, 0xFF, 0xD9}},
      {"FF straddling", {{0xF, 4}, {0xFF, 8}, {0x0, 4}}, {0xFF, 0x00, 0xF0, 0xFF, 0xD9}},
      {"27-bit puts",
       {{0x7FFFFFF, 27}, {0x7FFFFFF, 27}, {0, 10}},
       {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFC, 0x00, 0xFF,
        0xD9}},
  };
  for (const BitsCase& c : cases) {
    std::vector<std::uint8_t> out(64);
    BitWriter w(out.data(), out.size());
    for (auto [bits, count] : c.puts) w.Put(bits, count);
    w.Finish();
    ASSERT_FALSE(w.overflowed()) << c.name;
    out.resize(w.size());
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

struct BlockCase {
  const char* name;
  std::vector<std::pair<std::size_t, std::int32_t>> zigzagValues;
  std::vector<std::uint8_t> expected;  // luma block coded after predictor 0, then finish
};

// Codes of the standard luminance tables: DC category 0 "00"; AC run 0 size 1 "00", run 1
// size 1 "1100", EOB "1010", ZRL "11111111001".
TEST(BlockCoding, RunLengthsEobAndZrl) {
  const BlockCase cases[] = {
      // 00 00 1 1010, padded: 0000 1101 | 0111 1111
      {"one coefficient then EOB", {{1, 1}}, {0x0D, 0x7F, 0xFF, 0xD9}},
      // 00 11111111001 1100 1 1010, padded: 0011 1111 | 1100 1110 | 0110 1011
      {"seventeen zeros: one ZRL, then run 1", {{18, 1}}, {0x3F, 0xCE, 0x6B, 0xFF, 0xD9}},
      // 00 then sixteen zeros up to 63 need no ZRL: 00 00 0 1010 (value -1 is bit 0)
      {"negative value, zeros to the end", {{1, -1}}, {0x05, 0x7F, 0xFF, 0xD9}},
  };
  for (const BlockCase& c : cases) {
    std::int32_t quantised[64] = {};
    for (auto [k, v] : c.zigzagValues) quantised[ZigzagToNatural[k]] = v;
    std::vector<std::uint8_t> out(64);
    BitWriter w(out.data(), out.size());
    std::int32_t predictor = 0;
    CodeBlock(w, quantised, LumaCoding, predictor);
    w.Finish();
    out.resize(w.size());
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// A value at position 63 ends the block without EOB; three ZRLs cover 48 of the 62 zeros.
TEST(BlockCoding, LastPositionEndsWithoutEob) {
  std::int32_t quantised[64] = {};
  quantised[63] = 1;
  std::vector<std::uint8_t> out(64);
  BitWriter w(out.data(), out.size());
  std::int32_t predictor = 0;
  CodeBlock(w, quantised, LumaCoding, predictor);
  w.Finish();
  out.resize(w.size());
  std::vector<std::uint8_t> expected(64);
  BitWriter e(expected.data(), expected.size());
  e.Put(0b00, 2);
  for (int i = 0; i < 3; ++i) e.Put(0b11111111001, 11);
  e.Put(LumaAcCodes[0x1E].code, LumaAcCodes[0x1E].length);
  e.Put(1, 1);
  e.Finish();
  expected.resize(e.size());
  EXPECT_EQ(out, expected);
}

TEST(BlockCoding, DcDifferenceAgainstPredictor) {
  std::int32_t quantised[64] = {};
  quantised[0] = -5;
  std::vector<std::uint8_t> out(64);
  BitWriter w(out.data(), out.size());
  std::int32_t predictor = -2;
  CodeBlock(w, quantised, LumaCoding, predictor);
  w.Finish();
  EXPECT_EQ(predictor, -5);
  // diff -3: category 2 "011", bits of -4 = "00", EOB 1010: 0110 0101 | 0111 1111
  out.resize(w.size());
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x65, 0x7F, 0xFF, 0xD9}));
}

// Each 8 x 8 block flat at its own level: a DC predictor that did not run through both luma
// blocks of an MCU, on into the next MCU and across MCU rows would shift later blocks.
TEST(EncoderStream, LumaPredictorRunsAcrossBlocksMcusAndRows) {
  Bitmap picture(DisplayBitmapSize);
  auto level = [](std::size_t bx, std::size_t by) {
    return static_cast<std::uint8_t>(16 + (bx * 37 + by * 101) % 224);
  };
  for (std::size_t y = 0; y < 240; ++y)
    for (std::size_t x = 0; x < 320; ++x)
      std::memset(picture.data() + DisplayPixelOffset(x, y), level(x / 8, y / 8), 3);
  auto stream = EncodeStream(picture);
  ReferenceDecode ref = DecodeWithReference(stream.data(), stream.size());
  ASSERT_TRUE(ref.ok) << ref.error;
  EXPECT_EQ(ref.warnings, 0);
  for (std::size_t by = 0; by < 30; ++by)
    for (std::size_t bx = 0; bx < 40; ++bx) {
      const int got = ref.bitmap[DisplayPixelOffset(8 * bx + 3, 8 * by + 3) + 1];
      ASSERT_NEAR(got, level(bx, by), 3) << "block " << bx << "," << by;
    }
}

// The forward DCT returns 8 a(u) a(v) F(u, v) 2^17 up to its fixed-point rounding.
TEST(ForwardDct, MatchesScaledExactTransform) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> sample(0, 255);
  auto a = [](int k) { return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * M_PI / 16); };
  double worst = 0;
  for (int round = 0; round < 200; ++round) {
    int s[64];
    std::int32_t block[64];
    for (std::size_t i = 0; i < 64; ++i) {
      s[i] = sample(rng) - 128;
      block[i] = s[i] * (1 << 17);
    }
    ForwardDctBlock(block);
    for (int v = 0; v < 8; ++v)
      for (int u = 0; u < 8; ++u) {
        double f = 0;
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x)
            f += s[8 * y + x] * std::cos((2 * x + 1) * u * M_PI / 16) *
                 std::cos((2 * y + 1) * v * M_PI / 16);
        f *= (u == 0 ? M_SQRT1_2 : 1.0) * (v == 0 ? M_SQRT1_2 : 1.0) / 4;
        const double expected = 8 * a(u) * a(v) * f;
        worst = std::max(worst, std::abs(block[8 * v + u] / 131072.0 - expected));
      }
  }
  EXPECT_LT(worst, 0.01);  // in sample levels, out of up to 8,000
}

// The encoder never writes past its output: a heap buffer of exactly `capacity` bytes lets the
// address sanitizer catch any byte beyond it.
TEST(EncoderBound, StopsAtTheCapacity) {
  const Bitmap noise = MakeNoise(11);
  std::vector<std::uint8_t> roomy(JpegWorkBufferSize);
  EncodeResult full = EncodeBitmap(noise.data(), roomy.data(), roomy.size());
  ASSERT_EQ(full.outcome, EncodeOutcome::Done);
  std::printf("noise picture: %zu bytes of entropy-coded data and EOI\n", full.size);
  EXPECT_GT(full.size, 40000u);

  for (std::size_t capacity :
       {full.size, full.size - 1, full.size - 2, std::size_t{1000}, std::size_t{1}}) {
    std::vector<std::uint8_t> exact(capacity);
    EncodeResult r = EncodeBitmap(noise.data(), exact.data(), exact.size());
    if (capacity >= full.size) {
      EXPECT_EQ(r.outcome, EncodeOutcome::Done);
      EXPECT_TRUE(std::equal(exact.begin(), exact.end(), roomy.begin()));
    } else {
      EXPECT_EQ(r.outcome, EncodeOutcome::TooLarge) << capacity;
    }
  }
}

// The most expensive pictures we know of (noise in every channel, per-pixel checkers in
// opposite colours) stay well inside the work buffer.
TEST(EncoderBound, AdversarialPicturesFitTheWorkBuffer) {
  Bitmap checker(DisplayBitmapSize);
  for (std::size_t y = 0; y < 240; ++y)
    for (std::size_t x = 0; x < 320; ++x) {
      std::uint8_t* p = checker.data() + DisplayPixelOffset(x, y);
      const bool on = ((x / 2 + y) & 1) != 0;
      p[0] = on ? 255 : 0;
      p[1] = ((x + y) & 1) != 0 ? 255 : 0;
      p[2] = on ? 0 : 255;
    }
  const auto codec = std::make_unique<CodecContext>();
  for (const Bitmap* picture : {&checker}) {
    std::memcpy(codec->displayBitmap.bytes, picture->data(), DisplayBitmapSize);
    EncodeResult r = EncodeDisplayBitmap(*codec);
    ASSERT_EQ(r.outcome, EncodeOutcome::Done);
    std::printf("checker picture: %zu bytes\n", r.size);
    EXPECT_LT(r.size, JpegWorkBufferSize);
  }
}

// The kernels chosen for this processor give the scalar code's stream byte for byte.
TEST(EncoderKernels, EqualScalarReference) {
  std::vector<Bitmap> pictures = {
      MakePicture(PictureKind::Natural), MakePicture(PictureKind::Synthetic),
      MakePicture(PictureKind::HighDetail), MakeUniform(255, 0, 0), MakeUniform(0, 0, 255)};
  for (std::uint32_t seed = 1; seed <= 4; ++seed) pictures.push_back(MakeNoise(seed));
  std::vector<std::uint8_t> a(JpegWorkBufferSize), b(JpegWorkBufferSize);
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    EncodeResult ra = EncodeBitmap(pictures[i].data(), a.data(), a.size());
    EncodeResult rb = EncodeBitmapScalar(pictures[i].data(), b.data(), b.size());
    ASSERT_EQ(ra.outcome, EncodeOutcome::Done);
    ASSERT_EQ(ra.size, rb.size) << "picture " << i;
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), ra.size)) << "picture " << i;
  }
}

// The block coder chosen for this processor against the reference over random blocks: every
// density from a lone DC to all 64 values, magnitudes up to the largest AC size (10 bits), long
// zero runs (ZRL) and blocks that end at position 63, chained through one predictor and writer.
TEST(EncoderKernels, BlockCoderEqualsReference) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> a(1 << 20), b(1 << 20);
  BitWriter wa(a.data(), a.size()), wb(b.data(), b.size());
  std::int32_t pa = 0, pb = 0;
  for (int i = 0; i < 4000; ++i) {
    const ComponentCoding& coding = i % 3 == 0 ? ChromaCoding : LumaCoding;
    const int density = i % 66;  // values in about density of 64 positions
    const int maxSize = 1 + i % 10;
    std::int32_t quantised[64] = {};
    quantised[0] = std::uniform_int_distribution<std::int32_t>(-1023, 1023)(rng);
    for (std::size_t n = 1; n < 64; ++n) {
      if (std::uniform_int_distribution<int>(0, 63)(rng) >= density) continue;
      const std::int32_t limit = (1 << maxSize) - 1;
      std::int32_t v = std::uniform_int_distribution<std::int32_t>(-limit, limit)(rng);
      quantised[n] = v == 0 ? 1 : v;
    }
    if (i % 7 == 0) quantised[63] = i % 2 == 0 ? -1023 : 1023;
    CodeBlock(wa, quantised, coding, pa);
    CodeBlockChosen(wb, quantised, coding, pb);
    ASSERT_EQ(pa, pb);
  }
  wa.Finish();
  wb.Finish();
  ASSERT_FALSE(wa.overflowed());
  ASSERT_EQ(wa.size(), wb.size());
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), wa.size()));
}

// Blocks at the seams of the vector block coders, by zig-zag position: registers of 16 (or
// 8) positions left empty between values, runs that cross them, three ZRLs before the last
// position, every position taken, the largest magnitudes, and counts around the density at
// which a coder turns to its vector way.
TEST(EncoderKernels, BlockCoderEqualsReferenceAtTheSeams) {
  struct SeamCase {
    const char* name;
    std::vector<std::pair<std::size_t, std::int32_t>> zigzagValues;  // besides DC
  };
  auto positions = [](std::size_t from, std::size_t to, std::size_t step, std::int32_t v) {
    std::vector<std::pair<std::size_t, std::int32_t>> values;
    for (std::size_t k = from; k <= to; k += step) values.emplace_back(k, (k & 1) != 0 ? v : -v);
    return values;
  };
  std::vector<SeamCase> cases = {
      {"only position 63", {{63, 1}}},
      {"1 and 63: three ZRLs", {{1, -1}, {63, 1}}},
      {"every position", positions(1, 63, 1, 1)},
      {"every position, largest size", positions(1, 63, 1, 1023)},
      {"the last register only", positions(48, 63, 1, 3)},
      {"first and last register", positions(1, 8, 1, 5)},
      {"runs across empty registers",
       {{1, 2}, {2, -2}, {3, 7}, {4, 1}, {5, -9}, {6, 4}, {40, 1}, {47, -1}, {48, 300}, {62, 1}}},
      {"one value per register", {{15, 1}, {16, -1}, {31, 1}, {32, -1}, {47, 1}, {48, -1}}},
      {"every fourth", positions(4, 60, 4, 100)},
      {"every third, runs of 2", positions(3, 63, 3, -511)},
  };
  for (std::size_t count = 1; count <= 16; ++count)
    cases.push_back({"a dense start", positions(1, count, 1, 6)});
  for (std::size_t count = 1; count <= 16; ++count)
    cases.push_back({"spread values", positions(1, 4 * count - 3, 4, -2)});
  for (const SeamCase& c : cases) {
    for (const ComponentCoding* coding : {&LumaCoding, &ChromaCoding}) {
      std::int32_t quantised[64] = {};
      quantised[0] = -1023;
      for (auto [k, v] : c.zigzagValues) quantised[ZigzagToNatural[k]] = v;
      std::vector<std::uint8_t> a(4096), b(4096);
      BitWriter wa(a.data(), a.size()), wb(b.data(), b.size());
      std::int32_t pa = 1023, pb = 1023;
      CodeBlock(wa, quantised, *coding, pa);
      CodeBlockChosen(wb, quantised, *coding, pb);
      wa.Finish();
      wb.Finish();
      EXPECT_EQ(pa, pb) << c.name;
      ASSERT_EQ(wa.size(), wb.size()) << c.name << " with " << c.zigzagValues.size() << " values";
      EXPECT_EQ(0, std::memcmp(a.data(), b.data(), wa.size()))
          << c.name << " with " << c.zigzagValues.size() << " values";
    }
  }
}

// The transform and quantisation of the set in force against the scalar one, over the whole
// range the colour conversion gives (about +-2^24): random blocks, both extremes, checkers of
// them (the largest AC values), lone impulses, and pairs of unlike blocks.
TEST(EncoderKernels, TransformQuantiseEqualsReference) {
  constexpr std::int32_t Low = -(1 << 24), High = (1 << 24) - 1;
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::int32_t> any(Low, High);
  auto make = [&](int kind, std::int32_t* block) {
    for (int n = 0; n < 64; ++n) {
      const bool odd = ((n / 8 + n % 8) & 1) != 0;
      switch (kind) {
        case 0:
          block[n] = any(rng);
          break;
        case 1:
          block[n] = Low;
          break;
        case 2:
          block[n] = High;
          break;
        case 3:
          block[n] = odd ? High : Low;
          break;
        case 4:
          block[n] = (n % 8) < 4 ? Low : High;
          break;
        case 5:
          block[n] = n == 27 ? High : 0;
          break;
        case 6:
          block[n] = n == 63 ? Low : High;
          break;
        default:
          block[n] = any(rng) >> (n % 24);
          break;  // magnitudes of every size
      }
    }
  };
  for (int i = 0; i < 2000; ++i) {
    alignas(64) std::int32_t blocks[128], copy[128], qa[128], qb[128];
    make(i % 8, blocks);
    make((i / 8) % 8, blocks + 64);
    std::memcpy(copy, blocks, sizeof blocks);
    std::uint64_t ma[2], mb[2];
    const std::uint32_t* multipliers =
        i % 2 == 0 ? LumaQuantMultipliers.data() : ChromaQuantMultipliers.data();
    TransformQuantisePairReference(blocks, multipliers, qa, ma);
    TransformQuantisePairChosen(copy, multipliers, qb, mb);
    ASSERT_EQ(0, std::memcmp(qa, qb, sizeof qa)) << "case " << i;
    ASSERT_EQ(ma[0], mb[0]) << "case " << i;
    ASSERT_EQ(ma[1], mb[1]) << "case " << i;
    ASSERT_EQ(ma[0], NonzeroMask(qa)) << "case " << i;
    ASSERT_EQ(ma[1], NonzeroMask(qa + 64)) << "case " << i;
  }
}

// The colour conversion of the set in force against the scalar one at every MCU of pictures
// with every byte value in every channel: noise, the extremes of each channel alone and
// together, and per-pixel checkers of opposite colours.
TEST(EncoderKernels, ColourConversionEqualsReference) {
  std::vector<Bitmap> pictures = {
      MakeNoise(5),           MakeUniform(0, 0, 0),   MakeUniform(255, 255, 255),
      MakeUniform(255, 0, 0), MakeUniform(0, 255, 0), MakeUniform(0, 0, 255)};
  Bitmap checker(DisplayBitmapSize), ramp(DisplayBitmapSize);
  for (std::size_t y = 0; y < 240; ++y)
    for (std::size_t x = 0; x < 320; ++x) {
      std::uint8_t* p = checker.data() + DisplayPixelOffset(x, y);
      const bool on = ((x + y) & 1) != 0;
      p[0] = on ? 255 : 0;
      p[1] = on ? 0 : 255;
      p[2] = on ? 255 : 0;
      std::uint8_t* q = ramp.data() + DisplayPixelOffset(x, y);
      for (std::size_t c = 0; c < 3; ++c) q[c] = static_cast<std::uint8_t>(x + 85 * c + 7 * y);
    }
  pictures.push_back(checker);
  pictures.push_back(ramp);
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    for (std::size_t row = 0; row < 30; ++row)
      for (std::size_t column = 0; column < 20; ++column) {
        McuCoefficients a{}, b{};
        LoadMcuReference(pictures[i].data(), row, column, a);
        LoadMcuChosen(pictures[i].data(), row, column, b);
        ASSERT_EQ(0, std::memcmp(a.block, b.block, sizeof a.block))
            << "picture " << i << " MCU " << row << ", " << column;
      }
  }
}

}  // namespace
