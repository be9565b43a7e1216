// The scan of the viewer's command line (Options.h).
#include "Options.h"

#include <string_view>

// Turns argv into capture settings, a colour set and lists of leftover arguments.
// ReadViewerCommandLine drives the reading: long options go through a table of handlers, and text
// handed to the first callback goes through the slash scanner. Both forms write into one
// ViewerSettings, so they can be mixed on a command line. The outcome, settings and notes are
// copied into the result at the end.
const char* const CamShowUsage =
    "Usage: camshow [option]...\n"
    "Shows the live picture of the USB webcam; Snapshot (Alt+S) and Testshot (Alt+T) save it in\n"
    "the current directory.\n"
    "\n"
    "  /c<n>  --colors N       colour set of the YUYV conversion: 0 full range, 1 or 2\n"
    "                          BT.601 studio range (luma scale 8/7 or 255/219); without it\n"
    "                          BT.709 studio range\n"
    "  /f<n>  --interval N     frame interval: 0 the camera's default, n its n-th listed\n"
    "                          interval\n"
    "  /i<n>  --alt-setting N  alternate settings are taken in turn until one numbered n or\n"
    "                          more\n"
    "  /m     --mjpeg          MJPEG only\n"
    "  /u     --yuyv           uncompressed (YUYV) only\n"
    "  /s<w>x<h>  --size WxH   frame size, 320x240 unless given (only 320x240 is shown)\n"
    "  /x     --raw            raw packet mode: test shots hold the isochronous packets as\n"
    "                          received\n"
    "         --control NAME=VALUE\n"
    "                          set a camera control (brightness, contrast, ...) after every\n"
    "                          open of the camera; may be repeated\n"
    "         -h, --help       this text\n"
    "         -V, --version    the version\n"
    "\n"
    "A long option's value follows it (--colors 1) or an '=' (--colors=1). An unknown\n"
    "argument that begins with '-' is an error unless it is one of Qt's (-platform ...);\n"
    "slash options that are not camshow's are ignored.\n"
    "Cameras on this machine are used; USBCALLS_REMOTE=host:port,... adds USB/IP servers.\n"
    "See camshow(1).\n";

// CAMTOOLS_VERSION must expand to a string literal, because the three pieces are joined at compile
// time.
const char* const CamShowVersion = "camshow (camtools) " CAMTOOLS_VERSION "\n";

namespace {

// Plain comparisons also hold for negative char values, for which std::isdigit would be undefined.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number from p on, modulo 2^32; no digits give 0. Leaves p at the first non-digit.
std::uint32_t ReadNumber(const char*& p) {
  // Unsigned arithmetic makes the overflow well defined: 4294967297 comes out as 1.
  std::uint32_t value = 0;
  while (IsDigit(*p)) {
    value = value * 10u + static_cast<std::uint32_t>(*p - '0');
    ++p;
  }
  return value;
}

// Bundles the two outputs, since a table handler receives a single settings object. An untouched
// colorSelector stays NoColorSet.
struct ViewerSettings {
  CaptureOptions options;
  std::uint32_t colorSelector = NoColorSet;
};

using Option = cli::LongOption<ViewerSettings>;

// Unlike ReadNumber, which wraps, this passes a range to the parser and hands its verdict back to
// the table.
bool Number(std::string_view text, std::uint32_t highest, std::uint32_t& number) {
  return cli::ParseNumber(text, 0, highest, number);
}

// camshow's long options, in the order of the usage text.
const Option LongOptions[] = {
    {"colors", 0, "a colour set 0, 1 or 2",
     [](ViewerSettings& s, std::string_view v) { return Number(v, 2, s.colorSelector); }},
    {"interval", 0, "a frame interval number from 0 to 4294967295",
     [](ViewerSettings& s, std::string_view v) {
       return Number(v, 0xFFFFFFFF, s.options.frameIntervalChoice);
     }},
    {"alt-setting", 0, "an alternate setting limit from 0 to 4294967295",
     [](ViewerSettings& s, std::string_view v) {
       return Number(v, 0xFFFFFFFF, s.options.alternateSettingLimit);
     }},
    {"mjpeg", 0, nullptr,
     [](ViewerSettings& s, std::string_view) {
       // Both flags are written, so the last of --mjpeg and --yuyv decides and the two never add
       // up.
       s.options.mjpegAllowed = '1';
       s.options.uncompressedAllowed = '0';
       return true;
     }},
    {"yuyv", 0, nullptr,
     [](ViewerSettings& s, std::string_view) {
       s.options.uncompressedAllowed = '1';
       s.options.mjpegAllowed = '0';
       return true;
     }},
    {"size", 0, "a frame size WxH such as 640x480",
     [](ViewerSettings& s, std::string_view v) { return ReadFrameSizeValue(v, s.options); }},
    {"raw", 0, nullptr,
     [](ViewerSettings& s, std::string_view) {
       // The sense is inverted against the two format flags: '0' is what selects raw packets, here
       // and for /x.
       s.options.rawPacketMode = '0';
       return true;
     }},
    {"control", 0, "NAME=VALUE",
     [](ViewerSettings& s, std::string_view v) {
       // The handler answers true whatever the value was; complaints have their own list,
       // controlErrors.
       AddControlOption(v, s.options.controls, s.options.controlErrors);
       return true;
     }},
    {"help", 'h', nullptr, nullptr, cli::Outcome::Help},
    {"version", 'V', nullptr, nullptr, cli::Outcome::Version},
};

}  // namespace

// Walks the text once with p as the only cursor: a slash is consumed, the letter behind it picks
// the case, and cases with a value move p past it. In "/f2/x" the number stops at the second
// slash, so the interval becomes 2 and /x is still found.
bool ScanOptionText(const char* text, CaptureOptions& options, std::uint32_t& colorSelector) {
  bool held = false;
  const char* p = text;
  while (*p != '\0') {
    if (*p++ != '/') continue;
    // The letter is looked at, not taken: after /m, /u, /x and any other character the scan
    // goes on at it, as at an ordinary character.
    switch (*p) {
      case 'c': {
        ++p;
        // A bare /c reads as 0 and so asks for colour set 0, not for the default.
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
      case 's':
        p = ScanFrameSizeOption(p + 1, options);
        break;
      case 'm':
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
        // Continues the while loop, leaving held alone. In "//c1" the second slash lands here and
        // is then read as the start of /c1; a slash ending the text also lands here, with p on the
        // terminator.
        continue;
    }
    held = true;
  }
  return held;
}

// The lists keep pointers, not copies, so the argument strings must outlive the returned object.
ViewerCommandLine ReadViewerCommandLine(int argc, const char* const* argv) {
  ViewerCommandLine line;
  ViewerSettings settings;
  const cli::ReadResult read = cli::ReadCommandLine(
      LongOptions, argc, argv, settings,
      [&line](const char* text, ViewerSettings& s, std::vector<cli::Note>&) {
        if (!ScanOptionText(text, s.options, s.colorSelector)) line.ignored.push_back(text);
      },
      [&line](const char* text) {
        line.notOurs.push_back(text);
        return true;
      });
  line.outcome = read.outcome;
  line.options = settings.options;
  line.colorSelector = settings.colorSelector;
  line.notes = read.notes;
  return line;
}
