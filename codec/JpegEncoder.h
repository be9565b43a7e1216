// Baseline JPEG encoder of a context's displayBitmap at its frame size (edge MCUs of a size
// that is not a multiple of 16 x 8 padded by repeating the last column and row): 4:2:2 (Y 2x1, Cb
// and Cr 1x1), the two quantisation tables and the four standard Huffman tables of the JFIF header,
// no restart markers, integer arithmetic only (AAN forward DCT, multiplier quantisation). Its
// output is exactly what follows the 640-byte JFIF header: entropy-coded data with 0xFF stuffed,
// then FF D9.
//
// Runs on the thread that works the context; nothing may write its displayBitmap meanwhile.
// It writes the context's jpegWorkBuffer and keeps no state between pictures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CodecContext.h"
#include "JfifHeader.h"
#include "JpegBuffers.h"

enum class EncodeOutcome : std::uint8_t {
  Done,
  TooLarge,  // the data and FF D9 would exceed the output's capacity; the output is unusable
};

struct EncodeResult {
  EncodeOutcome outcome;
  std::size_t size;  // Done: bytes of entropy-coded data plus FF D9
};

// Encodes the context's displayBitmap into its jpegWorkBuffer.data (at most
// JpegWorkBufferCapacity of the frame size, FF D9 included).
EncodeResult EncodeDisplayBitmap(CodecContext& context);

// The whole JFIF stream of the picture: EncodeDisplayBitmap, then the header with the
// program's `comment` and the frame's size written into jpegWorkBuffer.header, so that header, data
// and FF D9 lie from begin to end. begin == end == nullptr when TooLarge.
struct JpegStream {
  const std::uint8_t* begin;
  const std::uint8_t* end;
};
JpegStream EncodeJfifStream(CodecContext& context, JfifComment comment);

// The encoder over any bottom-up BGR bitmap, with the kernels of the set in force: of
// 320 x 240 (DisplayBitmapSize bytes) or of width x height (both at least 1) into `out`, which
// has `capacity` bytes; nothing at or past out + capacity is written, and TooLarge is
// returned when the stream does not fit.
EncodeResult EncodeBitmap(const std::uint8_t* bitmap, std::uint8_t* out, std::size_t capacity);
EncodeResult EncodeBitmap(const std::uint8_t* bitmap, std::size_t width, std::size_t height,
                          std::uint8_t* out, std::size_t capacity);

// The same with the plain scalar kernels: the reference that the processor's kernels must
// match byte for byte.
EncodeResult EncodeBitmapScalar(const std::uint8_t* bitmap, std::uint8_t* out,
                                std::size_t capacity);
EncodeResult EncodeBitmapScalar(const std::uint8_t* bitmap, std::size_t width, std::size_t height,
                                std::uint8_t* out, std::size_t capacity);

// Forward DCT of one block in natural order, in place (for tests).
void ForwardDctBlock(std::int32_t* block);
