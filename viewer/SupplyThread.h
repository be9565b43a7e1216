// The supply thread: the frame ring's consumer. For each frame it writes a pending test shot,
// checks and converts the frame into displayBitmap (MJPEG through the decoder, YUYV through the
// conversion), asks for a repaint, takes a pending snapshot and gives the slot back. It ends on
// supplyStopFlag or on a failure, which it reports in an error box before ending the message
// loop.
#pragma once

#include <cstdint>

#include "Dos.h"
#include "FrameRing.h"
#include "ViewerObserver.h"

// The checks and the conversion of one frame, by format tag: FrameIsWhole, then for MJPEG a
// clean decode. With any other tag the frame is dropped and the picture stays as it is.
PassOutcome ConvertFrame(ULONG formatTag, const std::uint8_t* start, const std::uint8_t* end);

// Entry for DosCreateThread.
void SupplyThread(ULONG param);
