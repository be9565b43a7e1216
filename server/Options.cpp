// The option scan of lensbox. An out-of-range /c or /p value leaves the setting as it was.
#include "Options.h"

const char* ReadDecimalNumber(const char* letter, ULONG* value) {
  ULONG number = 0;
  const char* at = letter + 1;
  while (*at >= '0' && *at <= '9') {
    number = number * 10 + static_cast<ULONG>(*at - '0');  // wraps in 32 bits, as it always did
    ++at;
  }
  *value = number;
  return at;
}

void ScanArgument(const char* text, ServerOptions& options) {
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
        if (number >= LowestPort && number <= HighestPort) {
          options.portHigh = static_cast<std::uint8_t>(number >> 8);
          options.portLow = static_cast<std::uint8_t>(number & 0xFF);
        }
        break;
      case 'm':
        options.capture.mjpegAllowed = '1';
        options.capture.uncompressedAllowed = '0';
        break;
      case 'u':
        options.capture.uncompressedAllowed = '1';
        options.capture.mjpegAllowed = '0';
        break;
      default:
        break;
    }
  }
}

ServerOptions ScanArguments(int argc, const char* const* argv) {
  ServerOptions options;
  for (int i = 1; i < argc; ++i) ScanArgument(argv[i], options);
  return options;
}
