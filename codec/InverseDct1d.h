// The scalar 1-D step of the scaled AAN inverse DCT (constants in 2.29 fixed point), shared by
// the scalar transform and the vector kernels' short path for blocks with values in row 0
// only. Sums wrap in 32 bits, as damaged data may make them do. In an unnamed namespace: each
// kernel file, whatever its instruction set, compiles its own copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CodecTables.h"

namespace {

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

// One-dimensional transform of x[0] to x[7] (read at x[0], x[stride], ...) into o[0] to o[7].
struct Eight {
  std::int32_t o[8];
};
inline Eight Idct1dOf(const std::int32_t* x, std::size_t stride) {
  constexpr std::int32_t C1 = IdctC1, C2 = IdctC2, C3 = IdctC3, C4 = IdctC4;
  const std::int32_t x0 = x[0], x1 = x[stride], x2 = x[2 * stride], x3 = x[3 * stride],
                     x4 = x[4 * stride], x5 = x[5 * stride], x6 = x[6 * stride], x7 = x[7 * stride];
  // With only the DC term every output equals it: a shortcut that gives the same result.
  if ((x1 | x2 | x3 | x4 | x5 | x6 | x7) == 0) return {{x0, x0, x0, x0, x0, x0, x0, x0}};
  const std::int32_t a = Add(x0, x4), b = Sub(x0, x4), c = Add(x2, x6);
  const std::int32_t d = Sub(M(Sub(x2, x6), C1), c);
  const std::int32_t e0 = Add(a, c), e3 = Sub(a, c), e1 = Add(b, d), e2 = Sub(b, d);
  const std::int32_t z13 = Add(x5, x3), z10 = Sub(x5, x3), z11 = Add(x1, x7), z12 = Sub(x1, x7);
  const std::int32_t t7 = Add(z11, z13), z5 = M(Add(z10, z12), C2);
  const std::int32_t f = Sub(z5, M(z12, C3)), t12 = Sub(z5, M(z10, C4)), t11 = M(Sub(z11, z13), C1);
  const std::int32_t t6 = Sub(t12, t7), t5 = Sub(t11, t6), t4 = Sub(f, t5);
  return {{Add(e0, t7), Add(e1, t6), Add(e2, t5), Add(e3, t4), Sub(e3, t4), Sub(e2, t5),
           Sub(e1, t6), Sub(e0, t7)}};
}

}  // namespace
