// The maximise rule for the viewer's frame (MaximiseRule.h): pure functions.
#include "MaximiseRule.h"

namespace {

// Half of a difference, rounded toward minus infinity.
LONG HalfDown(LONG difference) { return difference >> 1; }

}  // namespace

void ApplyMinMaxFrame(Swp& swp, ULONG frameWidth, ULONG frameHeight, BlitCorner& corner) {
  if ((swp.fl & SWP_MAXIMIZE) != 0) {
    ULONG chosenCx = frameWidth;
    ULONG chosenCy = frameHeight;
    // Compared unsigned: the window system never proposes a negative size.
    if (frameHeight + 240 <= static_cast<ULONG>(swp.cy) &&
        frameWidth + 320 <= static_cast<ULONG>(swp.cx)) {
      chosenCx = frameWidth + 320;
      chosenCy = frameHeight + 240;
      corner = DoubleCorner;
    }
    swp.y += HalfDown(swp.cy - static_cast<LONG>(chosenCy));
    swp.cy = static_cast<LONG>(chosenCy);
    swp.x += HalfDown(swp.cx - static_cast<LONG>(chosenCx));
    swp.cx = static_cast<LONG>(chosenCx);
  } else if ((swp.fl & SWP_RESTORE) != 0) {
    corner = NormalCorner;
  }
}
