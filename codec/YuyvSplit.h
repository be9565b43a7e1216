// The fixed-point pieces every YUYV kernel shares. A coefficient K splits into K = Kh 2^16 + Kl
// with 0 <= Kl < 2^16, so that floor(K d / 2^16) = Kh d + floor(Kl d / 2^16) exactly, with both
// products in 32 bits for |d| <= 255. In an unnamed namespace: each kernel file, whatever its
// instruction set, compiles its own copy.
#pragma once

#include <cstdint>

namespace {

struct SplitCoefficient {
  std::int32_t high;  // K >> 16
  std::int32_t low;   // K & 0xFFFF
};
constexpr SplitCoefficient Split(std::int32_t k) { return {k >> 16, k & 0xFFFF}; }
// The same split with the low part centred on 0, -2^15 <= Kl < 2^15, for the vector kernels:
// the identity holds as above, and Kl is then a signed 16-bit multiplier as it stands. Kh
// reaches 2^15, past a signed 16-bit multiplier, only for K >= 2^31 - 2^15.
constexpr SplitCoefficient CentredSplit(std::int32_t k) {
  const std::int64_t high = (std::int64_t{k} + 0x8000) >> 16;
  return {static_cast<std::int32_t>(high), static_cast<std::int32_t>(k - high * 0x10000)};
}
constexpr bool CentredSplitFits(std::int32_t k) { return k < 0x7FFF8000; }
static_assert(CentredSplit(0x00018000).high == 2 && CentredSplit(0x00018000).low == -0x8000);
static_assert(CentredSplit(0x7FFF7FFF).high == 0x7FFF &&
              CentredSplit(-0x7FFFFFFF - 1).high == -0x8000);
constexpr std::int32_t SplitTerm(SplitCoefficient k, std::int32_t d) {
  return k.high * d + ((k.low * d) >> 16);
}

// The vector kernels' 32-bit pairs of 16-bit multipliers, and the masks of the halves whose
// multiplier reads as negative (Kl >= 2^15) when taken as a signed 16-bit number.
constexpr std::int32_t PairPattern(std::int32_t low, std::int32_t high) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(low & 0xFFFF) |
                                   static_cast<std::uint32_t>(high) << 16);
}
constexpr std::int32_t FixPattern(std::int32_t low, std::int32_t high) {
  return PairPattern(low >= 0x8000 ? 0xFFFF : 0, high >= 0x8000 ? 0xFFFF : 0);
}

}  // namespace
