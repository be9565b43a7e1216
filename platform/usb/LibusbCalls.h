// The libusb calls of the local backend, through one table: libusb itself by default. Tests put
// a stand-in behind it (a camera that is unplugged, a kernel that re-binds its driver, a machine
// whose USB comes up late) to show what the backend does without hardware.
//
// Everything that reaches the kernel, a device or the context goes through the table, and so do
// the allocation and release of transfers (a test makes an allocation fail and counts what is
// still held); transfers are filled by libusb's own inline functions, which only touch memory.
#pragma once

#include <libusb-1.0/libusb.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace local {

struct LibusbCalls {
  bool (*usbfsPresent)();  // whether /dev/bus/usb is there
  int (*init)(libusb_context** context);
  void (*exit)(libusb_context* context);
  ssize_t (*getDeviceList)(libusb_context* context, libusb_device*** list);
  void (*freeDeviceList)(libusb_device** list, int unrefDevices);
  libusb_device* (*refDevice)(libusb_device* device);
  void (*unrefDevice)(libusb_device* device);
  int (*getDeviceDescriptor)(libusb_device* device, libusb_device_descriptor* descriptor);
  int (*getActiveConfigDescriptor)(libusb_device* device, libusb_config_descriptor** config);
  int (*getConfigDescriptor)(libusb_device* device, std::uint8_t index,
                             libusb_config_descriptor** config);
  void (*freeConfigDescriptor)(libusb_config_descriptor* config);
  std::uint8_t (*getBusNumber)(libusb_device* device);
  int (*getPortNumbers)(libusb_device* device, std::uint8_t* ports, int length);
  std::uint8_t (*getDeviceAddress)(libusb_device* device);
  int (*open)(libusb_device* device, libusb_device_handle** handle);
  void (*close)(libusb_device_handle* handle);
  libusb_device* (*getDevice)(libusb_device_handle* handle);
  int (*setAutoDetachKernelDriver)(libusb_device_handle* handle, int enable);
  int (*claimInterface)(libusb_device_handle* handle, int number);
  int (*releaseInterface)(libusb_device_handle* handle, int number);
  int (*setInterfaceAltSetting)(libusb_device_handle* handle, int number, int alternate);
  int (*getConfiguration)(libusb_device_handle* handle, int* configuration);
  int (*setConfiguration)(libusb_device_handle* handle, int configuration);
  int (*clearHalt)(libusb_device_handle* handle, unsigned char endpoint);
  int (*controlTransfer)(libusb_device_handle* handle, std::uint8_t bmRequestType,
                         std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                         unsigned char* data, std::uint16_t wLength, unsigned int timeout);
  int (*submitTransfer)(libusb_transfer* transfer);
  int (*cancelTransfer)(libusb_transfer* transfer);
  int (*handleEventsTimeoutCompleted)(libusb_context* context, timeval* timeout, int* completed);
  void (*interruptEventHandler)(libusb_context* context);
  libusb_transfer* (*allocTransfer)(int isoPackets);
  void (*freeTransfer)(libusb_transfer* transfer);
  // Memory that the kernel and the program share (usbfs maps it): a transfer whose buffer lies
  // in it is neither allocated, cleared nor copied by the kernel. nullptr when the kernel or
  // the host controller cannot give it.
  unsigned char* (*devMemAlloc)(libusb_device_handle* handle, std::size_t length);
  int (*devMemFree)(libusb_device_handle* handle, unsigned char* buffer, std::size_t length);
  // The configuration blocks as the kernel keeps them (the device's usbfs node, read after
  // its 18-byte device descriptor); false when they cannot be read.
  bool (*readKernelDescriptors)(libusb_device* device, std::vector<std::uint8_t>* configurations);
};

// libusb itself.
const LibusbCalls& SystemLibusb();

// The table in use.
const LibusbCalls& Libusb();

// Puts `calls` in place of the table (nullptr: libusb itself again) and ends the context made
// through the old one, so that the next search makes one afresh. Only while no device of this
// backend is open.
void UseLibusbCalls(const LibusbCalls* calls);

}  // namespace local
