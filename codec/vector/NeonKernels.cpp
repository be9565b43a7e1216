// The NEON kernel set for aarch64, where NEON is part of every processor. The shared steps come
// from Transforms.h and YuyvSteps.h over NeonVector.h (eight 32-bit lanes in two registers);
// what follows is only what is NEON's own: the short path of the inverse DCT, the colour
// output and the encoder's colour conversion through the interleaving loads and stores
// (vld3/vst3 split and join B, G, R directly), and the masks of the quantised values.
//
// Everything this file defines is in namespace neon or internal, as in the other kernel files.
#include <arm_neon.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "CodecTables.h"
#include "ColorCoefficients.h"
#include "DisplayBitmap.h"
#include "EncoderInternals.h"
#include "InverseDct1d.h"
#include "JpegBuffers.h"
#include "JpegDecoder.h"
#include "Kernels.h"
#include "YuyvSplit.h"

namespace neon {

#include "NeonVector.h"
#include "Transforms.h"
#include "YuyvSteps.h"

namespace {

inline bool AllZero(Vec v) { return vmaxvq_u32(vreinterpretq_u32_s32(vorrq_s32(v.lo, v.hi))) == 0; }

void InverseDctBlock(std::int32_t* block) {
  Vec r[8];
  for (int i = 0; i < 8; ++i) r[i] = LoadU(block + 8 * i);
  if (AllZero(Or(Or(Or(r[1], r[2]), Or(r[3], r[4])), Or(Or(r[5], r[6]), r[7])))) {
    // Only row 0 holds values (so also every DC-only block): the column pass copies it into
    // every row and the row pass gives eight equal rows; one scalar pass gives the same.
    const Eight e = Idct1dOf(block, 1);
    const Vec row = LoadU(e.o);
    for (int i = 0; i < 8; ++i) StoreU(block + 8 * i, row);
    return;
  }
  InverseDct2d(r);
  for (int i = 0; i < 8; ++i) StoreU(block + 8 * i, r[i]);
}

void InverseDctPair(std::int32_t* blocks) {
  InverseDctBlock(blocks);
  InverseDctBlock(blocks + 64);
}

// Eight groups (sixteen pixels) per step: per block 16 bytes of `first` and 8 of `second`.
void ConvertYuyv(const std::uint8_t* frame, const ColorCoefficients& set, std::uint8_t* bitmap,
                 std::size_t width, std::size_t height) {
  ConvertYuyvRows(frame, set, bitmap, width, height, [](std::uint8_t* out, Vec first, Vec second) {
    vst1q_u8(out, vreinterpretq_u8_s32(first.lo));
    vst1_u8(out + 16, vget_low_u8(vreinterpretq_u8_s32(second.lo)));
    vst1q_u8(out + 24, vreinterpretq_u8_s32(first.hi));
    vst1_u8(out + 40, vget_low_u8(vreinterpretq_u8_s32(second.hi)));
  });
}

// The upper 32 bits of each signed 64-bit product of the lanes of x and k.
inline int32x4_t ProductHigh(int32x4_t x, int32x4_t k) {
  const int64x2_t low = vmull_s32(vget_low_s32(x), vget_low_s32(k));
  const int64x2_t high = vmull_high_s32(x, k);
  return vuzp2q_s32(vreinterpretq_s32_s64(low), vreinterpretq_s32_s64(high));
}
inline Vec ProductHigh(Vec x, int32x4_t k) { return {ProductHigh(x.lo, k), ProductHigh(x.hi, k)}; }

// floor(c K / 2^48) of the eight chroma values of a row, as 16-bit values (each fits).
inline int16x8_t ChromaTerms(Vec c, std::int32_t k) {
  const Vec high = ProductHigh(c, vdupq_n_s32(k));
  return vcombine_s16(vshrn_n_s32(high.lo, 16), vshrn_n_s32(high.hi, 16));
}

// (y >> 18) + 128 of eight luma values, as 16-bit values: within -8,064 .. 8,319 for any y.
inline int16x8_t LumaSamples(const std::int32_t* y) {
  const Vec v = LoadU(y);
  const int16x8_t shifted =
      vcombine_s16(vmovn_s32(vshrq_n_s32(v.lo, 18)), vmovn_s32(vshrq_n_s32(v.hi, 18)));
  return vaddq_s16(shifted, vdupq_n_s16(128));
}

// The decoder's colour output in 16-bit lanes, sixteen pixels of a row in two registers, in
// pixel order. No sum wraps (the luma samples as above, the chroma terms within 16,384 blue,
// 11,485 red and 2,819 + 5,850 green), so the saturating narrowing clamps as the scalar code
// does; one interleaving store writes the row's 48 bytes.
void StoreMcuPixels(const McuCoefficients& mcu, std::uint8_t* topRow, std::size_t rowBytes) {
  for (std::size_t r = 0; r < 8; ++r) {
    const Vec cb = LoadU(mcu.block[2] + 8 * r), cr = LoadU(mcu.block[3] + 8 * r);
    const int16x8_t bt = ChromaTerms(cb, 0x716872B0), rt = ChromaTerms(cr, 0x59BA5E35);
    const int16x8_t gt = vaddq_s16(ChromaTerms(cb, 0x160663C7), ChromaTerms(cr, 0x2DB47842));
    // chroma value c belongs to pixels 2c and 2c + 1
    const int16x8_t btLeft = vzip1q_s16(bt, bt), btRight = vzip2q_s16(bt, bt);
    const int16x8_t gtLeft = vzip1q_s16(gt, gt), gtRight = vzip2q_s16(gt, gt);
    const int16x8_t rtLeft = vzip1q_s16(rt, rt), rtRight = vzip2q_s16(rt, rt);
    const int16x8_t left = LumaSamples(mcu.block[0] + 8 * r);
    const int16x8_t right = LumaSamples(mcu.block[1] + 8 * r);
    uint8x16x3_t bgr;
    bgr.val[0] =
        vcombine_u8(vqmovun_s16(vaddq_s16(left, btLeft)), vqmovun_s16(vaddq_s16(right, btRight)));
    bgr.val[1] =
        vcombine_u8(vqmovun_s16(vsubq_s16(left, gtLeft)), vqmovun_s16(vsubq_s16(right, gtRight)));
    bgr.val[2] =
        vcombine_u8(vqmovun_s16(vaddq_s16(left, rtLeft)), vqmovun_s16(vaddq_s16(right, rtRight)));
    vst3q_u8(topRow - r * rowBytes, bgr);
  }
}

// Eight bytes as 32-bit lanes.
inline Vec Widen(uint8x8_t bytes) {
  const uint16x8_t halves = vmovl_u8(bytes);
  return {vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(halves))),
          vreinterpretq_s32_u32(vmovl_high_u16(halves))};
}
inline Vec Widen(uint16x8_t halves) {
  return {vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(halves))),
          vreinterpretq_s32_u32(vmovl_high_u16(halves))};
}

// The luma of eight pixels given as their B, G, R bytes.
inline Vec Luma(uint8x8_t blue, uint8x8_t green, uint8x8_t red) {
  return Add32(Add32(LumaTerm(Widen(blue), YFromB), LumaTerm(Widen(green), YFromG)),
               LumaTerm(Widen(red), YFromR));
}

// The sums of adjacent lanes of `left` (lanes 0-3 of the result) and `right` (lanes 4-7).
inline Vec PairSums(Vec left, Vec right) {
  return {vpaddq_s32(left.lo, left.hi), vpaddq_s32(right.lo, right.hi)};
}

// The encoder's colour conversion: one deinterleaving load splits a row of sixteen pixels into
// its B, G, R bytes; the luma of pixels 0-7 and 8-15 is the row of blocks 0 and 1, the chroma of
// each pixel pair that of blocks 2 and 3.
void LoadMcu(const std::uint8_t* topRow, std::size_t rowBytes, McuCoefficients& mcu) {
  const Vec shift = Splat32(1 << 24);
  const int32x4_t cbScale = vdupq_n_s32(CbScale), crScale = vdupq_n_s32(CrScale);
  for (std::size_t r = 0; r < 8; ++r) {
    const uint8x16x3_t bgr = vld3q_u8(topRow - r * rowBytes);
    const uint8x16_t blue = bgr.val[0], green = bgr.val[1], red = bgr.val[2];
    const Vec left = Luma(vget_low_u8(blue), vget_low_u8(green), vget_low_u8(red));
    const Vec right = Luma(vget_high_u8(blue), vget_high_u8(green), vget_high_u8(red));
    const Vec s = PairSums(left, right);
    const Vec b = ShiftLeft32<17>(Widen(vpaddlq_u8(blue)));
    const Vec rd = ShiftLeft32<17>(Widen(vpaddlq_u8(red)));
    StoreU(mcu.block[2] + 8 * r, ProductHigh(Sub32(b, s), cbScale));
    StoreU(mcu.block[3] + 8 * r, ProductHigh(Sub32(rd, s), crScale));
    StoreU(mcu.block[0] + 8 * r, Sub32(left, shift));
    StoreU(mcu.block[1] + 8 * r, Sub32(right, shift));
  }
}

// Bit i of the result set where lane i of v is zero.
inline std::uint64_t ZeroLanes(Vec v) {
  constexpr std::uint32_t lowBits[4] = {1, 2, 4, 8}, highBits[4] = {16, 32, 64, 128};
  const uint32x4_t lo = vandq_u32(vceqzq_s32(v.lo), vld1q_u32(lowBits));
  const uint32x4_t hi = vandq_u32(vceqzq_s32(v.hi), vld1q_u32(highBits));
  return vaddvq_u32(vorrq_u32(lo, hi));
}

std::uint64_t TransformQuantise(std::int32_t* block, const std::uint32_t* multipliers,
                                std::int32_t* quantised) {
  Vec r[8];
  for (int i = 0; i < 8; ++i) r[i] = LoadU(block + 8 * i);
  ForwardDct2d(r);
  const Vec half = Splat32(1 << 14);
  std::uint64_t isZero = 0;
  for (int i = 0; i < 8; ++i) {
    const Vec m = LoadU(multipliers + 8 * i);
    const Vec product = {ProductHigh(r[i].lo, m.lo), ProductHigh(r[i].hi, m.hi)};
    const Vec q = ShiftRight32<15>(Add32(product, half));
    StoreU(quantised + 8 * i, q);
    isZero |= ZeroLanes(q) << (8 * i);
  }
  return ~isZero;
}

void TransformQuantisePair(std::int32_t* blocks, const std::uint32_t* multipliers,
                           std::int32_t* quantised, std::uint64_t* nonzero) {
  nonzero[0] = TransformQuantise(blocks, multipliers, quantised);
  nonzero[1] = TransformQuantise(blocks + 64, multipliers, quantised + 64);
}

}  // namespace

}  // namespace neon

// The MCU clear and the block coder stay scalar: the clear is a memset, and the block coder's
// vector form needs gathers that NEON lacks.
const CodecKernels NeonKernels{
    neon::ConvertYuyv,           neon::InverseDctBlock, neon::InverseDctPair,
    ClearMcuCoefficientsScalar,  neon::StoreMcuPixels,  neon::LoadMcu,
    neon::TransformQuantisePair, CodeBlockMasked,
};
