// camshow: shows the live picture of a USB Video Class camera at 320 x 240 and saves snapshots.
#include "CamShow.h"
#include "CodecKernels.h"

int main(int argc, char** argv) {
  ChooseCodecKernels();
  return CamShowMain(argc, argv);
}
