// Discovery and the descriptor walk over arbitrary device reports and options.
//
// Input: three option bytes (alternate setting limit, 0xFF = none; frame interval choice; bit 0
// MJPEG allowed, bit 1 uncompressed allowed), then the device report. The walk must never read
// outside the report, a selection it accepts must fit the transfer buffers, and every run of the
// descriptor model must lie inside its arrays and every entry inside the report.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CaptureEngine.h"
#include "FakeUsb.h"

namespace {

void CheckRange(const DescriptorRange& r, ULONG count) {
  if (r.first > count || r.count > count - r.first) std::abort();
}

void CheckPlace(ULONG offset, std::uint8_t bLength, ULONG reportLength) {
  if (offset == 0 || offset >= reportLength || bLength < 2) std::abort();
}

void CheckModel(const DescriptorModel& m, ULONG reportLength) {
  using M = DescriptorModel;
  if (m.interfaceCount > M::MaxInterfaces || m.endpointCount > M::MaxEndpoints ||
      m.formatCount > M::MaxFormats || m.frameCount > M::MaxFrames ||
      m.intervalCount > M::MaxIntervals || m.entityCount > M::MaxEntities ||
      m.controlByteCount > M::MaxControlBytes)
    std::abort();
  for (ULONG i = 0; i < m.interfaceCount; ++i) {
    const InterfaceDescriptor& in = m.interfaces[i];
    CheckPlace(in.offset, in.bLength, reportLength);
    CheckRange(in.endpoints, m.endpointCount);
    CheckRange(in.formats, m.formatCount);
    CheckRange(in.frames, m.frameCount);
    CheckRange(in.entities, m.entityCount);
  }
  for (ULONG i = 0; i < m.endpointCount; ++i)
    CheckPlace(m.endpoints[i].offset, m.endpoints[i].bLength, reportLength);
  for (ULONG i = 0; i < m.formatCount; ++i) {
    CheckPlace(m.formats[i].offset, m.formats[i].bLength, reportLength);
    CheckRange(m.formats[i].frames, m.frameCount);
  }
  for (ULONG i = 0; i < m.frameCount; ++i) {
    const FrameDescriptor& f = m.frames[i];
    CheckPlace(f.offset, f.bLength, reportLength);
    CheckRange(f.intervals, m.intervalCount);
    if (f.format != NoFormat && f.format >= m.formatCount) std::abort();
    if (f.intervals.count * 4 + 26 > f.bLength && f.intervals.count != 0) std::abort();
  }
  for (ULONG i = 0; i < m.entityCount; ++i) {
    CheckPlace(m.entities[i].offset, m.entities[i].bLength, reportLength);
    CheckRange(m.entities[i].bmControls, m.controlByteCount);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CaptureEngine* engine = new CaptureEngine;
  if (size < 3) return 0;
  CaptureOptions options;
  options.alternateSettingLimit = data[0] == 0xFF ? 0xFFFFFFFF : data[0];
  options.frameIntervalChoice = data[1];
  options.mjpegAllowed = (data[2] & 1) != 0 ? '1' : '0';
  options.uncompressedAllowed = (data[2] & 2) != 0 ? '1' : '0';
  const std::uint8_t* report = data + 3;
  const std::size_t length = size - 3;

  // Discovery over the report as the only attached device; no host, so no retry.
  FakeUsb& fake = FakeUsb::Instance();
  fake.Reset();
  fake.SetDevices({std::vector<std::uint8_t>(report, report + length)});
  engine->host = nullptr;
  engine->usb = &FakeUsb::Backend();
  engine->selection = StreamSelection{};
  FindCamera(*engine);

  // The walk, whether or not the device class matched.
  engine->options = options;
  engine->selection = StreamSelection{};
  engine->report.length =
      static_cast<ULONG>(length < DeviceReportCapacity ? length : DeviceReportCapacity);
  std::memcpy(engine->report.bytes, report, engine->report.length);
  const SelectOutcome outcome = SelectStream(*engine);

  const StreamSelection& s = engine->selection;
  if (s.formatTag != FormatTagInitial && s.formatTag != FormatTagMjpeg &&
      s.formatTag != FormatTagYuyv)
    std::abort();
  if (outcome == SelectOutcome::NoPacketSize && s.packetSize != 0) std::abort();
  if (outcome == SelectOutcome::Selected) {
    if (s.packetSize == 0 || s.packetsPerBuffer == 0 || s.packetsPerBuffer % 8 != 0) std::abort();
    if (s.packetsPerBuffer > MaxPacketsPerBuffer) std::abort();
    if (s.packetsPerBuffer * s.packetSize > IsoDataSize) std::abort();
  }
  CheckModel(engine->descriptors, engine->report.length);
  return 0;
}
