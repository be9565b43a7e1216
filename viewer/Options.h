// The viewer's command line: "/" and one lower-case letter, /c, /f and /i with a decimal number
// directly behind the letter. Characters that are not part of an option are passed over, so no
// blank is needed between options ("abc/x" and "//c1" both count).
#pragma once

#include <cstdint>
#include <vector>

#include "CaptureEngine.h"

// Scans one argument: /c<n> (colour set, kept only when below 3), /f<n>, /i<n> (unsigned 32-bit,
// wrapping), /m, /u (the later of the two wins), /x (raw packet mode). A number never continues
// into the next argument. Returns whether the text held an option letter of camshow's.
bool ScanOptionText(const char* text, CaptureOptions& options, std::uint32_t& colorSelector);

// Scans argv[1] to argv[argc - 1] in turn; the arguments that held no option are added to
// `ignored` when it is given.
void ScanArguments(int argc, const char* const* argv, CaptureOptions& options,
                   std::uint32_t& colorSelector, std::vector<const char*>* ignored = nullptr);

// "--help" (or "-h") and "--version" anywhere on the command line ask for the usage text or the
// version instead of the viewer: returns that text, or nullptr when the viewer is to run.
const char* InformationRequested(int argc, const char* const* argv);
