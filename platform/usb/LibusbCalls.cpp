// The table of libusb calls as libusb itself answers them.
#include "LibusbCalls.h"

#include <sys/stat.h>

namespace local {

namespace {

// Context() asks this before libusb's init; a false answer leaves the context unmade, so the next
// search asks again.
bool UsbfsPresent() {
  struct stat info {};
  // Success shows only that the path exists, not that its device nodes can be opened.
  return ::stat("/dev/bus/usb", &info) == 0;
}

}  // namespace

const LibusbCalls& SystemLibusb() {
  // Entries match the struct's members by position, so both orders must change together: submit
  // and cancel share a signature, and swapping them would still compile. Initialised once, on
  // first use, even with several threads calling.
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
  };
  return calls;
}

}  // namespace local
