// Scaled 8 x 8 inverse DCT of Arai, Agui and Nakajima in 32-bit integers (constants in 2.29
// fixed point): the scalar kernel and the decoder's entry points, which run the kernel of the
// set in force. The input carries the scaling through the prescaled dequantisation; the output
// keeps the whole gain of the transform: (sample - 128) x 2^18. Sums wrap in 32 bits, as
// damaged data may make them do; only that MCU's pixels are then meaningless.
#include <cstddef>
#include <cstdint>

#include "InverseDct1d.h"
#include "JpegDecoder.h"
#include "Kernels.h"

namespace {

// The 1-D transform in place.
inline void Idct1d(std::int32_t* v, std::size_t stride) {
  const Eight e = Idct1dOf(v, stride);
  for (std::size_t i = 0; i < 8; ++i) v[i * stride] = e.o[i];
}

}  // namespace

void InverseDctBlockScalar(std::int32_t* block) {
  for (std::size_t col = 0; col < 8; ++col) Idct1d(block + col, 8);
  for (std::size_t row = 0; row < 8; ++row) Idct1d(block + 8 * row, 1);
}

void InverseDctPairScalar(std::int32_t* blocks) {
  InverseDctBlockScalar(blocks);
  InverseDctBlockScalar(blocks + 64);
}

void InverseDctBlock(std::int32_t* block) { codecKernels.inverseDctBlock(block); }

void InverseDctPair(std::int32_t* blocks) { codecKernels.inverseDctPair(blocks); }

void InverseDct(McuCoefficients& mcu) {
  codecKernels.inverseDctPair(mcu.block[0]);
  codecKernels.inverseDctPair(mcu.block[2]);
}
