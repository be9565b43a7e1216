// The RGB picture of a program (held in its CodecContext): 320 x 240 pixels, three bytes per pixel
// in the order blue, green, red, rows of 960 bytes without padding, stored bottom-up (the first row
// in memory is the bottom row of the picture). This is byte for byte the pixel array of a 24-bit
// BMP of the same size, so it can be handed to the window and the BMP writer unchanged.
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

struct DisplayBitmap {
  alignas(64) std::uint8_t bytes[DisplayBitmapSize];
};

// Byte offset of pixel (x, y) with y = 0 the top row of the picture.
constexpr std::size_t DisplayPixelOffset(std::size_t x, std::size_t y) {
  return (DisplayHeight - 1 - y) * DisplayRowBytes + 3 * x;
}
