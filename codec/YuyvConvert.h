// YUYV (Y0 Cb Y1 Cr, 240 rows of 640 bytes, top row first) to the bottom-up BGR DisplayBitmap
// with the active ColorCoefficients, in integer fixed point, rounded to nearest and clamped.
// Runs on the thread that works the context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CodecContext.h"
#include "ColorCoefficients.h"

inline constexpr std::size_t YuyvFrameSize = 320 * 240 * 2;  // 153,600

// Converts the frame (exactly YuyvFrameSize bytes; the caller checks the length) into the
// context's whole displayBitmap with its active set (the start set or a built-in one, so
// always convertible).
void ConvertYuyvFrame(CodecContext& context, const std::uint8_t* frame);

// The same conversion into any 230,400-byte bitmap with the given set, by the kernel of the
// set in force (CodecKernels.h); every kernel gives the same bytes as ConvertYuyvScalar. A set
// that IsConvertibleColorSet refuses is not converted: false, and the bitmap is untouched.
bool ConvertYuyv(const std::uint8_t* frame, const ColorCoefficients& set, std::uint8_t* bitmap);

// The portable 32-bit kernel, the scalar set's (for tests). The same bounds.
bool ConvertYuyvPortableForTest(const std::uint8_t* frame, const ColorCoefficients& set,
                                std::uint8_t* bitmap);

// The reference: plain scalar code, step by step. The same bounds.
bool ConvertYuyvScalar(const std::uint8_t* frame, const ColorCoefficients& set,
                       std::uint8_t* bitmap);
