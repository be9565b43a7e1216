// The vector layer at 512 bits: the AVX-512 instructions (F, BW, DQ, VL) under the names of
// Avx2Vector.h. Included inside namespace avx512 of a file compiled with the AVX-512 flags,
// after <immintrin.h>; it includes nothing itself. The transforms hold two blocks per register
// (a row of each, one per 256-bit half), so a transpose works on each half on its own.
#pragma once

using Vec = __m512i;

inline Vec Splat32(std::int32_t v) { return _mm512_set1_epi32(v); }
inline Vec Splat16(std::int16_t v) { return _mm512_set1_epi16(v); }
inline Vec LoadU(const void* p) { return _mm512_loadu_si512(p); }
// The 16 bytes at p in every 128-bit block.
inline Vec BroadcastBlock(const void* p) {
  return _mm512_broadcast_i32x4(_mm_loadu_si128(static_cast<const __m128i*>(p)));
}

inline Vec Add32(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
inline Vec Sub32(Vec a, Vec b) { return _mm512_sub_epi32(a, b); }
inline Vec Add16(Vec a, Vec b) { return _mm512_add_epi16(a, b); }
inline Vec Sub16(Vec a, Vec b) { return _mm512_sub_epi16(a, b); }
inline Vec And(Vec a, Vec b) { return _mm512_and_si512(a, b); }
inline Vec Or(Vec a, Vec b) { return _mm512_or_si512(a, b); }

template <int Bits>
Vec ShiftRight64(Vec a) {  // logical
  return _mm512_srli_epi64(a, Bits);
}
template <int Bits>
Vec ShiftLeft64(Vec a) {
  return _mm512_slli_epi64(a, Bits);
}
template <int Bits>
Vec ShiftRight32(Vec a) {  // arithmetic
  return _mm512_srai_epi32(a, Bits);
}
template <int Bits>
Vec ShiftRightLogical32(Vec a) {
  return _mm512_srli_epi32(a, Bits);
}
template <int Bits>
Vec ShiftRightLogical16(Vec a) {
  return _mm512_srli_epi16(a, Bits);
}

inline Vec MulEven32(Vec a, Vec b) { return _mm512_mul_epi32(a, b); }
inline Vec MulLow32(Vec a, Vec b) { return _mm512_mullo_epi32(a, b); }
inline Vec MulHigh16(Vec a, Vec b) { return _mm512_mulhi_epi16(a, b); }
inline Vec MulAddPairs16(Vec a, Vec b) { return _mm512_madd_epi16(a, b); }
inline Vec OddEven32(Vec odd, Vec even) { return _mm512_mask_blend_epi32(0xAAAA, even, odd); }

inline Vec PackUnsigned32(Vec a, Vec b) { return _mm512_packus_epi32(a, b); }
inline Vec ShuffleBytes(Vec a, Vec pattern) { return _mm512_shuffle_epi8(a, pattern); }

inline Vec InterleaveLower32(Vec a, Vec b) { return _mm512_unpacklo_epi32(a, b); }
inline Vec InterleaveUpper32(Vec a, Vec b) { return _mm512_unpackhi_epi32(a, b); }
inline Vec InterleaveLower64(Vec a, Vec b) { return _mm512_unpacklo_epi64(a, b); }
inline Vec InterleaveUpper64(Vec a, Vec b) { return _mm512_unpackhi_epi64(a, b); }
// In each 256-bit half: the lower 128-bit blocks of a and b, and their upper ones.
inline Vec LowerBlocks(Vec a, Vec b) {
  return _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13), b);
}
inline Vec UpperBlocks(Vec a, Vec b) {
  return _mm512_permutex2var_epi64(a, _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15), b);
}
