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

// The checks and the conversion of one frame, by format tag. MJPEG frames must begin with
// FF D8 FF E0 and end with FF D9 and decode cleanly; YUYV frames must be exactly 153,600
// bytes; with any other tag the picture stays as it is and the frame counts as shown.
PassOutcome ConvertFrame(ULONG formatTag, const std::uint8_t* start, const std::uint8_t* end);

// Entry for DosCreateThread.
void SupplyThread(ULONG param);
