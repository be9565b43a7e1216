// Scaled 8 x 8 inverse DCT of Arai, Agui and Nakajima in 32-bit integers (constants in 2.29
// fixed point), and the full-range JFIF colour output of one 16 x 8 MCU (constants in 2.30).
// The input carries the scaling through the prescaled dequantisation; the output keeps the
// whole gain of the transform: (sample - 128) x 2^18. Sums wrap in 32 bits, as damaged data
// may make them do; only that MCU's pixels are then meaningless.
#include <cstddef>
#include <cstdint>

#include "CodecTables.h"
#include "DisplayBitmap.h"
#include "JpegDecoder.h"

namespace {

constexpr std::int32_t C1 = 0x2D413CCC;  // sqrt(2)
constexpr std::int32_t C2 = 0x3B20D79D;  // 2 cos(pi/8)
constexpr std::int32_t C3 = 0x22A2F4F7;  // 2 (cos(pi/8) - cos(3pi/8))
constexpr std::int32_t C4 = 0x539EBA43;  // 2 (cos(pi/8) + cos(3pi/8))

// Wrapping 32-bit arithmetic without undefined behaviour.
inline std::int32_t Add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t Sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
inline std::int32_t M(std::int32_t a, std::int32_t k) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(a) * k) >> 29);
}

// One-dimensional transform of the eight values at v[0], v[stride], ... v[7 stride].
inline void Idct1d(std::int32_t* v, std::size_t stride) {
  const std::int32_t x0 = v[0], x1 = v[stride], x2 = v[2 * stride], x3 = v[3 * stride],
                     x4 = v[4 * stride], x5 = v[5 * stride], x6 = v[6 * stride], x7 = v[7 * stride];
  // With only the DC term every output equals it: a shortcut that gives the same result.
  if ((x1 | x2 | x3 | x4 | x5 | x6 | x7) == 0) {
    for (std::size_t i = 1; i < 8; ++i) v[i * stride] = x0;
    return;
  }
  const std::int32_t a = Add(x0, x4), b = Sub(x0, x4), c = Add(x2, x6);
  const std::int32_t d = Sub(M(Sub(x2, x6), C1), c);
  const std::int32_t e0 = Add(a, c), e3 = Sub(a, c), e1 = Add(b, d), e2 = Sub(b, d);
  const std::int32_t z13 = Add(x5, x3), z10 = Sub(x5, x3), z11 = Add(x1, x7), z12 = Sub(x1, x7);
  const std::int32_t t7 = Add(z11, z13), z5 = M(Add(z10, z12), C2);
  const std::int32_t f = Sub(z5, M(z12, C3)), t12 = Sub(z5, M(z10, C4)), t11 = M(Sub(z11, z13), C1);
  const std::int32_t t6 = Sub(t12, t7), t5 = Sub(t11, t6), t4 = Sub(f, t5);
  v[0] = Add(e0, t7);
  v[7 * stride] = Sub(e0, t7);
  v[stride] = Add(e1, t6);
  v[6 * stride] = Sub(e1, t6);
  v[2 * stride] = Add(e2, t5);
  v[5 * stride] = Sub(e2, t5);
  v[3 * stride] = Add(e3, t4);
  v[4 * stride] = Sub(e3, t4);
}

inline std::uint8_t Clamp(std::int32_t v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

inline std::int32_t ChromaTerm(std::int32_t c, std::int64_t k) {
  return static_cast<std::int32_t>((c * k) >> 48);
}

}  // namespace

void InverseDctBlock(std::int32_t* block) {
  for (std::size_t col = 0; col < 8; ++col) Idct1d(block + col, 8);
  for (std::size_t row = 0; row < 8; ++row) Idct1d(block + 8 * row, 1);
}

void InverseDct() {
  for (auto& block : mcuCoefficients.block) InverseDctBlock(block);
}

void StoreMcuPixels(int mcuRow, int mcuColumn) {
  const std::int32_t* luma = mcuCoefficients.block[0];  // blocks 0 and 1 as 128 values
  const std::int32_t* cbBlock = mcuCoefficients.block[2];
  const std::int32_t* crBlock = mcuCoefficients.block[3];
  for (std::size_t r = 0; r < 8; ++r) {
    const std::size_t y = 8 * static_cast<std::size_t>(mcuRow) + r;
    std::uint8_t* out =
        displayBitmap.bytes + DisplayPixelOffset(16 * static_cast<std::size_t>(mcuColumn), y);
    for (std::size_t c = 0; c < 8; ++c) {
      const std::size_t n = 8 * r + c;
      const std::int32_t cb = cbBlock[n], cr = crBlock[n];
      const std::int32_t bt = ChromaTerm(cb, 0x716872B0);
      const std::int32_t rt = ChromaTerm(cr, 0x59BA5E35);
      const std::int32_t gt = ChromaTerm(cb, 0x160663C7) + ChromaTerm(cr, 0x2DB47842);
      const std::int32_t* pair = luma + 2 * ChromaToLumaPair[n];
      for (std::size_t i = 0; i < 2; ++i) {
        // floor((y + 2^25) / 2^18) without the overflow the addition could cause
        const std::int32_t yi = (pair[i] >> 18) + 128;
        std::uint8_t* px = out + 6 * c + 3 * i;
        px[0] = Clamp(yi + bt);
        px[1] = Clamp(yi - gt);
        px[2] = Clamp(yi + rt);
      }
    }
  }
}
