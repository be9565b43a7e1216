// Discovery and the descriptor walk over arbitrary device reports and options.
//
// Input: three option bytes (alternate setting limit, 0xFF = none; frame interval choice; bit 0
// MJPEG allowed, bit 1 uncompressed allowed), then the device report. The walk must never read
// outside the report, and a selection it accepts must fit the transfer buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CaptureEngine.h"
#include "FakeUsb.h"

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
  return 0;
}
