// The YUYV conversion's vector step, written once over the vector layer: per 32-bit lane one
// group Y0 Cb Y1 Cr, the integer steps of ConvertYuyvPortable; the packs that saturate to
// unsigned 16 bits do the clamping to 0..255. Included inside a width's namespace after its layer;
// each width adds only how it stores a step's bytes.
//
// The step works on 16-bit halves of each group's 32-bit lane: (Y0, Y1) and (Cb, Cr). High
// parts: madd with the multiplier in one half and 0 (or the other coefficient) in the other
// gives Kh d, or kgbh cb + kgrh cr at once, exactly in 32 bits. Low parts: mulhi gives
// floor(d Kl' / 2^16) with Kl read as a signed 16-bit number Kl' = Kl - 2^16 when Kl >= 2^15,
// which is exactly d too low; the fix adds d back in those halves. With the centred split
// (YuyvSplit.h), which every set takes unless a coefficient is within 2^15 of 2^31, Kl is
// already signed and mulhi alone gives the low term.
#pragma once

// Byte shuffles that interleave, per 128-bit block of four groups, the three unsigned 16-bit
// packs P0 = [B0 x4, G0 x4], P1 = [R0 x4, B1 x4] and P2 = [G1 x4, R1 x4] into the 24 bytes
// B0 G0 R0 B1 G1 R1 of its groups (the first 16 and the next 8 of them). Each picks the upper
// byte of a 16-bit value: for a sum s clamped to 0..65535, that is s / 256 clamped to 0..255,
// the output byte.
constexpr std::array<std::uint8_t, 16> InterleaveMask(int source, int firstOut) {
  std::array<std::uint8_t, 16> m{};
  for (int q = 0; q < 16; ++q) {
    const int out = firstOut + q, group = out / 6, field = out % 6;
    const bool picked = out < 24 && field / 2 == source;
    m[static_cast<std::size_t>(q)] =
        picked ? static_cast<std::uint8_t>(8 * (field % 2) + 2 * group + 1) : 0x80;
  }
  return m;
}
constexpr auto Mask00 = InterleaveMask(0, 0), Mask10 = InterleaveMask(1, 0),
               Mask20 = InterleaveMask(2, 0), Mask01 = InterleaveMask(0, 16),
               Mask11 = InterleaveMask(1, 16), Mask21 = InterleaveMask(2, 16);

inline Vec Pair(std::int32_t low, std::int32_t high) { return Splat32(PairPattern(low, high)); }
inline Vec FixMask(std::int32_t low, std::int32_t high) { return Splat32(FixPattern(low, high)); }
// The two 16-bit halves of each 32-bit lane, sign-extended (the low one as 1 x low + 0 x high).
inline Vec LowHalf(Vec x) { return MulAddPairs16(x, Splat32(1)); }
inline Vec HighHalf(Vec x) { return ShiftRight32<16>(x); }
// floor(d Kl / 2^16) per 16-bit half; with the centred split every Kl reads as it is.
template <bool Centred>
Vec LowTerms(Vec d, Vec kl, Vec fix) {
  if constexpr (Centred) return MulHigh16(d, kl);
  return Add16(MulHigh16(d, kl), And(d, fix));
}

// The rows with one way of splitting the coefficients: the centred split where every high part
// fits 16 bits, which saves the fix of each low term, else the split with 0 <= Kl < 2^16.
template <bool Centred, class StoreStep>
[[gnu::always_inline]] inline void ConvertYuyvRowsSplit(const std::uint8_t* frame,
                                                        const ColorCoefficients& set,
                                                        std::uint8_t* bitmap, std::size_t width,
                                                        std::size_t height, StoreStep store) {
  constexpr std::size_t groups = sizeof(Vec) / 4;
  constexpr auto split = Centred ? CentredSplit : Split;
  const SplitCoefficient s = split(set.lumaScale), kb = split(set.blueFromCb),
                         kgb = split(set.greenFromCb), kgr = split(set.greenFromCr),
                         kr = split(set.redFromCr);
  const Vec y0High = Pair(s.high, 0), y1High = Pair(0, s.high);
  const Vec yLow = Pair(s.low, s.low), yFix = FixMask(s.low, s.low);
  const Vec blueHigh = Pair(kb.high, 0), redHigh = Pair(0, kr.high),
            greenHigh = Pair(kgb.high, kgr.high);
  const Vec blueRedLow = Pair(kb.low, kr.low), blueRedFix = FixMask(kb.low, kr.low);
  const Vec greenLow = Pair(kgb.low, kgr.low), greenFix = FixMask(kgb.low, kgr.low);
  const Vec ones = Splat16(1), byteMask = Splat16(0xFF);
  const Vec offset = Splat16(static_cast<std::int16_t>(set.lumaOffset));
  const Vec c128 = Splat16(128);
  const Vec m00 = BroadcastBlock(Mask00.data()), m10 = BroadcastBlock(Mask10.data()),
            m20 = BroadcastBlock(Mask20.data()), m01 = BroadcastBlock(Mask01.data()),
            m11 = BroadcastBlock(Mask11.data()), m21 = BroadcastBlock(Mask21.data());
  const std::size_t rowGroups = width / 2, stepGroups = rowGroups - rowGroups % groups;
  for (std::size_t r = 0; r < height; ++r) {
    const std::uint8_t* in = frame + r * 2 * width;
    std::uint8_t* out = bitmap + (height - 1 - r) * 3 * width;
    for (std::size_t i = 0; i < stepGroups; i += groups, in += 4 * groups, out += 6 * groups) {
      const Vec v = LoadU(in);
      const Vec y = Sub16(And(v, byteMask), offset);         // Y0, Y1
      const Vec c = Sub16(ShiftRightLogical16<8>(v), c128);  // Cb, Cr
      // the output rounding (128) rides on the luma low terms: |floor(d Kl / 2^16)| <= 255
      const Vec yl = Add16(LowTerms<Centred>(y, yLow, yFix), c128);
      const Vec t0 = Add32(MulAddPairs16(y, y0High), LowHalf(yl));
      const Vec t1 = Add32(MulAddPairs16(y, y1High), HighHalf(yl));
      const Vec brl = LowTerms<Centred>(c, blueRedLow, blueRedFix);
      const Vec blueTerm = Add32(MulAddPairs16(c, blueHigh), LowHalf(brl));
      const Vec redTerm = Add32(MulAddPairs16(c, redHigh), HighHalf(brl));
      const Vec gl = MulAddPairs16(LowTerms<Centred>(c, greenLow, greenFix), ones);
      const Vec greenSum = Add32(MulAddPairs16(c, greenHigh), gl);
      // the sums before the division by 256: the interleave takes their upper bytes
      const Vec p0 = PackUnsigned32(Add32(t0, blueTerm), Sub32(t0, greenSum));
      const Vec p1 = PackUnsigned32(Add32(t0, redTerm), Add32(t1, blueTerm));
      const Vec p2 = PackUnsigned32(Sub32(t1, greenSum), Add32(t1, redTerm));
      const Vec first = Or(Or(ShuffleBytes(p0, m00), ShuffleBytes(p1, m10)), ShuffleBytes(p2, m20));
      const Vec second =
          Or(Or(ShuffleBytes(p0, m01), ShuffleBytes(p1, m11)), ShuffleBytes(p2, m21));
      store(out, first, second);
    }
    if (stepGroups != rowGroups) ConvertYuyvGroupsPortable(in, set, out, rowGroups - stepGroups);
  }
}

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
  if (CentredSplitFits(set.lumaScale) && CentredSplitFits(set.blueFromCb) &&
      CentredSplitFits(set.greenFromCb) && CentredSplitFits(set.greenFromCr) &&
      CentredSplitFits(set.redFromCr)) {
    ConvertYuyvRowsSplit<true>(frame, set, bitmap, width, height, store);
  } else {
    ConvertYuyvRowsSplit<false>(frame, set, bitmap, width, height, store);
  }
}
