// The codec's state for one program: the picture, the JPEG work buffer and MCU store that the
// decoder and encoder share, the dequantisation tables, the active colour set and the frame
// dimensions. Each program creates one context and hands it to every codec call; the codec
// keeps no state of its own, so two contexts in one process never meet and a test starts
// from a fresh context rather than from reset hooks.
//
// Threads: one thread works a context, one call at a time (the consumer: camshow's supply
// thread, lensbox's server thread). Each field says who writes it.
#pragma once

#include <cstdint>

#include "CodecTables.h"
#include "ColorCoefficients.h"
#include "DisplayBitmap.h"
#include "JpegBuffers.h"

struct CodecKernels;

struct CodecContext {
  CodecContext();
  CodecContext(const CodecContext&) = delete;
  CodecContext& operator=(const CodecContext&) = delete;

  // The size of the picture in displayBitmap, which the YUYV conversion's, the decoder's and the
  // encoder's loops run over: set by SetFrameSize (the program, for the frame size in force)
  // and by the decoder from each frame's SOF0; written and read by the consumer thread, read
  // by a painting thread under the program's lock.
  std::uint32_t frameWidth = DisplayWidth;
  std::uint32_t frameHeight = DisplayHeight;

  // The kernel table that the context's conversions, decodes and encodes run (Kernels.h): the
  // codec's table of the set in force, which ChooseCodecKernels fills at start-up.
  const CodecKernels* kernels;

  // The main thread, before the consumer starts (SelectColorCoefficients); read-only afterwards.
  ColorCoefficients colorCoefficients = StartColorCoefficients;

  // The consumer thread. The dequantisation tables (0 luma, 1 chroma, natural order,
  // prescaled) start as the program's own tables, those of the JFIF header, and keep what the
  // last DQT segments brought, across frames.
  DequantTable dequantTables[2];
  McuCoefficients mcuCoefficients;
  // The lower half of a 4:2:0 MCU (16 x 16), which the decoder stores as two 4:2:2 MCUs: the
  // upper one in mcuCoefficients, the lower one here.
  McuCoefficients mcuLowerHalf;
  JpegWorkBuffer jpegWorkBuffer;

  // Written by the consumer thread (YUYV conversion, decoder), read by the encoder on that
  // thread; a program that paints it from another thread holds its own lock around each
  // conversion and around the copy in the paint.
  DisplayBitmap displayBitmap;
};

// Sets the picture size (1 x 1 up to MaxFrameWidth x MaxFrameHeight) and clears the picture
// to black; false, and nothing changed, for a size outside those bounds. The hosts set the
// stream's frame size with it on the main thread, while the consumer does not read the context.
bool SetFrameSize(CodecContext& context, std::uint32_t width, std::uint32_t height);
