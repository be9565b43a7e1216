// The active colour set: StartColorCoefficients until the one selection at start-up.
#include "ColorCoefficients.h"

namespace {
ColorCoefficients activeColorCoefficients = StartColorCoefficients;
}

void SelectColorCoefficients(std::uint32_t selector) {
  if (selector < BuiltInColorSets.size()) activeColorCoefficients = BuiltInColorSets[selector];
}

const ColorCoefficients& ActiveColorCoefficients() { return activeColorCoefficients; }

void ResetColorCoefficientsForTest() { activeColorCoefficients = StartColorCoefficients; }
