// Frame sizes as the user names them and as the camera offers them: the value of /s and of
// --size, and the list of the sizes a camera's descriptor model holds, for a host to show when
// the size asked for is missing. Main thread, before the obtain thread starts.
#include <string>
#include <string_view>

#include "CaptureEngine.h"

namespace {

const char* ReadDecimal(const char* at, ULONG& value) {
  value = 0;
  for (; *at >= '0' && *at <= '9'; ++at) value = value * 10 + static_cast<ULONG>(*at - '0');
  return at;
}

}  // namespace

const char* ScanFrameSizeOption(const char* text, CaptureOptions& options) {
  const char* at = ReadDecimal(text, options.frameWidth);
  options.frameHeight = 0;
  if (*at == 'x') at = ReadDecimal(at + 1, options.frameHeight);
  options.frameSizeGiven = true;
  return at;
}

bool ReadFrameSizeValue(std::string_view text, CaptureOptions& options) {
  ULONG sides[2] = {};
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return false;
  const std::string_view parts[2] = {text.substr(0, x), text.substr(x + 1)};
  for (int i = 0; i < 2; ++i) {
    if (parts[i].empty() || parts[i].size() > 5) return false;
    for (const char c : parts[i]) {
      if (c < '0' || c > '9') return false;
      sides[i] = sides[i] * 10 + static_cast<ULONG>(c - '0');
    }
    if (sides[i] == 0 || sides[i] > 0xFFFF) return false;
  }
  options.frameWidth = sides[0];
  options.frameHeight = sides[1];
  options.frameSizeGiven = true;
  return true;
}

std::string OfferedFrameSizes(const DescriptorModel& model) {
  std::string text;
  for (ULONG f = 0; f < model.formatCount; ++f) {
    const FormatDescriptor& format = model.formats[f];
    if (format.kind == FormatKind::Other) continue;
    if (!text.empty()) text += "; ";
    text += format.kind == FormatKind::Mjpeg ? "MJPG" : "YUYV";
    text += " (format " + std::to_string(format.bFormatIndex) + ")";
    for (ULONG k = 0; k < format.frames.count; ++k) {
      const FrameDescriptor& frame = model.frames[format.frames.first + k];
      if (frame.bLength < FrameDescriptor::wHeightEnd) continue;
      text += " " + std::to_string(frame.wWidth) + "x" + std::to_string(frame.wHeight);
    }
  }
  return text.empty() ? "none" : text;
}
