// The AVX2 kernel set, compiled with the AVX2 flags (codec/CMakeLists.txt); nothing here runs
// unless CodecKernels.cpp has put this set in force. The shared steps come from Transforms.h
// and YuyvSteps.h over Avx2Vector.h; what follows is only what is AVX2's own.
//
// Everything this file defines is in namespace avx2 or internal: an inline function of a shared
// header that it emitted out of line (unoptimised builds do) would be compiled with the AVX2
// flags and could stand in for every file's copy at the link. Hence the builtins instead of
// <bit>, whose templates (popcnt, tzcnt here) would be such copies; the test
// codec_vector_objects checks the objects for it.
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "CodecTables.h"
#include "ColorCoefficients.h"
#include "DisplayBitmap.h"
#include "EncoderInternals.h"
#include "InverseDct1d.h"
#include "JpegBuffers.h"
#include "Kernels.h"
#include "YuyvSplit.h"

namespace avx2 {

#include "Avx2Vector.h"
#include "Transforms.h"
#include "YuyvSteps.h"

// The two kernels that the AVX-512 set runs too (Kernels.h).
void InverseDctBlock(std::int32_t* block) {
  Vec r[8];
  for (int i = 0; i < 8; ++i) r[i] = LoadU(block + 8 * i);
  const Vec lower = Or(Or(Or(r[1], r[2]), Or(r[3], r[4])), Or(Or(r[5], r[6]), r[7]));
  if (_mm256_testz_si256(lower, lower) != 0) {
    // Only row 0 holds values (so also every DC-only block): the column pass copies it into
    // every row, and the row pass then gives eight equal rows. The same result, one pass,
    // done in scalar registers and put together in one vector: storing the row and loading
    // it back as a whole would wait for the eight stores to retire.
    // A block with only its DC value is that value everywhere (Idct1dOf's shortcut): one
    // broadcast instead of the scalar pass.
    const Vec acOfRow0 = _mm256_setr_epi32(0, -1, -1, -1, -1, -1, -1, -1);
    Vec row = _mm256_broadcastd_epi32(_mm256_castsi256_si128(r[0]));
    if (_mm256_testz_si256(r[0], acOfRow0) == 0) {
      const Eight e = Idct1dOf(block, 1);
      row = _mm256_setr_epi32(e.o[0], e.o[1], e.o[2], e.o[3], e.o[4], e.o[5], e.o[6], e.o[7]);
    }
    for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<Vec*>(block + 8 * i), row);
    return;
  }
  InverseDct2d(r);
  for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<Vec*>(block + 8 * i), r[i]);
}

void ClearMcu(McuCoefficients& mcu) {
  const Vec zero = _mm256_setzero_si256();
  auto* p = reinterpret_cast<Vec*>(mcu.block);
#pragma GCC unroll 32
  for (std::size_t i = 0; i < sizeof mcu.block / sizeof(Vec); ++i) _mm256_store_si256(p + i, zero);
}

namespace {

// Eight groups (sixteen pixels) per step, stored as four partial stores.
void ConvertYuyv(const std::uint8_t* frame, const ColorCoefficients& set, std::uint8_t* bitmap,
                 std::size_t width, std::size_t height) {
  ConvertYuyvRows(frame, set, bitmap, width, height, [](std::uint8_t* out, Vec first, Vec second) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(first));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_castsi256_si128(second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(first, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 40), _mm256_extracti128_si256(second, 1));
  });
}

void InverseDctPair(std::int32_t* blocks) {
  InverseDctBlock(blocks);
  InverseDctBlock(blocks + 64);
}

// floor(c K / 2^32) per 32-bit lane: the upper 32 bits of each 64-bit product. Its upper 16
// bits are floor(c K / 2^48), the chroma term.
inline Vec ProductHigh(Vec c, Vec k) {
  const Vec even = ShiftRight64<32>(MulEven32(c, k));
  const Vec odd = MulEven32(ShiftRight64<32>(c), k);
  return OddEven32(odd, even);
}

// The chroma terms as 16-bit values, each twice (for the two pixels of its chroma sample): the
// upper 16-bit half of each 32-bit lane copied into the lower one.
inline Vec TermPairs(Vec productHigh) {
  const Vec upperHalves = _mm256_set_epi8(15, 14, 15, 14, 11, 10, 11, 10, 7, 6, 7, 6, 3, 2, 3, 2,
                                          15, 14, 15, 14, 11, 10, 11, 10, 7, 6, 7, 6, 3, 2, 3, 2);
  return ShuffleBytes(productHigh, upperHalves);
}

// The byte layout the kernel packs into, per row of 16 pixels: four 16-byte sources, 0 and 1
// (pixels 0-7 and 8-15) with blue in bytes 0-7 and green in 8-15, 2 and 3 with red in bytes
// 0-7, each group of eight bytes in pixel order.
constexpr int SourceOf(int pixel, int plane) { return (plane == 2 ? 2 : 0) + pixel / 8; }
constexpr int ByteOf(int pixel, int plane) { return (plane == 1 ? 8 : 0) + pixel % 8; }

// pshufb masks: for output block o (16 bytes) and source s, pick the bytes of source s.
constexpr std::array<std::array<std::uint8_t, 16>, 12> BgrMasks = [] {
  std::array<std::array<std::uint8_t, 16>, 12> m{};
  for (int o = 0; o < 3; ++o)
    for (int source = 0; source < 4; ++source)
      for (int q = 0; q < 16; ++q) {
        const int out = 16 * o + q, pixel = out / 3, plane = out % 3;
        m[static_cast<std::size_t>(4 * o + source)][static_cast<std::size_t>(q)] =
            SourceOf(pixel, plane) == source ? static_cast<std::uint8_t>(ByteOf(pixel, plane))
                                             : 0x80;
      }
  return m;
}();
// Output block 0 holds pixels 0-5 only and block 2 pixels 10-15 only: the masks the kernel
// leaves out select nothing.
constexpr bool SelectsNothing(const std::array<std::uint8_t, 16>& mask) {
  for (std::uint8_t b : mask)
    if (b != 0x80) return false;
  return true;
}
static_assert(SelectsNothing(BgrMasks[1]) && SelectsNothing(BgrMasks[3]) &&
              SelectsNothing(BgrMasks[8]) && SelectsNothing(BgrMasks[10]));

inline __m128i Mask(int i) {
  return _mm_loadu_si128(
      reinterpret_cast<const __m128i*>(BgrMasks[static_cast<std::size_t>(i)].data()));
}

// The decoder's colour output in 16-bit lanes, one per pixel of a row, in pixel order. Every
// value fits: a luma sample (y >> 18) + 128 is within -8,064 .. 8,319 for any 32-bit y, the
// chroma terms within 16,384 (blue), 11,485 (red) and 2,819 + 5,850 (green) for any 32-bit
// chroma value, so no sum wraps and the saturating byte packs clamp exactly as the scalar
// code does.
void StoreMcuPixels(const McuCoefficients& mcu, std::uint8_t* topRow, std::size_t rowBytes) {
  const Vec kb = Splat32(0x716872B0), kr = Splat32(0x59BA5E35), kg1 = Splat32(0x160663C7),
            kg2 = Splat32(0x2DB47842);
  const Vec c128 = Splat16(128);
  const __m128i m0 = Mask(0), m2 = Mask(2), m4 = Mask(4), m5 = Mask(5), m6 = Mask(6), m7 = Mask(7),
                m9 = Mask(9), m11 = Mask(11);
  for (std::size_t r = 0; r < 8; ++r) {
    const Vec cb = LoadU(mcu.block[2] + 8 * r), cr = LoadU(mcu.block[3] + 8 * r);
    // chroma lane c (32 bits) becomes the 16-bit lanes of pixels 2c and 2c + 1
    const Vec bt = TermPairs(ProductHigh(cb, kb)), rt = TermPairs(ProductHigh(cr, kr));
    const Vec gt = Add16(TermPairs(ProductHigh(cb, kg1)), TermPairs(ProductHigh(cr, kg2)));
    const Vec left = ShiftRight32<18>(LoadU(mcu.block[0] + 8 * r)),
              right = ShiftRight32<18>(LoadU(mcu.block[1] + 8 * r));
    // packs gives pixels 0-3, 8-11 | 4-7, 12-15; the permute puts them in order
    const Vec y = Add16(_mm256_permute4x64_epi64(PackSigned32(left, right), 0xD8), c128);
    const Vec bg = PackUnsigned16(Add16(y, bt), Sub16(y, gt));  // B, G
    const Vec red = Add16(y, rt);
    const Vec rr = PackUnsigned16(red, red);
    const __m128i s0 = _mm256_castsi256_si128(bg), s1 = _mm256_extracti128_si256(bg, 1),
                  s2 = _mm256_castsi256_si128(rr), s3 = _mm256_extracti128_si256(rr, 1);
    std::uint8_t* out = topRow - r * rowBytes;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_or_si128(_mm_shuffle_epi8(s0, m0), _mm_shuffle_epi8(s2, m2)));
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out + 16),
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(s0, m4), _mm_shuffle_epi8(s1, m5)),
                     _mm_or_si128(_mm_shuffle_epi8(s2, m6), _mm_shuffle_epi8(s3, m7))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32),
                     _mm_or_si128(_mm_shuffle_epi8(s1, m9), _mm_shuffle_epi8(s3, m11)));
  }
}

// The upper 32 bits of each signed 64-bit product.
inline Vec MulHigh(Vec x, Vec c) {
  const Vec even = ShiftRight64<32>(MulEven32(x, c));
  const Vec odd = MulEven32(ShiftRight64<32>(x), ShiftRight64<32>(c));
  return OddEven32(odd, even);
}

inline __m128i Plane(__m128i a, __m128i b, __m128i c, int plane) {
  auto mask = [](int i) {
    return _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(SplitMasks[static_cast<std::size_t>(i)].data()));
  };
  return _mm_or_si128(
      _mm_or_si128(_mm_shuffle_epi8(a, mask(3 * plane)), _mm_shuffle_epi8(b, mask(3 * plane + 1))),
      _mm_shuffle_epi8(c, mask(3 * plane + 2)));
}

void LoadMcu(const std::uint8_t* topRow, std::size_t rowBytes, McuCoefficients& mcu) {
  const Vec shift = Splat32(1 << 24), cbScale = Splat32(CbScale), crScale = Splat32(CrScale);
  for (std::size_t r = 0; r < 8; ++r) {
    const std::uint8_t* row = topRow - r * rowBytes;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 32));
    const __m128i blue = Plane(a, b, c, 0), green = Plane(a, b, c, 1), red = Plane(a, b, c, 2);
    const Vec be = _mm256_cvtepu8_epi32(blue), bo = _mm256_cvtepu8_epi32(_mm_srli_si128(blue, 8));
    const Vec ge = _mm256_cvtepu8_epi32(green), go = _mm256_cvtepu8_epi32(_mm_srli_si128(green, 8));
    const Vec re = _mm256_cvtepu8_epi32(red), ro = _mm256_cvtepu8_epi32(_mm_srli_si128(red, 8));
    const Vec y1 = Add32(Add32(LumaTerm(be, YFromB), LumaTerm(ge, YFromG)), LumaTerm(re, YFromR));
    const Vec y2 = Add32(Add32(LumaTerm(bo, YFromB), LumaTerm(go, YFromG)), LumaTerm(ro, YFromR));
    const Vec s = Add32(y1, y2);
    const Vec cb = MulHigh(Sub32(_mm256_slli_epi32(Add32(be, bo), 17), s), cbScale);
    const Vec cr = MulHigh(Sub32(_mm256_slli_epi32(Add32(re, ro), 17), s), crScale);
    _mm256_storeu_si256(reinterpret_cast<Vec*>(mcu.block[2] + 8 * r), cb);
    _mm256_storeu_si256(reinterpret_cast<Vec*>(mcu.block[3] + 8 * r), cr);
    const Vec l1 = Sub32(y1, shift), l2 = Sub32(y2, shift);
    const Vec lo = InterleaveLower32(l1, l2), hi = InterleaveUpper32(l1, l2);
    _mm256_storeu_si256(reinterpret_cast<Vec*>(mcu.block[0] + 8 * r), LowerBlocks(lo, hi));
    _mm256_storeu_si256(reinterpret_cast<Vec*>(mcu.block[1] + 8 * r), UpperBlocks(lo, hi));
  }
}

std::uint64_t TransformQuantise(std::int32_t* block, const std::uint32_t* multipliers,
                                std::int32_t* quantised) {
  Vec r[8];
  for (int i = 0; i < 8; ++i) r[i] = LoadU(block + 8 * i);
  ForwardDct2d(r);
  const Vec half = Splat32(1 << 14), zero = _mm256_setzero_si256();
  std::uint64_t isZero = 0;
  for (int i = 0; i < 8; ++i) {
    const Vec m = LoadU(multipliers + 8 * i);
    const Vec q = ShiftRight32<15>(Add32(MulHigh(r[i], m), half));
    _mm256_storeu_si256(reinterpret_cast<Vec*>(quantised + 8 * i), q);
    const int bits = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(q, zero)));
    isZero |= static_cast<std::uint64_t>(static_cast<unsigned>(bits)) << (8 * i);
  }
  return ~isZero;
}

void TransformQuantisePair(std::int32_t* blocks, const std::uint32_t* multipliers,
                           std::int32_t* quantised, std::uint64_t* nonzero) {
  nonzero[0] = TransformQuantise(blocks, multipliers, quantised);
  nonzero[1] = TransformQuantise(blocks + 64, multipliers, quantised + 64);
}

// Blocks with at least this many values go the vector way; sparser blocks cost less with
// the per-value work of CodeBlockMasked than with the fixed cost of the vector steps.
constexpr int DenseBlockValues = 12;

// CodeBlockMasked with the per-value work done for all 64 values at once: the values in
// zig-zag order, their sizes (from the exponent of the exactly converted magnitude, which
// stays below 2^17) and their value bits; then only the codes are appended one by one.
void CodeBlock(BitWriter& writer, const std::int32_t* quantised, std::uint64_t naturalNonzero,
               const ComponentCoding& coding, std::int32_t& predictor) {
  if (__builtin_popcountll(naturalNonzero) < DenseBlockValues) {
    CodeBlockMasked(writer, quantised, naturalNonzero, coding, predictor);
    return;
  }
  alignas(32) std::uint32_t valueBits[64];
  alignas(32) std::uint32_t sizeTimes16[64];  // the size part of the held symbol
  const Vec one = Splat32(1), bias = Splat32(126), zero = _mm256_setzero_si256();
  std::uint64_t isZero = 0;
  for (int i = 0; i < 8; ++i) {
    const Vec index = _mm256_load_si256(reinterpret_cast<const Vec*>(ZigzagGather.data()) + i);
    const Vec v = _mm256_i32gather_epi32(quantised, index, 4);
    const Vec magnitude = _mm256_abs_epi32(v);
    const Vec exponent =
        ShiftRightLogical32<23>(_mm256_castps_si256(_mm256_cvtepi32_ps(magnitude)));
    const Vec size = _mm256_max_epi32(Sub32(exponent, bias), zero);
    const Vec mask = Sub32(_mm256_sllv_epi32(one, size), one);
    const Vec bits = And(Add32(v, ShiftRight32<31>(v)), mask);
    _mm256_store_si256(reinterpret_cast<Vec*>(valueBits) + i, bits);
    _mm256_store_si256(reinterpret_cast<Vec*>(sizeTimes16) + i, _mm256_slli_epi32(size, 4));
    const int z = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, zero)));
    isZero |= static_cast<std::uint64_t>(static_cast<unsigned>(z)) << (8 * i);
  }
  BitWriter w = writer;  // in registers, as in CodeBlockMasked
  // locals, so that the byte stores of the writer need not make them be read again
  const std::uint32_t* withRoom = coding.acWithRoom.data();
  const std::int32_t diff = quantised[0] - predictor;
  predictor = quantised[0];
  const std::uint32_t dcSize = SizeOf(diff);
  PutValue(w, coding.dc[dcSize], diff, dcSize);
  // The AC positions still to code, from position k + 1 at bit 0: each symbol's run is the
  // count of trailing zeros, and k moves past its value (never by more than 63, so no shift
  // reaches 64). No separate last position: it costs a register the loop spilled.
  std::uint64_t rest = ~isZero >> 1;
  std::size_t k = 1;
  while (rest != 0) {
    std::uint32_t run = static_cast<std::uint32_t>(__builtin_ctzll(rest));
    rest >>= run + 1;
    k += run;
    while (run >= 16) {  // rare: the code is read where it is needed, sparing two registers
      w.Put(coding.ac[0x0F].code, coding.ac[0x0F].length);
      run -= 16;
    }
    // code and value bits in one step: (length + size) << 27 | code << size, then the bits
    const std::uint32_t entry = withRoom[sizeTimes16[k] + run];
    w.PutMasked((entry & ((1u << 27) - 1)) | valueBits[k], entry >> 27);
    ++k;
  }
  if (k != 64) {  // the last value before position 63 (or none): EOB
    const HuffmanCode& eob = coding.ac[0x00];
    w.Put(eob.code, eob.length);
  }
  writer = w;
}

}  // namespace

}  // namespace avx2

const CodecKernels Avx2Kernels{
    avx2::ConvertYuyv,    avx2::InverseDctBlock, avx2::InverseDctPair,        avx2::ClearMcu,
    avx2::StoreMcuPixels, avx2::LoadMcu,         avx2::TransformQuantisePair, avx2::CodeBlock,
};
