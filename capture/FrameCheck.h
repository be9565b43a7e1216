// Whether a frame that the obtain thread published is whole enough to show or serve: the one
// rule both consumers apply before they decode, convert or send a frame.
//
// Any thread: it only reads the frame's bytes.
#pragma once

#include <cstdint>

#include "Dos.h"

// By format tag: an MJPEG frame begins with the start-of-image marker directly followed by the
// JFIF APP0 marker (FF D8 FF E0) and ends with the end-of-image marker (FF D9); a YUYV frame is
// exactly 320 x 240 x 2 bytes. A frame of any other tag is never whole.
bool FrameIsWhole(ULONG formatTag, const std::uint8_t* start, const std::uint8_t* end);
