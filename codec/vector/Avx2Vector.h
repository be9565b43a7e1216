// The vector layer at 256 bits: the AVX2 instructions under the names the shared kernel steps
// (Transforms.h, YuyvSteps.h) are written in. Included inside namespace avx2 of a file compiled
// with the AVX2 flags, after <immintrin.h>; it includes nothing itself. Another width gives the
// same names over its own registers (Avx512Vector.h: two 256-bit halves in one register).
#pragma once

using Vec = __m256i;

inline Vec Splat32(std::int32_t v) { return _mm256_set1_epi32(v); }
inline Vec Splat16(std::int16_t v) { return _mm256_set1_epi16(v); }
inline Vec LoadU(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
// The 16 bytes at p in every 128-bit block.
inline Vec BroadcastBlock(const void* p) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(p)));
}

inline Vec Add32(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
inline Vec Sub32(Vec a, Vec b) { return _mm256_sub_epi32(a, b); }
inline Vec Add16(Vec a, Vec b) { return _mm256_add_epi16(a, b); }
inline Vec Sub16(Vec a, Vec b) { return _mm256_sub_epi16(a, b); }
inline Vec And(Vec a, Vec b) { return _mm256_and_si256(a, b); }
inline Vec Or(Vec a, Vec b) { return _mm256_or_si256(a, b); }

template <int Bits>
Vec ShiftRight64(Vec a) {  // logical
  return _mm256_srli_epi64(a, Bits);
}
template <int Bits>
Vec ShiftLeft64(Vec a) {
  return _mm256_slli_epi64(a, Bits);
}
template <int Bits>
Vec ShiftRight32(Vec a) {  // arithmetic
  return _mm256_srai_epi32(a, Bits);
}
template <int Bits>
Vec ShiftRightLogical32(Vec a) {
  return _mm256_srli_epi32(a, Bits);
}
template <int Bits>
Vec ShiftRightLogical16(Vec a) {
  return _mm256_srli_epi16(a, Bits);
}

// The signed 64-bit products of the even 32-bit lanes.
inline Vec MulEven32(Vec a, Vec b) { return _mm256_mul_epi32(a, b); }
// The low 32 bits of each product.
inline Vec MulLow32(Vec a, Vec b) { return _mm256_mullo_epi32(a, b); }
// The upper 16 bits of each signed 16-bit product.
inline Vec MulHigh16(Vec a, Vec b) { return _mm256_mulhi_epi16(a, b); }
// Per 32-bit lane: the sum of the products of its two signed 16-bit halves.
inline Vec MulAddPairs16(Vec a, Vec b) { return _mm256_madd_epi16(a, b); }
// The odd 32-bit lanes of `odd`, the even ones of `even`.
inline Vec OddEven32(Vec odd, Vec even) { return _mm256_blend_epi32(even, odd, 0xAA); }

// Saturating packs, per 128-bit block: a's lanes, then b's.
inline Vec PackSigned32(Vec a, Vec b) { return _mm256_packs_epi32(a, b); }
inline Vec PackUnsigned32(Vec a, Vec b) { return _mm256_packus_epi32(a, b); }
inline Vec PackUnsigned16(Vec a, Vec b) { return _mm256_packus_epi16(a, b); }
// pshufb: bytes of `a` picked within each 128-bit block, 0x80 for zero.
inline Vec ShuffleBytes(Vec a, Vec pattern) { return _mm256_shuffle_epi8(a, pattern); }

inline Vec InterleaveLower32(Vec a, Vec b) { return _mm256_unpacklo_epi32(a, b); }
inline Vec InterleaveUpper32(Vec a, Vec b) { return _mm256_unpackhi_epi32(a, b); }
inline Vec InterleaveLower64(Vec a, Vec b) { return _mm256_unpacklo_epi64(a, b); }
inline Vec InterleaveUpper64(Vec a, Vec b) { return _mm256_unpackhi_epi64(a, b); }
// The transpose's last step: the lower 128-bit blocks of a and b, and their upper ones.
inline Vec LowerBlocks(Vec a, Vec b) { return _mm256_permute2x128_si256(a, b, 0x20); }
inline Vec UpperBlocks(Vec a, Vec b) { return _mm256_permute2x128_si256(a, b, 0x31); }
