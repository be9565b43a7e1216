// The vector steps that every width shares, written once over the vector layer (Vec and the
// operations of Avx2Vector.h): the fixed-point multiply, the 8 x 8 transpose, the 1-D inverse
// and forward DCTs and the encoder's luma term. Included inside a width's namespace after its
// layer, so that each width compiles its own copy with its own instructions; it includes
// nothing itself. The steps are those of the scalar code in InverseDct.cpp and
// EncoderTransform.cpp, lane for lane, and give the same values.
#pragma once

// Bits Shift to Shift + 31 of each 64-bit product a k, per 32-bit lane: the low 32 bits of the
// product shifted right by Shift (the scalar M of the transforms).
template <int Shift>
Vec MulFixed(Vec a, Vec k) {
  const Vec even = ShiftRight64<Shift>(MulEven32(a, k));
  const Vec odd = ShiftLeft64<32 - Shift>(MulEven32(ShiftRight64<32>(a), k));
  return OddEven32(odd, even);
}

// Row i of the 8 x 8 matrix in r[i] becomes column i (per 256-bit half, where a register
// holds two).
inline void Transpose8(Vec* r) {
  const Vec t0 = InterleaveLower32(r[0], r[1]), t1 = InterleaveUpper32(r[0], r[1]),
            t2 = InterleaveLower32(r[2], r[3]), t3 = InterleaveUpper32(r[2], r[3]),
            t4 = InterleaveLower32(r[4], r[5]), t5 = InterleaveUpper32(r[4], r[5]),
            t6 = InterleaveLower32(r[6], r[7]), t7 = InterleaveUpper32(r[6], r[7]);
  const Vec u0 = InterleaveLower64(t0, t2), u1 = InterleaveUpper64(t0, t2),
            u2 = InterleaveLower64(t1, t3), u3 = InterleaveUpper64(t1, t3),
            u4 = InterleaveLower64(t4, t6), u5 = InterleaveUpper64(t4, t6),
            u6 = InterleaveLower64(t5, t7), u7 = InterleaveUpper64(t5, t7);
  r[0] = LowerBlocks(u0, u4);
  r[1] = LowerBlocks(u1, u5);
  r[2] = LowerBlocks(u2, u6);
  r[3] = LowerBlocks(u3, u7);
  r[4] = UpperBlocks(u0, u4);
  r[5] = UpperBlocks(u1, u5);
  r[6] = UpperBlocks(u2, u6);
  r[7] = UpperBlocks(u3, u7);
}

// The scaled AAN inverse DCT of eight columns at once (2.29 fixed point), in place.
inline void InverseDct1d(Vec* x) {
  const Vec c1 = Splat32(IdctC1), c2 = Splat32(IdctC2), c3 = Splat32(IdctC3), c4 = Splat32(IdctC4);
  const Vec a = Add32(x[0], x[4]), b = Sub32(x[0], x[4]);
  const Vec c = Add32(x[2], x[6]);
  const Vec d = Sub32(MulFixed<29>(Sub32(x[2], x[6]), c1), c);
  const Vec e0 = Add32(a, c), e3 = Sub32(a, c), e1 = Add32(b, d), e2 = Sub32(b, d);
  const Vec z13 = Add32(x[5], x[3]), z10 = Sub32(x[5], x[3]), z11 = Add32(x[1], x[7]),
            z12 = Sub32(x[1], x[7]);
  const Vec t7 = Add32(z11, z13), z5 = MulFixed<29>(Add32(z10, z12), c2);
  const Vec f = Sub32(z5, MulFixed<29>(z12, c3)), t12 = Sub32(z5, MulFixed<29>(z10, c4)),
            t11 = MulFixed<29>(Sub32(z11, z13), c1);
  const Vec t6 = Sub32(t12, t7), t5 = Sub32(t11, t6), t4 = Sub32(f, t5);
  x[0] = Add32(e0, t7);
  x[7] = Sub32(e0, t7);
  x[1] = Add32(e1, t6);
  x[6] = Sub32(e1, t6);
  x[2] = Add32(e2, t5);
  x[5] = Sub32(e2, t5);
  x[3] = Add32(e3, t4);
  x[4] = Sub32(e3, t4);
}

// The AAN forward DCT of eight columns at once (2.30 fixed point), in place.
inline void ForwardDct1d(Vec* d) {
  const Vec f1 = Splat32(FdctF1), f2 = Splat32(FdctF2), f3 = Splat32(FdctF3), f4 = Splat32(FdctF4);
  const Vec t0 = Add32(d[0], d[7]), t7 = Sub32(d[0], d[7]), t1 = Add32(d[1], d[6]),
            t6 = Sub32(d[1], d[6]), t2 = Add32(d[2], d[5]), t5 = Sub32(d[2], d[5]),
            t3 = Add32(d[3], d[4]), t4 = Sub32(d[3], d[4]);
  const Vec w10 = Add32(t4, t5), w11 = Add32(t5, t6), w12 = Add32(t6, t7);
  const Vec z5 = MulFixed<30>(Sub32(w10, w12), f1);
  const Vec z2 = Add32(MulFixed<30>(w10, f2), z5), z4 = Add32(MulFixed<30>(w12, f3), z5),
            z3 = MulFixed<30>(w11, f4);
  const Vec z11 = Add32(t7, z3), z13 = Sub32(t7, z3);
  d[5] = Add32(z13, z2);
  d[3] = Sub32(z13, z2);
  d[1] = Add32(z11, z4);
  d[7] = Sub32(z11, z4);
  const Vec e10 = Add32(t0, t3), e13 = Sub32(t0, t3), e11 = Add32(t1, t2), e12 = Sub32(t1, t2);
  d[0] = Add32(e10, e11);
  d[4] = Sub32(e10, e11);
  const Vec z1 = MulFixed<30>(Add32(e12, e13), f4);
  d[2] = Add32(e13, z1);
  d[6] = Sub32(e13, z1);
}

// The 2-D transforms of the 8 x 8 block(s) whose rows are r[0] to r[7], in place: the columns
// (lane j of row vector i is row i, column j), then the rows.
inline void InverseDct2d(Vec* r) {
  InverseDct1d(r);
  Transpose8(r);
  InverseDct1d(r);
  Transpose8(r);
}
inline void ForwardDct2d(Vec* r) {
  ForwardDct1d(r);
  Transpose8(r);
  ForwardDct1d(r);
  Transpose8(r);
}

// The encoder's luma term floor(v k / 2^14) of bytes v (in 32-bit lanes) as v (k >> 14) +
// floor(v (k & 0x3FFF) / 2^14): exact in 32-bit lanes.
inline Vec LumaTerm(Vec v, std::uint32_t k) {
  const Vec high = Splat32(static_cast<std::int32_t>(k >> 14));
  const Vec low = Splat32(static_cast<std::int32_t>(k & 0x3FFF));
  return Add32(MulLow32(v, high), ShiftRightLogical32<14>(MulAddPairs16(v, low)));
}
