// The machine's USB backends behind the nine operations of UsbBackend.h: the cameras libusb sees
// on this machine first, then the devices the USB/IP servers export (UsbCalls.cpp).
//
// Programs hand SystemUsb() to the capture engine. The functions themselves are what the table
// holds; the backends' own tests and benchmarks call them directly.
#pragma once

#include "UsbBackend.h"

// The table of the functions below.
const UsbBackend& SystemUsb();

APIRET UsbCountDevices(PULONG count);
APIRET UsbReadDeviceReport(ULONG device, PULONG length, std::uint8_t* report);
APIRET UsbOpenDevice(USBHANDLE* handle, ULONG idVendor, ULONG idProduct, ULONG bcdDevice,
                     ULONG index);
APIRET UsbControlTransfer(USBHANDLE handle, ULONG bmRequestType, ULONG bRequest, ULONG wValue,
                          ULONG wIndex, ULONG wLength, void* data, ULONG timeout);
APIRET UsbOpenIsoPipe(USBHANDLE handle, ULONG endpointAddress, ULONG alternateSetting,
                      ULONG bufferCount, ULONG packetSize);
APIRET UsbQueueIsoTransfer(USBHANDLE handle, ULONG endpointAddress, ULONG alternateSetting,
                           HEV event, IsoTransferDescriptor* descriptor, std::uint8_t* data,
                           ULONG packetSize, ULONG packetCount);
APIRET UsbCancelIsoTransfers(USBHANDLE handle, ULONG endpointAddress, ULONG alternateSetting,
                             HEV event);
APIRET UsbCloseIsoPipe(USBHANDLE handle, ULONG endpointAddress, ULONG alternateSetting);
APIRET UsbCloseDevice(USBHANDLE handle);
