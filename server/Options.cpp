// The option scan of lensbox. An out-of-range /c or /p value leaves the setting as it was.
#include "Options.h"

#include <cstring>

namespace {

constexpr const char* UsageText =
    "Usage: lensbox [/c<n>] [/f<n>] [/h] [/i<n>] [/m | /u] [/p<port>]\n"
    "Serves one JPEG picture of the USB webcam to every TCP client that connects.\n"
    "\n"
    "  /c<n>     colour set of the YUYV conversion: 0 full range, 1 or 2 BT.601 studio range\n"
    "            (luma scale 8/7 or 255/219); without it BT.709 studio range\n"
    "  /f<n>     frame interval: 0 the camera's default, n its n-th listed interval\n"
    "  /h        HTTP mode: GET /snapshot.jpg, /stream (MJPEG over HTTP) and / (a page)\n"
    "  /i<n>     alternate settings are taken in turn until one numbered n or more\n"
    "  /m, /u    MJPEG only, uncompressed (YUYV) only\n"
    "  /p<port>  TCP port, 1024 to 65535 (default 14225)\n"
    "  --help    this text       --version  the version\n"
    "\n"
    "Cameras on this machine are used; USBCALLS_REMOTE=host:port,... adds USB/IP servers.\n"
    "Ctrl+C or SIGTERM stops the server. See lensbox(1).\n";

constexpr const char* VersionText = "lensbox (camtools) " CAMTOOLS_VERSION "\n";

}  // namespace

// Stores a value even when no digit follows, so a bare "/f" overwrites an earlier "/f3" with 0.
// The result is at least one past the letter, which keeps ScanArgument moving forward.
const char* ReadDecimalNumber(const char* letter, ULONG* value) {
  ULONG number = 0;
  const char* at = letter + 1;
  while (*at >= '0' && *at <= '9') {
    // For example, 4294967297 comes out as 1.
    number = number * 10 + static_cast<ULONG>(*at - '0');  // wraps in 32 bits, as it always did
    ++at;
  }
  *value = number;
  return at;
}

// The result tells whether a known letter was seen, not whether its value was accepted: "/p80"
// leaves the port alone yet returns true, so it is not reported as ignored.
bool ScanArgument(const char* text, ServerOptions& options) {
  bool held = false;
  const char* at = text;
  while (*at != '\0') {
    if (*at != '/') {
      ++at;
      continue;
    }
    ++at;  // the letter is looked at, not consumed: "//m" still reads /m
    ULONG number = 0;
    switch (*at) {
      case 'c':
        at = ReadDecimalNumber(at, &number);
        ApplyColorSetOption(number, options.colorSetSelector);
        break;
      case 'f':
        at = ReadDecimalNumber(at, &options.capture.frameIntervalChoice);
        break;
      case 'i':
        at = ReadDecimalNumber(at, &options.capture.alternateSettingLimit);
        break;
      case 'p':
        at = ReadDecimalNumber(at, &number);
        // The check comes before the split, so the high part fits one byte: 8080 is 0x1F90, stored
        // as 0x1F and 0x90.
        if (number >= LowestPort && number <= HighestPort) {
          options.portHigh = static_cast<std::uint8_t>(number >> 8);
          options.portLow = static_cast<std::uint8_t>(number & 0xFF);
        }
        break;
      case 'h':
        // The position stays on the letter here and for /m and /u; the next pass steps over it as
        // an ordinary character.
        options.httpMode = true;
        break;
      case 'm':
        // Both flags are written, so that the later of /m and /u wins.
        options.capture.mjpegAllowed = '1';
        options.capture.uncompressedAllowed = '0';
        break;
      case 'u':
        options.capture.uncompressedAllowed = '1';
        options.capture.mjpegAllowed = '0';
        break;
      default:
        // Continues the while loop, bypassing held. The character is looked at again, so a lone
        // "/" ends at the terminator.
        continue;
    }
    held = true;
  }
  return held;
}

ServerOptions ScanArguments(int argc, const char* const* argv, std::vector<const char*>* ignored) {
  ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    // The scan stands first in the condition because it must run even when ignored is null.
    if (!ScanArgument(argv[i], options) && ignored != nullptr) ignored->push_back(argv[i]);
  }
  return options;
}

// Whole arguments are compared, and the first match in command-line order decides.
const char* InformationRequested(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return UsageText;
    if (std::strcmp(argv[i], "--version") == 0) return VersionText;
  }
  return nullptr;
}
