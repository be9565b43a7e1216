// What the libusb backend's files share (not for callers outside platform/usb): the context and
// the event thread.
//
// The context is made by the first search that finds /dev/bus/usb and then kept; Context()
// answers nullptr while this machine has no USB, and a failure is not kept, so every search
// looks again (the program may have started before USB was up). While at least one device is
// open the event thread runs libusb's event handling, which completes the isochronous
// transfers; each open device acquires it and its close releases it.
#pragma once

#include <libusb-1.0/libusb.h>

namespace local {

libusb_context* Context();

void AcquireEventThread();
void ReleaseEventThread();

}  // namespace local
