#include "Options.h"

#include "ColorCoefficients.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number from p on, modulo 2^32; no digits give 0. Leaves p at the first non-digit.
std::uint32_t ReadNumber(const char*& p) {
  std::uint32_t value = 0;
  while (IsDigit(*p)) {
    value = value * 10u + static_cast<std::uint32_t>(*p - '0');
    ++p;
  }
  return value;
}

}  // namespace

void ScanOptionText(const char* text, CaptureOptions& options, std::uint32_t& colorSelector) {
  const char* p = text;
  while (*p != '\0') {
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
        break;
    }
  }
}

void ScanArguments(int argc, const char* const* argv, CaptureOptions& options,
                   std::uint32_t& colorSelector) {
  for (int i = 1; i < argc; ++i) ScanOptionText(argv[i], options, colorSelector);
}
