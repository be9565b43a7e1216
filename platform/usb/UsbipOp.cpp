// The OP phase of the USB/IP client, each exchange on a connection of its own: the device
// list, the import that starts a session, and the device report read over an import that is
// given up again.
#include <algorithm>
#include <chrono>
#include <thread>

#include "UsbipClient.h"

namespace usbip {

namespace {

using Clock = std::chrono::steady_clock;

// USB 2.0, 9.3 and 9.4: standard requests and descriptor types.
constexpr std::uint8_t RequestTypeStandardDeviceIn = 0x80;  // device-to-host, standard, device
constexpr std::uint8_t GetDescriptor = 0x06;
constexpr std::uint8_t DescriptorDevice = 0x01;
constexpr std::uint8_t DescriptorConfiguration = 0x02;
constexpr std::size_t DeviceDescriptorSize = 18;
constexpr std::size_t ConfigHeaderSize = 9;
// A device record lists one interface record per interface; bNumInterfaces is a byte.
constexpr std::size_t MaxInterfaces = 255;
// The first pause before an import the server called busy is tried again; it doubles each time.
constexpr auto ImportRetryFirstPause = std::chrono::milliseconds(20);

// wValue of GET_DESCRIPTOR: the descriptor type in the high byte, index 0.
constexpr std::uint16_t DescriptorValue(std::uint8_t type) {
  // Type 0x01 gives 0x0100 and type 0x02 gives 0x0200.
  return static_cast<std::uint16_t>(type << 8);
}

// OP status values.
constexpr std::uint32_t StatusDeviceBusy = 2;
constexpr std::uint32_t StatusNoSuchDevice = 4;

// Meant for a failed result: anything but a time-out, Ok included, becomes USB_ERROR_NO_DEVICE.
APIRET FromIo(IoResult result) {
  return result == IoResult::Timeout ? USB_ERROR_TIMEOUT : USB_ERROR_NO_DEVICE;
}

}  // namespace

// Takes the reply header and the device count in one read, then one device record at a time. An
// error part-way leaves the devices read so far in the list; ListDevices clears them, another
// caller must not take them for a whole list.
WireError ReadDevlist(Stream& stream, std::vector<DeviceRecord>* devices) {
  devices->clear();
  std::uint8_t head[OpHeaderSize + 4];
  if (stream.Read(head, sizeof head, OpReplyTimeoutMs) != IoResult::Ok) return WireError::Truncated;
  WireError error = ParseOpHeader(std::span<const std::uint8_t, OpHeaderSize>(head, OpHeaderSize),
                                  OpRepDevlist, nullptr);
  if (error != WireError::None) return error;
  std::uint32_t count = Get32(head + OpHeaderSize);
  // Checked before the loop, so the server's count can never make the list grow beyond 256
  // entries.
  if (count > MaxListedDevices) return WireError::TooManyDevices;
  std::vector<std::uint8_t> record(DeviceRecordSize);
  std::uint8_t interfaces[MaxInterfaces * InterfaceRecordSize];
  for (std::uint32_t i = 0; i < count; ++i) {
    if (stream.Read(record.data(), DeviceRecordSize, OpReplyTimeoutMs) != IoResult::Ok)
      return WireError::Truncated;
    DeviceRecord device;
    error = ParseDeviceRecord(
        std::span<const std::uint8_t, DeviceRecordSize>(record.data(), DeviceRecordSize), &device);
    if (error != WireError::None) return error;
    // The interface records are not kept, but they must be read off the stream or the next device
    // record would start at the wrong byte. Three interfaces mean 3 × 4 = 12 bytes; the buffer
    // holds 255 × 4 = 1020, the most a one-byte count can ask for.
    std::size_t skip = std::size_t{device.bNumInterfaces} * InterfaceRecordSize;
    if (skip > 0 && stream.Read(interfaces, skip, OpReplyTimeoutMs) != IoResult::Ok)
      return WireError::Truncated;
    devices->push_back(std::move(device));
  }
  return WireError::None;
}

// Reads the header alone first, because a refused import returns before any device record is read.
// The status lets Import tell a busy device from other refusals; it stays 0 if the header never
// arrives.
WireError ReadImportReply(Stream& stream, const std::string& busid, DeviceRecord* device,
                          std::uint32_t* status) {
  std::uint8_t head[OpHeaderSize];
  *status = 0;
  if (stream.Read(head, sizeof head, OpReplyTimeoutMs) != IoResult::Ok) return WireError::Truncated;
  WireError error =
      ParseOpHeader(std::span<const std::uint8_t, OpHeaderSize>(head), OpRepImport, status);
  if (error != WireError::None) return error;
  std::vector<std::uint8_t> record(DeviceRecordSize);
  if (stream.Read(record.data(), DeviceRecordSize, OpReplyTimeoutMs) != IoResult::Ok)
    return WireError::Truncated;
  error = ParseDeviceRecord(
      std::span<const std::uint8_t, DeviceRecordSize>(record.data(), DeviceRecordSize), device);
  if (error != WireError::None) return error;
  // The server must answer for the device that was asked for; otherwise a session would run on
  // another one. Import turns the mismatch into USB_ERROR_PROTOCOL.
  return device->busid == busid ? WireError::None : WireError::BadBusid;
}

bool ListDevices(const Server& server, std::vector<DeviceRecord>* devices) {
  devices->clear();
  std::unique_ptr<Stream> stream = ConnectTcp(server.host, server.port, ConnectTimeoutMs);
  if (!stream) return false;
  auto request = EncodeDevlistRequest();
  if (stream->Write(request.data(), request.size(), OpReplyTimeoutMs) != IoResult::Ok) return false;
  // The list is all or nothing for the caller: devices read before the failure are dropped.
  if (ReadDevlist(*stream, devices) != WireError::None) {
    devices->clear();
    return false;
  }
  return true;
}

APIRET Import(const Server& server, const std::string& busid, std::unique_ptr<Session>* session) {
  // The request's busid field has 32 bytes including the closing NUL, so at most 31 characters
  // fit. EncodeImportRequest relies on this check.
  if (busid.empty() || busid.size() >= BusidSize) return USB_ERROR_INVALID_PARAMETER;
  auto deadline = Clock::now() + std::chrono::milliseconds(ImportRetryMs);
  std::chrono::milliseconds pause = ImportRetryFirstPause;
  for (;;) {
    // Each attempt has its own connection. On success it moves into the session, which keeps using
    // it for the transfers. Failing to connect or to send ends the call at once; only a refusal by
    // the server is retried.
    std::unique_ptr<Stream> stream = ConnectTcp(server.host, server.port, ConnectTimeoutMs);
    if (!stream) return USB_ERROR_NO_DEVICE;
    auto request = EncodeImportRequest(busid);
    IoResult sent = stream->Write(request.data(), request.size(), OpReplyTimeoutMs);
    if (sent != IoResult::Ok) return FromIo(sent);
    DeviceRecord device;
    std::uint32_t status = 0;
    WireError error = ReadImportReply(*stream, busid, &device, &status);
    if (error == WireError::None) {
      *session = std::make_unique<Session>(std::move(stream), device.Devid());
      (*session)->Start();
      return NO_ERROR;
    }
    // A reply that is cut short, malformed or for another device will not get better by waiting,
    // so only RequestFailed goes on to the status check.
    if (error != WireError::RequestFailed) return USB_ERROR_PROTOCOL;
    bool transient = status == StatusDeviceBusy || status == StatusNoSuchDevice;
    // A server releases and re-exports a device some time after its previous import closed;
    // ours may still be that previous import (the device report's). There is nothing to wait
    // on but the server, so try again a few times with growing pauses.
    if (!transient || Clock::now() + pause > deadline)
      return status == StatusDeviceBusy ? USB_ERROR_BUSY : USB_ERROR_NO_DEVICE;
    // Lets go of the refused connection before sleeping, so it is not held through the pause. With
    // instant refusals the pauses run 20, 40, 80 and so on to 1280 ms, 2540 ms in all; the next,
    // 2560 ms, would pass the 3000 ms deadline, so the eighth refusal is final.
    stream.reset();
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

// On entry *length is the size of the report buffer, on success the bytes written. Once the import
// stands, a failed step only sets rc and the later ones are skipped, so every path reaches Close.
APIRET ReadDeviceReport(const Server& server, const std::string& busid, std::uint8_t* report,
                        ULONG* length) {
  if (report == nullptr || length == nullptr) return USB_ERROR_INVALID_PARAMETER;
  ULONG capacity = *length;
  // Room for the device descriptor and the configuration header, 18 + 9 = 27 bytes, is needed
  // before the full size is known.
  if (capacity < DeviceDescriptorSize + ConfigHeaderSize) return USB_ERROR_INVALID_PARAMETER;
  std::unique_ptr<Session> session;
  APIRET rc = Import(server, busid, &session);
  if (rc != NO_ERROR) return rc;
  ULONG actual = 0;
  SetupPacket device{RequestTypeStandardDeviceIn, GetDescriptor, DescriptorValue(DescriptorDevice),
                     0, DeviceDescriptorSize};
  // A time-out of 0 selects the session's default, ControlTimeoutMs.
  rc = session->Control(device, report, 0, &actual);
  if (rc == NO_ERROR && (actual != DeviceDescriptorSize || report[0] != DeviceDescriptorSize ||
                         report[1] != DescriptorDevice))
    rc = USB_ERROR_PROTOCOL;
  std::uint8_t* config = report + DeviceDescriptorSize;
  SetupPacket head{RequestTypeStandardDeviceIn, GetDescriptor,
                   DescriptorValue(DescriptorConfiguration), 0, ConfigHeaderSize};
  if (rc == NO_ERROR) rc = session->Control(head, config, 0, &actual);
  if (rc == NO_ERROR && (actual != ConfigHeaderSize || config[1] != DescriptorConfiguration))
    rc = USB_ERROR_PROTOCOL;
  std::uint32_t total = 0;
  if (rc == NO_ERROR) {
    // The block's total length is little-endian, as on the bus: bytes 0x22 0x00 give 34, and the
    // report then takes 18 + 34 = 52 bytes.
    total = std::uint32_t{config[2]} | (std::uint32_t{config[3]} << 8);
    // The total counts the header itself, so less than 9 cannot be right.
    if (total < ConfigHeaderSize) {
      rc = USB_ERROR_PROTOCOL;
    } else if (DeviceDescriptorSize + total > capacity) {
      *length = static_cast<ULONG>(DeviceDescriptorSize + total);
      // *length now holds the size needed, so the caller can tell this from a bad argument and
      // come back with a larger buffer.
      rc = USB_ERROR_INVALID_PARAMETER;
    }
  }
  if (rc == NO_ERROR) {
    SetupPacket whole{RequestTypeStandardDeviceIn, GetDescriptor,
                      DescriptorValue(DescriptorConfiguration), 0,
                      static_cast<std::uint16_t>(total)};
    // Reads the block from its start again, over the 9 header bytes already there. The total came
    // from two bytes, so it fits wLength.
    rc = session->Control(whole, config, 0, &actual);
    if (rc == NO_ERROR && actual != total) rc = USB_ERROR_PROTOCOL;
  }
  session->Close();
  if (rc == NO_ERROR) *length = static_cast<ULONG>(DeviceDescriptorSize + total);
  return rc;
}

}  // namespace usbip
