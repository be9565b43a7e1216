// The viewer's string table and the composition of its box texts (StringTable.h).
#include "StringTable.h"

#include <cstring>
#include <string_view>

namespace {

// An id is the index of its text, so the order here must follow StringId; an entry missing at the
// end would load as an empty string.
constexpr std::string_view Strings[StringCount] = {
    "CamShow 0!0",
    "UVC Webcam not found!",
    "Device Driver Open error!",
    "Obtain Thread error!",
    "Supply Thread error!",
    "Frame Size error!",
    "Stream Format error!",
    "Frame Layout not supported!",
    "Camera descriptors unreadable!",
    "No Picture for 5 Seconds!",
    "No whole Frame received!",
    "Damaged Frames received!",
    "Payload Header Length error!",
    "MJPEG Frames without APP0!",
    "No Frame of that Size! The camera offers:",
    "Frame Size not shown, at most 1920 x 1088:",
};

}  // namespace

ULONG WinLoadString(ULONG id, ULONG limit, char* buffer) {
  if (id >= StringCount || limit == 0) return 0;
  std::string_view s = Strings[id];
  // The early return for limit 0 keeps limit - 1 from wrapping round. A longer text is cut: limit
  // 244 copies at most 243 characters.
  std::size_t n = s.size() < limit - 1 ? s.size() : limit - 1;
  std::memcpy(buffer, s.data(), n);
  buffer[n] = '\0';
  return static_cast<ULONG>(n);
}

void WriteCodePrefix(ULONG code, char* buffer) {
  constexpr char Hex[] = "0123456789ABCDEF";
  buffer[0] = '[';
  // The shift falls from 28 to 0, highest digit first: 0x12B gives 0000012B. No terminating zero
  // is written.
  for (int i = 0; i < 8; ++i) buffer[1 + i] = Hex[(code >> (28 - 4 * i)) & 0xF];
  buffer[9] = ']';
  buffer[10] = ' ';
}

void ComposeErrorText(MessageText& message, ULONG code, ULONG id) {
  WriteCodePrefix(code, message.text);
  WinLoadString(id, MessageTextSize - CodePrefixSize, message.text + CodePrefixSize);
}

void ComposePlainText(MessageText& message, ULONG id) {
  WinLoadString(id, MessageTextSize, message.text);
}

void ComposeTwoLines(MessageText& message, ULONG first, ULONG second) {
  // The limit is one short to keep room for the line break: 253 characters here leave limit 1,
  // just the closing zero, for the second text.
  const ULONG n = WinLoadString(first, MessageTextSize - 1, message.text);
  message.text[n] = '\n';
  WinLoadString(second, MessageTextSize - n - 1, message.text + n + 1);
}
