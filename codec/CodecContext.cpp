// The context's start values. The constructor is out of line so that a context in static
// storage is zero-filled and set up at start, instead of adding its 380 KB to the program file.
#include "CodecContext.h"

#include "Kernels.h"

CodecContext::CodecContext()
    : kernels(&codecKernels),
      dequantTables{Prescale(LumaQuantNatural), Prescale(ChromaQuantNatural)},
      mcuCoefficients{},
      jpegWorkBuffer{},
      displayBitmap{} {}

bool SetCodecFrameSize(CodecContext& context, std::uint32_t width, std::uint32_t height) {
  if (width != DisplayWidth || height != DisplayHeight) return false;
  context.frameWidth = width;
  context.frameHeight = height;
  return true;
}
