// The USB access library as the capture engine sees it: the nine operations on a camera, as one
// table of function pointers that the program hands to the engine at start, as it hands over
// its CaptureHost. The machine's backends give one (UsbCalls.h: libusb-1.0 for cameras on this
// machine, a USB/IP client for exported ones); tests give a scripted fake.
//
// Every argument is a 32-bit value and every operation returns 0 or an error code. Devices are
// numbered 1 to the count. Everything a device sends is untrusted; an implementation answers
// malformed input with an error code and never writes outside the buffers it was given. The
// life cycle of a device and its transfers is described in this folder's README.
#pragma once

#include <cstdint>

#include "Dos.h"

using USBHANDLE = ULONG;

// Error codes of the implementations. Their meaning beyond "not 0" is informational only.
inline constexpr APIRET USB_ERROR_INVALID_PARAMETER = ERROR_INVALID_PARAMETER;
inline constexpr APIRET USB_ERROR_NO_DEVICE = 0x4001;  // no such device, or it went away
inline constexpr APIRET USB_ERROR_IO = 0x4002;         // the transfer failed on the bus
inline constexpr APIRET USB_ERROR_TIMEOUT = 0x4003;    // the device or server did not answer
inline constexpr APIRET USB_ERROR_PROTOCOL = 0x4004;   // a malformed or unexpected answer
inline constexpr APIRET USB_ERROR_BUSY = 0x4005;       // claimed by someone else
inline constexpr APIRET USB_ERROR_STALL = 0x4006;      // the device refused the request
inline constexpr APIRET USB_ERROR_NOT_OPEN = 0x4007;   // unknown handle or pipe
inline constexpr APIRET USB_ERROR_TOO_MANY = 0x4008;   // more transfers than buffers
inline constexpr APIRET USB_ERROR_ACCESS = 0x4009;     // no permission to open the device

// The device report: the 18-byte device descriptor followed by the whole configuration
// descriptor block, byte for byte as the device sent it. Room for the longest block a
// wTotalLength can announce, so that no camera is missed for the length of its report: a
// camera with many frame sizes and intervals sends more than 4 KiB.
inline constexpr ULONG DeviceReportCapacity = 18 + 0xFFFF;

// Descriptor area of an isochronous transfer buffer, written by the library when the transfer
// completes: a status word (0 = every packet arrived), the data length and one received length
// per packet. 4,096 bytes: two header words and up to 2,046 packet lengths.
inline constexpr ULONG MaxIsoPackets = 2046;
struct IsoTransferDescriptor {
  std::uint16_t status;
  std::uint16_t dataLength;
  std::uint16_t packetLength[MaxIsoPackets];
};
static_assert(sizeof(IsoTransferDescriptor) == 4096);

// The nine operations. A table is plain data: it lives as long as the program and is shared
// by every thread, which may call any entry at any time.
struct UsbBackend {
  // Number of attached devices.
  using CountDevices = APIRET(PULONG count);
  // Report of device `device` (1..count); *length is the buffer size in and the report size
  // out.
  using ReadDeviceReport = APIRET(ULONG device, PULONG length, std::uint8_t* report);
  // Opens the index-th (0 = first) device with these vendor, product and release numbers.
  using OpenDevice = APIRET(USBHANDLE* handle, ULONG idVendor, ULONG idProduct, ULONG bcdDevice,
                            ULONG index);
  // A request on the default pipe; for a device-to-host request the answer lands in data.
  using ControlTransfer = APIRET(USBHANDLE handle, ULONG bmRequestType, ULONG bRequest,
                                 ULONG wValue, ULONG wIndex, ULONG wLength, void* data,
                                 ULONG timeout);
  // Prepares up to `bufferCount` transfers in flight on an isochronous IN endpoint.
  using OpenIsoPipe = APIRET(USBHANDLE handle, ULONG endpointAddress, ULONG alternateSetting,
                             ULONG bufferCount, ULONG packetSize);
  // Queues one transfer of packetCount packets of packetSize bytes: packet k lands at
  // data + k × packetSize, the status and lengths in *descriptor, and `event` is posted once
  // when the transfer completes. Transfers of one pipe complete in the order they were queued.
  using QueueIsoTransfer = APIRET(USBHANDLE handle, ULONG endpointAddress, ULONG alternateSetting,
                                  HEV event, IsoTransferDescriptor* descriptor, std::uint8_t* data,
                                  ULONG packetSize, ULONG packetCount);
  // Cancels every queued transfer of the pipe; none of them completes afterwards.
  using CancelIsoTransfers = APIRET(USBHANDLE handle, ULONG endpointAddress, ULONG alternateSetting,
                                    HEV event);
  using CloseIsoPipe = APIRET(USBHANDLE handle, ULONG endpointAddress, ULONG alternateSetting);
  using CloseDevice = APIRET(USBHANDLE handle);

  CountDevices* countDevices;
  ReadDeviceReport* readDeviceReport;
  OpenDevice* openDevice;
  ControlTransfer* controlTransfer;
  OpenIsoPipe* openIsoPipe;
  QueueIsoTransfer* queueIsoTransfer;
  CancelIsoTransfers* cancelIsoTransfers;
  CloseIsoPipe* closeIsoPipe;
  CloseDevice* closeDevice;
};
