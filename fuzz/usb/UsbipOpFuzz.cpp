// Fuzzes the client's reading of OP-phase replies: the device list (byte 0 even) or the import
// reply (byte 0 odd), the rest of the input being what the server sends.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Stream.h"
#include "UsbipClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto stream = usbip::MemoryStream(std::span<const std::uint8_t>(data + 1, size - 1));
  if ((data[0] & 1) == 0) {
    std::vector<usbip::DeviceRecord> devices;
    if (usbip::ReadDevlist(*stream, &devices) != usbip::WireError::None) return 0;
    for (const auto& d : devices)
      if (d.busid.empty() || d.busid.size() >= usbip::BusidSize) __builtin_trap();
  } else {
    usbip::DeviceRecord device;
    std::uint32_t status = 0;
    if (usbip::ReadImportReply(*stream, "1-1", &device, &status) == usbip::WireError::None &&
        device.busid != "1-1")
      __builtin_trap();
  }
  return 0;
}
