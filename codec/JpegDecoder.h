// Baseline JPEG decoder for the camera's MJPEG frames (T.81 baseline sequential, Huffman, the
// standard tables of Annex K.3). It is not a general reader: it takes from a frame only its
// DQT tables (one 8-bit table per segment), its DRI, the size and luma sampling of its
// three-component SOF0 (4:2:2, Y 2x1, or 4:2:0, Y 2x2; Cb and Cr 1x1; edge MCUs of a size
// that is not a multiple of the MCU cropped) and the position of its three-component SOS,
// and assumes the rest (table selectors). A frame without a SOF0 is taken to have the
// context's frame size in 4:2:2.
//
// Works on the CodecContext it is given, one frame at a time: it writes the context's
// displayBitmap MCU by MCU, its frame size (that of each frame it decodes), its jpegWorkBuffer,
// its mcuCoefficients and mcuLowerHalf and its dequantisation tables, which persist across
// frames. Contexts are independent of each other.
//
// Bounds: a SOF0 above MaxFrameWidth x MaxFrameHeight drops the frame (FrameTooLarge); the
// scan bytes are copied only as far as the frame and the JpegWorkBufferCapacity of its size
// allow;
// the bit reader never reads past the copied bytes and supplies 0 bits from there on (so a
// frame whose data end early decodes its remaining MCUs from zeros, as a truncated segment
// does in other decoders); a run or ZRL that would carry the position past 63 counts as an
// invalid code (InvalidCode), like any other code that cannot stand there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CodecContext.h"
#include "CodecTables.h"
#include "JpegBuffers.h"

enum class DecodeOutcome : std::uint8_t {
  Shown,              // the frame is good: repaint, may be saved
  NoScan,             // dropped: the segments reach the end of the frame before a 3-component SOS
  InvalidCode,        // dropped: an invalid Huffman code (the rest of the picture is meaningless)
  ScanTooLong,        // dropped: the entropy-coded data do not fit into the work buffer
  UnsupportedLayout,  // dropped: a three-component SOF0 of another sampling, precision or size 0
  FrameTooLarge,      // dropped: the SOF0's size exceeds MaxFrameWidth x MaxFrameHeight
};

// Decodes the frame from start (its SOI) to end (just past its EOI) into the context's
// displayBitmap. The caller has checked that it begins with FF D8 FF E0 and ends with FF D9.
// Once the header scan has copied a scan, the context's frame size is the frame's and all its
// MCUs are written whatever the outcome; a frame that the header scan drops (NoScan,
// ScanTooLong, UnsupportedLayout, FrameTooLarge) leaves the bitmap and the size as they were.
// Only Shown may be shown or saved.
DecodeOutcome DecodeMjpegFrame(CodecContext& context, const std::uint8_t* start,
                               const std::uint8_t* end);

// The same decode with the bit reader exactly as the decoding rules state it (one byte
// fetched at a time into a 32-bit buffer) and the scalar transform, clear and colour output:
// the reference that DecodeMjpegFrame, with any kernel set, must match in bitmap and outcome
// for any frame.
DecodeOutcome DecodeMjpegFrameReference(CodecContext& context, const std::uint8_t* start,
                                        const std::uint8_t* end);

// The steps of DecodeMjpegFrame, for tests.
struct HeaderScan {
  DecodeOutcome outcome;          // Shown when a scan was found and copied
  std::uint32_t restartInterval;  // from the frame's DRI, 0 without
  std::uint32_t scanBytes;        // bytes copied into the context's jpegWorkBuffer.data
  // From the frame's SOF0; without one, the context's frame size in 4:2:2.
  std::uint32_t width, height;
  std::uint32_t verticalSampling;  // of luma: 1 (4:2:2, MCUs of 16 x 8) or 2 (4:2:0, 16 x 16)
};
HeaderScan ParseJpegHeaders(CodecContext& context, const std::uint8_t* start,
                            const std::uint8_t* end);

// The next four steps run the kernels of the set in force (CodecKernels.h).

// Transforms the four blocks of `mcu` in place (scaled AAN inverse DCT): input
// F s(v) s(u) 2^15, output (sample - 128) 2^18.
void InverseDct(McuCoefficients& mcu);
void InverseDctBlock(std::int32_t* block);
// The two adjacent blocks blocks[0, 64) and blocks[64, 128) (64-byte aligned), as two calls of
// InverseDctBlock would; the AVX-512 kernels transform both at once.
void InverseDctPair(std::int32_t* blocks);

// Sets all of `mcu` to zero, as the decoder does before each MCU.
void ClearMcuCoefficients(McuCoefficients& mcu);

// Writes the 16 x 8 pixels of MCU (row, column) from `mcu` after InverseDct into `bitmap`
// (a DisplayBitmap's bytes).
void StoreMcuPixels(const McuCoefficients& mcu, std::uint8_t* bitmap, int mcuRow, int mcuColumn);
// The same in a bitmap of `width` x `height` pixels (the MCU inside it).
void StoreMcuPixels(const McuCoefficients& mcu, std::uint8_t* bitmap, std::size_t width,
                    std::size_t height, int mcuRow, int mcuColumn);

// The plain scalar references of the steps (the scalar set's kernels); the kernels of every
// set must give the same results for any input.
void InverseDctBlockScalar(std::int32_t* block);
void InverseDctPairScalar(std::int32_t* blocks);
void StoreMcuPixelsScalar(const McuCoefficients& mcu, std::uint8_t* bitmap, int mcuRow,
                          int mcuColumn);
void StoreMcuPixelsScalar(const McuCoefficients& mcu, std::uint8_t* bitmap, std::size_t width,
                          std::size_t height, int mcuRow, int mcuColumn);
void ClearMcuCoefficientsScalar(McuCoefficients& mcu);
