// The nine USB operations over both backends.
//
// Devices are numbered 1.. in one list: the cameras libusb sees on this machine first, then the
// devices the USB/IP servers export, server by server in the order USBCALLS_REMOTE names them
// (unset or empty: no server), each server's devices in the order it lists them.
// The count takes a fresh list, which the reports then use; the open looks the device up in a
// fresh list of its own, so that a server restarted since the count is found again.
//
// Handles name the slots of a small handle table (HandleTable.h), so a closed or made-up handle
// answers USB_ERROR_NOT_OPEN. All operations may be called from any thread.
#include "UsbCalls.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HandleTable.h"
#include "LocalUsb.h"
#include "OpenedDevice.h"
#include "UsbipClient.h"

namespace {

struct Entry {
  bool local = false;
  local::Camera camera;
  usbip::Server server;
  usbip::DeviceRecord record;

  std::uint16_t Vendor() const { return local ? camera.idVendor : record.idVendor; }
  std::uint16_t Product() const { return local ? camera.idProduct : record.idProduct; }
  std::uint16_t Release() const { return local ? camera.bcdDevice : record.bcdDevice; }
};

std::vector<Entry> Enumerate() {
  std::vector<Entry> entries;
  for (local::Camera& camera : local::ListCameras()) {
    Entry entry;
    entry.local = true;
    entry.camera = std::move(camera);
    entries.push_back(std::move(entry));
  }
  for (const usbip::Server& server : usbip::ConfiguredServers()) {
    std::vector<usbip::DeviceRecord> records;
    // A server that does not answer, or answers nonsense, has no devices.
    usbip::ListDevices(server, &records);
    for (usbip::DeviceRecord& record : records) {
      Entry entry;
      entry.server = server;
      entry.record = std::move(record);
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

class RemoteDevice final : public OpenedDevice {
 public:
  explicit RemoteDevice(std::unique_ptr<usbip::Session> session) : session_(std::move(session)) {}
  APIRET ControlTransfer(ULONG bmRequestType, ULONG bRequest, ULONG wValue, ULONG wIndex,
                         ULONG wLength, void* data, ULONG timeout) override {
    if (bmRequestType > 0xFF || bRequest > 0xFF || wValue > 0xFFFF || wIndex > 0xFFFF ||
        wLength > 0xFFFF)
      return USB_ERROR_INVALID_PARAMETER;
    usbip::SetupPacket setup{static_cast<std::uint8_t>(bmRequestType),
                             static_cast<std::uint8_t>(bRequest),
                             static_cast<std::uint16_t>(wValue), static_cast<std::uint16_t>(wIndex),
                             static_cast<std::uint16_t>(wLength)};
    return session_->Control(setup, data, timeout);
  }
  APIRET OpenIsoPipe(ULONG endpointAddress, ULONG alternateSetting, ULONG bufferCount,
                     ULONG packetSize) override {
    return session_->OpenIsoPipe(endpointAddress, alternateSetting, bufferCount, packetSize);
  }
  APIRET QueueIsoTransfer(ULONG endpointAddress, ULONG alternateSetting, HEV event,
                          IsoTransferDescriptor* descriptor, std::uint8_t* data, ULONG packetSize,
                          ULONG packetCount) override {
    return session_->QueueIsoTransfer(endpointAddress, alternateSetting, event, descriptor, data,
                                      packetSize, packetCount);
  }
  APIRET CancelIsoTransfers(ULONG endpointAddress, ULONG alternateSetting) override {
    return session_->CancelIsoTransfers(endpointAddress, alternateSetting);
  }
  APIRET CloseIsoPipe(ULONG endpointAddress, ULONG alternateSetting) override {
    return session_->CloseIsoPipe(endpointAddress, alternateSetting);
  }
  void Close() override { session_->Close(); }

 private:
  std::unique_ptr<usbip::Session> session_;
};

constexpr std::size_t MaxHandles = 16;
using DeviceTable = HandleTable<std::shared_ptr<OpenedDevice>, MaxHandles>;

std::mutex listMutex;  // guards listed and devices
bool listed = false;
std::vector<Entry> devices;

std::mutex handleMutex;  // guards handles
DeviceTable handles;

std::shared_ptr<OpenedDevice> Lookup(USBHANDLE handle) {
  std::lock_guard lock(handleMutex);
  DeviceTable::Slot* slot = handles.Find(handle);
  return slot != nullptr ? slot->value : nullptr;
}

}  // namespace

APIRET UsbCountDevices(PULONG count) {
  if (count == nullptr) return USB_ERROR_INVALID_PARAMETER;
  std::vector<Entry> fresh = Enumerate();
  std::lock_guard lock(listMutex);
  devices = std::move(fresh);
  listed = true;
  *count = static_cast<ULONG>(devices.size());
  return NO_ERROR;
}

APIRET UsbReadDeviceReport(ULONG device, PULONG length, std::uint8_t* report) {
  if (length == nullptr || report == nullptr) return USB_ERROR_INVALID_PARAMETER;
  Entry entry;
  {
    std::unique_lock lock(listMutex);
    if (!listed) {
      lock.unlock();
      std::vector<Entry> fresh = Enumerate();
      lock.lock();
      devices = std::move(fresh);
      listed = true;
    }
    if (device == 0 || device > devices.size()) return USB_ERROR_NO_DEVICE;
    entry = devices[device - 1];
  }
  if (entry.local) return local::ReadDeviceReport(entry.camera, report, length);
  return usbip::ReadDeviceReport(entry.server, entry.record.busid, report, length);
}

APIRET UsbOpenDevice(USBHANDLE* handle, ULONG idVendor, ULONG idProduct, ULONG bcdDevice,
                     ULONG index) {
  if (handle == nullptr) return USB_ERROR_INVALID_PARAMETER;
  auto find = [&](const std::vector<Entry>& entries) -> std::optional<Entry> {
    ULONG seen = 0;
    for (const Entry& entry : entries) {
      if (entry.Vendor() != idVendor || entry.Product() != idProduct ||
          entry.Release() != bcdDevice)
        continue;
      if (seen++ == index) return entry;
    }
    return std::nullopt;
  };
  std::optional<Entry> found = find(Enumerate());
  if (!found) {
    // A server leaves a device out of its list while it is imported, and for a while after
    // an import has ended (the device report's): fall back on the list of the last count,
    // whose import then waits for the device to be exported again.
    std::lock_guard lock(listMutex);
    found = find(devices);
    if (found && found->local) found.reset();
  }
  if (!found) return USB_ERROR_NO_DEVICE;
  std::unique_ptr<OpenedDevice> opened;
  if (found->local) {
    APIRET rc = local::Open(found->camera, &opened);
    if (rc != NO_ERROR) return rc;
  } else {
    std::unique_ptr<usbip::Session> session;
    APIRET rc = usbip::Import(found->server, found->record.busid, &session);
    if (rc != NO_ERROR) return rc;
    opened = std::make_unique<RemoteDevice>(std::move(session));
  }
  std::lock_guard lock(handleMutex);
  for (DeviceTable::Slot& slot : handles.Slots()) {
    if (slot.open) continue;
    slot.value = std::move(opened);
    *handle = handles.Open(slot);
    return NO_ERROR;
  }
  opened->Close();
  return USB_ERROR_TOO_MANY;
}

APIRET UsbControlTransfer(USBHANDLE handle, ULONG bmRequestType, ULONG bRequest, ULONG wValue,
                          ULONG wIndex, ULONG wLength, void* data, ULONG timeout) {
  auto device = Lookup(handle);
  if (!device) return USB_ERROR_NOT_OPEN;
  return device->ControlTransfer(bmRequestType, bRequest, wValue, wIndex, wLength, data, timeout);
}

APIRET UsbOpenIsoPipe(USBHANDLE handle, ULONG endpointAddress, ULONG alternateSetting,
                      ULONG bufferCount, ULONG packetSize) {
  auto device = Lookup(handle);
  if (!device) return USB_ERROR_NOT_OPEN;
  return device->OpenIsoPipe(endpointAddress, alternateSetting, bufferCount, packetSize);
}

APIRET UsbQueueIsoTransfer(USBHANDLE handle, ULONG endpointAddress, ULONG alternateSetting,
                           HEV event, IsoTransferDescriptor* descriptor, std::uint8_t* data,
                           ULONG packetSize, ULONG packetCount) {
  auto device = Lookup(handle);
  if (!device) return USB_ERROR_NOT_OPEN;
  return device->QueueIsoTransfer(endpointAddress, alternateSetting, event, descriptor, data,
                                  packetSize, packetCount);
}

APIRET UsbCancelIsoTransfers(USBHANDLE handle, ULONG endpointAddress, ULONG alternateSetting,
                             HEV /*event*/) {
  auto device = Lookup(handle);
  if (!device) return USB_ERROR_NOT_OPEN;
  return device->CancelIsoTransfers(endpointAddress, alternateSetting);
}

APIRET UsbCloseIsoPipe(USBHANDLE handle, ULONG endpointAddress, ULONG alternateSetting) {
  auto device = Lookup(handle);
  if (!device) return USB_ERROR_NOT_OPEN;
  return device->CloseIsoPipe(endpointAddress, alternateSetting);
}

APIRET UsbCloseDevice(USBHANDLE handle) {
  std::shared_ptr<OpenedDevice> device;
  {
    std::lock_guard lock(handleMutex);
    DeviceTable::Slot* slot = handles.Find(handle);
    if (slot == nullptr) return USB_ERROR_NOT_OPEN;
    device = std::move(slot->value);
    slot->value.reset();
    DeviceTable::Close(*slot);
  }
  device->Close();
  return NO_ERROR;
}

const UsbBackend& SystemUsb() {
  static constexpr UsbBackend table{
      UsbCountDevices,       UsbReadDeviceReport, UsbOpenDevice,
      UsbControlTransfer,    UsbOpenIsoPipe,      UsbQueueIsoTransfer,
      UsbCancelIsoTransfers, UsbCloseIsoPipe,     UsbCloseDevice,
  };
  return table;
}
