// Two codec contexts in one process: each gives the bytes it gives alone, whether their calls
// alternate on one thread or run at the same time on two. Each program below leans on what its
// context carries from call to call (the dequantisation tables of an earlier frame, the picture
// a dropped frame leaves, the colour set chosen at start), so any state the two shared would
// change the bytes of the other.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "CodecContext.h"
#include "ColorCoefficients.h"
#include "JpegDecoder.h"
#include "JpegEncoder.h"
#include "TestPictures.h"
#include "YuyvConvert.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Step = std::function<Bytes(CodecContext&)>;

Bytes Picture(const CodecContext& codec) {
  return Bytes(codec.displayBitmap.bytes, codec.displayBitmap.bytes + DisplayBitmapSize);
}

// The frame without its DQT segments (each 69 bytes: FF DB 00 43 and one table).
Bytes WithoutTables(const Bytes& frame) {
  Bytes out(frame.begin(), frame.begin() + 2);
  for (std::size_t at = 2; at + 4 <= frame.size();) {
    const std::size_t length = 2u + static_cast<std::size_t>(frame[at + 2] << 8 | frame[at + 3]);
    const bool sos = frame[at + 1] == 0xDA;
    const std::size_t end = sos ? frame.size() : at + length;
    if (frame[at + 1] != 0xDB) out.insert(out.end(), &frame[at], frame.data() + end);
    if (sos) break;
    at = end;
  }
  return out;
}

Step Decode(Bytes frame, DecodeOutcome expected) {
  return [frame = std::move(frame), expected](CodecContext& codec) {
    EXPECT_EQ(DecodeMjpegFrame(codec, frame.data(), frame.data() + frame.size()), expected);
    return Picture(codec);
  };
}

Step Convert(Bytes yuyv) {
  return [yuyv = std::move(yuyv)](CodecContext& codec) {
    ConvertYuyvFrame(codec, yuyv.data());
    return Picture(codec);
  };
}

Step Encode(JfifComment comment) {
  return [comment](CodecContext& codec) {
    const JpegStream s = EncodeJfifStream(codec, comment);
    EXPECT_NE(s.begin, nullptr);
    return s.begin == nullptr ? Bytes{} : Bytes(s.begin, s.end);
  };
}

struct Program {
  std::uint32_t colorSet;  // as the /c option leaves the selector
  std::vector<Step> steps;
};

std::unique_ptr<CodecContext> Start(const Program& program) {
  auto codec = std::make_unique<CodecContext>();
  SelectColorCoefficients(codec->colorCoefficients, program.colorSet);
  return codec;
}

std::vector<Bytes> RunAlone(const Program& program) {
  const auto codec = Start(program);
  std::vector<Bytes> out;
  for (const Step& step : program.steps) out.push_back(step(*codec));
  return out;
}

class TwoContexts : public ::testing::Test {
 protected:
  void SetUp() override {
    const Bytes natural30 = ReferenceEncode(MakePicture(PictureKind::Natural), 30, 0);
    const Bytes natural90 = ReferenceEncode(MakePicture(PictureKind::Natural), 90, 0);
    const Bytes synthetic30 = ReferenceEncode(MakePicture(PictureKind::Synthetic), 30, 7);
    const Bytes synthetic90 = ReferenceEncode(MakePicture(PictureKind::Synthetic), 90, 7);
    const Bytes noScan{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0xFF, 0xD9};
    const Bytes yuyv = MakeYuyvNoise(11);
    // The start colour set; the tables of quality 30, then a frame that relies on them.
    first_ = {NoColorSet,
              {Decode(natural30, DecodeOutcome::Shown),
               Decode(WithoutTables(natural90), DecodeOutcome::Shown),
               Decode(noScan, DecodeOutcome::NoScan), Encode(CamshowComment), Convert(yuyv),
               Encode(CamshowComment)}};
    // Colour set 2; the tables of quality 90 first.
    second_ = {
        2,
        {Decode(synthetic90, DecodeOutcome::Shown),
         Decode(WithoutTables(synthetic30), DecodeOutcome::Shown), Convert(yuyv),
         Decode(noScan, DecodeOutcome::NoScan), Encode(LensboxComment), Encode(LensboxComment)}};
    firstAlone_ = RunAlone(first_);
    secondAlone_ = RunAlone(second_);
    // Had the two programs the same bytes anywhere, a shared state could hide there.
    for (std::size_t i = 0; i < firstAlone_.size(); ++i)
      ASSERT_NE(firstAlone_[i], secondAlone_[i]) << "step " << i;
  }

  Program first_, second_;
  std::vector<Bytes> firstAlone_, secondAlone_;
};

TEST_F(TwoContexts, AlternatingCallsGiveTheBytesOfEachAlone) {
  const auto a = Start(first_), b = Start(second_);
  for (std::size_t i = 0; i < first_.steps.size(); ++i) {
    EXPECT_TRUE(first_.steps[i](*a) == firstAlone_[i]) << "first program, step " << i;
    EXPECT_TRUE(second_.steps[i](*b) == secondAlone_[i]) << "second program, step " << i;
  }
}

TEST_F(TwoContexts, TwoThreadsAtOnceGiveTheBytesOfEachAlone) {
  std::vector<Bytes> first, second;
  std::thread other([&] {
    const auto codec = Start(second_);
    for (const Step& step : second_.steps) second.push_back(step(*codec));
  });
  {
    const auto codec = Start(first_);
    for (const Step& step : first_.steps) first.push_back(step(*codec));
  }
  other.join();
  EXPECT_TRUE(first == firstAlone_);
  EXPECT_TRUE(second == secondAlone_);
}

}  // namespace
