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

  // The main thread, from the stream's frame before the consumer starts (SetCodecFrameSize);
  // read-only afterwards. The decoder's and the encoder's MCU loops run over them.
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
  JpegWorkBuffer jpegWorkBuffer;

  // Written by the consumer thread (YUYV conversion, decoder), read by the encoder on that
  // thread; a program that paints it from another thread holds its own lock around each
  // conversion and around the copy in the paint.
  DisplayBitmap displayBitmap;
};

// Sets the frame dimensions the context is to work. False, leaving them as they were, for a size
// the codec cannot work: the picture, the work buffer and the MCU loops hold 320 x 240 only, so
// a host refuses a stream of any other size that it would decode, convert or encode.
bool SetCodecFrameSize(CodecContext& context, std::uint32_t width, std::uint32_t height);
