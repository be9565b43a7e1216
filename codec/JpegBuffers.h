// The storage that the JPEG decoder and encoder share, held in the program's CodecContext;
// both run on the consumer thread and never at the same time: the work buffer (the decoder's
// copy of a frame's entropy-coded bytes, the encoder's output) and the one-MCU coefficient
// store.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DisplayBitmap.h"
#include "JfifHeader.h"

// Room for the entropy-coded data of a 320 x 240 picture: as large as its frame slot, so that
// the scan of any frame the ring can hold fits, and the encoder's output (data and FF D9) may
// grow as large.
inline constexpr std::size_t JpegWorkBufferSize = 153'600;

// The same for a picture of width x height: the size of its YUYV frame. The storage holds
// that of the largest picture.
constexpr std::size_t JpegWorkBufferCapacity(std::size_t width, std::size_t height) {
  return width * height * 2;
}
inline constexpr std::size_t MaxJpegWorkBufferSize =
    JpegWorkBufferCapacity(MaxFrameWidth, MaxFrameHeight);
static_assert(JpegWorkBufferCapacity(DisplayWidth, DisplayHeight) == JpegWorkBufferSize);

// Past the data area: the zero bytes behind the copied scan that the decoder's bit reader
// loads (eight at a time). The encoder never uses them: it checks every byte it writes
// against the capacity it is given.
inline constexpr std::size_t JpegWorkBufferSlack = 8;

struct JpegWorkBuffer {
  // EncodeJfifStream writes the header here, so that header, data and EOI are one contiguous
  // stream.
  alignas(64) std::uint8_t header[JfifHeaderSize];
  std::uint8_t data[MaxJpegWorkBufferSize + JpegWorkBufferSlack];
};
static_assert(offsetof(JpegWorkBuffer, data) == JfifHeaderSize);

// Four blocks of 64 values in natural (row-major) order: luma left, luma right, Cb, Cr.
struct McuCoefficients {
  alignas(64) std::int32_t block[4][64];
};
