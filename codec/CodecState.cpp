// The codec's single-instance storage: one picture, one work buffer, one MCU store per
// program (each program links its own copy of the library).
#include "DisplayBitmap.h"
#include "JpegBuffers.h"

DisplayBitmap displayBitmap{};
JpegWorkBuffer jpegWorkBuffer{};
McuCoefficients mcuCoefficients{};
