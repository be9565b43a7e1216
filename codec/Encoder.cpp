// Baseline JPEG encoding of a 320 x 240 bottom-up BGR bitmap (T.81 F.1, Huffman, no restart
// markers): MCU by MCU, colour conversion to 4:2:2, forward DCT with quantisation and entropy
// coding with the tables of the JFIF header, each step by the kernel of the set in force
// (EncoderTransform.cpp and BlockCoder.cpp hold the scalar ones, vector/ the others).
//
// Output bound: every byte goes through Emit, which stops at the capacity and marks the
// stream TooLarge, so nothing at or past out + capacity is ever written. With these tables an
// 8-bit picture can in principle need far more than any fixed buffer worth keeping (a block
// may take 16 + 11 bits of DC and 63 x (16 + 10) bits of AC, 1,665 bits, and stuffing can
// double the bytes: up to 417 bytes a block, 1,000,800 for 2,400 blocks), while real pictures
// stay far below it (random noise takes about 55,000 bytes), so the encoder checks instead of
// reserving the worst case.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CodecTables.h"
#include "DisplayBitmap.h"
#include "EncoderInternals.h"
#include "JpegEncoder.h"
#include "Kernels.h"

namespace {

// The picture of mcuRows x mcuColumns MCUs. Its four working blocks are a local: the encoder
// keeps nothing between pictures, and so shares no storage with the decoder.
EncodeResult EncodeWith(const CodecKernels& k, const std::uint8_t* bitmap, std::uint8_t* out,
                        std::size_t capacity, std::size_t mcuRows, std::size_t mcuColumns) {
  BitWriter w(out, capacity);
  std::int32_t predictor[3] = {0, 0, 0};
  McuCoefficients mcu;
  alignas(64) std::int32_t quantised[2][64];
  std::uint64_t nonzero[2];
  for (std::size_t row = 0; row < mcuRows && !w.overflowed(); ++row) {
    for (std::size_t column = 0; column < mcuColumns; ++column) {
      k.loadMcu(bitmap, row, column, mcu);
      k.transformQuantisePair(mcu.block[0], LumaCoding.multipliers.data(), quantised[0], nonzero);
      k.codeBlock(w, quantised[0], nonzero[0], LumaCoding, predictor[0]);
      k.codeBlock(w, quantised[1], nonzero[1], LumaCoding, predictor[0]);
      k.transformQuantisePair(mcu.block[2], ChromaCoding.multipliers.data(), quantised[0], nonzero);
      k.codeBlock(w, quantised[0], nonzero[0], ChromaCoding, predictor[1]);
      k.codeBlock(w, quantised[1], nonzero[1], ChromaCoding, predictor[2]);
    }
  }
  w.Finish();
  if (w.overflowed()) return {EncodeOutcome::TooLarge, 0};
  return {EncodeOutcome::Done, w.size()};
}

}  // namespace

void CodeBlockChosen(BitWriter& w, const std::int32_t* quantised, const ComponentCoding& coding,
                     std::int32_t& predictor) {
  codecKernels.codeBlock(w, quantised, NonzeroMask(quantised), coding, predictor);
}

void LoadMcuChosen(const std::uint8_t* bitmap, std::size_t mcuRow, std::size_t mcuColumn,
                   McuCoefficients& mcu) {
  codecKernels.loadMcu(bitmap, mcuRow, mcuColumn, mcu);
}

void LoadMcuReference(const std::uint8_t* bitmap, std::size_t mcuRow, std::size_t mcuColumn,
                      McuCoefficients& mcu) {
  LoadMcuScalar(bitmap, mcuRow, mcuColumn, mcu);
}

void TransformQuantisePairChosen(std::int32_t* blocks, const std::uint32_t* multipliers,
                                 std::int32_t* quantised, std::uint64_t* nonzero) {
  codecKernels.transformQuantisePair(blocks, multipliers, quantised, nonzero);
}

void TransformQuantisePairReference(std::int32_t* blocks, const std::uint32_t* multipliers,
                                    std::int32_t* quantised, std::uint64_t* nonzero) {
  TransformQuantisePairScalar(blocks, multipliers, quantised, nonzero);
}

EncodeResult EncodeBitmap(const std::uint8_t* bitmap, std::uint8_t* out, std::size_t capacity) {
  return EncodeWith(codecKernels, bitmap, out, capacity, DisplayHeight / 8, DisplayWidth / 16);
}

EncodeResult EncodeBitmapScalar(const std::uint8_t* bitmap, std::uint8_t* out,
                                std::size_t capacity) {
  return EncodeWith(ScalarKernels, bitmap, out, capacity, DisplayHeight / 8, DisplayWidth / 16);
}

EncodeResult EncodeDisplayBitmap(CodecContext& context) {
  return EncodeWith(*context.kernels, context.displayBitmap.bytes, context.jpegWorkBuffer.data,
                    JpegWorkBufferSize, context.frameHeight / 8, context.frameWidth / 16);
}

JpegStream EncodeJfifStream(CodecContext& context, JfifComment comment) {
  const EncodeResult result = EncodeDisplayBitmap(context);
  if (result.outcome != EncodeOutcome::Done) return {nullptr, nullptr};
  JpegWorkBuffer& buffer = context.jpegWorkBuffer;
  WriteJfifHeader(buffer.header, comment);
  return {buffer.header, buffer.data + result.size};
}
