// The scan of the viewer's command line (Options.h).
#include "Options.h"

#include <cstring>

#include "ColorCoefficients.h"

namespace {

// Slash options found in the arguments become fields of a CaptureOptions and a colour selector,
// and requests for the help or version text are answered separately. ScanArguments hands each
// argument to ScanOptionText, whose cursor ReadNumber moves by reference, so the scan resumes
// right behind the digits. Text that holds no option raises no error; it is at most listed for the
// caller.
constexpr const char* UsageText =
    "Usage: camshow [/c<n>] [/f<n>] [/i<n>] [/m | /u] [/x]\n"
    "Shows the live picture of the USB webcam; Snapshot (Alt+S) and Testshot (Alt+T) save it in\n"
    "the current directory.\n"
    "\n"
    "  /c<n>     colour set of the YUYV conversion: 0 full range, 1 or 2 BT.601 studio range\n"
    "            (luma scale 8/7 or 255/219); without it BT.709 studio range\n"
    "  /f<n>     frame interval: 0 the camera's default, n its n-th listed interval\n"
    "  /i<n>     alternate settings are taken in turn until one numbered n or more\n"
    "  /m, /u    MJPEG only, uncompressed (YUYV) only\n"
    "  /x        raw packet mode: test shots hold the isochronous packets as received\n"
    "  --help    this text       --version  the version\n"
    "\n"
    "Cameras on this machine are used; USBCALLS_REMOTE=host:port,... adds USB/IP servers.\n"
    "See camshow(1).\n";

constexpr const char* VersionText = "camshow (camtools) " CAMTOOLS_VERSION "\n";

// False for the terminating zero too, which is what stops ReadNumber at the end of the text.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number from p on, modulo 2^32; no digits give 0. Leaves p at the first non-digit.
std::uint32_t ReadNumber(const char*& p) {
  // Unsigned, so overflow is well defined: "4294967297" ends as 1.
  std::uint32_t value = 0;
  while (IsDigit(*p)) {
    value = value * 10u + static_cast<std::uint32_t>(*p - '0');
    ++p;
  }
  return value;
}

}  // namespace

bool ScanOptionText(const char* text, CaptureOptions& options, std::uint32_t& colorSelector) {
  bool held = false;
  const char* p = text;
  while (*p != '\0') {
    // The slash is consumed here, so p may now stand on the terminating zero; the default case
    // then leaves it for the loop test to see.
    if (*p++ != '/') continue;
    // The letter is looked at, not taken: after /m, /u, /x and any other character the scan
    // goes on at it, as at an ordinary character.
    switch (*p) {
      case 'c': {
        ++p;
        ApplyColorSetOption(ReadNumber(p), colorSelector);
        break;
      }
      case 'f':
        ++p;
        options.frameIntervalChoice = ReadNumber(p);
        break;
      case 'i':
        ++p;
        options.alternateSettingLimit = ReadNumber(p);
        break;
      case 'm':
        // Both flags are written each time, so "/m/u" ends with uncompressed only.
        options.mjpegAllowed = '1';
        options.uncompressedAllowed = '0';
        break;
      case 'u':
        options.uncompressedAllowed = '1';
        options.mjpegAllowed = '0';
        break;
      case 'x':
        options.rawPacketMode = '0';
        break;
      default:
        // Continues the while loop, bypassing held. As p has not moved, the second slash of "//c1"
        // is read again as the start of an option.
        continue;
    }
    held = true;
  }
  return held;
}

void ScanArguments(int argc, const char* const* argv, CaptureOptions& options,
                   std::uint32_t& colorSelector, std::vector<const char*>* ignored) {
  for (int i = 1; i < argc; ++i) {
    // The scan stands first in the condition so that options take effect even without a list. The
    // list receives argv's own pointers, not copies.
    if (!ScanOptionText(argv[i], options, colorSelector) && ignored != nullptr)
      ignored->push_back(argv[i]);
  }
}

const char* InformationRequested(int argc, const char* const* argv) {
  // The first match in argument order decides.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return UsageText;
    if (std::strcmp(argv[i], "--version") == 0) return VersionText;
  }
  return nullptr;
}
