// The frame check both consumers share.
#include "FrameCheck.h"

#include "CaptureEngine.h"

bool FrameIsWhole(ULONG formatTag, const std::uint8_t* start, const std::uint8_t* end,
                  ULONG yuyvBytes) {
  const auto length = end - start;
  // The length test comes first so that no index reads outside the frame; 6 is the four opening
  // marker bytes plus the two closing ones.
  if (formatTag == FormatTagMjpeg)
    return length >= 6 && start[0] == 0xFF && start[1] == 0xD8 && start[2] == 0xFF &&
           start[3] == 0xE0 && end[-2] == 0xFF && end[-1] == 0xD9;
  if (formatTag == FormatTagYuyv) return length == static_cast<std::ptrdiff_t>(yuyvBytes);
  return false;
}

bool AcceptFrame(RejectionCounts& counts, ULONG formatTag, const std::uint8_t* start,
                 const std::uint8_t* end, ULONG yuyvBytes) {
  if (FrameIsWhole(formatTag, start, end, yuyvBytes)) return true;
  // Reached only after a failed check: FF D8 FF DB counts as MissingApp0, while FF D8 FF E0
  // without a closing FF D9 counts as FrameLayout.
  const bool app0Missing = formatTag == FormatTagMjpeg && end - start >= 4 && start[0] == 0xFF &&
                           start[1] == 0xD8 && !(start[2] == 0xFF && start[3] == 0xE0);
  counts.Count(app0Missing ? Rejection::MissingApp0 : Rejection::FrameLayout);
  return false;
}
