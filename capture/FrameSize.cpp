// Frame sizes as the user names them, as the camera offers them and as the ring holds them: the
// value of /s and of --size, the list of the sizes a camera's descriptor model holds (for a host
// to show when the size asked for is missing), and the room a frame of the stream takes in a
// ring slot. Main thread, before the obtain thread starts; FrameRoom also at the stream start.
#include <algorithm>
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

std::uint64_t FrameBytesOfSize(const StreamSelection& selection) {
  if (selection.frameWidth == 0 || selection.frameHeight == 0) return FrameBufferSize;
  return std::uint64_t{selection.frameWidth} * selection.frameHeight * 2;
}

bool FrameFitsSlot(const StreamSelection& selection) {
  return FrameBytesOfSize(selection) <= FrameSlotCapacity;
}

ULONG FrameRoom(const StreamSelection& selection) {
  std::uint64_t bytes = FrameBytesOfSize(selection);
  const bool standard = selection.frameWidth == 320 && selection.frameHeight == 240;
  if (selection.formatTag == FormatTagMjpeg && !standard)
    bytes = std::max<std::uint64_t>(bytes, selection.commit.MaxVideoFrameSize());
  return static_cast<ULONG>(std::min<std::uint64_t>(bytes, FrameSlotCapacity));
}
