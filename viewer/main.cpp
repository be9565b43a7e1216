// camshow: shows the live picture of a USB Video Class camera at 320 x 240 and saves snapshots.
#include "CamShow.h"
#include "CodecKernels.h"
#include "StandardHandles.h"
#include "UsbCalls.h"

int main(int argc, char** argv) {
  (void)OpenMissingStandardHandles();
  ChooseCodecKernels();
  return CamShowMain(argc, argv, SystemUsb());
}
