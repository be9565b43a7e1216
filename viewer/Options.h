// The viewer's command line: "/" and one lower-case letter, /c, /f and /i with a decimal number
// directly behind the letter, /s with a frame size (/s640x480). Characters that are not part of an
// option are passed over, so no blank is needed between options ("abc/x" and "//c1" both count).
// Beside them, the same settings as GNU long options (--colors 1, --raw, --size 640x480), and
// -h/--help, -V/--version.
#pragma once

#include <cstdint>
#include <vector>

#include "CaptureEngine.h"
#include "ColorCoefficients.h"
#include "CommandLine.h"

// Scans one argument: /c<n> (colour set, kept only when below 3), /f<n>, /i<n> (unsigned 32-bit,
// wrapping), /m, /u (the later of the two wins), /s<w>x<h> (frame size), /x (raw packet mode). A
// number never continues into the next argument. Returns whether the text held an option letter of
// camshow's.
bool ScanOptionText(const char* text, CaptureOptions& options, std::uint32_t& colorSelector);

// What the command line asks for: the settings, and whether the viewer is to run, answer --help
// or --version, or end on a usage error (then `notes` holds the error line).
struct ViewerCommandLine {
  cli::Outcome outcome = cli::Outcome::Run;
  CaptureOptions options;
  std::uint32_t colorSelector = NoColorSet;
  // Arguments without a slash option, and arguments that begin with "-" and are not camshow's:
  // both may be Qt's own (-platform offscreen). Qt takes its own when the application is made;
  // what it leaves is then ignored (the first list) or a usage error (the second).
  std::vector<const char*> ignored;
  std::vector<const char*> notOurs;
  std::vector<cli::Note> notes;
};
ViewerCommandLine ReadViewerCommandLine(int argc, const char* const* argv);

extern const char* const CamShowUsage;    // for --help, and behind a usage error
extern const char* const CamShowVersion;  // for --version
