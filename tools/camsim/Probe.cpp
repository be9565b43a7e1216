// How the camera settles a probe or commit block (Probe.h). Runs on the session's thread.
#include "Probe.h"

#include <algorithm>
#include <array>

#include "Wire.h"

namespace camsim {
namespace {

// The interval of a frame that lists none, in 100 ns units (30 frames a second).
constexpr std::uint32_t FallbackInterval = 333333;
constexpr std::uint64_t NsPerIntervalUnit = 100;
// bmFramingInfo: FID required, EOF may be present.
constexpr std::uint8_t FramingFidEof = 0x03;
constexpr std::uint8_t PayloadFormatVersion = 1;
// Every payload carries the 12-byte header.
constexpr std::uint32_t PayloadHeaderBytes = 12;

}  // namespace

// UVC 1.0 §4.3.1.1: the camera settles the probe on a format, a frame and an interval it
// supports, and fills in the sizes the host needs for its bandwidth choice.
std::vector<std::uint8_t> SettleProbe(const DeviceModel& model, const InterfaceInfo* iface,
                                      const std::vector<std::uint8_t>& in, std::uint8_t request) {
  const std::uint16_t length = model.ProbeLength();
  std::array<std::uint8_t, MaxProbeLength> req{};
  std::copy_n(in.begin(), std::min<std::size_t>(in.size(), length), req.begin());
  if (iface == nullptr) return std::vector<std::uint8_t>(length, 0);
  const InterfaceInfo& vs = *iface;
  const FormatInfo* format = request == GetDef ? nullptr : vs.Format(req[ProbeField::BFormatIndex]);
  if (format == nullptr || format->frames.empty()) {
    for (const auto& f : vs.formats)
      if (!f.frames.empty()) {
        format = &f;
        break;
      }
  }
  if (format == nullptr) return std::vector<std::uint8_t>(length, 0);
  const FrameInfo* frame =
      request == GetDef ? nullptr : format->Frame(req[ProbeField::BFrameIndex]);
  if (frame == nullptr) frame = format->Frame(format->bDefaultFrameIndex);
  if (frame == nullptr) frame = &format->frames.front();

  std::uint32_t interval = GetLe32(&req[ProbeField::DwFrameInterval]);
  const auto& list = frame->intervals;
  if (frame->continuous) {
    const std::uint32_t lo = list[0], hi = std::max(list[0], list[1]), step = list[2];
    if (request == GetMin) interval = lo;
    if (request == GetMax) interval = hi;
    if (request == GetDef || interval == 0) interval = frame->dwDefaultFrameInterval;
    interval = std::clamp(interval, lo, hi);
    if (step != 0) interval = lo + (interval - lo + step / 2) / step * step;
    interval = std::min(interval, hi);
  } else if (!list.empty()) {
    if (request == GetMin) interval = *std::min_element(list.begin(), list.end());
    if (request == GetMax) interval = *std::max_element(list.begin(), list.end());
    if (request == GetDef || interval == 0) interval = frame->dwDefaultFrameInterval;
    std::uint32_t best = list.front();
    for (std::uint32_t v : list) {
      const std::uint64_t dv = v > interval ? v - interval : interval - v;
      const std::uint64_t db = best > interval ? best - interval : interval - best;
      if (dv < db) best = v;
    }
    interval = best;
  }
  if (interval == 0) interval = FallbackInterval;

  std::uint32_t frameBytes = frame->dwMaxVideoFrameBufferSize;
  if (format->kind == FormatKind::Uncompressed)
    frameBytes = std::uint32_t{frame->wWidth} * frame->wHeight * format->bBitsPerPixel / 8u;
  if (frameBytes == 0) frameBytes = std::uint32_t{frame->wWidth} * frame->wHeight * 2;

  // Payload size: the smallest alternate setting that carries a frame within its interval.
  const std::uint64_t units = std::max<std::uint64_t>(
      1, std::uint64_t{interval} * NsPerIntervalUnit / model.BusIntervalNs());
  const std::uint64_t need = (frameBytes + units - 1) / units + PayloadHeaderBytes;
  std::uint32_t payload = 0, largest = 0;
  for (const auto& a : vs.alts)
    for (const auto& e : a.endpoints) {
      if (e.TransferType() != TransferIsochronous) continue;
      const std::uint32_t bytes = e.BytesPerInterval();
      largest = std::max(largest, bytes);
      if (bytes >= need && (payload == 0 || bytes < payload)) payload = bytes;
    }
  if (payload == 0) payload = largest;

  std::array<std::uint8_t, MaxProbeLength> out{};
  std::copy_n(req.begin() + ProbeField::BmHint, 2, out.begin() + ProbeField::BmHint);
  out[ProbeField::BFormatIndex] = format->bFormatIndex;
  out[ProbeField::BFrameIndex] = frame->bFrameIndex;
  PutLe32(&out[ProbeField::DwFrameInterval], interval);
  // Key frame rate, P frame rate, compression quality and window size: as the host sent them.
  std::copy_n(req.begin() + ProbeField::WKeyFrameRate, 8, out.begin() + ProbeField::WKeyFrameRate);
  PutLe32(&out[ProbeField::DwMaxVideoFrameSize], frameBytes);
  PutLe32(&out[ProbeField::DwMaxPayloadTransferSize], payload);
  if (length > ProbeField::DwClockFrequency) {
    PutLe32(&out[ProbeField::DwClockFrequency], model.dwClockFrequency);
    out[ProbeField::BmFramingInfo] = FramingFidEof;
    for (std::size_t i = 0; i < 3; ++i)  // bPreferedVersion, bMinVersion, bMaxVersion
      out[ProbeField::BPreferedVersion + i] = PayloadFormatVersion;
  }
  return std::vector<std::uint8_t>(out.begin(), out.begin() + length);
}

}  // namespace camsim
