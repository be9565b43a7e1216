// The USB/IP server list of the USB access library, set for the life of one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "UsbCalls.h"

class RemoteEnv {
 public:
  explicit RemoteEnv(const std::string& value) { ::setenv("USBCALLS_REMOTE", value.c_str(), 1); }
  ~RemoteEnv() { ::unsetenv("USBCALLS_REMOTE"); }
};

// Devices the machine itself has (none without USB): remote ones are numbered after them.
inline ULONG LocalDevices() {
  RemoteEnv none("");
  ULONG count = 0;
  EXPECT_EQ(UsbCountDevices(&count), NO_ERROR);
  return count;
}
