// What maximising does to the viewer's frame: double size (twice the picture's size in each
// direction) when that fits in the area the window system proposes for the maximised frame,
// otherwise normal size; either way centred in that area. A restore always goes back to the 1:1
// picture.
//
// Pure functions, run by the display window on the GUI thread.
#pragma once

#include "Dos.h"

inline constexpr ULONG SWP_SIZE = 0x0001;
inline constexpr ULONG SWP_MOVE = 0x0002;
inline constexpr ULONG SWP_MINIMIZE = 0x0400;
inline constexpr ULONG SWP_MAXIMIZE = 0x0800;
inline constexpr ULONG SWP_RESTORE = 0x1000;

// The position and size a frame is about to take. x and y are the corner the window system
// counts from; the rule only centres, so the direction of y does not matter.
struct Swp {
  ULONG fl;
  LONG cy;
  LONG cx;
  LONG y;
  LONG x;
};

// The target upper-right corner of the picture: the picture's size at 1:1, twice that doubled;
// (320, 240) and (640, 480) for the 320 x 240 picture.
struct BlitCorner {
  LONG x;
  LONG y;
  friend constexpr bool operator==(const BlitCorner&, const BlitCorner&) = default;
};
inline constexpr BlitCorner NormalCorner{320, 240};
inline constexpr BlitCorner DoubleCorner{640, 480};

constexpr BlitCorner Doubled(BlitCorner picture) { return {2 * picture.x, 2 * picture.y}; }

// Applies the rule to swp, the frame's proposed position, for a picture whose 1:1 corner is
// `picture`. frameWidth and frameHeight are the frame's normal size (the picture at 1:1). A
// maximise that fits double size makes the corner Doubled(picture), a restore makes it
// `picture`; anything else leaves swp and corner alone.
void ApplyMinMaxFrame(Swp& swp, ULONG frameWidth, ULONG frameHeight, BlitCorner picture,
                      BlitCorner& corner);

// The same for the 320 x 240 picture (NormalCorner, DoubleCorner).
inline void ApplyMinMaxFrame(Swp& swp, ULONG frameWidth, ULONG frameHeight, BlitCorner& corner) {
  ApplyMinMaxFrame(swp, frameWidth, frameHeight, NormalCorner, corner);
}
