// YUYV (Y0 Cb Y1 Cr, 240 rows of 640 bytes, top row first) to the bottom-up BGR DisplayBitmap
// with the active ColorCoefficients, in integer fixed point, rounded to nearest and clamped.
// Runs on the consumer thread; not reentrant (one bitmap per program).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ColorCoefficients.h"

inline constexpr std::size_t YuyvFrameSize = 320 * 240 * 2;  // 153,600

// Converts the frame (exactly YuyvFrameSize bytes; the caller checks the length) into the
// whole displayBitmap with the active set.
void ConvertYuyvFrame(const std::uint8_t* frame);

// The same conversion into any 230,400-byte bitmap with the given set (the fastest kernel
// that this processor runs; every kernel gives the same bytes as ConvertYuyvScalar).
void ConvertYuyv(const std::uint8_t* frame, const ColorCoefficients& set, std::uint8_t* bitmap);

// The portable 32-bit kernel, which runs where no vector kernel does (for tests).
void ConvertYuyvPortableForTest(const std::uint8_t* frame, const ColorCoefficients& set,
                                std::uint8_t* bitmap);

// The reference: plain scalar code, step by step.
void ConvertYuyvScalar(const std::uint8_t* frame, const ColorCoefficients& set,
                       std::uint8_t* bitmap);
