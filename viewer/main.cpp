// camshow: shows the live picture of a USB Video Class camera at 320 x 240 and saves snapshots.
#include "CamShow.h"

int main(int argc, char** argv) { return CamShowMain(argc, argv); }
