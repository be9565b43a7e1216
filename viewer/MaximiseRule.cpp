// The maximise rule for the viewer's frame (MaximiseRule.h): pure functions.
#include "MaximiseRule.h"

namespace {

// Half of a difference, rounded toward minus infinity.
LONG HalfDown(LONG difference) { return difference >> 1; }

}  // namespace

void ApplyMinMaxFrame(Swp& swp, ULONG frameWidth, ULONG frameHeight, BlitCorner picture,
                      BlitCorner& corner) {
  if ((swp.fl & SWP_MAXIMIZE) != 0) {
    ULONG chosenCx = frameWidth;
    ULONG chosenCy = frameHeight;
    // Doubling adds the picture's size once more. Compared unsigned: the window system never
    // proposes a negative size.
    const auto addX = static_cast<ULONG>(picture.x);
    const auto addY = static_cast<ULONG>(picture.y);
    if (frameHeight + addY <= static_cast<ULONG>(swp.cy) &&
        frameWidth + addX <= static_cast<ULONG>(swp.cx)) {
      chosenCx = frameWidth + addX;
      chosenCy = frameHeight + addY;
      corner = Doubled(picture);
    }
    swp.y += HalfDown(swp.cy - static_cast<LONG>(chosenCy));
    swp.cy = static_cast<LONG>(chosenCy);
    swp.x += HalfDown(swp.cx - static_cast<LONG>(chosenCx));
    swp.cx = static_cast<LONG>(chosenCx);
  } else if ((swp.fl & SWP_RESTORE) != 0) {
    corner = picture;
  }
}
