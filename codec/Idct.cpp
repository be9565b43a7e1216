// Scaled 8 x 8 inverse DCT of Arai, Agui and Nakajima in 32-bit integers (constants in 2.29
// fixed point), and the full-range JFIF colour output of one 16 x 8 MCU (constants in 2.30).
// The input carries the scaling through the prescaled dequantisation; the output keeps the
// whole gain of the transform: (sample - 128) x 2^18. Sums wrap in 32 bits, as damaged data
// may make them do; only that MCU's pixels are then meaningless.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Avx2Transpose.h"
#include "Avx512Transpose.h"
#include "CodecTables.h"
#include "DisplayBitmap.h"
#include "JpegDecoder.h"
#include "KernelInstall.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CODEC_HAVE_AVX2_KERNEL 1
#endif

namespace {

constexpr std::int32_t C1 = IdctC1, C2 = IdctC2, C3 = IdctC3, C4 = IdctC4;  // CodecTables.h

// Wrapping 32-bit arithmetic without undefined behaviour.
inline std::int32_t Add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t Sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
inline std::int32_t M(std::int32_t a, std::int32_t k) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(a) * k) >> 29);
}

// One-dimensional transform of x[0] to x[7] (read at x[0], x[stride], ...) into o[0] to o[7].
struct Eight {
  std::int32_t o[8];
};
inline Eight Idct1dOf(const std::int32_t* x, std::size_t stride) {
  const std::int32_t x0 = x[0], x1 = x[stride], x2 = x[2 * stride], x3 = x[3 * stride],
                     x4 = x[4 * stride], x5 = x[5 * stride], x6 = x[6 * stride], x7 = x[7 * stride];
  // With only the DC term every output equals it: a shortcut that gives the same result.
  if ((x1 | x2 | x3 | x4 | x5 | x6 | x7) == 0) return {{x0, x0, x0, x0, x0, x0, x0, x0}};
  const std::int32_t a = Add(x0, x4), b = Sub(x0, x4), c = Add(x2, x6);
  const std::int32_t d = Sub(M(Sub(x2, x6), C1), c);
  const std::int32_t e0 = Add(a, c), e3 = Sub(a, c), e1 = Add(b, d), e2 = Sub(b, d);
  const std::int32_t z13 = Add(x5, x3), z10 = Sub(x5, x3), z11 = Add(x1, x7), z12 = Sub(x1, x7);
  const std::int32_t t7 = Add(z11, z13), z5 = M(Add(z10, z12), C2);
  const std::int32_t f = Sub(z5, M(z12, C3)), t12 = Sub(z5, M(z10, C4)), t11 = M(Sub(z11, z13), C1);
  const std::int32_t t6 = Sub(t12, t7), t5 = Sub(t11, t6), t4 = Sub(f, t5);
  return {{Add(e0, t7), Add(e1, t6), Add(e2, t5), Add(e3, t4), Sub(e3, t4), Sub(e2, t5),
           Sub(e1, t6), Sub(e0, t7)}};
}

// The same, in place.
inline void Idct1d(std::int32_t* v, std::size_t stride) {
  const Eight e = Idct1dOf(v, stride);
  for (std::size_t i = 0; i < 8; ++i) v[i * stride] = e.o[i];
}

inline std::uint8_t Clamp(std::int32_t v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

inline std::int32_t ChromaTerm(std::int32_t c, std::int64_t k) {
  return static_cast<std::int32_t>((c * k) >> 48);
}

}  // namespace

void InverseDctBlockScalar(std::int32_t* block) {
  for (std::size_t col = 0; col < 8; ++col) Idct1d(block + col, 8);
  for (std::size_t row = 0; row < 8; ++row) Idct1d(block + 8 * row, 1);
}

void InverseDctPairScalar(std::int32_t* blocks) {
  InverseDctBlockScalar(blocks);
  InverseDctBlockScalar(blocks + 64);
}

void StoreMcuPixelsScalar(const McuCoefficients& mcu, std::uint8_t* bitmap, int mcuRow,
                          int mcuColumn) {
  const std::int32_t* luma = mcu.block[0];  // blocks 0 and 1 as 128 values
  const std::int32_t* cbBlock = mcu.block[2];
  const std::int32_t* crBlock = mcu.block[3];
  for (std::size_t r = 0; r < 8; ++r) {
    const std::size_t y = 8 * static_cast<std::size_t>(mcuRow) + r;
    std::uint8_t* out = bitmap + DisplayPixelOffset(16 * static_cast<std::size_t>(mcuColumn), y);
    for (std::size_t c = 0; c < 8; ++c) {
      const std::size_t n = 8 * r + c;
      const std::int32_t cb = cbBlock[n], cr = crBlock[n];
      const std::int32_t bt = ChromaTerm(cb, 0x716872B0);
      const std::int32_t rt = ChromaTerm(cr, 0x59BA5E35);
      const std::int32_t gt = ChromaTerm(cb, 0x160663C7) + ChromaTerm(cr, 0x2DB47842);
      const std::int32_t* pair = luma + 2 * ChromaToLumaPair[n];
      for (std::size_t i = 0; i < 2; ++i) {
        // floor((y + 2^25) / 2^18) without the overflow the addition could cause
        const std::int32_t yi = (pair[i] >> 18) + 128;
        std::uint8_t* px = out + 6 * c + 3 * i;
        px[0] = Clamp(yi + bt);
        px[1] = Clamp(yi - gt);
        px[2] = Clamp(yi + rt);
      }
    }
  }
}

namespace {

#ifdef CODEC_HAVE_AVX2_KERNEL
// The same steps on eight columns (or, after a transpose, eight rows) at once. M keeps bits 29
// to 60 of each 64-bit product: the low 32 bits of the product shifted right by 29.
__attribute__((target("avx2"))) inline __m256i MV(__m256i a, __m256i k) {
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(a, k), 29);
  const __m256i odd = _mm256_slli_epi64(_mm256_mul_epi32(_mm256_srli_epi64(a, 32), k), 3);
  return _mm256_blend_epi32(even, odd, 0xAA);
}

__attribute__((target("avx2"))) inline void Idct1dV(__m256i* x) {
  const __m256i c1 = _mm256_set1_epi32(C1), c2 = _mm256_set1_epi32(C2), c3 = _mm256_set1_epi32(C3),
                c4 = _mm256_set1_epi32(C4);
  const __m256i a = _mm256_add_epi32(x[0], x[4]), b = _mm256_sub_epi32(x[0], x[4]);
  const __m256i c = _mm256_add_epi32(x[2], x[6]);
  const __m256i d = _mm256_sub_epi32(MV(_mm256_sub_epi32(x[2], x[6]), c1), c);
  const __m256i e0 = _mm256_add_epi32(a, c), e3 = _mm256_sub_epi32(a, c),
                e1 = _mm256_add_epi32(b, d), e2 = _mm256_sub_epi32(b, d);
  const __m256i z13 = _mm256_add_epi32(x[5], x[3]), z10 = _mm256_sub_epi32(x[5], x[3]),
                z11 = _mm256_add_epi32(x[1], x[7]), z12 = _mm256_sub_epi32(x[1], x[7]);
  const __m256i t7 = _mm256_add_epi32(z11, z13), z5 = MV(_mm256_add_epi32(z10, z12), c2);
  const __m256i f = _mm256_sub_epi32(z5, MV(z12, c3)), t12 = _mm256_sub_epi32(z5, MV(z10, c4)),
                t11 = MV(_mm256_sub_epi32(z11, z13), c1);
  const __m256i t6 = _mm256_sub_epi32(t12, t7), t5 = _mm256_sub_epi32(t11, t6),
                t4 = _mm256_sub_epi32(f, t5);
  x[0] = _mm256_add_epi32(e0, t7);
  x[7] = _mm256_sub_epi32(e0, t7);
  x[1] = _mm256_add_epi32(e1, t6);
  x[6] = _mm256_sub_epi32(e1, t6);
  x[2] = _mm256_add_epi32(e2, t5);
  x[5] = _mm256_sub_epi32(e2, t5);
  x[3] = _mm256_add_epi32(e3, t4);
  x[4] = _mm256_sub_epi32(e3, t4);
}

__attribute__((target("avx2"))) void InverseDctBlockAvx2(std::int32_t* block) {
  __m256i r[8];
  for (int i = 0; i < 8; ++i)
    r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 8 * i));
  const __m256i lower =
      _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(r[1], r[2]), _mm256_or_si256(r[3], r[4])),
                      _mm256_or_si256(_mm256_or_si256(r[5], r[6]), r[7]));
  if (_mm256_testz_si256(lower, lower) != 0) {
    // Only row 0 holds values (so also every DC-only block): the column pass copies it into
    // every row, and the row pass then gives eight equal rows. The same result, one pass,
    // done in scalar registers and put together in one vector: storing the row and loading
    // it back as a whole would wait for the eight stores to retire.
    const Eight e = Idct1dOf(block, 1);
    const __m256i row =
        _mm256_setr_epi32(e.o[0], e.o[1], e.o[2], e.o[3], e.o[4], e.o[5], e.o[6], e.o[7]);
    for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + 8 * i), row);
    return;
  }
  Idct1dV(r);  // columns: lane j of row vector i is (row i, column j)
  Transpose8(r);
  Idct1dV(r);  // rows
  Transpose8(r);
  for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + 8 * i), r[i]);
}

// floor(c K / 2^32) per 32-bit lane: the upper 32 bits of each 64-bit product. Its upper 16
// bits are floor(c K / 2^48), the chroma term.
__attribute__((target("avx2"))) inline __m256i ProductHigh(__m256i c, __m256i k) {
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(c, k), 32);
  const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(c, 32), k);
  return _mm256_blend_epi32(even, odd, 0xAA);
}

// The chroma terms as 16-bit values, each twice (for the two pixels of its chroma sample): the
// upper 16-bit half of each 32-bit lane copied into the lower one.
__attribute__((target("avx2"))) inline __m256i TermPairs(__m256i productHigh) {
  const __m256i upperHalves =
      _mm256_set_epi8(15, 14, 15, 14, 11, 10, 11, 10, 7, 6, 7, 6, 3, 2, 3, 2, 15, 14, 15, 14, 11,
                      10, 11, 10, 7, 6, 7, 6, 3, 2, 3, 2);
  return _mm256_shuffle_epi8(productHigh, upperHalves);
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

__attribute__((target("avx2"))) inline __m128i Mask(int i) {
  return _mm_loadu_si128(
      reinterpret_cast<const __m128i*>(BgrMasks[static_cast<std::size_t>(i)].data()));
}

__attribute__((target("avx2"))) inline __m256i Load(const std::int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The kernel works in 16-bit lanes, one per pixel of a row, in pixel order. Every value fits:
// a luma sample (y >> 18) + 128 is within -8,064 .. 8,319 for any 32-bit y, the chroma terms
// within 16,384 (blue), 11,485 (red) and 2,819 + 5,850 (green) for any 32-bit chroma value,
// so no sum wraps and the saturating byte packs clamp exactly as the scalar code does.
__attribute__((target("avx2"))) void StoreMcuPixelsAvx2(const McuCoefficients& mcu,
                                                        std::uint8_t* bitmap, int mcuRow,
                                                        int mcuColumn) {
  const __m256i kb = _mm256_set1_epi32(0x716872B0), kr = _mm256_set1_epi32(0x59BA5E35),
                kg1 = _mm256_set1_epi32(0x160663C7), kg2 = _mm256_set1_epi32(0x2DB47842);
  const __m256i c128 = _mm256_set1_epi16(128);
  const __m128i m0 = Mask(0), m2 = Mask(2), m4 = Mask(4), m5 = Mask(5), m6 = Mask(6), m7 = Mask(7),
                m9 = Mask(9), m11 = Mask(11);
  for (std::size_t r = 0; r < 8; ++r) {
    const __m256i cb = Load(mcu.block[2] + 8 * r), cr = Load(mcu.block[3] + 8 * r);
    // chroma lane c (32 bits) becomes the 16-bit lanes of pixels 2c and 2c + 1
    const __m256i bt = TermPairs(ProductHigh(cb, kb)), rt = TermPairs(ProductHigh(cr, kr));
    const __m256i gt =
        _mm256_add_epi16(TermPairs(ProductHigh(cb, kg1)), TermPairs(ProductHigh(cr, kg2)));
    const __m256i left = _mm256_srai_epi32(Load(mcu.block[0] + 8 * r), 18),
                  right = _mm256_srai_epi32(Load(mcu.block[1] + 8 * r), 18);
    // packs gives pixels 0-3, 8-11 | 4-7, 12-15; the permute puts them in order
    const __m256i y =
        _mm256_add_epi16(_mm256_permute4x64_epi64(_mm256_packs_epi32(left, right), 0xD8), c128);
    const __m256i bg =
        _mm256_packus_epi16(_mm256_add_epi16(y, bt), _mm256_sub_epi16(y, gt));  // B, G
    const __m256i red = _mm256_add_epi16(y, rt);
    const __m256i rr = _mm256_packus_epi16(red, red);
    const __m128i s0 = _mm256_castsi256_si128(bg), s1 = _mm256_extracti128_si256(bg, 1),
                  s2 = _mm256_castsi256_si128(rr), s3 = _mm256_extracti128_si256(rr, 1);
    std::uint8_t* out = bitmap + DisplayPixelOffset(16 * static_cast<std::size_t>(mcuColumn),
                                                    8 * static_cast<std::size_t>(mcuRow) + r);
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

__attribute__((target("avx2"))) void ClearMcuAvx2(McuCoefficients& mcu) {
  const __m256i zero = _mm256_setzero_si256();
  auto* p = reinterpret_cast<__m256i*>(mcu.block);
#pragma GCC unroll 32
  for (std::size_t i = 0; i < sizeof mcu.block / sizeof(__m256i); ++i)
    _mm256_store_si256(p + i, zero);
}

// The AVX-512 kernels. GCC 12's AVX-512 intrinsics pass an uninitialised "undefined" vector
// as the merge source of their unmasked forms, which it then reports when they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

// The AVX-512 transform of two adjacent blocks at once (a row of each in one 512-bit
// vector), with the same steps as the AVX2 one.
__attribute__((target(CODEC_AVX512_TARGET))) inline __m512i MV(__m512i a, __m512i k) {
  const __m512i even = _mm512_srli_epi64(_mm512_mul_epi32(a, k), 29);
  const __m512i odd = _mm512_slli_epi64(_mm512_mul_epi32(_mm512_srli_epi64(a, 32), k), 3);
  return _mm512_mask_blend_epi32(0xAAAA, even, odd);
}

__attribute__((target(CODEC_AVX512_TARGET))) inline void Idct1dV(__m512i* x) {
  const __m512i c1 = _mm512_set1_epi32(C1), c2 = _mm512_set1_epi32(C2), c3 = _mm512_set1_epi32(C3),
                c4 = _mm512_set1_epi32(C4);
  const __m512i a = _mm512_add_epi32(x[0], x[4]), b = _mm512_sub_epi32(x[0], x[4]);
  const __m512i c = _mm512_add_epi32(x[2], x[6]);
  const __m512i d = _mm512_sub_epi32(MV(_mm512_sub_epi32(x[2], x[6]), c1), c);
  const __m512i e0 = _mm512_add_epi32(a, c), e3 = _mm512_sub_epi32(a, c),
                e1 = _mm512_add_epi32(b, d), e2 = _mm512_sub_epi32(b, d);
  const __m512i z13 = _mm512_add_epi32(x[5], x[3]), z10 = _mm512_sub_epi32(x[5], x[3]),
                z11 = _mm512_add_epi32(x[1], x[7]), z12 = _mm512_sub_epi32(x[1], x[7]);
  const __m512i t7 = _mm512_add_epi32(z11, z13), z5 = MV(_mm512_add_epi32(z10, z12), c2);
  const __m512i f = _mm512_sub_epi32(z5, MV(z12, c3)), t12 = _mm512_sub_epi32(z5, MV(z10, c4)),
                t11 = MV(_mm512_sub_epi32(z11, z13), c1);
  const __m512i t6 = _mm512_sub_epi32(t12, t7), t5 = _mm512_sub_epi32(t11, t6),
                t4 = _mm512_sub_epi32(f, t5);
  x[0] = _mm512_add_epi32(e0, t7);
  x[7] = _mm512_sub_epi32(e0, t7);
  x[1] = _mm512_add_epi32(e1, t6);
  x[6] = _mm512_sub_epi32(e1, t6);
  x[2] = _mm512_add_epi32(e2, t5);
  x[5] = _mm512_sub_epi32(e2, t5);
  x[3] = _mm512_add_epi32(e3, t4);
  x[4] = _mm512_sub_epi32(e3, t4);
}

// A block with values in row 0 only, as the AVX2 kernel's short path.
__attribute__((target(CODEC_AVX512_TARGET))) inline void RowZeroBlock(std::int32_t* block) {
  const Eight e = Idct1dOf(block, 1);
  const __m512i row = _mm512_broadcast_i64x4(
      _mm256_setr_epi32(e.o[0], e.o[1], e.o[2], e.o[3], e.o[4], e.o[5], e.o[6], e.o[7]));
  for (int i = 0; i < 4; ++i) _mm512_store_si512(block + 16 * i, row);
}

// Row a in the lower half, row b in the upper one.
__attribute__((target(CODEC_AVX512_TARGET))) inline __m512i TwoRows(const std::int32_t* a,
                                                                    const std::int32_t* b) {
  return _mm512_inserti64x4(
      _mm512_castsi256_si512(_mm256_load_si256(reinterpret_cast<const __m256i*>(a))),
      _mm256_load_si256(reinterpret_cast<const __m256i*>(b)), 1);
}

__attribute__((target(CODEC_AVX512_TARGET))) void InverseDctPairAvx512(std::int32_t* blocks) {
  std::int32_t* const second = blocks + 64;
  __m512i r[8];
  for (int i = 0; i < 8; ++i) r[i] = TwoRows(blocks + 8 * i, second + 8 * i);
  const __m512i lower =
      _mm512_or_si512(_mm512_or_si512(_mm512_or_si512(r[1], r[2]), _mm512_or_si512(r[3], r[4])),
                      _mm512_or_si512(_mm512_or_si512(r[5], r[6]), r[7]));
  // one bit per 64-bit lane: the lower four for the first block, the upper four for the second
  if (_mm512_test_epi64_mask(lower, lower) == 0) {
    RowZeroBlock(blocks);
    RowZeroBlock(second);
    return;
  }
  // Otherwise both take the whole transform, which gives a row-0 block the same result.
  Idct1dV(r);
  Transpose8Pair(r);
  Idct1dV(r);
  Transpose8Pair(r);
  for (int i = 0; i < 8; ++i) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(blocks + 8 * i), _mm512_castsi512_si256(r[i]));
    _mm256_store_si256(reinterpret_cast<__m256i*>(second + 8 * i),
                       _mm512_extracti64x4_epi64(r[i], 1));
  }
}

// The AVX-512 colour output: two rows of the MCU per step, one per 256-bit half, each row's
// 128-bit lanes holding pixels 0-7 and 8-15; the same 16-bit arithmetic as the AVX2 kernel.
// Its byte patterns, repeated in every 128-bit lane:
struct OutputPatterns {
  std::array<std::uint8_t, 16> evenTerms, oddTerms;         // chroma term pairs from the products
  std::array<std::uint8_t, 16> lowBg, lowR, highBg, highR;  // pixels 0-3 / 4-7 as B G R bytes
};
constexpr OutputPatterns OutputPattern = [] {
  OutputPatterns p{};
  for (std::size_t w = 0; w < 8; ++w) {  // word w: pixel w, chroma sample w / 2
    const std::size_t sample = w / 2, qword = sample / 2;
    // the term is bits 48 to 63 of the sample's 64-bit product, in the product of the even
    // samples or of the odd ones
    const std::uint8_t from = static_cast<std::uint8_t>(8 * qword + 6);
    p.evenTerms[2 * w] = sample % 2 == 0 ? from : 0x80;
    p.evenTerms[2 * w + 1] = sample % 2 == 0 ? static_cast<std::uint8_t>(from + 1) : 0x80;
    p.oddTerms[2 * w] = sample % 2 == 1 ? from : 0x80;
    p.oddTerms[2 * w + 1] = sample % 2 == 1 ? static_cast<std::uint8_t>(from + 1) : 0x80;
  }
  p.lowBg.fill(0x80), p.lowR.fill(0x80), p.highBg.fill(0x80), p.highR.fill(0x80);
  for (std::size_t i = 0; i < 4; ++i) {  // packed: B of the lane's 8 pixels, then G; R
    p.lowBg[3 * i] = static_cast<std::uint8_t>(i);
    p.lowBg[3 * i + 1] = static_cast<std::uint8_t>(8 + i);
    p.lowR[3 * i + 2] = static_cast<std::uint8_t>(i);
    p.highBg[3 * i] = static_cast<std::uint8_t>(4 + i);
    p.highBg[3 * i + 1] = static_cast<std::uint8_t>(12 + i);
    p.highR[3 * i + 2] = static_cast<std::uint8_t>(4 + i);
  }
  return p;
}();

// The mask of the bytes a pattern selects (not 0x80), in every lane.
constexpr std::uint64_t Selected(const std::array<std::uint8_t, 16>& pattern) {
  std::uint64_t m = 0;
  for (std::size_t lane = 0; lane < 4; ++lane)
    for (std::size_t q = 0; q < 16; ++q)
      if (pattern[q] != 0x80) m |= std::uint64_t{1} << (16 * lane + q);
  return m;
}

__attribute__((target(CODEC_AVX512_TARGET))) inline __m512i Pattern(
    const std::array<std::uint8_t, 16>& p) {
  return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p.data())));
}

// The chroma terms of c's samples as 16-bit values, each twice (for the sample's two pixels).
__attribute__((target(CODEC_AVX512_TARGET))) inline __m512i TermPairs(__m512i c, __m512i cOdd,
                                                                      __m512i k, __m512i even,
                                                                      __m512i odd) {
  constexpr __mmask64 oddBytes = Selected(OutputPattern.oddTerms);
  return _mm512_mask_shuffle_epi8(_mm512_shuffle_epi8(_mm512_mul_epi32(c, k), even), oddBytes,
                                  _mm512_mul_epi32(cOdd, k), odd);
}

__attribute__((target(CODEC_AVX512_TARGET))) void StoreMcuPixelsAvx512(const McuCoefficients& mcu,
                                                                       std::uint8_t* bitmap,
                                                                       int mcuRow, int mcuColumn) {
  const __m512i kb = _mm512_set1_epi32(0x716872B0), kr = _mm512_set1_epi32(0x59BA5E35),
                kg1 = _mm512_set1_epi32(0x160663C7), kg2 = _mm512_set1_epi32(0x2DB47842);
  const __m512i c128 = _mm512_set1_epi16(128);
  const __m512i even = Pattern(OutputPattern.evenTerms), odd = Pattern(OutputPattern.oddTerms);
  const __m512i lowBg = Pattern(OutputPattern.lowBg), lowR = Pattern(OutputPattern.lowR),
                highBg = Pattern(OutputPattern.highBg), highR = Pattern(OutputPattern.highR);
  constexpr __mmask64 lowRBytes = Selected(OutputPattern.lowR),
                      highRBytes = Selected(OutputPattern.highR);
  // the 12 dwords (48 bytes) of each row from the low and high pixel groups
  const __m512i firstRow = _mm512_setr_epi32(0, 1, 2, 16, 17, 18, 4, 5, 6, 20, 21, 22, 0, 0, 0, 0);
  const __m512i secondRow =
      _mm512_setr_epi32(8, 9, 10, 24, 25, 26, 12, 13, 14, 28, 29, 30, 0, 0, 0, 0);
  for (std::size_t r = 0; r < 8; r += 2) {
    std::uint8_t* out = bitmap + DisplayPixelOffset(16 * static_cast<std::size_t>(mcuColumn),
                                                    8 * static_cast<std::size_t>(mcuRow) + r);
    const __m512i cb = _mm512_load_si512(mcu.block[2] + 8 * r),  // rows r, r + 1
        cr = _mm512_load_si512(mcu.block[3] + 8 * r);
    const __m512i cbOdd = _mm512_srli_epi64(cb, 32), crOdd = _mm512_srli_epi64(cr, 32);
    const __m512i bt = TermPairs(cb, cbOdd, kb, even, odd),
                  rt = TermPairs(cr, crOdd, kr, even, odd);
    const __m512i gt = _mm512_add_epi16(TermPairs(cb, cbOdd, kg1, even, odd),
                                        TermPairs(cr, crOdd, kg2, even, odd));
    const __m512i left = _mm512_srai_epi32(_mm512_load_si512(mcu.block[0] + 8 * r), 18),
                  right = _mm512_srai_epi32(_mm512_load_si512(mcu.block[1] + 8 * r), 18);
    // packs gives pixels 0-3, 8-11 | 4-7, 12-15 in each row; the permute puts them in order
    const __m512i y =
        _mm512_add_epi16(_mm512_permutex_epi64(_mm512_packs_epi32(left, right), 0xD8), c128);
    const __m512i bg = _mm512_packus_epi16(_mm512_add_epi16(y, bt), _mm512_sub_epi16(y, gt));
    const __m512i red = _mm512_add_epi16(y, rt);
    const __m512i rr = _mm512_packus_epi16(red, red);
    const __m512i low =
        _mm512_mask_shuffle_epi8(_mm512_shuffle_epi8(bg, lowBg), lowRBytes, rr, lowR);
    const __m512i high =
        _mm512_mask_shuffle_epi8(_mm512_shuffle_epi8(bg, highBg), highRBytes, rr, highR);
    _mm512_mask_storeu_epi32(out, 0x0FFF, _mm512_permutex2var_epi32(low, firstRow, high));
    _mm512_mask_storeu_epi32(out - DisplayRowBytes, 0x0FFF,
                             _mm512_permutex2var_epi32(low, secondRow, high));
  }
}

#pragma GCC diagnostic pop
#endif

#ifdef CODEC_HAVE_AVX2_KERNEL
__attribute__((target("avx2"))) void InverseDctPairAvx2(std::int32_t* blocks) {
  InverseDctBlockAvx2(blocks);
  InverseDctBlockAvx2(blocks + 64);
}
#endif

void ClearMcuPlain(McuCoefficients& mcu) { std::memset(mcu.block, 0, sizeof mcu.block); }

using IdctKernel = void (*)(std::int32_t*);  // one block, or two adjacent ones
using StoreKernel = void (*)(const McuCoefficients&, std::uint8_t*, int, int);
using ClearKernel = void (*)(McuCoefficients&);

IdctKernel idctKernel = InverseDctBlockScalar;
IdctKernel idctPairKernel = InverseDctPairScalar;
StoreKernel storeKernel = StoreMcuPixelsScalar;
ClearKernel clearKernel = ClearMcuPlain;

}  // namespace

void InstallDecoderOutputKernels(KernelSet set) {
#ifdef CODEC_HAVE_AVX2_KERNEL
  if (set >= KernelSet::Avx512) {
    idctKernel = InverseDctBlockAvx2;  // a single block: as in the AVX2 set
    idctPairKernel = InverseDctPairAvx512;
    storeKernel = StoreMcuPixelsAvx512;
    clearKernel = ClearMcuAvx2;  // 512-bit stores measured no faster
    return;
  }
  if (set >= KernelSet::Avx2) {
    idctKernel = InverseDctBlockAvx2;
    idctPairKernel = InverseDctPairAvx2;
    storeKernel = StoreMcuPixelsAvx2;
    clearKernel = ClearMcuAvx2;
    return;
  }
#endif
  (void)set;
  idctKernel = InverseDctBlockScalar;
  idctPairKernel = InverseDctPairScalar;
  storeKernel = StoreMcuPixelsScalar;
  clearKernel = ClearMcuPlain;
}

void InverseDctBlock(std::int32_t* block) { idctKernel(block); }

void InverseDctPair(std::int32_t* blocks) { idctPairKernel(blocks); }

void InverseDct(McuCoefficients& mcu) {
  idctPairKernel(mcu.block[0]);
  idctPairKernel(mcu.block[2]);
}

void StoreMcuPixels(const McuCoefficients& mcu, std::uint8_t* bitmap, int mcuRow, int mcuColumn) {
  storeKernel(mcu, bitmap, mcuRow, mcuColumn);
}

void ClearMcuCoefficients(McuCoefficients& mcu) { clearKernel(mcu); }

void ClearMcuCoefficientsScalar(McuCoefficients& mcu) { ClearMcuPlain(mcu); }
