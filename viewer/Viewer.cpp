#include "Viewer.h"

char windowTitle[MessageTextSize];
CaptureEngine captureEngine;
FrameRing frameRing;
std::atomic<std::uint8_t> supplyStopFlag{0};
std::atomic<std::uint8_t> ShotRequest{ShotNone};
std::mutex displayBitmapLock;
