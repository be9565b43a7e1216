// A device report from its parts: the device descriptor as libusb gives its fields, and the
// configuration block chosen among those the kernel keeps.
#include <cstring>

#include "LocalUsb.h"

namespace local {

// Written field by field because libusb holds the 16-bit values in host byte order: idVendor
// 0x1234 becomes 0x34 at offset 8 and 0x12 at offset 9.
void EncodeDeviceDescriptor(const libusb_device_descriptor& d, std::uint8_t out[18]) {
  auto put16 = [&](int at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  out[0] = d.bLength;
  out[1] = d.bDescriptorType;
  put16(2, d.bcdUSB);
  out[4] = d.bDeviceClass;
  out[5] = d.bDeviceSubClass;
  out[6] = d.bDeviceProtocol;
  out[7] = d.bMaxPacketSize0;
  put16(8, d.idVendor);
  put16(10, d.idProduct);
  put16(12, d.bcdDevice);
  out[14] = d.iManufacturer;
  out[15] = d.iProduct;
  out[16] = d.iSerialNumber;
  out[17] = d.bNumConfigurations;
}

APIRET AssembleDeviceReport(std::span<const std::uint8_t> deviceDescriptor,
                            std::span<const std::uint8_t> configurations, std::uint8_t active,
                            std::uint8_t* report, ULONG* length) {
  if (report == nullptr || length == nullptr) return USB_ERROR_INVALID_PARAMETER;
  if (deviceDescriptor.size() != DeviceDescriptorSize || deviceDescriptor[0] != 18 ||
      deviceDescriptor[1] != LIBUSB_DT_DEVICE)
    return USB_ERROR_PROTOCOL;
  std::span<const std::uint8_t> chosen;
  // Each accepted block is at least 9 bytes and fits in what remains, so the walk always advances
  // and the subtraction cannot wrap.
  for (std::size_t at = 0; configurations.size() - at >= ConfigHeaderSize;) {
    const std::uint8_t* c = configurations.data() + at;
    std::size_t total = c[2] | (std::size_t{c[3]} << 8);
    // A malformed block ends the walk, but a block chosen before it still counts.
    if (c[1] != LIBUSB_DT_CONFIG || total < ConfigHeaderSize || total > configurations.size() - at)
      break;
    // The first block is held as a fallback until an exact match replaces it: with values 1 and 2
    // and active 2, block 1 is taken, then block 2.
    if (chosen.empty() || c[5] == active) {
      bool exact = c[5] == active;
      chosen = configurations.subspan(at, total);
      if (exact) break;
    }
    at += total;
  }
  if (chosen.empty()) return USB_ERROR_PROTOCOL;
  ULONG size = static_cast<ULONG>(DeviceDescriptorSize + chosen.size());
  // A buffer too small gets nothing copied, only the needed size: 308 for a 290-byte block.
  if (*length < size) {
    *length = size;
    return USB_ERROR_INVALID_PARAMETER;
  }
  std::memcpy(report, deviceDescriptor.data(), DeviceDescriptorSize);
  std::memcpy(report + DeviceDescriptorSize, chosen.data(), chosen.size());
  *length = size;
  return NO_ERROR;
}

}  // namespace local
