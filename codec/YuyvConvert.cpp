// YUYV to BGR with the active ColorCoefficients. Every sum is an exact integer, so only the
// three rounding points matter: the chroma and luma terms are floor(K x d / 2^16) (24.8 fixed
// point), the output byte floor((sum + 128) / 256) clamped to 0..255.
//
// The fast kernels split each coefficient K into K = Kh 2^16 + Kl with 0 <= Kl < 2^16:
// floor(K d / 2^16) = Kh d + floor(Kl d / 2^16) exactly, because Kh d 2^16 is a multiple of
// 2^16, and both products fit in 32 bits (|d| <= 255 within the bounds of
// IsConvertibleColorSet), so the work runs in 32-bit lanes (YuyvSplit.h). The conversion runs
// the kernel of the set in force (the portable one here, the vector ones in vector/); every
// kernel gives the bytes of ConvertYuyvScalar.
#include "YuyvConvert.h"

#include <cstddef>
#include <cstdint>

#include "DisplayBitmap.h"
#include "Kernels.h"
#include "YuyvSplit.h"

namespace {

inline std::int32_t Term(std::int32_t coefficient, std::int32_t difference) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(coefficient) * difference) >> 16);
}

inline std::uint8_t ToByte(std::int32_t sum) {
  std::int32_t v = (sum + 128) >> 8;
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

void ConvertYuyvGroupsPortable(const std::uint8_t* in, const ColorCoefficients& set,
                               std::uint8_t* out, std::size_t groups) {
  const SplitCoefficient s = Split(set.lumaScale), kb = Split(set.blueFromCb),
                         kgb = Split(set.greenFromCb), kgr = Split(set.greenFromCr),
                         kr = Split(set.redFromCr);
  const std::int32_t offset = set.lumaOffset;
  for (std::size_t i = 0; i < groups; ++i) {
    const std::int32_t cb = in[4 * i + 1] - 128;
    const std::int32_t cr = in[4 * i + 3] - 128;
    const std::int32_t blueTerm = SplitTerm(kb, cb);
    const std::int32_t greenTerm = -SplitTerm(kgb, cb) - SplitTerm(kgr, cr);
    const std::int32_t redTerm = SplitTerm(kr, cr);
    const std::int32_t t0 = SplitTerm(s, in[4 * i] - offset);
    const std::int32_t t1 = SplitTerm(s, in[4 * i + 2] - offset);
    std::uint8_t* px = out + 6 * i;
    px[0] = ToByte(t0 + blueTerm);
    px[1] = ToByte(t0 + greenTerm);
    px[2] = ToByte(t0 + redTerm);
    px[3] = ToByte(t1 + blueTerm);
    px[4] = ToByte(t1 + greenTerm);
    px[5] = ToByte(t1 + redTerm);
  }
}

void ConvertYuyvPortable(const std::uint8_t* frame, const ColorCoefficients& set,
                         std::uint8_t* bitmap, std::size_t width, std::size_t height) {
  for (std::size_t r = 0; r < height; ++r)
    ConvertYuyvGroupsPortable(frame + r * 2 * width, set, bitmap + (height - 1 - r) * 3 * width,
                              width / 2);
}

bool ConvertYuyvScalar(const std::uint8_t* frame, const ColorCoefficients& set,
                       std::uint8_t* bitmap, std::size_t width, std::size_t height) {
  if (!IsConvertibleColorSet(set)) return false;
  for (std::size_t r = 0; r < height; ++r) {
    const std::uint8_t* in = frame + r * 2 * width;
    std::uint8_t* out = bitmap + (height - 1 - r) * 3 * width;
    for (std::size_t i = 0; i < width / 2; ++i) {
      std::int32_t cb = in[4 * i + 1] - 128;
      std::int32_t cr = in[4 * i + 3] - 128;
      std::int32_t blueTerm = Term(set.blueFromCb, cb);
      std::int32_t gb = Term(set.greenFromCb, cb);
      std::int32_t gr = Term(set.greenFromCr, cr);
      std::int32_t redTerm = Term(set.redFromCr, cr);
      for (std::size_t half = 0; half < 2; ++half) {
        std::int32_t t = Term(set.lumaScale, in[4 * i + 2 * half] - set.lumaOffset);
        std::uint8_t* px = out + 6 * i + 3 * half;
        px[0] = ToByte(t + blueTerm);
        px[1] = ToByte(t - gb - gr);
        px[2] = ToByte(t + redTerm);
      }
    }
  }
  return true;
}

bool ConvertYuyvScalar(const std::uint8_t* frame, const ColorCoefficients& set,
                       std::uint8_t* bitmap) {
  return ConvertYuyvScalar(frame, set, bitmap, DisplayWidth, DisplayHeight);
}

bool ConvertYuyvPortableForTest(const std::uint8_t* frame, const ColorCoefficients& set,
                                std::uint8_t* bitmap, std::size_t width, std::size_t height) {
  if (!IsConvertibleColorSet(set)) return false;
  ConvertYuyvPortable(frame, set, bitmap, width, height);
  return true;
}

bool ConvertYuyvPortableForTest(const std::uint8_t* frame, const ColorCoefficients& set,
                                std::uint8_t* bitmap) {
  return ConvertYuyvPortableForTest(frame, set, bitmap, DisplayWidth, DisplayHeight);
}

bool ConvertYuyv(const std::uint8_t* frame, const ColorCoefficients& set, std::uint8_t* bitmap,
                 std::size_t width, std::size_t height) {
  if (!IsConvertibleColorSet(set)) return false;
  codecKernels.convertYuyv(frame, set, bitmap, width, height);
  return true;
}

bool ConvertYuyv(const std::uint8_t* frame, const ColorCoefficients& set, std::uint8_t* bitmap) {
  return ConvertYuyv(frame, set, bitmap, DisplayWidth, DisplayHeight);
}

void ConvertYuyvFrame(CodecContext& context, const std::uint8_t* frame) {
  context.kernels->convertYuyv(frame, context.colorCoefficients, context.displayBitmap.bytes,
                               context.frameWidth, context.frameHeight);
}
