// The context's start values. The constructor is out of line so that a context in static
// storage is zero-filled and set up at start, instead of adding its storage to the program
// file. Of the picture and the work buffer, which hold the largest frame, it clears only what
// a 320 x 240 picture uses: a context in static storage then has in memory only the pages of
// the size in force (SetFrameSize clears the picture of another size).
#include "CodecContext.h"

#include <cstring>

#include "Kernels.h"

CodecContext::CodecContext()
    : kernels(&codecKernels),
      dequantTables{Prescale(LumaQuantNatural), Prescale(ChromaQuantNatural)},
      mcuCoefficients{},
      mcuLowerHalf{} {
  std::memset(jpegWorkBuffer.header, 0, sizeof jpegWorkBuffer.header);
  std::memset(jpegWorkBuffer.data, 0, JpegWorkBufferSize + JpegWorkBufferSlack);
  std::memset(displayBitmap.bytes, 0, DisplayBitmapSize);
}

bool SetFrameSize(CodecContext& context, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > MaxFrameWidth || height > MaxFrameHeight) return false;
  context.frameWidth = width;
  context.frameHeight = height;
  std::memset(context.displayBitmap.bytes, 0, std::size_t{3} * width * height);
  return true;
}
