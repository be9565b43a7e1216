// YUYV (Y0 Cb Y1 Cr, rows of 2 x width bytes, top row first; 240 rows of 640 bytes at
// 320 x 240, the width always even) to the bottom-up BGR DisplayBitmap
// with the active ColorCoefficients, in integer fixed point, rounded to nearest and clamped.
// Runs on the thread that works the context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CodecContext.h"
#include "ColorCoefficients.h"

inline constexpr std::size_t YuyvFrameSize = 320 * 240 * 2;  // 153,600

// Converts the frame (exactly 2 x frameWidth x frameHeight bytes, the frame width even; the
// caller checks the length) into the context's displayBitmap at its frame size with its
// active set (the start set or a built-in one, so always convertible).
void ConvertYuyvFrame(CodecContext& context, const std::uint8_t* frame);

// The same conversion into any bitmap of 320 x 240 (230,400 bytes) or of width (even) x height
// with the given set, by the kernel of the set in force (CodecKernels.h); every kernel gives
// the same bytes as ConvertYuyvScalar. A set that IsConvertibleColorSet refuses is not
// converted: false, and the bitmap is untouched.
bool ConvertYuyv(const std::uint8_t* frame, const ColorCoefficients& set, std::uint8_t* bitmap);
bool ConvertYuyv(const std::uint8_t* frame, const ColorCoefficients& set, std::uint8_t* bitmap,
                 std::size_t width, std::size_t height);

// The portable 32-bit kernel, the scalar set's (for tests). The same bounds.
bool ConvertYuyvPortableForTest(const std::uint8_t* frame, const ColorCoefficients& set,
                                std::uint8_t* bitmap);
bool ConvertYuyvPortableForTest(const std::uint8_t* frame, const ColorCoefficients& set,
                                std::uint8_t* bitmap, std::size_t width, std::size_t height);

// The reference: plain scalar code, step by step. The same bounds.
bool ConvertYuyvScalar(const std::uint8_t* frame, const ColorCoefficients& set,
                       std::uint8_t* bitmap);
bool ConvertYuyvScalar(const std::uint8_t* frame, const ColorCoefficients& set,
                       std::uint8_t* bitmap, std::size_t width, std::size_t height);
