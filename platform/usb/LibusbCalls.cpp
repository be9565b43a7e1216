// The table of libusb calls as libusb itself answers them.
#include "LibusbCalls.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "Sys.h"

namespace local {

namespace {

constexpr std::size_t DeviceDescriptorSize = 18;

// Looks at the file system afresh on each call, so Context() can find USB that came up after an
// earlier search failed.
bool UsbfsPresent() {
  struct stat info {};
  return ::stat("/dev/bus/usb", &info) == 0;
}

// From the device's usbfs node, which needs no write permission and sends nothing to the
// device.
bool ReadKernelDescriptors(libusb_device* device, std::vector<std::uint8_t>* configurations) {
  char path[64];
  // Both numbers are padded to three digits: bus 1, address 5 gives /dev/bus/usb/001/005.
  std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
                libusb_get_device_address(device));
  int fd = sys::Open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<std::uint8_t> all(DeviceDescriptorSize + 65536);
  std::size_t size = 0;
  // One read may return less than was asked for, so each is appended at `size` until a result of 0
  // or below, or a full buffer, ends the loop.
  for (;;) {
    ssize_t n = sys::Read(fd, all.data() + size, all.size() - size);
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
    if (size == all.size()) break;
  }
  sys::Close(fd);
  // With 18 bytes or fewer no configuration block follows; the caller's vector is then left as it
  // was.
  if (size <= DeviceDescriptorSize) return false;
  // Replaces what the vector held: 250 bytes read leave 232 in it.
  configurations->assign(all.begin() + DeviceDescriptorSize, all.begin() + static_cast<long>(size));
  return true;
}

}  // namespace

const LibusbCalls& SystemLibusb() {
  // The entries are matched to the members of LibusbCalls by position alone, so both lists must
  // keep the same order. Swapping neighbours of one signature, such as claim and release, would
  // still compile.
  static const LibusbCalls calls{
      UsbfsPresent,
      [](libusb_context** context) { return libusb_init(context); },
      libusb_exit,
      libusb_get_device_list,
      libusb_free_device_list,
      libusb_ref_device,
      libusb_unref_device,
      libusb_get_device_descriptor,
      libusb_get_active_config_descriptor,
      libusb_get_config_descriptor,
      libusb_free_config_descriptor,
      libusb_get_bus_number,
      libusb_get_port_numbers,
      libusb_get_device_address,
      libusb_open,
      libusb_close,
      libusb_get_device,
      libusb_set_auto_detach_kernel_driver,
      libusb_claim_interface,
      libusb_release_interface,
      libusb_set_interface_alt_setting,
      libusb_get_configuration,
      libusb_set_configuration,
      libusb_clear_halt,
      libusb_control_transfer,
      libusb_submit_transfer,
      libusb_cancel_transfer,
      libusb_handle_events_timeout_completed,
      libusb_interrupt_event_handler,
      libusb_alloc_transfer,
      libusb_free_transfer,
      libusb_dev_mem_alloc,
      libusb_dev_mem_free,
      ReadKernelDescriptors,
  };
  return calls;
}

}  // namespace local
