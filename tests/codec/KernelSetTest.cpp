// The choice of the kernel set: CAMTOOLS_KERNELS caps it, unknown names are ignored, and every
// set this processor runs decodes, encodes and converts to the same bytes in one process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CodecContext.h"
#include "CodecKernels.h"
#include "DisplayBitmap.h"
#include "JpegDecoder.h"
#include "JpegEncoder.h"
#include "TestPictures.h"
#include "YuyvConvert.h"

namespace {

struct Output {
  std::vector<std::uint8_t> decoded, converted, encoded;
};

constexpr KernelSet AllSets[] = {KernelSet::Scalar, KernelSet::Avx2, KernelSet::Avx512,
                                 KernelSet::Neon};

// Runs `run` with the scalar set, then with every other set this processor runs, and compares
// each output with the scalar one.
template <typename Run>
void ExpectEverySetGivesTheScalarOutput(Run run) {
  UseCodecKernels(KernelSet::Scalar);
  const Output scalar = run();
  for (KernelSet set : AllSets) {
    if (!ProcessorRuns(set)) continue;
    UseCodecKernels(set);
    const Output out = run();
    EXPECT_TRUE(out.decoded == scalar.decoded) << KernelSetName(set);
    EXPECT_TRUE(out.converted == scalar.converted) << KernelSetName(set);
    EXPECT_TRUE(out.encoded == scalar.encoded) << KernelSetName(set);
  }
}

// The best set this processor runs up to `ceiling`.
KernelSet BestUpTo(KernelSet ceiling) {
  KernelSet best = KernelSet::Scalar;
  for (KernelSet set : AllSets)
    if (set <= ceiling && ProcessorRuns(set)) best = set;
  return best;
}

// Puts the environment variable and the set in force back as they were.
class KernelChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = ActiveCodecKernels();
    if (const char* v = std::getenv(KernelSetVariable)) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      setenv(KernelSetVariable, saved_->c_str(), 1);
    } else {
      unsetenv(KernelSetVariable);
    }
    UseCodecKernels(before_);
  }

 private:
  KernelSet before_ = KernelSet::Scalar;
  std::optional<std::string> saved_;
};

TEST_F(KernelChoice, VariableCapsTheSet) {
  const KernelSet best = BestUpTo(KernelSet::Neon);
  struct Case {
    const char* value;  // nullptr: not set
    KernelSet expected;
  };
  const Case cases[] = {
      {nullptr, best},
      {"scalar", KernelSet::Scalar},
      {"avx2", BestUpTo(KernelSet::Avx2)},
      {"avx512", BestUpTo(KernelSet::Avx512)},
      {"neon", best},
      {"", best},
      {"AVX2", best},
      {"sse2", best},
      {"avx512f", best},
  };
  for (const Case& c : cases) {
    if (c.value != nullptr) {
      setenv(KernelSetVariable, c.value, 1);
    } else {
      unsetenv(KernelSetVariable);
    }
    UseCodecKernels(c.expected == KernelSet::Scalar ? best : KernelSet::Scalar);
    EXPECT_EQ(ChooseCodecKernels(), c.expected) << (c.value ? c.value : "(not set)");
    EXPECT_EQ(ActiveCodecKernels(), c.expected) << (c.value ? c.value : "(not set)");
  }
}

TEST_F(KernelChoice, NamesAndFallback) {
  for (KernelSet set : AllSets) {
    EXPECT_EQ(KernelSetNamed(KernelSetName(set)), set);
    // a set the processor lacks is never put in force
    const KernelSet used = UseCodecKernels(set);
    EXPECT_TRUE(ProcessorRuns(used));
    EXPECT_EQ(used == set, ProcessorRuns(set)) << KernelSetName(set);
  }
  EXPECT_TRUE(ProcessorRuns(KernelSet::Scalar));
  EXPECT_EQ(KernelSetNamed("avx"), std::nullopt);
}

// Every set this processor runs gives the scalar set's bitmaps and streams, through the
// programs' entry points.
TEST_F(KernelChoice, EverySetGivesTheScalarBytes) {
  const std::vector<std::uint8_t> frame = ReferenceEncode(MakePicture(PictureKind::Natural), 85, 7);
  const std::vector<std::uint8_t> yuyv = MakeYuyvNoise(5);
  const Bitmap picture = MakePicture(PictureKind::HighDetail);
  auto run = [&] {
    Output out;
    const auto codec = std::make_unique<CodecContext>();
    const std::uint8_t* shown = codec->displayBitmap.bytes;
    EXPECT_EQ(DecodeMjpegFrame(*codec, frame.data(), frame.data() + frame.size()),
              DecodeOutcome::Shown);
    out.decoded.assign(shown, shown + DisplayBitmapSize);
    ConvertYuyvFrame(*codec, yuyv.data());
    out.converted.assign(shown, shown + DisplayBitmapSize);
    std::memcpy(codec->displayBitmap.bytes, picture.data(), DisplayBitmapSize);
    const JpegStream s = EncodeJfifStream(*codec, LensboxComment);
    EXPECT_NE(s.begin, nullptr);
    if (s.begin != nullptr) out.encoded.assign(s.begin, s.end);
    return out;
  };
  ExpectEverySetGivesTheScalarOutput(run);
}

}  // namespace

namespace {

// The same at other sizes and in 4:2:0: the kernels see other row strides, partial MCUs at the
// right and bottom edges (cropped by the decoder, padded by the encoder) and YUYV rows that
// end in part of a vector step.
struct SizeCase {
  int width, height, verticalSampling;
};

class KernelSetAtSize : public KernelChoice, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(KernelSetAtSize, EverySetGivesTheScalarBytes) {
  const SizeCase& c = GetParam();
  const std::size_t bytes = static_cast<std::size_t>(3 * c.width * c.height);
  const std::vector<std::uint8_t> frame =
      ReferenceEncode(MakePicture(PictureKind::Natural, c.width, c.height), 85, 5, c.width,
                      c.height, c.verticalSampling);
  const std::vector<std::uint8_t> yuyv = MakeYuyvNoise(9, c.width, c.height);
  const Bitmap picture = MakePicture(PictureKind::HighDetail, c.width, c.height);
  auto run = [&] {
    Output out;
    const auto codec = std::make_unique<CodecContext>();
    const std::uint8_t* shown = codec->displayBitmap.bytes;
    EXPECT_EQ(DecodeMjpegFrame(*codec, frame.data(), frame.data() + frame.size()),
              DecodeOutcome::Shown);
    out.decoded.assign(shown, shown + bytes);
    EXPECT_TRUE(SetFrameSize(*codec, static_cast<std::uint32_t>(c.width),
                             static_cast<std::uint32_t>(c.height)));
    ConvertYuyvFrame(*codec, yuyv.data());
    out.converted.assign(shown, shown + bytes);
    std::memcpy(codec->displayBitmap.bytes, picture.data(), bytes);
    const JpegStream s = EncodeJfifStream(*codec, LensboxComment);
    EXPECT_NE(s.begin, nullptr);
    if (s.begin != nullptr) out.encoded.assign(s.begin, s.end);
    return out;
  };
  ExpectEverySetGivesTheScalarOutput(run);
}

INSTANTIATE_TEST_SUITE_P(Sizes, KernelSetAtSize,
                         ::testing::Values(SizeCase{640, 480, 2}, SizeCase{1280, 720, 1},
                                           SizeCase{1280, 720, 2}, SizeCase{334, 246, 2},
                                           SizeCase{42, 10, 1}),
                         [](const ::testing::TestParamInfo<SizeCase>& param) {
                           const SizeCase& c = param.param;
                           return std::to_string(c.width) + "x" + std::to_string(c.height) +
                                  (c.verticalSampling == 2 ? "_420" : "_422");
                         });

}  // namespace
