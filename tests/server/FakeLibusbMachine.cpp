// Linked into lensbox_on_fake_libusb, a lensbox whose machine has one camera on the fake libusb
// of tests/usb (FakeLibusb.h) and nothing else: the report of a real camera (the file that
// CAMTOOLS_FAKE_CAMERA names), interfaces claimed and given back as Linux does, transfers that
// never complete. It is made before main runs and never destroyed: the program's threads use
// it until the process ends.
#include <fstream>
#include <iterator>
#include <vector>

#include "FakeLibusb.h"

namespace {

std::vector<std::uint8_t> Report() {
  std::ifstream in(CAMTOOLS_FAKE_CAMERA, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Machine {
  Machine() { (new fake::Libusb)->AddCamera(2, Report()); }
} machine;

}  // namespace
