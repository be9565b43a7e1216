// The decoder's MCU clear and full-range JFIF colour output of one 16 x 8 MCU (constants in
// 2.30 fixed point): the scalar kernels and the entry points, which run the kernel of the set
// in force. The colour output writes row r of the MCU at topRow - r x rowBytes (bottom-up).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CodecTables.h"
#include "DisplayBitmap.h"
#include "JpegDecoder.h"
#include "Kernels.h"

namespace {

inline std::uint8_t Clamp(std::int32_t v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

inline std::int32_t ChromaTerm(std::int32_t c, std::int64_t k) {
  return static_cast<std::int32_t>((c * k) >> 48);
}

}  // namespace

void StoreMcuRowsScalar(const McuCoefficients& mcu, std::uint8_t* topRow, std::size_t rowBytes) {
  const std::int32_t* luma = mcu.block[0];  // blocks 0 and 1 as 128 values
  const std::int32_t* cbBlock = mcu.block[2];
  const std::int32_t* crBlock = mcu.block[3];
  for (std::size_t r = 0; r < 8; ++r) {
    std::uint8_t* out = topRow - r * rowBytes;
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

void ClearMcuCoefficientsScalar(McuCoefficients& mcu) {
  std::memset(mcu.block, 0, sizeof mcu.block);
}

namespace {
std::uint8_t* McuTopRow(std::uint8_t* bitmap, std::size_t width, std::size_t height, int mcuRow,
                        int mcuColumn) {
  return bitmap + PixelOffset(width, height, 16 * static_cast<std::size_t>(mcuColumn),
                              8 * static_cast<std::size_t>(mcuRow));
}
}  // namespace

void StoreMcuPixelsScalar(const McuCoefficients& mcu, std::uint8_t* bitmap, int mcuRow,
                          int mcuColumn) {
  StoreMcuRowsScalar(mcu, McuTopRow(bitmap, DisplayWidth, DisplayHeight, mcuRow, mcuColumn),
                     DisplayRowBytes);
}

void StoreMcuPixels(const McuCoefficients& mcu, std::uint8_t* bitmap, int mcuRow, int mcuColumn) {
  codecKernels.storeMcuPixels(
      mcu, McuTopRow(bitmap, DisplayWidth, DisplayHeight, mcuRow, mcuColumn), DisplayRowBytes);
}

void StoreMcuPixels(const McuCoefficients& mcu, std::uint8_t* bitmap, std::size_t width,
                    std::size_t height, int mcuRow, int mcuColumn) {
  codecKernels.storeMcuPixels(mcu, McuTopRow(bitmap, width, height, mcuRow, mcuColumn), 3 * width);
}

void StoreMcuPixelsScalar(const McuCoefficients& mcu, std::uint8_t* bitmap, std::size_t width,
                          std::size_t height, int mcuRow, int mcuColumn) {
  StoreMcuRowsScalar(mcu, McuTopRow(bitmap, width, height, mcuRow, mcuColumn), 3 * width);
}

void ClearMcuCoefficients(McuCoefficients& mcu) { codecKernels.clearMcu(mcu); }
