// Baseline JPEG encoding of a bottom-up BGR bitmap of any size (T.81 F.1, Huffman, no restart
// markers): MCU by MCU, colour conversion to 4:2:2, forward DCT with quantisation and entropy
// coding with the tables of the JFIF header, each step by the kernel of the set in force
// (EncoderTransform.cpp and BlockCoder.cpp hold the scalar ones, vector/ the others).
//
// Output bound: every byte goes through Emit, which stops at the capacity and marks the
// stream TooLarge, so nothing at or past out + capacity is ever written. With these tables an
// 8-bit picture can in principle need far more than any fixed buffer worth keeping (a block
// may take 16 + 11 bits of DC and 63 x (16 + 10) bits of AC, 1,665 bits, and stuffing can
// double the bytes: up to 417 bytes a block, 1,000,800 for the 2,400 blocks of 320 x 240), while
// real pictures stay far below it (random noise takes about 55,000 bytes there), so the encoder
// checks instead of reserving the worst case.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CodecTables.h"
#include "DisplayBitmap.h"
#include "EncoderInternals.h"
#include "JpegEncoder.h"
#include "Kernels.h"

namespace {

// The bottom-up BGR bitmap of one MCU, 16 x 8 pixels: an edge MCU of a picture whose size is
// not a multiple of the MCU, its missing pixels repeating the picture's last column and row.
constexpr std::size_t PadRowBytes = 48;
struct McuPad {
  std::uint8_t bytes[8 * PadRowBytes];
  const std::uint8_t* TopRow() const { return bytes + 7 * PadRowBytes; }
};

void PadEdgeMcu(const std::uint8_t* bitmap, std::size_t width, std::size_t height, std::size_t x,
                std::size_t y, McuPad& pad) {
  const std::size_t columns = width - x < 16 ? width - x : 16;
  for (std::size_t r = 0; r < 8; ++r) {
    const std::size_t source = y + r < height ? y + r : height - 1;
    const std::uint8_t* in = bitmap + PixelOffset(width, height, x, source);
    std::uint8_t* out = pad.bytes + (7 - r) * PadRowBytes;
    std::memcpy(out, in, 3 * columns);
    for (std::size_t c = columns; c < 16; ++c) std::memcpy(out + 3 * c, in + 3 * (columns - 1), 3);
  }
}

// The picture of width x height pixels (at least 1 x 1) in MCUs of 16 x 8. Its four working
// blocks are a local: the encoder keeps nothing between pictures, and so shares no storage
// with the decoder.
EncodeResult EncodeWith(const CodecKernels& k, const std::uint8_t* bitmap, std::size_t width,
                        std::size_t height, std::uint8_t* out, std::size_t capacity) {
  BitWriter w(out, capacity);
  std::int32_t predictor[3] = {0, 0, 0};
  McuCoefficients mcu;
  McuPad pad;
  alignas(64) std::int32_t quantised[2][64];
  std::uint64_t nonzero[2];
  const std::size_t rowBytes = 3 * width;
  const std::size_t mcuRows = (height + 7) / 8, mcuColumns = (width + 15) / 16;
  for (std::size_t row = 0; row < mcuRows && !w.overflowed(); ++row) {
    const std::size_t y = 8 * row;
    for (std::size_t column = 0; column < mcuColumns; ++column) {
      const std::size_t x = 16 * column;
      if (x + 16 <= width && y + 8 <= height) {
        k.loadMcu(bitmap + PixelOffset(width, height, x, y), rowBytes, mcu);
      } else {
        PadEdgeMcu(bitmap, width, height, x, y, pad);
        k.loadMcu(pad.TopRow(), PadRowBytes, mcu);
      }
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
  codecKernels.loadMcu(bitmap + DisplayPixelOffset(16 * mcuColumn, 8 * mcuRow), DisplayRowBytes,
                       mcu);
}

void LoadMcuReference(const std::uint8_t* bitmap, std::size_t mcuRow, std::size_t mcuColumn,
                      McuCoefficients& mcu) {
  LoadMcuScalar(bitmap + DisplayPixelOffset(16 * mcuColumn, 8 * mcuRow), DisplayRowBytes, mcu);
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
  return EncodeWith(codecKernels, bitmap, DisplayWidth, DisplayHeight, out, capacity);
}

EncodeResult EncodeBitmapScalar(const std::uint8_t* bitmap, std::uint8_t* out,
                                std::size_t capacity) {
  return EncodeWith(ScalarKernels, bitmap, DisplayWidth, DisplayHeight, out, capacity);
}

EncodeResult EncodeBitmap(const std::uint8_t* bitmap, std::size_t width, std::size_t height,
                          std::uint8_t* out, std::size_t capacity) {
  return EncodeWith(codecKernels, bitmap, width, height, out, capacity);
}

EncodeResult EncodeBitmapScalar(const std::uint8_t* bitmap, std::size_t width, std::size_t height,
                                std::uint8_t* out, std::size_t capacity) {
  return EncodeWith(ScalarKernels, bitmap, width, height, out, capacity);
}

EncodeResult EncodeDisplayBitmap(CodecContext& context) {
  return EncodeWith(*context.kernels, context.displayBitmap.bytes, context.frameWidth,
                    context.frameHeight, context.jpegWorkBuffer.data,
                    JpegWorkBufferCapacity(context.frameWidth, context.frameHeight));
}

JpegStream EncodeJfifStream(CodecContext& context, JfifComment comment) {
  const EncodeResult result = EncodeDisplayBitmap(context);
  if (result.outcome != EncodeOutcome::Done) return {nullptr, nullptr};
  JpegWorkBuffer& buffer = context.jpegWorkBuffer;
  WriteJfifHeader(buffer.header, comment, context.frameWidth, context.frameHeight);
  return {buffer.header, buffer.data + result.size};
}
