// The libusb-1.0 backend: cameras attached to this machine.
//
// The libusb context is made by the first search that finds /dev/bus/usb and then kept for the
// life of the process; until then a machine without USB (no /dev/bus/usb, or a libusb that
// cannot start) simply has no devices, says nothing about it, and every search looks again.
// All libusb calls go through the table of LibusbCalls.h. While at least one device is open an
// event thread of this backend runs libusb's event handling: it completes the isochronous
// transfers, writes their descriptors and posts their events. Calls may come from any thread.
#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "OpenedDevice.h"
#include "UsbBackend.h"

namespace local {

inline constexpr std::size_t DeviceDescriptorSize = 18;
inline constexpr std::size_t ConfigHeaderSize = 9;
inline constexpr unsigned ControlTimeoutMs = 5000;  // a control request called with time-out 0

// One attached camera (a device with a video interface), holding a libusb reference.
struct Camera {
  std::shared_ptr<libusb_device> device;
  std::uint16_t idVendor = 0;
  std::uint16_t idProduct = 0;
  std::uint16_t bcdDevice = 0;
};

// The attached cameras in a stable order: by bus, then by port path.
std::vector<Camera> ListCameras();

APIRET ReadDeviceReport(const Camera& camera, std::uint8_t* report, ULONG* length);

APIRET Open(const Camera& camera, std::unique_ptr<OpenedDevice>* opened);

// The report from its parts: the 18-byte device descriptor, and the configuration blocks as the
// kernel keeps them (one or more, back to back, each wTotalLength long). The block of the
// configuration whose bConfigurationValue is `active` is taken, or the first when none has it.
// Checks every length before copying; *length is the buffer size in and the report size out.
APIRET AssembleDeviceReport(std::span<const std::uint8_t> deviceDescriptor,
                            std::span<const std::uint8_t> configurations, std::uint8_t active,
                            std::uint8_t* report, ULONG* length);

// The 18 bytes of a device descriptor, little-endian, from libusb's fields.
void EncodeDeviceDescriptor(const libusb_device_descriptor& device, std::uint8_t out[18]);

// A completed isochronous transfer into the buffer's status word and packet lengths: the
// status is non-zero when the transfer or any of its packets failed, a length never exceeds
// what the packet asked for.
void TranslateIsoTransfer(const libusb_transfer& transfer, IsoTransferDescriptor* descriptor);

// A libusb error code as one of the library's error codes.
APIRET FromLibusb(int error);

}  // namespace local
