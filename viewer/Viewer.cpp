// The definitions of the viewer's shared process state (Viewer.h).
#include "Viewer.h"

char windowTitle[MessageTextSize];
CaptureEngine captureEngine;
FrameRing frameRing;
std::atomic<std::uint8_t> supplyStopFlag{0};
std::atomic<std::uint8_t> ShotRequest{ShotNone};
std::mutex displayBitmapLock;
