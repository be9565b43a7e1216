// Entropy coding of one quantised block (T.81 F.1.2): the DC difference, then the AC values
// in zig-zag order as run-length symbols with their value bits; the scalar block coder that
// the vector ones fall back to for sparse blocks.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "CodecTables.h"
#include "EncoderInternals.h"

namespace {

// Zig-zag position of each natural index.
constexpr std::array<std::uint8_t, 64> NaturalToZigzag = [] {
  std::array<std::uint8_t, 64> z{};
  for (std::size_t k = 0; k < 64; ++k) z[ZigzagToNatural[k]] = static_cast<std::uint8_t>(k);
  return z;
}();

}  // namespace

// `naturalNonzero` has bit n set when quantised[n] is not 0; the runs of zeros between the
// values then cost nothing.
void CodeBlockMasked(BitWriter& writer, const std::int32_t* quantised, std::uint64_t naturalNonzero,
                     const ComponentCoding& coding, std::int32_t& predictor) {
  // A local copy of the writer stays in registers: the byte stores into the output could
  // otherwise alias its fields.
  BitWriter w = writer;
  const std::int32_t diff = quantised[0] - predictor;
  predictor = quantised[0];
  const std::uint32_t dcSize = SizeOf(diff);
  PutValue(w, coding.dc[dcSize], diff, dcSize);
  std::uint64_t nonzero = 0;  // by zig-zag position, AC only
  for (std::uint64_t m = naturalNonzero & ~std::uint64_t{1}; m != 0; m &= m - 1)
    nonzero |= std::uint64_t{1} << NaturalToZigzag[static_cast<std::size_t>(std::countr_zero(m))];
  std::uint32_t last = 0;  // position of the last value written
  while (nonzero != 0) {
    const auto k = static_cast<std::uint32_t>(std::countr_zero(nonzero));
    nonzero &= nonzero - 1;
    std::uint32_t run = k - last - 1;
    while (run >= 16) {
      const HuffmanCode& zrl = coding.ac[0x0F];
      w.Put(zrl.code, zrl.length);
      run -= 16;
    }
    const std::int32_t v = quantised[ZigzagToNatural[k]];
    const std::uint32_t size = SizeOf(v);
    PutValue(w, coding.ac[size * 16 + run], v, size);
    last = k;
  }
  if (last != 63) {  // zeros up to position 63: EOB, never ZRL
    const HuffmanCode& eob = coding.ac[0x00];
    w.Put(eob.code, eob.length);
  }
  writer = w;
}

void CodeBlock(BitWriter& w, const std::int32_t* quantised, const ComponentCoding& coding,
               std::int32_t& predictor) {
  CodeBlockMasked(w, quantised, NonzeroMask(quantised), coding, predictor);
}
