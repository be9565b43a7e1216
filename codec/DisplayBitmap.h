// The RGB picture of a program (held in its CodecContext): width x height pixels (320 x 240
// unless the program or the decoded frame says otherwise, at most MaxFrameWidth x
// MaxFrameHeight), three bytes per pixel in the order blue, green, red, rows of 3 x width bytes
// without padding, stored bottom-up (the first row in memory is the bottom row of the picture).
// Its first height rows are byte for byte the pixel array of a 24-bit BMP of the same size
// whenever 3 x width is a multiple of 4 (the window and the BMP writer take them unchanged).
//
// The storage holds the largest picture; a picture uses only its first 3 x width x height
// bytes, so a program in static storage pays in memory only for the pages of the size in use.
//
// Written by the consumer thread only (YUYV conversion, JPEG decoder); read by the JPEG
// encoder on the same thread and by the painting thread, which must hold its own lock.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t DisplayWidth = 320;
inline constexpr std::size_t DisplayHeight = 240;
inline constexpr std::size_t DisplayRowBytes = DisplayWidth * 3;                   // 960
inline constexpr std::size_t DisplayBitmapSize = DisplayRowBytes * DisplayHeight;  // 230,400

// The largest picture: 1080p cameras send 1920 x 1080, coded as 1920 x 1088 in 16-line MCUs.
inline constexpr std::size_t MaxFrameWidth = 1920;
inline constexpr std::size_t MaxFrameHeight = 1088;
inline constexpr std::size_t MaxBitmapSize = MaxFrameWidth * 3 * MaxFrameHeight;  // 6,266,880

struct DisplayBitmap {
  alignas(64) std::uint8_t bytes[MaxBitmapSize];
};

// Byte offset of pixel (x, y) of a 320 x 240 picture, with y = 0 the top row of the picture.
constexpr std::size_t DisplayPixelOffset(std::size_t x, std::size_t y) {
  return (DisplayHeight - 1 - y) * DisplayRowBytes + 3 * x;
}

// The same for a picture of `width` x `height`.
constexpr std::size_t PixelOffset(std::size_t width, std::size_t height, std::size_t x,
                                  std::size_t y) {
  return (height - 1 - y) * width * 3 + 3 * x;
}
