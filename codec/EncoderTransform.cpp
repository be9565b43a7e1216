// The encoder's scalar kernels: colour conversion to 4:2:2 with 17 fraction bits, the AAN
// forward DCT (2.30 fixed point) and quantisation by multiplication. The vector kernels
// (vector/) give the same values.
#include <cstddef>
#include <cstdint>

#include "CodecTables.h"
#include "DisplayBitmap.h"
#include "EncoderInternals.h"
#include "JpegEncoder.h"
#include "Kernels.h"

namespace {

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

}  // namespace

// Two blocks in a row (128 values) with the same multipliers: both quantised blocks in a row
// and the masks of their non-zero values.
void TransformQuantisePairScalar(std::int32_t* blocks, const std::uint32_t* multipliers,
                                 std::int32_t* quantised, std::uint64_t* nonzero) {
  nonzero[0] = TransformQuantiseScalar(blocks, multipliers, quantised);
  nonzero[1] = TransformQuantiseScalar(blocks + 64, multipliers, quantised + 64);
}

// Colour conversion of the MCU whose top row is at topRow into the four blocks.
void LoadMcuScalar(const std::uint8_t* topRow, std::size_t rowBytes, McuCoefficients& mcu) {
  std::int32_t* luma = mcu.block[0];  // blocks 0 and 1 as 128 values
  for (std::size_t r = 0; r < 8; ++r) {
    const std::uint8_t* row = topRow - r * rowBytes;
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

void ForwardDctBlock(std::int32_t* block) { ForwardDctScalar(block); }
