#include "UsbipProtocol.h"

#include <cstring>

namespace usbip {

const char* Describe(WireError error) {
  switch (error) {
    case WireError::None:
      return "none";
    case WireError::Truncated:
      return "message truncated";
    case WireError::BadVersion:
      return "protocol version is not 1.1.1";
    case WireError::BadCode:
      return "reply code does not match the request";
    case WireError::RequestFailed:
      return "server refused the request";
    case WireError::TooManyDevices:
      return "device count out of range";
    case WireError::BadBusid:
      return "busid malformed or not the one asked for";
    case WireError::BadCommand:
      return "unexpected URB command";
    case WireError::UnknownSeqnum:
      return "reply to no outstanding request";
    case WireError::LengthTooLarge:
      return "actual_length beyond the submitted buffer";
    case WireError::PacketCount:
      return "number_of_packets differs from the request";
    case WireError::IsoDescriptor:
      return "packet descriptor not echoed or over-long";
    case WireError::IsoLengthSum:
      return "packet lengths do not add up to actual_length";
  }
  return "?";
}

std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t Get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void Put16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = static_cast<std::uint8_t>(value);
}

void Put32(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 24);
  p[1] = static_cast<std::uint8_t>(value >> 16);
  p[2] = static_cast<std::uint8_t>(value >> 8);
  p[3] = static_cast<std::uint8_t>(value);
}

namespace {

void PutOpHeader(std::uint8_t* p, std::uint16_t code) {
  Put16(p, ProtocolVersion);
  Put16(p + 2, code);
  Put32(p + 4, 0);
}

// A fixed-size, NUL-terminated string field; false when no NUL is inside the field.
bool GetString(const std::uint8_t* p, std::size_t size, std::string* out) {
  const void* nul = std::memchr(p, 0, size);
  if (nul == nullptr) return false;
  out->assign(reinterpret_cast<const char*>(p),
              static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p));
  return true;
}

void PutBasic(std::uint8_t* out, std::uint32_t command, std::uint32_t seqnum, std::uint32_t devid,
              std::uint32_t direction, std::uint32_t ep) {
  std::memset(out, 0, UrbHeaderSize);
  Put32(out + 0x00, command);
  Put32(out + 0x04, seqnum);
  Put32(out + 0x08, devid);
  Put32(out + 0x0C, direction);
  Put32(out + 0x10, ep);
}

}  // namespace

std::array<std::uint8_t, OpHeaderSize> EncodeDevlistRequest() {
  std::array<std::uint8_t, OpHeaderSize> out{};
  PutOpHeader(out.data(), OpReqDevlist);
  return out;
}

std::array<std::uint8_t, ImportRequestSize> EncodeImportRequest(const std::string& busid) {
  std::array<std::uint8_t, ImportRequestSize> out{};
  PutOpHeader(out.data(), OpReqImport);
  std::memcpy(out.data() + OpHeaderSize, busid.data(), std::min(busid.size(), BusidSize - 1));
  return out;
}

WireError ParseOpHeader(std::span<const std::uint8_t, OpHeaderSize> bytes, std::uint16_t code,
                        std::uint32_t* status) {
  if (Get16(bytes.data()) != ProtocolVersion) return WireError::BadVersion;
  if (Get16(bytes.data() + 2) != code) return WireError::BadCode;
  std::uint32_t value = Get32(bytes.data() + 4);
  if (status != nullptr) *status = value;
  return value == 0 ? WireError::None : WireError::RequestFailed;
}

WireError ParseDeviceRecord(std::span<const std::uint8_t, DeviceRecordSize> bytes,
                            DeviceRecord* record) {
  const std::uint8_t* p = bytes.data();
  // The path is free text for the user's eyes; a missing NUL only cuts it.
  if (!GetString(p, 256, &record->path)) record->path.assign(reinterpret_cast<const char*>(p), 255);
  if (!GetString(p + 0x100, BusidSize, &record->busid) || record->busid.empty())
    return WireError::BadBusid;
  record->busnum = Get32(p + 0x120);
  record->devnum = Get32(p + 0x124);
  record->speed = Get32(p + 0x128);
  record->idVendor = Get16(p + 0x12C);
  record->idProduct = Get16(p + 0x12E);
  record->bcdDevice = Get16(p + 0x130);
  record->bDeviceClass = p[0x132];
  record->bDeviceSubClass = p[0x133];
  record->bDeviceProtocol = p[0x134];
  record->bConfigurationValue = p[0x135];
  record->bNumConfigurations = p[0x136];
  record->bNumInterfaces = p[0x137];
  return WireError::None;
}

WireError ParseDevlistReply(std::span<const std::uint8_t> bytes, std::vector<DeviceRecord>* out) {
  out->clear();
  if (bytes.size() < OpHeaderSize + 4) return WireError::Truncated;
  WireError error = ParseOpHeader(bytes.first<OpHeaderSize>(), OpRepDevlist, nullptr);
  if (error != WireError::None) return error;
  std::uint32_t count = Get32(bytes.data() + OpHeaderSize);
  if (count > MaxListedDevices) return WireError::TooManyDevices;
  std::size_t at = OpHeaderSize + 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (bytes.size() - at < DeviceRecordSize) return WireError::Truncated;
    DeviceRecord record;
    error = ParseDeviceRecord(bytes.subspan(at).first<DeviceRecordSize>(), &record);
    if (error != WireError::None) return error;
    at += DeviceRecordSize;
    std::size_t interfaces = std::size_t{record.bNumInterfaces} * InterfaceRecordSize;
    if (bytes.size() - at < interfaces) return WireError::Truncated;
    at += interfaces;
    out->push_back(std::move(record));
  }
  return WireError::None;
}

WireError ParseImportReply(std::span<const std::uint8_t> bytes, const std::string& busid,
                           DeviceRecord* out) {
  if (bytes.size() < OpHeaderSize) return WireError::Truncated;
  WireError error = ParseOpHeader(bytes.first<OpHeaderSize>(), OpRepImport, nullptr);
  if (error != WireError::None) return error;
  if (bytes.size() < OpHeaderSize + DeviceRecordSize) return WireError::Truncated;
  error = ParseDeviceRecord(bytes.subspan(OpHeaderSize).first<DeviceRecordSize>(), out);
  if (error != WireError::None) return error;
  return out->busid == busid ? WireError::None : WireError::BadBusid;
}

WireError ParseReplyHeader(std::span<const std::uint8_t, UrbHeaderSize> bytes, UrbHeader* out) {
  const std::uint8_t* p = bytes.data();
  out->command = Get32(p + 0x00);
  out->seqnum = Get32(p + 0x04);
  out->devid = Get32(p + 0x08);
  out->direction = Get32(p + 0x0C);
  out->ep = Get32(p + 0x10);
  out->status = static_cast<std::int32_t>(Get32(p + 0x14));
  out->actualLength = static_cast<std::int32_t>(Get32(p + 0x18));
  out->startFrame = static_cast<std::int32_t>(Get32(p + 0x1C));
  out->numberOfPackets = static_cast<std::int32_t>(Get32(p + 0x20));
  out->errorCount = static_cast<std::int32_t>(Get32(p + 0x24));
  if (out->command != RetSubmit && out->command != RetUnlink) return WireError::BadCommand;
  return WireError::None;
}

void EncodeControlSubmit(std::uint8_t* out, std::uint32_t seqnum, std::uint32_t devid,
                         const SetupPacket& setup) {
  bool in = (setup.bmRequestType & 0x80) != 0;
  PutBasic(out, CmdSubmit, seqnum, devid, in ? DirIn : DirOut, 0);
  Put32(out + 0x14, in ? UrbDirIn : 0);
  Put32(out + 0x18, setup.wLength);
  // start_frame, number_of_packets (0 for non-iso transfers, as Linux peers send) and interval
  // stay 0.
  std::uint8_t* s = out + 0x28;
  s[0] = setup.bmRequestType;
  s[1] = setup.bRequest;
  s[2] = static_cast<std::uint8_t>(setup.wValue);
  s[3] = static_cast<std::uint8_t>(setup.wValue >> 8);
  s[4] = static_cast<std::uint8_t>(setup.wIndex);
  s[5] = static_cast<std::uint8_t>(setup.wIndex >> 8);
  s[6] = static_cast<std::uint8_t>(setup.wLength);
  s[7] = static_cast<std::uint8_t>(setup.wLength >> 8);
}

void EncodeIsoSubmit(std::uint8_t* out, std::uint32_t seqnum, std::uint32_t devid,
                     std::uint32_t endpointNumber, std::uint32_t packetSize,
                     std::uint32_t packetCount, std::uint32_t interval) {
  PutBasic(out, CmdSubmit, seqnum, devid, DirIn, endpointNumber);
  Put32(out + 0x14, UrbIsoAsap | UrbDirIn);
  Put32(out + 0x18, packetSize * packetCount);
  Put32(out + 0x1C, 0);
  Put32(out + 0x20, packetCount);
  Put32(out + 0x24, interval);
}

void EncodeIsoRequestDescriptors(std::uint8_t* out, std::uint32_t packetSize,
                                 std::uint32_t packetCount) {
  for (std::uint32_t k = 0; k < packetCount; ++k) {
    std::uint8_t* d = out + std::size_t{k} * IsoDescriptorSize;
    Put32(d, k * packetSize);
    Put32(d + 4, packetSize);
    // actual_length and status must be 0 on the way out: a Linux server drops the connection
    // when the actual lengths do not add up to its fresh URB's 0.
    Put32(d + 8, 0);
    Put32(d + 12, 0);
  }
}

void EncodeUnlink(std::uint8_t* out, std::uint32_t seqnum, std::uint32_t devid,
                  std::uint32_t unlinkSeqnum) {
  PutBasic(out, CmdUnlink, seqnum, devid, DirOut, 0);
  Put32(out + 0x14, unlinkSeqnum);
}

IsoUnpackResult UnpackIsoReply(std::span<const std::uint8_t> descriptors,
                               std::uint32_t actualLength, std::uint32_t packetSize,
                               std::uint32_t packetCount, std::uint8_t* data,
                               std::uint16_t* packetLengths) {
  IsoUnpackResult result;
  if (descriptors.size() < std::size_t{packetCount} * IsoDescriptorSize) {
    result.error = WireError::Truncated;
    return result;
  }
  if (std::uint64_t{actualLength} > std::uint64_t{packetSize} * packetCount) {
    result.error = WireError::LengthTooLarge;
    return result;
  }
  // Check everything before moving a byte: offsets and lengths echoed, no packet longer than
  // asked, and the packed data exactly as long as the packets together.
  std::uint64_t sum = 0;
  for (std::uint32_t k = 0; k < packetCount; ++k) {
    const std::uint8_t* d = descriptors.data() + std::size_t{k} * IsoDescriptorSize;
    std::uint32_t offset = Get32(d);
    std::uint32_t length = Get32(d + 4);
    std::uint32_t actual = Get32(d + 8);
    if (offset != k * packetSize || length != packetSize || actual > packetSize) {
      result.error = WireError::IsoDescriptor;
      return result;
    }
    sum += actual;
  }
  if (sum != actualLength) {
    result.error = WireError::IsoLengthSum;
    return result;
  }
  // Packet k's bytes start at the sum of the lengths before it, which is never beyond k × size:
  // moving from the last packet down never overwrites bytes still to be moved.
  std::uint32_t end = actualLength;
  for (std::uint32_t k = packetCount; k-- > 0;) {
    const std::uint8_t* d = descriptors.data() + std::size_t{k} * IsoDescriptorSize;
    std::uint32_t actual = Get32(d + 8);
    std::uint32_t source = end - actual;
    std::uint32_t target = k * packetSize;
    if (actual != 0 && source != target) std::memmove(data + target, data + source, actual);
    end = source;
    packetLengths[k] = static_cast<std::uint16_t>(actual);
    if (Get32(d + 12) != 0) result.anyPacketFailed = true;
  }
  return result;
}

}  // namespace usbip
