// What maximising and restoring do to the frame and the picture's corner.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "MaximiseRule.h"

namespace {

// A frame of 328 x 287 around the 320 x 240 picture (borders of 4, title bar and menu bar of
// 20); 648 x 527 around a 640 x 480 one.
constexpr ULONG Fw = 328;
constexpr ULONG Fh = 287;
constexpr BlitCorner Vga{640, 480};
// The same margins as the smaller frame: 328 - 320 = 648 - 640 = 8 across, and 287 - 240 = 527 -
// 480 = 47 down.
constexpr ULONG VgaFw = 648;
constexpr ULONG VgaFh = 527;

// The Swp values in the table are in the order fl, cy, cx, y, x: height before width and y before
// x. Swapping a pair still compiles, so check new rows against this.
struct RuleCase {
  const char* name;
  BlitCorner picture;
  BlitCorner cornerBefore;
  Swp proposed;
  Swp chosen;
  BlitCorner cornerAfter;
};

// The double-size frame is the normal frame plus one more picture: 328 + 320 = 648 by 287 + 240 =
// 527, or 648 + 640 = 1288 by 527 + 480 = 1007. Both sides must fit, equality included; otherwise
// the normal frame is centred in the proposed area. "too small" has literal offsets because (200 -
// 287) / 2 in C++ gives -43, while the rule rounds -43.5 down to -44.
const RuleCase RuleCases[] = {
    // 1024 x 768 proposed at (-4, -4): double size, centred.
    {"fits",
     NormalCorner,
     NormalCorner,
     {SWP_MAXIMIZE, 776, 1032, -4, -4},
     {SWP_MAXIMIZE, 527, 648, -4 + (776 - 527) / 2, -4 + (1032 - 648) / 2},
     DoubleCorner},
    {"fits exactly",
     NormalCorner,
     NormalCorner,
     {SWP_MAXIMIZE, 527, 648, 10, 20},
     {SWP_MAXIMIZE, 527, 648, 10, 20},
     DoubleCorner},
    {"one pixel too low",
     NormalCorner,
     NormalCorner,
     {SWP_MAXIMIZE, 526, 648, 0, 0},
     {SWP_MAXIMIZE, 287, 328, (526 - 287) / 2, (648 - 328) / 2},
     NormalCorner},
    {"height enough, width not",
     NormalCorner,
     NormalCorner,
     {SWP_MAXIMIZE, 600, 647, 0, 0},
     {SWP_MAXIMIZE, 287, 328, (600 - 287) / 2, (647 - 328) / 2},
     NormalCorner},
    {"width enough, height not",
     NormalCorner,
     NormalCorner,
     {SWP_MAXIMIZE, 500, 1000, 0, 0},
     {SWP_MAXIMIZE, 287, 328, (500 - 287) / 2, (1000 - 328) / 2},
     NormalCorner},
    // Smaller than even the normal frame: the offsets go negative and round down.
    {"too small",
     NormalCorner,
     NormalCorner,
     {SWP_MAXIMIZE, 200, 301, 0, 0},
     {SWP_MAXIMIZE, 287, 328, -44, -14},
     NormalCorner},
    {"restore",
     NormalCorner,
     DoubleCorner,
     {SWP_RESTORE, 527, 648, 3, 4},
     {SWP_RESTORE, 527, 648, 3, 4},
     NormalCorner},
    {"restore at normal size",
     NormalCorner,
     NormalCorner,
     {SWP_RESTORE, 287, 328, 3, 4},
     {SWP_RESTORE, 287, 328, 3, 4},
     NormalCorner},
    {"minimise changes nothing",
     NormalCorner,
     DoubleCorner,
     {SWP_MINIMIZE, 40, 160, 0, 0},
     {SWP_MINIMIZE, 40, 160, 0, 0},
     DoubleCorner},
    {"maximise that does not fit keeps the corner",
     NormalCorner,
     DoubleCorner,
     {SWP_MAXIMIZE, 300, 400, 0, 0},
     {SWP_MAXIMIZE, 287, 328, 6, 36},
     DoubleCorner},
    // A 640 x 480 picture doubles only where 1280 x 960 more the borders fit.
    {"640x480 on 1920x1080",
     Vga,
     Vga,
     {SWP_MAXIMIZE, 1080, 1920, 0, 0},
     {SWP_MAXIMIZE, 1007, 1288, (1080 - 1007) / 2, (1920 - 1288) / 2},
     Doubled(Vga)},
    {"640x480 one pixel too narrow",
     Vga,
     Vga,
     {SWP_MAXIMIZE, 1080, 1287, 0, 0},
     {SWP_MAXIMIZE, 527, 648, (1080 - 527) / 2, (1287 - 648) / 2},
     Vga},
    {"640x480 on 1024x768: 1:1, centred",
     Vga,
     Vga,
     {SWP_MAXIMIZE, 768, 1024, 0, 0},
     {SWP_MAXIMIZE, 527, 648, (768 - 527) / 2, (1024 - 648) / 2},
     Vga},
    {"640x480 restore",
     Vga,
     Doubled(Vga),
     {SWP_RESTORE, 1007, 1288, 3, 4},
     {SWP_RESTORE, 1007, 1288, 3, 4},
     Vga},
};

// Googletest accepts only letters, digits and underscores in a parameter name, and the names must
// be unique. Two cases that differ only in punctuation would therefore collide.
std::string CaseName(const ::testing::TestParamInfo<RuleCase>& param) {
  std::string name;
  for (const char* p = param.param.name; *p != '\0'; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

class RuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RuleTest, ChoosesSizeAndCorner) {
  const RuleCase& c = GetParam();
  // ApplyMinMaxFrame changes the position and the corner in place, so it works on copies and the
  // table row stays as it was.
  Swp swp = c.proposed;
  BlitCorner corner = c.cornerBefore;
  // NormalCorner rows go through the overload without a picture argument. Any other picture gets
  // the VGA frame, so a row with a third picture size would need frame constants of its own.
  if (c.picture == NormalCorner)
    ApplyMinMaxFrame(swp, Fw, Fh, corner);
  else
    ApplyMinMaxFrame(swp, VgaFw, VgaFh, c.picture, corner);
  // The flags are compared too: in each row they come back as proposed.
  EXPECT_EQ(swp.fl, c.chosen.fl);
  EXPECT_EQ(swp.cx, c.chosen.cx);
  EXPECT_EQ(swp.cy, c.chosen.cy);
  EXPECT_EQ(swp.x, c.chosen.x);
  EXPECT_EQ(swp.y, c.chosen.y);
  EXPECT_EQ(corner, c.cornerAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, RuleTest, ::testing::ValuesIn(RuleCases), CaseName);

}  // namespace
