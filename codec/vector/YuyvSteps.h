// The YUYV conversion's vector step, written once over the vector layer: per 32-bit lane one
// group Y0 Cb Y1 Cr, the integer steps of ConvertYuyvPortable; the saturating packs do the
// clamping to 0..255. Included inside a width's namespace after its layer; each width adds
// only how it stores a step's bytes.
//
// The step works on 16-bit halves of each group's 32-bit lane: (Y0, Y1) and (Cb, Cr). High
// parts: madd with the multiplier in one half and 0 (or the other coefficient) in the other
// gives Kh d, or kgbh cb + kgrh cr at once, exactly in 32 bits. Low parts: mulhi gives
// floor(d Kl' / 2^16) with Kl read as a signed 16-bit number Kl' = Kl - 2^16 when Kl >= 2^15,
// which is exactly d too low; the fix adds d back in those halves.
#pragma once

// Byte shuffles that interleave, per 128-bit block of four groups, A = [B0 x4, G0 x4, R0 x4,
// B1 x4] and B = [G1 x4, R1 x4] into the 24 bytes B0 G0 R0 B1 G1 R1 of its groups (the first
// 16 and the next 8 of them).
constexpr std::array<std::uint8_t, 16> InterleaveMask(bool fromA, int firstOut) {
  std::array<std::uint8_t, 16> m{};
  for (int q = 0; q < 16; ++q) {
    const int out = firstOut + q, group = out / 6, field = out % 6;
    int index = -1;
    if (out < 24) {
      if (fromA && field < 4) index = 4 * field + group;
      if (!fromA && field >= 4) index = 4 * (field - 4) + group;
    }
    m[static_cast<std::size_t>(q)] = index < 0 ? 0x80 : static_cast<std::uint8_t>(index);
  }
  return m;
}
constexpr auto MaskA0 = InterleaveMask(true, 0), MaskB0 = InterleaveMask(false, 0),
               MaskA1 = InterleaveMask(true, 16), MaskB1 = InterleaveMask(false, 16);

inline Vec Pair(std::int32_t low, std::int32_t high) { return Splat32(PairPattern(low, high)); }
inline Vec FixMask(std::int32_t low, std::int32_t high) { return Splat32(FixPattern(low, high)); }
// The two 16-bit halves of each 32-bit lane, sign-extended (the low one as 1 x low + 0 x high).
inline Vec LowHalf(Vec x) { return MulAddPairs16(x, Splat32(1)); }
inline Vec HighHalf(Vec x) { return ShiftRight32<16>(x); }
// floor(d Kl / 2^16) per 16-bit half.
inline Vec LowTerms(Vec d, Vec kl, Vec fix) { return Add16(MulHigh16(d, kl), And(d, fix)); }

// All rows of the frame into the bitmap, sizeof(Vec) / 4 groups a step (the groups of a row
// past the last whole step by the portable kernel, whose bytes every kernel gives); store(out,
// first, second) writes a step's bytes, per 128-bit block 16 in `first` and 8 in `second`. Inlined
// into each kernel: as a function of its own (GCC's choice) the loop kept a constant fewer in
// registers and counted 1.8 % more instructions.
template <class StoreStep>
[[gnu::always_inline]] inline void ConvertYuyvRows(const std::uint8_t* frame,
                                                   const ColorCoefficients& set,
                                                   std::uint8_t* bitmap, std::size_t width,
                                                   std::size_t height, StoreStep store) {
  constexpr std::size_t groups = sizeof(Vec) / 4;
  const SplitCoefficient s = Split(set.lumaScale), kb = Split(set.blueFromCb),
                         kgb = Split(set.greenFromCb), kgr = Split(set.greenFromCr),
                         kr = Split(set.redFromCr);
  const Vec y0High = Pair(s.high, 0), y1High = Pair(0, s.high);
  const Vec yLow = Pair(s.low, s.low), yFix = FixMask(s.low, s.low);
  const Vec blueHigh = Pair(kb.high, 0), redHigh = Pair(0, kr.high),
            greenHigh = Pair(kgb.high, kgr.high);
  const Vec blueRedLow = Pair(kb.low, kr.low), blueRedFix = FixMask(kb.low, kr.low);
  const Vec greenLow = Pair(kgb.low, kgr.low), greenFix = FixMask(kgb.low, kgr.low);
  const Vec ones = Splat16(1), byteMask = Splat16(0xFF);
  const Vec offset = Splat16(static_cast<std::int16_t>(set.lumaOffset));
  const Vec c128 = Splat16(128);
  const Vec ma0 = BroadcastBlock(MaskA0.data()), mb0 = BroadcastBlock(MaskB0.data()),
            ma1 = BroadcastBlock(MaskA1.data()), mb1 = BroadcastBlock(MaskB1.data());
  const std::size_t rowGroups = width / 2, stepGroups = rowGroups - rowGroups % groups;
  for (std::size_t r = 0; r < height; ++r) {
    const std::uint8_t* in = frame + r * 2 * width;
    std::uint8_t* out = bitmap + (height - 1 - r) * 3 * width;
    for (std::size_t i = 0; i < stepGroups; i += groups, in += 4 * groups, out += 6 * groups) {
      const Vec v = LoadU(in);
      const Vec y = Sub16(And(v, byteMask), offset);         // Y0, Y1
      const Vec c = Sub16(ShiftRightLogical16<8>(v), c128);  // Cb, Cr
      // the output rounding (128) rides on the luma low terms: |floor(d Kl / 2^16)| <= 255
      const Vec yl = Add16(LowTerms(y, yLow, yFix), c128);
      const Vec t0 = Add32(MulAddPairs16(y, y0High), LowHalf(yl));
      const Vec t1 = Add32(MulAddPairs16(y, y1High), HighHalf(yl));
      const Vec brl = LowTerms(c, blueRedLow, blueRedFix);
      const Vec blueTerm = Add32(MulAddPairs16(c, blueHigh), LowHalf(brl));
      const Vec redTerm = Add32(MulAddPairs16(c, redHigh), HighHalf(brl));
      const Vec gl = MulAddPairs16(LowTerms(c, greenLow, greenFix), ones);
      const Vec greenSum = Add32(MulAddPairs16(c, greenHigh), gl);
      const Vec b0 = ShiftRight32<8>(Add32(t0, blueTerm));
      const Vec g0 = ShiftRight32<8>(Sub32(t0, greenSum));
      const Vec r0 = ShiftRight32<8>(Add32(t0, redTerm));
      const Vec b1 = ShiftRight32<8>(Add32(t1, blueTerm));
      const Vec g1 = ShiftRight32<8>(Sub32(t1, greenSum));
      const Vec r1 = ShiftRight32<8>(Add32(t1, redTerm));
      const Vec a = PackUnsigned16(PackSigned32(b0, g0), PackSigned32(r0, b1));
      const Vec pg = PackSigned32(g1, r1);
      const Vec b = PackUnsigned16(pg, pg);
      const Vec first = Or(ShuffleBytes(a, ma0), ShuffleBytes(b, mb0));
      const Vec second = Or(ShuffleBytes(a, ma1), ShuffleBytes(b, mb1));
      store(out, first, second);
    }
    if (stepGroups != rowGroups) ConvertYuyvGroupsPortable(in, set, out, rowGroups - stepGroups);
  }
}
