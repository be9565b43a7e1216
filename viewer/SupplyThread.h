// The supply thread: the frame ring's consumer. For each frame it writes a pending test shot,
// checks and converts the frame into displayBitmap (MJPEG through the decoder, YUYV through the
// conversion), asks for a repaint, takes a pending snapshot and gives the slot back. A stream
// that shows no frame for 5 s is said once in a box that does not hold the thread up. It ends
// on supplyStopFlag or on a failure, which it reports in an error box before ending the message
// loop.
#pragma once

#include <cstdint>

#include "Dos.h"
#include "FrameCheck.h"
#include "FrameRing.h"
#include "ViewerObserver.h"

// The checks and the conversion of one frame, by format tag: FrameIsWhole, then for MJPEG a
// layout the decoder takes and a clean decode. With any other tag the frame is dropped and the
// picture stays as it is. A frame not shown is counted in `rejections` by its reason.
PassOutcome ConvertFrame(ULONG formatTag, const std::uint8_t* start, const std::uint8_t* end,
                         RejectionCounts& rejections);

// Entry for DosCreateThread.
void SupplyThread(ULONG param);
