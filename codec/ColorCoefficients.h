// The six fixed-point numbers of the YUYV to RGB conversion, the three built-in sets, the set
// active at start (BT.709 studio range) and the selection made once from the command line.
//
// The active set is the program's CodecContext::colorCoefficients: written only by
// SelectColorCoefficients on the main thread before any converting thread starts, and only
// read afterwards.
#pragma once

#include <array>
#include <cstdint>

struct ColorCoefficients {
  std::int32_t lumaScale;    // 8.24 fixed point, multiplies (Y - lumaOffset)
  std::int32_t blueFromCb;   // 8.24, times (Cb - 128), added for blue
  std::int32_t greenFromCb;  // 8.24, times (Cb - 128), subtracted for green
  std::int32_t greenFromCr;  // 8.24, times (Cr - 128), subtracted for green
  std::int32_t redFromCr;    // 8.24, times (Cr - 128), added for red
  std::int32_t lumaOffset;   // plain integer, subtracted from each luma sample
  friend constexpr bool operator==(const ColorCoefficients&, const ColorCoefficients&) = default;
};

// The sets the conversion takes: lumaOffset is a luma level, 0 to 255, like the samples it is
// subtracted from; the five coefficients may hold any value. Within these bounds every
// intermediate value of the conversion fits the 32-bit (and, in the vector kernels, 16-bit)
// lanes that carry it, so every kernel gives the same bytes.
inline constexpr std::int32_t MaxLumaOffset = 255;
constexpr bool IsConvertibleColorSet(const ColorCoefficients& set) {
  return set.lumaOffset >= 0 && set.lumaOffset <= MaxLumaOffset;
}

// Set 0: full range. Set 1: BT.601 studio range with luma scale 8/7. Set 2: BT.601 studio
// range with luma scale 255/219.
inline constexpr std::array<ColorCoefficients, 3> BuiltInColorSets{{
    {0x01000000, 0x01C3D70A, 0x0057CED9, 0x00B60418, 0x01666666, 0},
    {0x01249249, 0x02045A1D, 0x00645A1D, 0x00D020C5, 0x01989375, 16},
    {0x012A150B, 0x02045A1D, 0x00645A1D, 0x00D020C5, 0x01989375, 16},
}};

// BT.709 studio range: in force unless /c picks a built-in set.
inline constexpr ColorCoefficients StartColorCoefficients{0x012A150B, 0x021CAC08, 0x0036872B,
                                                          0x008872B0, 0x01CB020C, 16};
static_assert(IsConvertibleColorSet(BuiltInColorSets[0]) &&
              IsConvertibleColorSet(BuiltInColorSets[1]) &&
              IsConvertibleColorSet(BuiltInColorSets[2]) &&
              IsConvertibleColorSet(StartColorCoefficients));

// The colour set selector of the command line: 0, 1 or 2 name a built-in set; NoColorSet (its
// start value) keeps the active set. The option scan of each program applies "/c<digits>" as
// ApplyColorSetOption(number, selector) ("/c" without digits reads as 0) and, once the whole
// command line is read, calls SelectColorCoefficients(selector).
inline constexpr std::uint32_t NoColorSet = 3;

// A number of 3 or more is ignored and leaves the selector as it was.
constexpr void ApplyColorSetOption(std::uint32_t number, std::uint32_t& selector) {
  if (number < NoColorSet) selector = number;
}

// Copies built-in set `selector` over `active` when it is 0, 1 or 2; otherwise nothing.
constexpr void SelectColorCoefficients(ColorCoefficients& active, std::uint32_t selector) {
  if (selector < BuiltInColorSets.size()) active = BuiltInColorSets[selector];
}
