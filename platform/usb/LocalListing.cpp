// The cameras attached to this machine (devices with a video interface, by bus and port path)
// and their reports: the device descriptor from libusb and the configuration block as the
// kernel keeps it, read from usbfs, else asked of the device.
#include <algorithm>

#include "LibusbCalls.h"
#include "LibusbContext.h"
#include "LocalUsb.h"

namespace local {

namespace {

// The class belongs to each alternate setting, so all of them are searched. A device whose
// configuration cannot be had by either call counts as having no video interface.
bool HasVideoInterface(libusb_device* device) {
  libusb_config_descriptor* config = nullptr;
  // An unconfigured device has no active configuration; the one at index 0 then stands in.
  if (Libusb().getActiveConfigDescriptor(device, &config) != LIBUSB_SUCCESS &&
      Libusb().getConfigDescriptor(device, 0, &config) != LIBUSB_SUCCESS)
    return false;
  bool video = false;
  for (int i = 0; i < config->bNumInterfaces && !video; ++i) {
    const libusb_interface& interface = config->interface[i];
    for (int a = 0; a < interface.num_altsetting; ++a)
      if (interface.altsetting[a].bInterfaceClass == LIBUSB_CLASS_VIDEO) video = true;
  }
  Libusb().freeConfigDescriptor(config);
  return video;
}

// Builds the sort key of ListCameras: bus, port numbers from the root down, then device address.
// Bus 1, ports 2 and 4, address 9 give {1, 2, 4, 9}; without port numbers only bus and address
// remain.
std::vector<std::uint8_t> PortPath(libusb_device* device) {
  std::uint8_t ports[8];
  int n = Libusb().getPortNumbers(device, ports, sizeof ports);
  std::vector<std::uint8_t> path{Libusb().getBusNumber(device)};
  if (n > 0) path.insert(path.end(), ports, ports + n);
  path.push_back(Libusb().getDeviceAddress(device));
  return path;
}

// The same by asking the device, for a node that cannot be read.
bool ReadConfigurationFromDevice(libusb_device* device, std::uint8_t index,
                                 std::vector<std::uint8_t>* configuration) {
  libusb_device_handle* handle = nullptr;
  if (Libusb().open(device, &handle) != LIBUSB_SUCCESS) return false;
  // The high byte of wValue is the descriptor type and the low byte the index: type 2, index 0
  // gives 0x0200.
  auto get = [&](std::uint8_t* data, std::size_t size) {
    return Libusb().controlTransfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                    static_cast<std::uint16_t>((LIBUSB_DT_CONFIG << 8) | index), 0,
                                    data, static_cast<std::uint16_t>(size), ControlTimeoutMs);
  };
  std::uint8_t head[ConfigHeaderSize];
  bool ok = false;
  // The header comes first because its bytes 2 and 3 hold the block's full length, low byte first:
  // 0x22, 0x01 means 290 bytes.
  if (get(head, sizeof head) == static_cast<int>(sizeof head)) {
    std::size_t total = head[2] | (std::size_t{head[3]} << 8);
    configuration->resize(total);
    // A length below the header's own 9 bytes or a short second answer fails; the vector may then
    // hold partial data, which the caller must not use.
    ok = total >= ConfigHeaderSize && get(configuration->data(), total) == static_cast<int>(total);
  }
  Libusb().close(handle);
  return ok;
}

}  // namespace

std::vector<Camera> ListCameras() {
  std::vector<Camera> cameras;
  libusb_context* context = Context();
  if (context == nullptr) return cameras;
  libusb_device** list = nullptr;
  ssize_t count = Libusb().getDeviceList(context, &list);
  // On an error there is no list to free.
  if (count < 0) return cameras;
  std::vector<std::pair<std::vector<std::uint8_t>, Camera>> found;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* device = list[i];
    libusb_device_descriptor d{};
    if (Libusb().getDeviceDescriptor(device, &d) != LIBUSB_SUCCESS) continue;
    if (!HasVideoInterface(device)) continue;
    Camera camera;
    // The camera takes its own reference, because freeing the list below drops the list's
    // references. The last copy of the shared pointer gives it back.
    camera.device =
        std::shared_ptr<libusb_device>(Libusb().refDevice(device), Libusb().unrefDevice);
    camera.idVendor = d.idVendor;
    camera.idProduct = d.idProduct;
    camera.bcdDevice = d.bcdDevice;
    found.emplace_back(PortPath(device), std::move(camera));
  }
  Libusb().freeDeviceList(list, 1);
  // Only the paths are compared, byte by byte from the bus onwards.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& entry : found) cameras.push_back(std::move(entry.second));
  return cameras;
}

APIRET ReadDeviceReport(const Camera& camera, std::uint8_t* report, ULONG* length) {
  libusb_device* device = camera.device.get();
  libusb_device_descriptor d{};
  int rc = Libusb().getDeviceDescriptor(device, &d);
  if (rc != LIBUSB_SUCCESS) return FromLibusb(rc);
  std::uint8_t deviceDescriptor[DeviceDescriptorSize];
  EncodeDeviceDescriptor(d, deviceDescriptor);
  // Stays 0 if no configuration is active; AssembleDeviceReport then falls back on the first block
  // unless one carries the value 0.
  std::uint8_t active = 0;
  if (libusb_config_descriptor* config = nullptr;
      Libusb().getActiveConfigDescriptor(device, &config) == LIBUSB_SUCCESS) {
    active = config->bConfigurationValue;
    Libusb().freeConfigDescriptor(config);
  }
  std::vector<std::uint8_t> configurations;
  // The device is opened and asked only when the kernel's copy cannot be read.
  if (!Libusb().readKernelDescriptors(device, &configurations) &&
      !ReadConfigurationFromDevice(device, 0, &configurations))
    return USB_ERROR_ACCESS;
  return AssembleDeviceReport(deviceDescriptor, configurations, active, report, length);
}

}  // namespace local
