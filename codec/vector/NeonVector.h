// The vector layer for NEON: eight 32-bit lanes in two 128-bit registers, so that the shared
// steps (Transforms.h, YuyvSteps.h) see the 256-bit width of Avx2Vector.h, whose 128-bit
// blocks are the two registers here. Included inside namespace neon of a file compiled for
// aarch64, after <arm_neon.h>; it includes nothing itself.
#pragma once

struct Vec {
  int32x4_t lo, hi;  // block 0 (lanes 0-3), block 1 (lanes 4-7)
};

// One operation on each block; the lambda gets the blocks as int32x4_t.
template <class Op>
inline Vec EachBlock(Vec a, Op op) {
  return {op(a.lo), op(a.hi)};
}
template <class Op>
inline Vec EachBlock(Vec a, Vec b, Op op) {
  return {op(a.lo, b.lo), op(a.hi, b.hi)};
}

inline Vec Splat32(std::int32_t v) { return {vdupq_n_s32(v), vdupq_n_s32(v)}; }
inline Vec Splat16(std::int16_t v) {
  const int32x4_t s = vreinterpretq_s32_s16(vdupq_n_s16(v));
  return {s, s};
}
inline Vec LoadU(const void* p) {
  const auto* bytes = static_cast<const std::uint8_t*>(p);
  return {vreinterpretq_s32_u8(vld1q_u8(bytes)), vreinterpretq_s32_u8(vld1q_u8(bytes + 16))};
}
// The 16 bytes at p in both blocks.
inline Vec BroadcastBlock(const void* p) {
  const int32x4_t b = vreinterpretq_s32_u8(vld1q_u8(static_cast<const std::uint8_t*>(p)));
  return {b, b};
}
inline void StoreU(void* p, Vec a) {
  auto* bytes = static_cast<std::uint8_t*>(p);
  vst1q_u8(bytes, vreinterpretq_u8_s32(a.lo));
  vst1q_u8(bytes + 16, vreinterpretq_u8_s32(a.hi));
}

inline Vec Add32(Vec a, Vec b) { return EachBlock(a, b, vaddq_s32); }
inline Vec Sub32(Vec a, Vec b) { return EachBlock(a, b, vsubq_s32); }
inline Vec Add16(Vec a, Vec b) {
  return EachBlock(a, b, [](int32x4_t x, int32x4_t y) {
    return vreinterpretq_s32_s16(vaddq_s16(vreinterpretq_s16_s32(x), vreinterpretq_s16_s32(y)));
  });
}
inline Vec Sub16(Vec a, Vec b) {
  return EachBlock(a, b, [](int32x4_t x, int32x4_t y) {
    return vreinterpretq_s32_s16(vsubq_s16(vreinterpretq_s16_s32(x), vreinterpretq_s16_s32(y)));
  });
}
inline Vec And(Vec a, Vec b) { return EachBlock(a, b, vandq_s32); }
inline Vec Or(Vec a, Vec b) { return EachBlock(a, b, vorrq_s32); }

template <int Bits>
Vec ShiftRight64(Vec a) {  // logical
  return EachBlock(a, [](int32x4_t x) {
    return vreinterpretq_s32_u64(vshrq_n_u64(vreinterpretq_u64_s32(x), Bits));
  });
}
template <int Bits>
Vec ShiftLeft64(Vec a) {
  return EachBlock(a, [](int32x4_t x) {
    return vreinterpretq_s32_u64(vshlq_n_u64(vreinterpretq_u64_s32(x), Bits));
  });
}
template <int Bits>
Vec ShiftLeft32(Vec a) {
  return EachBlock(a, [](int32x4_t x) { return vshlq_n_s32(x, Bits); });
}
template <int Bits>
Vec ShiftRight32(Vec a) {  // arithmetic
  return EachBlock(a, [](int32x4_t x) { return vshrq_n_s32(x, Bits); });
}
template <int Bits>
Vec ShiftRightLogical32(Vec a) {
  return EachBlock(a, [](int32x4_t x) {
    return vreinterpretq_s32_u32(vshrq_n_u32(vreinterpretq_u32_s32(x), Bits));
  });
}
template <int Bits>
Vec ShiftRightLogical16(Vec a) {
  return EachBlock(a, [](int32x4_t x) {
    return vreinterpretq_s32_u16(vshrq_n_u16(vreinterpretq_u16_s32(x), Bits));
  });
}

// The signed 64-bit products of the even 32-bit lanes (their low halves, narrowed, are the
// even lanes).
inline Vec MulEven32(Vec a, Vec b) {
  return EachBlock(a, b, [](int32x4_t x, int32x4_t y) {
    return vreinterpretq_s32_s64(
        vmull_s32(vmovn_s64(vreinterpretq_s64_s32(x)), vmovn_s64(vreinterpretq_s64_s32(y))));
  });
}
// The low 32 bits of each product.
inline Vec MulLow32(Vec a, Vec b) { return EachBlock(a, b, vmulq_s32); }
// The upper 16 bits of each signed 16-bit product.
inline Vec MulHigh16(Vec a, Vec b) {
  return EachBlock(a, b, [](int32x4_t x, int32x4_t y) {
    const int16x8_t x16 = vreinterpretq_s16_s32(x), y16 = vreinterpretq_s16_s32(y);
    const int32x4_t low = vmull_s16(vget_low_s16(x16), vget_low_s16(y16));
    const int32x4_t high = vmull_high_s16(x16, y16);
    return vreinterpretq_s32_s16(
        vuzp2q_s16(vreinterpretq_s16_s32(low), vreinterpretq_s16_s32(high)));
  });
}
// Per 32-bit lane: the sum of the products of its two signed 16-bit halves.
inline Vec MulAddPairs16(Vec a, Vec b) {
  return EachBlock(a, b, [](int32x4_t x, int32x4_t y) {
    const int16x8_t x16 = vreinterpretq_s16_s32(x), y16 = vreinterpretq_s16_s32(y);
    return vpaddq_s32(vmull_s16(vget_low_s16(x16), vget_low_s16(y16)), vmull_high_s16(x16, y16));
  });
}
// The odd 32-bit lanes of `odd`, the even ones of `even`.
inline Vec OddEven32(Vec odd, Vec even) {
  const uint32x4_t oddLanes = vreinterpretq_u32_u64(vdupq_n_u64(0xFFFFFFFF00000000u));
  return EachBlock(odd, even,
                   [oddLanes](int32x4_t o, int32x4_t e) { return vbslq_s32(oddLanes, o, e); });
}

// The pack that saturates to unsigned 16 bits, per block: a's lanes, then b's.
inline Vec PackUnsigned32(Vec a, Vec b) {
  return EachBlock(a, b, [](int32x4_t x, int32x4_t y) {
    return vreinterpretq_s32_u16(vcombine_u16(vqmovun_s32(x), vqmovun_s32(y)));
  });
}
// Bytes of `a` picked within each block; an index of 0x80 (any beyond 15) gives zero.
inline Vec ShuffleBytes(Vec a, Vec pattern) {
  return EachBlock(a, pattern, [](int32x4_t x, int32x4_t p) {
    return vreinterpretq_s32_u8(vqtbl1q_u8(vreinterpretq_u8_s32(x), vreinterpretq_u8_s32(p)));
  });
}

inline Vec InterleaveLower32(Vec a, Vec b) { return EachBlock(a, b, vzip1q_s32); }
inline Vec InterleaveUpper32(Vec a, Vec b) { return EachBlock(a, b, vzip2q_s32); }
inline Vec InterleaveLower64(Vec a, Vec b) {
  return EachBlock(a, b, [](int32x4_t x, int32x4_t y) {
    return vreinterpretq_s32_s64(vzip1q_s64(vreinterpretq_s64_s32(x), vreinterpretq_s64_s32(y)));
  });
}
inline Vec InterleaveUpper64(Vec a, Vec b) {
  return EachBlock(a, b, [](int32x4_t x, int32x4_t y) {
    return vreinterpretq_s32_s64(vzip2q_s64(vreinterpretq_s64_s32(x), vreinterpretq_s64_s32(y)));
  });
}
// The transpose's last step: the lower blocks of a and b, and their upper ones.
inline Vec LowerBlocks(Vec a, Vec b) { return {a.lo, b.lo}; }
inline Vec UpperBlocks(Vec a, Vec b) { return {a.hi, b.hi}; }
