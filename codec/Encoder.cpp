// Baseline JPEG encoding of a 320 x 240 bottom-up BGR bitmap (T.81 F.1, Huffman, no restart
// markers): colour conversion to 4:2:2 with 17 fraction bits, AAN forward DCT (2.30 fixed
// point), quantisation by multiplication, entropy coding with the tables of the JFIF header.
//
// Output bound: every byte goes through Emit, which stops at the capacity and marks the
// stream TooLarge, so nothing at or past out + capacity is ever written. With these tables an
// 8-bit picture can in principle need far more than any fixed buffer worth keeping (a block
// may take 16 + 11 bits of DC and 63 x (16 + 10) bits of AC, 1,665 bits, and stuffing can
// double the bytes: up to 417 bytes a block, 1,000,800 for 2,400 blocks), while real pictures
// stay far below it (random noise takes about 55,000 bytes), so the encoder checks instead of
// reserving the worst case.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CodecTables.h"
#include "DisplayBitmap.h"
#include "EncoderInternals.h"
#include "JpegEncoder.h"

namespace {

constexpr std::uint32_t YFromB = 0x0EA747D8;  // 0.11448 x 2^31
constexpr std::uint32_t YFromG = 0x4B160957;  // 0.58661 x 2^31
constexpr std::uint32_t YFromR = 0x2642AED1;  // 0.29891 x 2^31
constexpr std::int32_t CbScale = 0x48461F81;  // 2^32 / (2 x 1.77104)
constexpr std::int32_t CrScale = 0x5B49532E;  // 2^32 / (2 x 1.40218)

constexpr std::int32_t F1 = 0x187DE2A6;  // 0.382683432 x 2^30
constexpr std::int32_t F2 = 0x22A2F4F7;  // 0.541196100 x 2^30
constexpr std::int32_t F3 = 0x539EBA43;  // 1.306562963 x 2^30
constexpr std::int32_t F4 = 0x2D413CCC;  // 0.707106781 x 2^30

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

void EncodeBlock(BitWriter& w, std::int32_t* block, const ComponentCoding& coding,
                 std::int32_t& predictor) {
  ForwardDctBlock(block);
  std::int32_t quantised[64];
  for (std::size_t n = 0; n < 64; ++n) quantised[n] = Quantise(block[n], coding.multipliers[n]);
  CodeBlock(w, quantised, coding, predictor);
}

// Colour conversion of the MCU at (row, column) into the four blocks.
void LoadMcu(const std::uint8_t* bitmap, std::size_t mcuRow, std::size_t mcuColumn,
             McuCoefficients& mcu) {
  std::int32_t* luma = mcu.block[0];  // blocks 0 and 1 as 128 values
  for (std::size_t r = 0; r < 8; ++r) {
    const std::uint8_t* row = bitmap + DisplayPixelOffset(16 * mcuColumn, 8 * mcuRow + r);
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

}  // namespace

void CodeBlock(BitWriter& w, const std::int32_t* quantised, const ComponentCoding& coding,
               std::int32_t& predictor) {
  const std::int32_t diff = quantised[0] - predictor;
  predictor = quantised[0];
  const std::uint32_t dcSize = SizeOf(diff);
  PutValue(w, coding.dc[dcSize], diff, dcSize);
  std::uint32_t run = 0;
  for (std::size_t k = 1; k < 64; ++k) {
    const std::int32_t v = quantised[ZigzagToNatural[k]];
    if (v == 0) {
      ++run;
      continue;
    }
    while (run >= 16) {
      const HuffmanCode& zrl = coding.ac[0x0F];
      w.Put(zrl.code, zrl.length);
      run -= 16;
    }
    const std::uint32_t size = SizeOf(v);
    PutValue(w, coding.ac[size * 16 + run], v, size);
    run = 0;
  }
  if (run != 0) {  // zeros up to position 63: EOB, never ZRL
    const HuffmanCode& eob = coding.ac[0x00];
    w.Put(eob.code, eob.length);
  }
}

void ForwardDctBlock(std::int32_t* block) {
  for (std::size_t col = 0; col < 8; ++col) Fdct1d(block + col, 8);
  for (std::size_t row = 0; row < 8; ++row) Fdct1d(block + 8 * row, 1);
}

EncodeResult EncodeBitmap(const std::uint8_t* bitmap, std::uint8_t* out, std::size_t capacity) {
  BitWriter w(out, capacity);
  std::int32_t predictor[3] = {0, 0, 0};
  McuCoefficients& mcu = mcuCoefficients;
  for (std::size_t row = 0; row < 30 && !w.overflowed(); ++row) {
    for (std::size_t column = 0; column < 20; ++column) {
      LoadMcu(bitmap, row, column, mcu);
      EncodeBlock(w, mcu.block[0], LumaCoding, predictor[0]);
      EncodeBlock(w, mcu.block[1], LumaCoding, predictor[0]);
      EncodeBlock(w, mcu.block[2], ChromaCoding, predictor[1]);
      EncodeBlock(w, mcu.block[3], ChromaCoding, predictor[2]);
    }
  }
  w.Finish();
  if (w.overflowed()) return {EncodeOutcome::TooLarge, 0};
  return {EncodeOutcome::Done, w.size()};
}

EncodeResult EncodeDisplayBitmap() {
  return EncodeBitmap(displayBitmap.bytes, jpegWorkBuffer.data, JpegWorkBufferSize);
}

JpegStream EncodeJfifStream() {
  const EncodeResult result = EncodeDisplayBitmap();
  if (result.outcome != EncodeOutcome::Done) return {nullptr, nullptr};
  std::memcpy(jpegWorkBuffer.header, JfifHeaderTemplate.data(), JfifHeaderSize);
  return {jpegWorkBuffer.header, jpegWorkBuffer.data + result.size};
}
