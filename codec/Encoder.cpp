// Baseline JPEG encoding of a 320 x 240 bottom-up BGR bitmap (T.81 F.1, Huffman, no restart
// markers): colour conversion to 4:2:2 with 17 fraction bits, AAN forward DCT (2.30 fixed
// point), quantisation by multiplication, entropy coding with the tables of the JFIF header.
//
// Output bound: every byte goes through Emit, which stops at the capacity and marks the
// stream TooLarge, so nothing at or past out + capacity is ever written. With these tables an
// 8-bit picture can in principle need far more than any fixed buffer worth keeping (a block
// may take 16 + 11 bits of DC and 63 x (16 + 10) bits of AC, 1,665 bits, and stuffing can
// double the bytes: up to 417 bytes a block, 1,000,800 for 2,400 blocks), while real pictures
// stay far below it (random noise takes about 55,000 bytes), so the encoder checks instead of
// reserving the worst case.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Avx2Transpose.h"
#include "Avx512Transpose.h"
#include "CodecTables.h"
#include "DisplayBitmap.h"
#include "EncoderInternals.h"
#include "JpegEncoder.h"
#include "KernelInstall.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CODEC_HAVE_AVX2_KERNEL 1
#endif

namespace {

constexpr std::uint32_t YFromB = 0x0EA747D8;  // 0.11448 x 2^31
constexpr std::uint32_t YFromG = 0x4B160957;  // 0.58661 x 2^31
constexpr std::uint32_t YFromR = 0x2642AED1;  // 0.29891 x 2^31
constexpr std::int32_t CbScale = 0x48461F81;  // 2^32 / (2 x 1.77104)
constexpr std::int32_t CrScale = 0x5B49532E;  // 2^32 / (2 x 1.40218)

constexpr std::int32_t F1 = FdctF1, F2 = FdctF2, F3 = FdctF3, F4 = FdctF4;  // CodecTables.h

inline std::int32_t M(std::int32_t x, std::int32_t c) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(x) * c) >> 30);
}

// The upper half of the unsigned product (v 2^18) x k, for a byte v.
inline std::int32_t LumaTerm(std::uint32_t v, std::uint32_t k) {
  return static_cast<std::int32_t>((static_cast<std::uint64_t>(v << 18) * k) >> 32);
}

inline void Fdct1d(std::int32_t* v, std::size_t stride) {
  const std::int32_t d0 = v[0], d1 = v[stride], d2 = v[2 * stride], d3 = v[3 * stride],
                     d4 = v[4 * stride], d5 = v[5 * stride], d6 = v[6 * stride], d7 = v[7 * stride];
  const std::int32_t t0 = d0 + d7, t7 = d0 - d7, t1 = d1 + d6, t6 = d1 - d6, t2 = d2 + d5,
                     t5 = d2 - d5, t3 = d3 + d4, t4 = d3 - d4;
  const std::int32_t w10 = t4 + t5, w11 = t5 + t6, w12 = t6 + t7;
  const std::int32_t z5 = M(w10 - w12, F1);
  const std::int32_t z2 = M(w10, F2) + z5, z4 = M(w12, F3) + z5, z3 = M(w11, F4);
  const std::int32_t z11 = t7 + z3, z13 = t7 - z3;
  v[5 * stride] = z13 + z2;
  v[3 * stride] = z13 - z2;
  v[stride] = z11 + z4;
  v[7 * stride] = z11 - z4;
  const std::int32_t e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
  v[0] = e10 + e11;
  v[4 * stride] = e10 - e11;
  const std::int32_t z1 = M(e12 + e13, F4);
  v[2 * stride] = e13 + z1;
  v[6 * stride] = e13 - z1;
}

inline std::int32_t Quantise(std::int32_t c, std::uint32_t m) {
  const std::int32_t h = static_cast<std::int32_t>((static_cast<std::int64_t>(c) * m) >> 32);
  return (h + (1 << 14)) >> 15;
}

void ForwardDctScalar(std::int32_t* block) {
  for (std::size_t col = 0; col < 8; ++col) Fdct1d(block + col, 8);
  for (std::size_t row = 0; row < 8; ++row) Fdct1d(block + 8 * row, 1);
}

std::uint64_t TransformQuantiseScalar(std::int32_t* block, const std::uint32_t* multipliers,
                                      std::int32_t* quantised) {
  ForwardDctScalar(block);
  for (std::size_t n = 0; n < 64; ++n) quantised[n] = Quantise(block[n], multipliers[n]);
  return NonzeroMask(quantised);
}

// Two blocks in a row (128 values) with the same multipliers: both quantised blocks in a row
// and the masks of their non-zero values.
template <std::uint64_t (*transformQuantise)(std::int32_t*, const std::uint32_t*, std::int32_t*)>
void TransformQuantiseEach(std::int32_t* blocks, const std::uint32_t* multipliers,
                           std::int32_t* quantised, std::uint64_t* nonzero) {
  nonzero[0] = transformQuantise(blocks, multipliers, quantised);
  nonzero[1] = transformQuantise(blocks + 64, multipliers, quantised + 64);
}

// Colour conversion of the MCU at (row, column) into the four blocks.
void LoadMcuScalar(const std::uint8_t* bitmap, std::size_t mcuRow, std::size_t mcuColumn,
                   McuCoefficients& mcu) {
  std::int32_t* luma = mcu.block[0];  // blocks 0 and 1 as 128 values
  for (std::size_t r = 0; r < 8; ++r) {
    const std::uint8_t* row = bitmap + DisplayPixelOffset(16 * mcuColumn, 8 * mcuRow + r);
    for (std::size_t j = 0; j < 8; ++j) {
      const std::uint8_t* p = row + 6 * j;
      const std::int32_t y1 =
          LumaTerm(p[0], YFromB) + LumaTerm(p[1], YFromG) + LumaTerm(p[2], YFromR);
      const std::int32_t y2 =
          LumaTerm(p[3], YFromB) + LumaTerm(p[4], YFromG) + LumaTerm(p[5], YFromR);
      const std::size_t n = 8 * r + j;
      std::int32_t* pair = luma + 2 * ChromaToLumaPair[n];
      pair[0] = y1 - (1 << 24);
      pair[1] = y2 - (1 << 24);
      const std::int32_t s = y1 + y2;
      const std::int32_t b = (p[0] + p[3]) << 17, red = (p[2] + p[5]) << 17;
      mcu.block[2][n] =
          static_cast<std::int32_t>((static_cast<std::int64_t>(b - s) * CbScale) >> 32);
      mcu.block[3][n] =
          static_cast<std::int32_t>((static_cast<std::int64_t>(red - s) * CrScale) >> 32);
    }
  }
}

// Zig-zag position of each natural index.
constexpr std::array<std::uint8_t, 64> NaturalToZigzag = [] {
  std::array<std::uint8_t, 64> z{};
  for (std::size_t k = 0; k < 64; ++k) z[ZigzagToNatural[k]] = static_cast<std::uint8_t>(k);
  return z;
}();

}  // namespace

// `naturalNonzero` has bit n set when quantised[n] is not 0; the runs of zeros between the
// values then cost nothing.
void CodeBlockMasked(BitWriter& writer, const std::int32_t* quantised, std::uint64_t naturalNonzero,
                     const ComponentCoding& coding, std::int32_t& predictor) {
  // A local copy of the writer stays in registers: the byte stores into the output could
  // otherwise alias its fields.
  BitWriter w = writer;
  const std::int32_t diff = quantised[0] - predictor;
  predictor = quantised[0];
  const std::uint32_t dcSize = SizeOf(diff);
  PutValue(w, coding.dc[dcSize], diff, dcSize);
  std::uint64_t nonzero = 0;  // by zig-zag position, AC only
  for (std::uint64_t m = naturalNonzero & ~std::uint64_t{1}; m != 0; m &= m - 1)
    nonzero |= std::uint64_t{1} << NaturalToZigzag[static_cast<std::size_t>(std::countr_zero(m))];
  std::uint32_t last = 0;  // position of the last value written
  while (nonzero != 0) {
    const auto k = static_cast<std::uint32_t>(std::countr_zero(nonzero));
    nonzero &= nonzero - 1;
    std::uint32_t run = k - last - 1;
    while (run >= 16) {
      const HuffmanCode& zrl = coding.ac[0x0F];
      w.Put(zrl.code, zrl.length);
      run -= 16;
    }
    const std::int32_t v = quantised[ZigzagToNatural[k]];
    const std::uint32_t size = SizeOf(v);
    PutValue(w, coding.ac[size * 16 + run], v, size);
    last = k;
  }
  if (last != 63) {  // zeros up to position 63: EOB, never ZRL
    const HuffmanCode& eob = coding.ac[0x00];
    w.Put(eob.code, eob.length);
  }
  writer = w;
}

namespace {

#ifdef CODEC_HAVE_AVX2_KERNEL
// Bits 30 to 61 of each 64-bit product: the low 32 bits of the product shifted right by 30.
__attribute__((target("avx2"))) inline __m256i MV(__m256i x, __m256i c) {
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(x, c), 30);
  const __m256i odd = _mm256_slli_epi64(_mm256_mul_epi32(_mm256_srli_epi64(x, 32), c), 2);
  return _mm256_blend_epi32(even, odd, 0xAA);
}

// The upper 32 bits of each signed 64-bit product.
__attribute__((target("avx2"))) inline __m256i MulHigh(__m256i x, __m256i c) {
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(x, c), 32);
  const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(c, 32));
  return _mm256_blend_epi32(even, odd, 0xAA);
}

__attribute__((target("avx2"))) inline void Fdct1dV(__m256i* d) {
  const __m256i f1 = _mm256_set1_epi32(F1), f2 = _mm256_set1_epi32(F2), f3 = _mm256_set1_epi32(F3),
                f4 = _mm256_set1_epi32(F4);
  const __m256i t0 = _mm256_add_epi32(d[0], d[7]), t7 = _mm256_sub_epi32(d[0], d[7]),
                t1 = _mm256_add_epi32(d[1], d[6]), t6 = _mm256_sub_epi32(d[1], d[6]),
                t2 = _mm256_add_epi32(d[2], d[5]), t5 = _mm256_sub_epi32(d[2], d[5]),
                t3 = _mm256_add_epi32(d[3], d[4]), t4 = _mm256_sub_epi32(d[3], d[4]);
  const __m256i w10 = _mm256_add_epi32(t4, t5), w11 = _mm256_add_epi32(t5, t6),
                w12 = _mm256_add_epi32(t6, t7);
  const __m256i z5 = MV(_mm256_sub_epi32(w10, w12), f1);
  const __m256i z2 = _mm256_add_epi32(MV(w10, f2), z5), z4 = _mm256_add_epi32(MV(w12, f3), z5),
                z3 = MV(w11, f4);
  const __m256i z11 = _mm256_add_epi32(t7, z3), z13 = _mm256_sub_epi32(t7, z3);
  d[5] = _mm256_add_epi32(z13, z2);
  d[3] = _mm256_sub_epi32(z13, z2);
  d[1] = _mm256_add_epi32(z11, z4);
  d[7] = _mm256_sub_epi32(z11, z4);
  const __m256i e10 = _mm256_add_epi32(t0, t3), e13 = _mm256_sub_epi32(t0, t3),
                e11 = _mm256_add_epi32(t1, t2), e12 = _mm256_sub_epi32(t1, t2);
  d[0] = _mm256_add_epi32(e10, e11);
  d[4] = _mm256_sub_epi32(e10, e11);
  const __m256i z1 = MV(_mm256_add_epi32(e12, e13), f4);
  d[2] = _mm256_add_epi32(e13, z1);
  d[6] = _mm256_sub_epi32(e13, z1);
}

__attribute__((target("avx2"))) std::uint64_t TransformQuantiseAvx2(
    std::int32_t* block, const std::uint32_t* multipliers, std::int32_t* quantised) {
  __m256i r[8];
  for (int i = 0; i < 8; ++i)
    r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 8 * i));
  Fdct1dV(r);  // columns: lane j of row vector i is (row i, column j)
  Transpose8(r);
  Fdct1dV(r);  // rows
  Transpose8(r);
  const __m256i half = _mm256_set1_epi32(1 << 14), zero = _mm256_setzero_si256();
  std::uint64_t isZero = 0;
  for (int i = 0; i < 8; ++i) {
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(multipliers + 8 * i));
    const __m256i q = _mm256_srai_epi32(_mm256_add_epi32(MulHigh(r[i], m), half), 15);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(quantised + 8 * i), q);
    const int bits = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(q, zero)));
    isZero |= static_cast<std::uint64_t>(static_cast<unsigned>(bits)) << (8 * i);
  }
  return ~isZero;
}

// Zig-zag order of the natural indices as 32-bit gather indices (AVX2) and permute indices
// (AVX-512, which take bits 0 to 4 for one of the 32 values of a register pair).
alignas(64) constexpr std::array<std::int32_t, 64> ZigzagGather = [] {
  std::array<std::int32_t, 64> z{};
  for (std::size_t k = 0; k < 64; ++k) z[k] = ZigzagToNatural[k];
  return z;
}();

// Blocks with at least this many values go the vector way; sparser blocks cost less with
// the per-value work of CodeBlockMasked than with the fixed cost of the vector steps.
constexpr int DenseBlockValues = 12;

// CodeBlockMasked with the per-value work done for all 64 values at once: the values in
// zig-zag order, their sizes (from the exponent of the exactly converted magnitude, which
// stays below 2^17) and their value bits; then only the codes are appended one by one.
__attribute__((target("avx2"))) void CodeBlockAvx2(BitWriter& writer, const std::int32_t* quantised,
                                                   std::uint64_t naturalNonzero,
                                                   const ComponentCoding& coding,
                                                   std::int32_t& predictor) {
  if (std::popcount(naturalNonzero) < DenseBlockValues) {
    CodeBlockMasked(writer, quantised, naturalNonzero, coding, predictor);
    return;
  }
  alignas(32) std::uint32_t valueBits[64];
  alignas(32) std::uint32_t sizeTimes16[64];  // the size part of the held symbol
  const __m256i one = _mm256_set1_epi32(1), bias = _mm256_set1_epi32(126),
                zero = _mm256_setzero_si256();
  std::uint64_t isZero = 0;
  for (int i = 0; i < 8; ++i) {
    const __m256i index =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(ZigzagGather.data()) + i);
    const __m256i v = _mm256_i32gather_epi32(quantised, index, 4);
    const __m256i magnitude = _mm256_abs_epi32(v);
    const __m256i exponent =
        _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(magnitude)), 23);
    const __m256i size = _mm256_max_epi32(_mm256_sub_epi32(exponent, bias), zero);
    const __m256i mask = _mm256_sub_epi32(_mm256_sllv_epi32(one, size), one);
    const __m256i bits = _mm256_and_si256(_mm256_add_epi32(v, _mm256_srai_epi32(v, 31)), mask);
    _mm256_store_si256(reinterpret_cast<__m256i*>(valueBits) + i, bits);
    _mm256_store_si256(reinterpret_cast<__m256i*>(sizeTimes16) + i, _mm256_slli_epi32(size, 4));
    const int z = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, zero)));
    isZero |= static_cast<std::uint64_t>(static_cast<unsigned>(z)) << (8 * i);
  }
  BitWriter w = writer;  // in registers, as in CodeBlockMasked
  // locals, so that the byte stores of the writer need not make them be read again
  const std::uint32_t* withRoom = coding.acWithRoom.data();
  const HuffmanCode zrl = coding.ac[0x0F];
  const std::int32_t diff = quantised[0] - predictor;
  predictor = quantised[0];
  const std::uint32_t dcSize = SizeOf(diff);
  PutValue(w, coding.dc[dcSize], diff, dcSize);
  std::uint64_t nonzero = ~isZero & ~std::uint64_t{1};
  std::uint32_t last = 0;
  while (nonzero != 0) {
    const auto k = static_cast<std::uint32_t>(std::countr_zero(nonzero));
    nonzero &= nonzero - 1;
    std::uint32_t run = k - last - 1;
    while (run >= 16) {
      w.Put(zrl.code, zrl.length);
      run -= 16;
    }
    // code and value bits in one step: (length + size) << 27 | code << size, then the bits
    const std::uint32_t entry = withRoom[sizeTimes16[k] + run];
    w.PutMasked((entry & ((1u << 27) - 1)) | valueBits[k], entry >> 27);
    last = k;
  }
  if (last != 63) {
    const HuffmanCode& eob = coding.ac[0x00];
    w.Put(eob.code, eob.length);
  }
  writer = w;
}

// The AVX-512 kernels (F, BW, DQ, VL). GCC 12's AVX-512 intrinsics pass an uninitialised
// "undefined" vector as the merge source of their unmasked forms, which it then reports when
// they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

// Bits 30 to 61 of each 64-bit product, as MV.
__attribute__((target(CODEC_AVX512_TARGET))) inline __m512i MV512(__m512i x, __m512i c) {
  const __m512i even = _mm512_srli_epi64(_mm512_mul_epi32(x, c), 30);
  const __m512i odd = _mm512_slli_epi64(_mm512_mul_epi32(_mm512_srli_epi64(x, 32), c), 2);
  return _mm512_mask_blend_epi32(0xAAAA, even, odd);
}

__attribute__((target(CODEC_AVX512_TARGET))) inline void Fdct1dV512(__m512i* d) {
  const __m512i f1 = _mm512_set1_epi32(F1), f2 = _mm512_set1_epi32(F2), f3 = _mm512_set1_epi32(F3),
                f4 = _mm512_set1_epi32(F4);
  const __m512i t0 = _mm512_add_epi32(d[0], d[7]), t7 = _mm512_sub_epi32(d[0], d[7]),
                t1 = _mm512_add_epi32(d[1], d[6]), t6 = _mm512_sub_epi32(d[1], d[6]),
                t2 = _mm512_add_epi32(d[2], d[5]), t5 = _mm512_sub_epi32(d[2], d[5]),
                t3 = _mm512_add_epi32(d[3], d[4]), t4 = _mm512_sub_epi32(d[3], d[4]);
  const __m512i w10 = _mm512_add_epi32(t4, t5), w11 = _mm512_add_epi32(t5, t6),
                w12 = _mm512_add_epi32(t6, t7);
  const __m512i z5 = MV512(_mm512_sub_epi32(w10, w12), f1);
  const __m512i z2 = _mm512_add_epi32(MV512(w10, f2), z5),
                z4 = _mm512_add_epi32(MV512(w12, f3), z5), z3 = MV512(w11, f4);
  const __m512i z11 = _mm512_add_epi32(t7, z3), z13 = _mm512_sub_epi32(t7, z3);
  d[5] = _mm512_add_epi32(z13, z2);
  d[3] = _mm512_sub_epi32(z13, z2);
  d[1] = _mm512_add_epi32(z11, z4);
  d[7] = _mm512_sub_epi32(z11, z4);
  const __m512i e10 = _mm512_add_epi32(t0, t3), e13 = _mm512_sub_epi32(t0, t3),
                e11 = _mm512_add_epi32(t1, t2), e12 = _mm512_sub_epi32(t1, t2);
  d[0] = _mm512_add_epi32(e10, e11);
  d[4] = _mm512_sub_epi32(e10, e11);
  const __m512i z1 = MV512(_mm512_add_epi32(e12, e13), f4);
  d[2] = _mm512_add_epi32(e13, z1);
  d[6] = _mm512_sub_epi32(e13, z1);
}

// TransformQuantisePair with both blocks in one set of registers: row i of the first block
// in the lower half of r[i], of the second in the upper half.
__attribute__((target(CODEC_AVX512_TARGET))) void TransformQuantisePairAvx512(
    std::int32_t* blocks, const std::uint32_t* multipliers, std::int32_t* quantised,
    std::uint64_t* nonzero) {
  __m512i r[8];
  for (int i = 0; i < 8; ++i)
    r[i] = _mm512_inserti64x4(
        _mm512_castsi256_si512(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks + 8 * i))),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks + 64 + 8 * i)), 1);
  Fdct1dV512(r);  // columns
  Transpose8Pair(r);
  Fdct1dV512(r);  // rows
  Transpose8Pair(r);
  // the upper 32 bits of the even and of the odd products, interleaved again
  const __m512i highHalves =
      _mm512_set_epi32(31, 15, 29, 13, 27, 11, 25, 9, 23, 7, 21, 5, 19, 3, 17, 1);
  const __m512i half = _mm512_set1_epi32(1 << 14);
  std::uint64_t first = 0, second = 0;
  for (int i = 0; i < 8; ++i) {
    const __m512i m = _mm512_broadcast_i64x4(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(multipliers + 8 * i)));
    const __m512i even = _mm512_mul_epi32(r[i], m);
    const __m512i odd = _mm512_mul_epi32(_mm512_srli_epi64(r[i], 32), _mm512_srli_epi64(m, 32));
    const __m512i q = _mm512_srai_epi32(
        _mm512_add_epi32(_mm512_permutex2var_epi32(even, highHalves, odd), half), 15);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(quantised + 8 * i), _mm512_castsi512_si256(q));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(quantised + 64 + 8 * i),
                        _mm512_extracti64x4_epi64(q, 1));
    const auto bits = static_cast<std::uint64_t>(_mm512_test_epi32_mask(q, q));
    first |= (bits & 0xFF) << (8 * i);
    second |= (bits >> 8) << (8 * i);
  }
  nonzero[0] = first;
  nonzero[1] = second;
}

// The zig-zag positions whose natural index lies in the upper pair of registers (32 to 63),
// 16 positions a mask.
constexpr std::array<std::uint16_t, 4> ZigzagFromUpperPair = [] {
  std::array<std::uint16_t, 4> m{};
  for (std::size_t k = 0; k < 64; ++k)
    if (ZigzagToNatural[k] >= 32)
      m[k / 16] = static_cast<std::uint16_t>(m[k / 16] | 1u << (k % 16));
  return m;
}();

// Dense blocks with at least this many values go the vector way (see CodeBlockAvx512).
constexpr int DenseBlockValuesAvx512 = 6;

// CodeBlockMasked with everything but the appending done for all values at once: the values
// in zig-zag order (two-source permutes), their sizes and value bits, then the non-zero ones
// packed together (compress), their run lengths from the positions of their neighbours, and
// the code of each with its value bits in the room behind it (a gather from the
// CodesWithValueRoom table). What remains per value is one append, and the ZRL codes ahead of
// a run of 16 or more.
__attribute__((target(CODEC_AVX512_TARGET))) void CodeBlockAvx512(BitWriter& writer,
                                                                  const std::int32_t* quantised,
                                                                  std::uint64_t naturalNonzero,
                                                                  const ComponentCoding& coding,
                                                                  std::int32_t& predictor) {
  if (std::popcount(naturalNonzero) < DenseBlockValuesAvx512) {
    CodeBlockMasked(writer, quantised, naturalNonzero, coding, predictor);
    return;
  }
  // per value: code and value bits, and length | ZRL count << 8; room for a full last store
  alignas(64) std::uint32_t words[64 + 16];
  alignas(64) std::uint32_t lengths[64 + 16];
  const __m512i q0 = _mm512_loadu_si512(quantised), q1 = _mm512_loadu_si512(quantised + 16),
                q2 = _mm512_loadu_si512(quantised + 32), q3 = _mm512_loadu_si512(quantised + 48);
  const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i allOnes = _mm512_set1_epi32(-1), one = _mm512_set1_epi32(1),
                bias = _mm512_set1_epi32(126), codeMask = _mm512_set1_epi32((1 << 27) - 1),
                fifteen = _mm512_set1_epi32(15);
  __m512i previous = _mm512_setzero_si512();  // position of the last value so far, in every lane
  std::uint32_t count = 0;
  std::uint64_t nonzeroZigzag = 0;
  bool longRun = false;  // a run of 16 or more zeros: ZRL codes to insert
  for (int i = 0; i < 4; ++i) {
    const __m512i index = _mm512_load_si512(ZigzagGather.data() + 16 * i);
    const __m512i v = _mm512_mask_blend_epi32(ZigzagFromUpperPair[static_cast<std::size_t>(i)],
                                              _mm512_permutex2var_epi32(q0, index, q1),
                                              _mm512_permutex2var_epi32(q2, index, q3));
    __mmask16 nonzero = _mm512_test_epi32_mask(v, v);
    if (i == 0) nonzero = static_cast<__mmask16>(nonzero & ~1u);  // AC only
    nonzeroZigzag |= static_cast<std::uint64_t>(nonzero) << (16 * i);
    const __m512i exponent =
        _mm512_srli_epi32(_mm512_castps_si512(_mm512_cvtepi32_ps(_mm512_abs_epi32(v))), 23);
    const __m512i size = _mm512_sub_epi32(exponent, bias);  // of the non-zero values
    const __m512i bits = _mm512_andnot_si512(_mm512_sllv_epi32(allOnes, size),
                                             _mm512_add_epi32(v, _mm512_srai_epi32(v, 31)));
    // value bits (16), size (5) and position (6) of each non-zero value, packed together
    const __m512i position = _mm512_add_epi32(lane, _mm512_set1_epi32(16 * i));
    const __m512i packed = _mm512_maskz_compress_epi32(
        nonzero, _mm512_or_si512(_mm512_or_si512(bits, _mm512_slli_epi32(size, 16)),
                                 _mm512_slli_epi32(position, 24)));
    const auto n = static_cast<std::uint32_t>(std::popcount(static_cast<unsigned>(nonzero)));
    if (n == 0) continue;
    const __m512i at = _mm512_srli_epi32(packed, 24);
    // the run: zeros between the value before (lane 0: the last of the earlier registers)
    const __m512i run =
        _mm512_sub_epi32(_mm512_sub_epi32(at, _mm512_alignr_epi32(at, previous, 15)), one);
    const __m512i symbol =
        _mm512_add_epi32(_mm512_and_si512(_mm512_srli_epi32(packed, 12), _mm512_set1_epi32(0x1F0)),
                         _mm512_and_si512(run, fifteen));
    const __mmask16 valid = static_cast<__mmask16>((1u << n) - 1);
    longRun |= _mm512_mask_cmpge_epu32_mask(valid, run, _mm512_set1_epi32(16)) != 0;
// GCC's gather macro (unoptimised builds) hands the 16-bit mask to a builtin that takes a
// signed short.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
    const __m512i entry = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), valid, symbol,
                                                      coding.acWithRoom.data(), 4);
#pragma GCC diagnostic pop
    const __m512i word = _mm512_or_si512(_mm512_and_si512(entry, codeMask),
                                         _mm512_and_si512(packed, _mm512_set1_epi32(0xFFFF)));
    const __m512i length = _mm512_or_si512(_mm512_srli_epi32(entry, 27),
                                           _mm512_slli_epi32(_mm512_srli_epi32(run, 4), 8));
    _mm512_storeu_si512(words + count, word);
    _mm512_storeu_si512(lengths + count, length);
    previous = _mm512_permutexvar_epi32(_mm512_set1_epi32(static_cast<int>(n - 1)), at);
    count += n;
  }
  BitWriter w = writer;  // in registers, as in CodeBlockMasked
  const HuffmanCode zrl = coding.ac[0x0F];
  const std::int32_t diff = quantised[0] - predictor;
  predictor = quantised[0];
  const std::uint32_t dcSize = SizeOf(diff);
  PutValue(w, coding.dc[dcSize], diff, dcSize);
  if (!longRun) {
    for (std::uint32_t i = 0; i < count; ++i) w.PutMasked(words[i], lengths[i]);
  } else {
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t length = lengths[i];
      if (length > 0xFF) {
        for (std::uint32_t z = length >> 8; z != 0; --z) w.Put(zrl.code, zrl.length);
        length &= 0xFF;
      }
      w.PutMasked(words[i], length);
    }
  }
  if ((nonzeroZigzag >> 63) == 0) {
    const HuffmanCode& eob = coding.ac[0x00];
    w.Put(eob.code, eob.length);
  }
  writer = w;
}

#pragma GCC diagnostic pop

// pshufb masks that split 48 bytes of BGR into [B of even pixels, B of odd pixels], the same
// for G and R: mask 3 x plane + source vector.
constexpr std::array<std::array<std::uint8_t, 16>, 9> SplitMasks = [] {
  std::array<std::array<std::uint8_t, 16>, 9> m{};
  for (int plane = 0; plane < 3; ++plane)
    for (int q = 0; q < 16; ++q) {
      const int pixel = q < 8 ? 2 * q : 2 * (q - 8) + 1;
      const int byte = 3 * pixel + plane;
      for (int source = 0; source < 3; ++source)
        m[static_cast<std::size_t>(3 * plane + source)][static_cast<std::size_t>(q)] =
            byte / 16 == source ? static_cast<std::uint8_t>(byte % 16) : 0x80;
    }
  return m;
}();

__attribute__((target("avx2"))) inline __m128i Plane(__m128i a, __m128i b, __m128i c, int plane) {
  auto mask = [](int i) {
    return _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(SplitMasks[static_cast<std::size_t>(i)].data()));
  };
  return _mm_or_si128(
      _mm_or_si128(_mm_shuffle_epi8(a, mask(3 * plane)), _mm_shuffle_epi8(b, mask(3 * plane + 1))),
      _mm_shuffle_epi8(c, mask(3 * plane + 2)));
}

// floor(v k / 2^14) as v (k >> 14) + floor(v (k & 0x3FFF) / 2^14): exact, in 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i LumaTermV(__m256i v, std::uint32_t k) {
  const __m256i high = _mm256_set1_epi32(static_cast<std::int32_t>(k >> 14));
  const __m256i low = _mm256_set1_epi32(static_cast<std::int32_t>(k & 0x3FFF));
  return _mm256_add_epi32(_mm256_mullo_epi32(v, high),
                          _mm256_srli_epi32(_mm256_madd_epi16(v, low), 14));
}

__attribute__((target("avx2"))) void LoadMcuAvx2(const std::uint8_t* bitmap, std::size_t mcuRow,
                                                 std::size_t mcuColumn, McuCoefficients& mcu) {
  const __m256i shift = _mm256_set1_epi32(1 << 24), cbScale = _mm256_set1_epi32(CbScale),
                crScale = _mm256_set1_epi32(CrScale);
  for (std::size_t r = 0; r < 8; ++r) {
    const std::uint8_t* row = bitmap + DisplayPixelOffset(16 * mcuColumn, 8 * mcuRow + r);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 32));
    const __m128i blue = Plane(a, b, c, 0), green = Plane(a, b, c, 1), red = Plane(a, b, c, 2);
    const __m256i be = _mm256_cvtepu8_epi32(blue),
                  bo = _mm256_cvtepu8_epi32(_mm_srli_si128(blue, 8));
    const __m256i ge = _mm256_cvtepu8_epi32(green),
                  go = _mm256_cvtepu8_epi32(_mm_srli_si128(green, 8));
    const __m256i re = _mm256_cvtepu8_epi32(red), ro = _mm256_cvtepu8_epi32(_mm_srli_si128(red, 8));
    const __m256i y1 = _mm256_add_epi32(
        _mm256_add_epi32(LumaTermV(be, YFromB), LumaTermV(ge, YFromG)), LumaTermV(re, YFromR));
    const __m256i y2 = _mm256_add_epi32(
        _mm256_add_epi32(LumaTermV(bo, YFromB), LumaTermV(go, YFromG)), LumaTermV(ro, YFromR));
    const __m256i s = _mm256_add_epi32(y1, y2);
    const __m256i cb =
        MulHigh(_mm256_sub_epi32(_mm256_slli_epi32(_mm256_add_epi32(be, bo), 17), s), cbScale);
    const __m256i cr =
        MulHigh(_mm256_sub_epi32(_mm256_slli_epi32(_mm256_add_epi32(re, ro), 17), s), crScale);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mcu.block[2] + 8 * r), cb);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mcu.block[3] + 8 * r), cr);
    const __m256i l1 = _mm256_sub_epi32(y1, shift), l2 = _mm256_sub_epi32(y2, shift);
    const __m256i lo = _mm256_unpacklo_epi32(l1, l2), hi = _mm256_unpackhi_epi32(l1, l2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mcu.block[0] + 8 * r),
                        _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mcu.block[1] + 8 * r),
                        _mm256_permute2x128_si256(lo, hi, 0x31));
  }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"  // GCC 12's AVX-512 intrinsics, see above

// LumaTermV in 16 lanes.
__attribute__((target(CODEC_AVX512_TARGET))) inline __m512i LumaTermV512(__m512i v,
                                                                         std::uint32_t k) {
  const __m512i high = _mm512_set1_epi32(static_cast<std::int32_t>(k >> 14));
  const __m512i low = _mm512_set1_epi32(static_cast<std::int32_t>(k & 0x3FFF));
  return _mm512_add_epi32(_mm512_mullo_epi32(v, high),
                          _mm512_srli_epi32(_mm512_madd_epi16(v, low), 14));
}

// The upper 32 bits of each signed product with a multiplier that is the same in every lane.
__attribute__((target(CODEC_AVX512_TARGET))) inline __m512i MulHighBroadcast(__m512i highHalves,
                                                                             __m512i x, __m512i c) {
  return _mm512_permutex2var_epi32(_mm512_mul_epi32(x, c), highHalves,
                                   _mm512_mul_epi32(_mm512_srli_epi64(x, 32), c));
}

// 16 bytes at `offset` of two rows, one in each half.
__attribute__((target(CODEC_AVX512_TARGET))) inline __m256i TwoRows(const std::uint8_t* row0,
                                                                    const std::uint8_t* row1,
                                                                    std::size_t offset) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + offset))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + offset)), 1);
}

// Plane of two rows at once: [even pixels of row r, of row r + 1 | odd pixels of row r, of
// row r + 1].
__attribute__((target(CODEC_AVX512_TARGET))) inline __m256i PlaneOfTwoRows(__m256i a, __m256i b,
                                                                           __m256i c,
                                                                           const __m256i* masks,
                                                                           std::size_t plane) {
  const __m256i bytes =
      _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, masks[3 * plane]),
                                      _mm256_shuffle_epi8(b, masks[3 * plane + 1])),
                      _mm256_shuffle_epi8(c, masks[3 * plane + 2]));
  return _mm256_permute4x64_epi64(bytes, 0xD8);
}

// LoadMcuAvx2 two rows at a time: lanes 0 to 7 of each register hold row r, lanes 8 to 15 row
// r + 1, so that a register of Cb, Cr or of either luma block is the two rows as they are stored.
__attribute__((target(CODEC_AVX512_TARGET))) void LoadMcuAvx512(const std::uint8_t* bitmap,
                                                                std::size_t mcuRow,
                                                                std::size_t mcuColumn,
                                                                McuCoefficients& mcu) {
  __m256i masks[9];
  for (std::size_t i = 0; i < 9; ++i)
    masks[i] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(SplitMasks[i].data())));
  const __m512i shift = _mm512_set1_epi32(1 << 24), cbScale = _mm512_set1_epi32(CbScale),
                crScale = _mm512_set1_epi32(CrScale);
  const __m512i highHalves =
      _mm512_set_epi32(31, 15, 29, 13, 27, 11, 25, 9, 23, 7, 21, 5, 19, 3, 17, 1);
  // even and odd pixels interleaved again: pixels 0 to 7 (left block), 8 to 15 (right block)
  const __m512i leftPixels =
      _mm512_set_epi32(27, 11, 26, 10, 25, 9, 24, 8, 19, 3, 18, 2, 17, 1, 16, 0);
  const __m512i rightPixels =
      _mm512_set_epi32(31, 15, 30, 14, 29, 13, 28, 12, 23, 7, 22, 6, 21, 5, 20, 4);
  for (std::size_t r = 0; r < 8; r += 2) {
    const std::uint8_t* row0 = bitmap + DisplayPixelOffset(16 * mcuColumn, 8 * mcuRow + r);
    const std::uint8_t* row1 = bitmap + DisplayPixelOffset(16 * mcuColumn, 8 * mcuRow + r + 1);
    const __m256i a = TwoRows(row0, row1, 0), b = TwoRows(row0, row1, 16),
                  c = TwoRows(row0, row1, 32);
    const __m256i blue = PlaneOfTwoRows(a, b, c, masks, 0),
                  green = PlaneOfTwoRows(a, b, c, masks, 1),
                  red = PlaneOfTwoRows(a, b, c, masks, 2);
    const __m512i be = _mm512_cvtepu8_epi32(_mm256_castsi256_si128(blue)),
                  bo = _mm512_cvtepu8_epi32(_mm256_extracti128_si256(blue, 1));
    const __m512i ge = _mm512_cvtepu8_epi32(_mm256_castsi256_si128(green)),
                  go = _mm512_cvtepu8_epi32(_mm256_extracti128_si256(green, 1));
    const __m512i re = _mm512_cvtepu8_epi32(_mm256_castsi256_si128(red)),
                  ro = _mm512_cvtepu8_epi32(_mm256_extracti128_si256(red, 1));
    const __m512i y1 =
        _mm512_add_epi32(_mm512_add_epi32(LumaTermV512(be, YFromB), LumaTermV512(ge, YFromG)),
                         LumaTermV512(re, YFromR));
    const __m512i y2 =
        _mm512_add_epi32(_mm512_add_epi32(LumaTermV512(bo, YFromB), LumaTermV512(go, YFromG)),
                         LumaTermV512(ro, YFromR));
    const __m512i s = _mm512_add_epi32(y1, y2);
    const __m512i cb = MulHighBroadcast(
        highHalves, _mm512_sub_epi32(_mm512_slli_epi32(_mm512_add_epi32(be, bo), 17), s), cbScale);
    const __m512i cr = MulHighBroadcast(
        highHalves, _mm512_sub_epi32(_mm512_slli_epi32(_mm512_add_epi32(re, ro), 17), s), crScale);
    _mm512_store_si512(mcu.block[2] + 8 * r, cb);
    _mm512_store_si512(mcu.block[3] + 8 * r, cr);
    const __m512i l1 = _mm512_sub_epi32(y1, shift), l2 = _mm512_sub_epi32(y2, shift);
    _mm512_store_si512(mcu.block[0] + 8 * r, _mm512_permutex2var_epi32(l1, leftPixels, l2));
    _mm512_store_si512(mcu.block[1] + 8 * r, _mm512_permutex2var_epi32(l1, rightPixels, l2));
  }
}

#pragma GCC diagnostic pop
#endif

struct EncoderKernels {
  void (*loadMcu)(const std::uint8_t*, std::size_t, std::size_t, McuCoefficients&);
  // two blocks, as TransformQuantiseEach: the masks of non-zero values by natural index
  void (*transformQuantisePair)(std::int32_t*, const std::uint32_t*, std::int32_t*, std::uint64_t*);
  void (*codeBlock)(BitWriter&, const std::int32_t*, std::uint64_t, const ComponentCoding&,
                    std::int32_t&);
};

constexpr EncoderKernels ScalarKernels{
    LoadMcuScalar, TransformQuantiseEach<TransformQuantiseScalar>, CodeBlockMasked};

EncoderKernels encoderKernels = ScalarKernels;

// The picture of mcuRows x mcuColumns MCUs. Its four working blocks are a local: the encoder
// keeps nothing between pictures, and so shares no storage with the decoder.
EncodeResult EncodeWith(const EncoderKernels& k, const std::uint8_t* bitmap, std::uint8_t* out,
                        std::size_t capacity, std::size_t mcuRows, std::size_t mcuColumns) {
  BitWriter w(out, capacity);
  std::int32_t predictor[3] = {0, 0, 0};
  McuCoefficients mcu;
  alignas(64) std::int32_t quantised[2][64];
  std::uint64_t nonzero[2];
  for (std::size_t row = 0; row < mcuRows && !w.overflowed(); ++row) {
    for (std::size_t column = 0; column < mcuColumns; ++column) {
      k.loadMcu(bitmap, row, column, mcu);
      k.transformQuantisePair(mcu.block[0], LumaCoding.multipliers.data(), quantised[0], nonzero);
      k.codeBlock(w, quantised[0], nonzero[0], LumaCoding, predictor[0]);
      k.codeBlock(w, quantised[1], nonzero[1], LumaCoding, predictor[0]);
      k.transformQuantisePair(mcu.block[2], ChromaCoding.multipliers.data(), quantised[0], nonzero);
      k.codeBlock(w, quantised[0], nonzero[0], ChromaCoding, predictor[1]);
      k.codeBlock(w, quantised[1], nonzero[1], ChromaCoding, predictor[2]);
    }
  }
  w.Finish();
  if (w.overflowed()) return {EncodeOutcome::TooLarge, 0};
  return {EncodeOutcome::Done, w.size()};
}

}  // namespace

void InstallEncoderKernels(KernelSet set) {
#ifdef CODEC_HAVE_AVX2_KERNEL
  if (set >= KernelSet::Avx512) {
    encoderKernels = {LoadMcuAvx512, TransformQuantisePairAvx512, CodeBlockAvx512};
    return;
  }
  if (set >= KernelSet::Avx2) {
    encoderKernels = {LoadMcuAvx2, TransformQuantiseEach<TransformQuantiseAvx2>, CodeBlockAvx2};
    return;
  }
#endif
  (void)set;
  encoderKernels = ScalarKernels;
}

void CodeBlock(BitWriter& w, const std::int32_t* quantised, const ComponentCoding& coding,
               std::int32_t& predictor) {
  CodeBlockMasked(w, quantised, NonzeroMask(quantised), coding, predictor);
}

void CodeBlockChosen(BitWriter& w, const std::int32_t* quantised, const ComponentCoding& coding,
                     std::int32_t& predictor) {
  encoderKernels.codeBlock(w, quantised, NonzeroMask(quantised), coding, predictor);
}

void ForwardDctBlock(std::int32_t* block) { ForwardDctScalar(block); }

void LoadMcuChosen(const std::uint8_t* bitmap, std::size_t mcuRow, std::size_t mcuColumn,
                   McuCoefficients& mcu) {
  encoderKernels.loadMcu(bitmap, mcuRow, mcuColumn, mcu);
}

void LoadMcuReference(const std::uint8_t* bitmap, std::size_t mcuRow, std::size_t mcuColumn,
                      McuCoefficients& mcu) {
  LoadMcuScalar(bitmap, mcuRow, mcuColumn, mcu);
}

void TransformQuantisePairChosen(std::int32_t* blocks, const std::uint32_t* multipliers,
                                 std::int32_t* quantised, std::uint64_t* nonzero) {
  encoderKernels.transformQuantisePair(blocks, multipliers, quantised, nonzero);
}

void TransformQuantisePairReference(std::int32_t* blocks, const std::uint32_t* multipliers,
                                    std::int32_t* quantised, std::uint64_t* nonzero) {
  ScalarKernels.transformQuantisePair(blocks, multipliers, quantised, nonzero);
}

EncodeResult EncodeBitmap(const std::uint8_t* bitmap, std::uint8_t* out, std::size_t capacity) {
  return EncodeWith(encoderKernels, bitmap, out, capacity, DisplayHeight / 8, DisplayWidth / 16);
}

EncodeResult EncodeBitmapScalar(const std::uint8_t* bitmap, std::uint8_t* out,
                                std::size_t capacity) {
  return EncodeWith(ScalarKernels, bitmap, out, capacity, DisplayHeight / 8, DisplayWidth / 16);
}

EncodeResult EncodeDisplayBitmap(CodecContext& context) {
  return EncodeWith(encoderKernels, context.displayBitmap.bytes, context.jpegWorkBuffer.data,
                    JpegWorkBufferSize, context.frameHeight / 8, context.frameWidth / 16);
}

JpegStream EncodeJfifStream(CodecContext& context, JfifComment comment) {
  const EncodeResult result = EncodeDisplayBitmap(context);
  if (result.outcome != EncodeOutcome::Done) return {nullptr, nullptr};
  JpegWorkBuffer& buffer = context.jpegWorkBuffer;
  WriteJfifHeader(buffer.header, comment);
  return {buffer.header, buffer.data + result.size};
}
