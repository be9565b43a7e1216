// The 8 x 8 transpose of 32-bit values for two blocks at once: each 512-bit vector holds a
// row of block A in its lower half and the same row of block B in its upper half.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// The instructions of the AVX-512 kernel set, for the kernels' target attributes.
#define CODEC_AVX512_TARGET "avx512f,avx512bw,avx512dq,avx512vl,avx2"

// Row i of each half in r[i] becomes column i of that half.
__attribute__((target(CODEC_AVX512_TARGET))) inline void Transpose8Pair(__m512i* r) {
  const __m512i t0 = _mm512_unpacklo_epi32(r[0], r[1]), t1 = _mm512_unpackhi_epi32(r[0], r[1]),
                t2 = _mm512_unpacklo_epi32(r[2], r[3]), t3 = _mm512_unpackhi_epi32(r[2], r[3]),
                t4 = _mm512_unpacklo_epi32(r[4], r[5]), t5 = _mm512_unpackhi_epi32(r[4], r[5]),
                t6 = _mm512_unpacklo_epi32(r[6], r[7]), t7 = _mm512_unpackhi_epi32(r[6], r[7]);
  const __m512i u0 = _mm512_unpacklo_epi64(t0, t2), u1 = _mm512_unpackhi_epi64(t0, t2),
                u2 = _mm512_unpacklo_epi64(t1, t3), u3 = _mm512_unpackhi_epi64(t1, t3),
                u4 = _mm512_unpacklo_epi64(t4, t6), u5 = _mm512_unpackhi_epi64(t4, t6),
                u6 = _mm512_unpacklo_epi64(t5, t7), u7 = _mm512_unpackhi_epi64(t5, t7);
  // in each half: the lower 128-bit lanes of u[i] and u[i + 4], then their upper ones
  const __m512i lower = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
  const __m512i upper = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
  r[0] = _mm512_permutex2var_epi64(u0, lower, u4);
  r[1] = _mm512_permutex2var_epi64(u1, lower, u5);
  r[2] = _mm512_permutex2var_epi64(u2, lower, u6);
  r[3] = _mm512_permutex2var_epi64(u3, lower, u7);
  r[4] = _mm512_permutex2var_epi64(u0, upper, u4);
  r[5] = _mm512_permutex2var_epi64(u1, upper, u5);
  r[6] = _mm512_permutex2var_epi64(u2, upper, u6);
  r[7] = _mm512_permutex2var_epi64(u3, upper, u7);
}
#endif
