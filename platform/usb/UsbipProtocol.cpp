// Encoding and checking of USB/IP messages (UsbipProtocol.h), with the field offsets of each
// message named once; every length and count is checked before it is used. No I/O, no threads.
#include "UsbipProtocol.h"

#include <cstring>

namespace usbip {

// Returns string literals, so the caller frees nothing. The switch has no default and lists each
// enumerator; the "?" after it is reached only by a value outside the enum.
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

// Assembles the value byte by byte, so it gives the same result on hosts of either byte order and
// p needs no alignment. The bytes 01 11 give 0x0111.
std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t Get32(const std::uint8_t* p) {
  // Each byte is widened to 32 unsigned bits before its shift. Left as a promoted int, a first
  // byte of 0x80 or more would be shifted into the sign bit.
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

// Where the fields sit in the messages.
// OP header: version, command code, status.
constexpr std::size_t OpVersionAt = 0;
constexpr std::size_t OpCodeAt = 2;
constexpr std::size_t OpStatusAt = 4;
constexpr std::size_t DevlistCountSize = 4;  // the device count after a list reply's header
// Device record: path and busid strings, then the device's numbers.
constexpr std::size_t PathSize = 256;
// Directly after the 256-byte path; the 32 bytes of BusidSize then end at 0x120, where busnum
// starts.
constexpr std::size_t BusidAt = 0x100;
constexpr std::size_t BusnumAt = 0x120;
constexpr std::size_t DevnumAt = 0x124;
constexpr std::size_t SpeedAt = 0x128;
constexpr std::size_t IdVendorAt = 0x12C;
constexpr std::size_t IdProductAt = 0x12E;
constexpr std::size_t BcdDeviceAt = 0x130;
constexpr std::size_t BDeviceClassAt = 0x132;
constexpr std::size_t BDeviceSubClassAt = 0x133;
constexpr std::size_t BDeviceProtocolAt = 0x134;
constexpr std::size_t BConfigurationValueAt = 0x135;
constexpr std::size_t BNumConfigurationsAt = 0x136;
// The last byte of the record: 0x137 + 1 = 312 = DeviceRecordSize, so each offset above stays
// inside the fixed-size span that ParseDeviceRecord takes.
constexpr std::size_t BNumInterfacesAt = 0x137;
// URB header: the basic part of every message, then the command's own fields, which share
// offsets between commands.
constexpr std::size_t CommandAt = 0x00;
constexpr std::size_t SeqnumAt = 0x04;
constexpr std::size_t DevidAt = 0x08;
constexpr std::size_t DirectionAt = 0x0C;
constexpr std::size_t EpAt = 0x10;
constexpr std::size_t TransferFlagsAt = 0x14;   // CMD_SUBMIT
constexpr std::size_t StatusAt = 0x14;          // RET_SUBMIT, RET_UNLINK
constexpr std::size_t UnlinkSeqnumAt = 0x14;    // CMD_UNLINK
constexpr std::size_t TransferLengthAt = 0x18;  // CMD_SUBMIT
constexpr std::size_t ActualLengthAt = 0x18;    // RET_SUBMIT
constexpr std::size_t StartFrameAt = 0x1C;
constexpr std::size_t NumberOfPacketsAt = 0x20;
constexpr std::size_t IntervalAt = 0x24;    // CMD_SUBMIT
constexpr std::size_t ErrorCountAt = 0x24;  // RET_SUBMIT
// The 8 setup bytes run from 0x28 to 0x2F and so end exactly at UrbHeaderSize (48).
constexpr std::size_t SetupAt = 0x28;       // CMD_SUBMIT
// Isochronous packet descriptor.
constexpr std::size_t PacketOffsetAt = 0;
constexpr std::size_t PacketLengthAt = 4;
constexpr std::size_t PacketActualAt = 8;
constexpr std::size_t PacketStatusAt = 12;
// bmRequestType bit 7: device-to-host.
constexpr std::uint8_t RequestTypeDirIn = 0x80;

void PutOpHeader(std::uint8_t* p, std::uint16_t code) {
  Put16(p + OpVersionAt, ProtocolVersion);
  Put16(p + OpCodeAt, code);
  Put32(p + OpStatusAt, 0);
}

// A fixed-size, NUL-terminated string field; false when no NUL is inside the field.
bool GetString(const std::uint8_t* p, std::size_t size, std::string* out) {
  // The search is bounded by the field size, so an unterminated field cannot lead the read into
  // the next one. On failure *out is left as it was, which lets the caller choose a fallback.
  const void* nul = std::memchr(p, 0, size);
  if (nul == nullptr) return false;
  out->assign(reinterpret_cast<const char*>(p),
              static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p));
  return true;
}

// Clears the whole 48-byte header before writing the common fields. It therefore has to run before
// a command's own fields are put in, and an encoder needs to write only those that are not 0.
void PutBasic(std::uint8_t* out, std::uint32_t command, std::uint32_t seqnum, std::uint32_t devid,
              std::uint32_t direction, std::uint32_t ep) {
  std::memset(out, 0, UrbHeaderSize);
  Put32(out + CommandAt, command);
  Put32(out + SeqnumAt, seqnum);
  Put32(out + DevidAt, devid);
  Put32(out + DirectionAt, direction);
  Put32(out + EpAt, ep);
}

}  // namespace

// The result is the complete request: 01 11 80 05 00 00 00 00.
std::array<std::uint8_t, OpHeaderSize> EncodeDevlistRequest() {
  std::array<std::uint8_t, OpHeaderSize> out{};
  PutOpHeader(out.data(), OpReqDevlist);
  return out;
}

std::array<std::uint8_t, ImportRequestSize> EncodeImportRequest(const std::string& busid) {
  std::array<std::uint8_t, ImportRequestSize> out{};
  PutOpHeader(out.data(), OpReqImport);
  // Copies at most 31 bytes into the zeroed 32-byte field, so its last byte stays NUL. A longer
  // busid is cut here without an error, and ParseImportReply, given that same long string, could
  // then never match it.
  std::memcpy(out.data() + OpHeaderSize, busid.data(), std::min(busid.size(), BusidSize - 1));
  return out;
}

WireError ParseOpHeader(std::span<const std::uint8_t, OpHeaderSize> bytes, std::uint16_t code,
                        std::uint32_t* status) {
  // Version and code are checked before the status is read, so *status is written only when the
  // header really is the expected reply. For the other two errors the caller's variable keeps its
  // old value.
  if (Get16(bytes.data() + OpVersionAt) != ProtocolVersion) return WireError::BadVersion;
  if (Get16(bytes.data() + OpCodeAt) != code) return WireError::BadCode;
  std::uint32_t value = Get32(bytes.data() + OpStatusAt);
  if (status != nullptr) *status = value;
  return value == 0 ? WireError::None : WireError::RequestFailed;
}

// Fills *record as it goes. On BadBusid the path has already been replaced while the numbers still
// hold their earlier values, so the record should be used only after None.
WireError ParseDeviceRecord(std::span<const std::uint8_t, DeviceRecordSize> bytes,
                            DeviceRecord* record) {
  const std::uint8_t* p = bytes.data();
  // The path is free text for the user's eyes; a missing NUL only cuts it.
  if (!GetString(p, PathSize, &record->path))
    record->path.assign(reinterpret_cast<const char*>(p), PathSize - 1);
  // An empty busid is refused as well as an unterminated one, since the busid is what an import
  // request names the device by.
  if (!GetString(p + BusidAt, BusidSize, &record->busid) || record->busid.empty())
    return WireError::BadBusid;
  record->busnum = Get32(p + BusnumAt);
  record->devnum = Get32(p + DevnumAt);
  record->speed = Get32(p + SpeedAt);
  record->idVendor = Get16(p + IdVendorAt);
  record->idProduct = Get16(p + IdProductAt);
  record->bcdDevice = Get16(p + BcdDeviceAt);
  record->bDeviceClass = p[BDeviceClassAt];
  record->bDeviceSubClass = p[BDeviceSubClassAt];
  record->bDeviceProtocol = p[BDeviceProtocolAt];
  record->bConfigurationValue = p[BConfigurationValueAt];
  record->bNumConfigurations = p[BNumConfigurationsAt];
  record->bNumInterfaces = p[BNumInterfacesAt];
  return WireError::None;
}

// Walks the reply with a cursor, since records vary in length: 312 bytes for the device plus 4 for
// each of its interfaces. When a later record fails, *out still holds the ones read before it, so
// the return value has to be checked before the list is used.
WireError ParseDevlistReply(std::span<const std::uint8_t> bytes, std::vector<DeviceRecord>* out) {
  out->clear();
  if (bytes.size() < OpHeaderSize + DevlistCountSize) return WireError::Truncated;
  WireError error = ParseOpHeader(bytes.first<OpHeaderSize>(), OpRepDevlist, nullptr);
  if (error != WireError::None) return error;
  std::uint32_t count = Get32(bytes.data() + OpHeaderSize);
  // The count comes from the server, so it is limited before it drives the loop.
  if (count > MaxListedDevices) return WireError::TooManyDevices;
  std::size_t at = OpHeaderSize + DevlistCountSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    // `at` never exceeds bytes.size(): it starts at 12, which was checked above, and grows only
    // after the bytes it skips are known to be there. The unsigned subtraction therefore cannot
    // wrap; comparing the remainder also avoids adding to `at` before the check.
    if (bytes.size() - at < DeviceRecordSize) return WireError::Truncated;
    DeviceRecord record;
    error = ParseDeviceRecord(bytes.subspan(at).first<DeviceRecordSize>(), &record);
    if (error != WireError::None) return error;
    at += DeviceRecordSize;
    // Interface records are stepped over, not decoded. With an 8-bit count the skip is at most 255
    // × 4 = 1020 bytes; a device with 2 interfaces takes 312 + 8 = 320 bytes in all.
    std::size_t interfaces = std::size_t{record.bNumInterfaces} * InterfaceRecordSize;
    if (bytes.size() - at < interfaces) return WireError::Truncated;
    at += interfaces;
    out->push_back(std::move(record));
  }
  return WireError::None;
}

WireError ParseImportReply(std::span<const std::uint8_t> bytes, const std::string& busid,
                           DeviceRecord* out) {
  // The size is checked in two steps because a refusal may consist of the header alone. Asking for
  // the whole 320 bytes at once would report such a reply as Truncated instead of RequestFailed.
  if (bytes.size() < OpHeaderSize) return WireError::Truncated;
  WireError error = ParseOpHeader(bytes.first<OpHeaderSize>(), OpRepImport, nullptr);
  if (error != WireError::None) return error;
  if (bytes.size() < OpHeaderSize + DeviceRecordSize) return WireError::Truncated;
  error = ParseDeviceRecord(bytes.subspan(OpHeaderSize).first<DeviceRecordSize>(), out);
  if (error != WireError::None) return error;
  // On a mismatch *out is already filled with the device the server named, although the result is
  // BadBusid.
  return out->busid == busid ? WireError::None : WireError::BadBusid;
}

// Decodes with the RET_SUBMIT layout whatever the command is, so after a RET_UNLINK the fields
// behind status carry no meaning. Only the command is checked: seqnum, actualLength and
// numberOfPackets are raw server values, possibly negative, which the caller must compare with its
// request.
WireError ParseReplyHeader(std::span<const std::uint8_t, UrbHeaderSize> bytes, UrbHeader* out) {
  const std::uint8_t* p = bytes.data();
  out->command = Get32(p + CommandAt);
  out->seqnum = Get32(p + SeqnumAt);
  out->devid = Get32(p + DevidAt);
  out->direction = Get32(p + DirectionAt);
  out->ep = Get32(p + EpAt);
  out->status = static_cast<std::int32_t>(Get32(p + StatusAt));
  out->actualLength = static_cast<std::int32_t>(Get32(p + ActualLengthAt));
  out->startFrame = static_cast<std::int32_t>(Get32(p + StartFrameAt));
  out->numberOfPackets = static_cast<std::int32_t>(Get32(p + NumberOfPacketsAt));
  out->errorCount = static_cast<std::int32_t>(Get32(p + ErrorCountAt));
  // Checked last, so *out holds the decoded fields even when BadCommand is returned.
  if (out->command != RetSubmit && out->command != RetUnlink) return WireError::BadCommand;
  return WireError::None;
}

// Writes only the 48-byte header, for endpoint 0. The direction is taken from the setup packet
// itself and set in two places, the direction field and transfer_flags, which must agree:
// bmRequestType 0x80 gives DirIn and UrbDirIn, 0x00 gives DirOut and no flag. The data of an OUT
// request is not written here.
void EncodeControlSubmit(std::uint8_t* out, std::uint32_t seqnum, std::uint32_t devid,
                         const SetupPacket& setup) {
  bool in = (setup.bmRequestType & RequestTypeDirIn) != 0;
  PutBasic(out, CmdSubmit, seqnum, devid, in ? DirIn : DirOut, 0);
  Put32(out + TransferFlagsAt, in ? UrbDirIn : 0);
  Put32(out + TransferLengthAt, setup.wLength);
  // start_frame, number_of_packets (0 for non-iso transfers, as Linux peers send) and interval
  // stay 0.
  std::uint8_t* s = out + SetupAt;
  s[0] = setup.bmRequestType;
  s[1] = setup.bRequest;
  // Low byte first, unlike the rest of the header, so Put16 would be wrong here: wValue 0x0100
  // goes out as 00 01.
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
  Put32(out + TransferFlagsAt, UrbIsoAsap | UrbDirIn);
  // The product is formed in 32 bits and must fit there. It covers full-size packets: 32 packets
  // of 192 bytes announce 6144.
  Put32(out + TransferLengthAt, packetSize * packetCount);
  Put32(out + StartFrameAt, 0);
  Put32(out + NumberOfPacketsAt, packetCount);
  Put32(out + IntervalAt, interval);
}

// `out` must have room for packetCount × 16 bytes. With a packetSize of 192, packet 2 is written
// at byte 32 with offset 384 and length 192. UnpackIsoReply expects these same offsets and lengths
// back, so both must be given the same size and count.
void EncodeIsoRequestDescriptors(std::uint8_t* out, std::uint32_t packetSize,
                                 std::uint32_t packetCount) {
  for (std::uint32_t k = 0; k < packetCount; ++k) {
    std::uint8_t* d = out + std::size_t{k} * IsoDescriptorSize;
    Put32(d + PacketOffsetAt, k * packetSize);
    Put32(d + PacketLengthAt, packetSize);
    // actual_length and status must be 0 on the way out: a Linux server drops the connection
    // when the actual lengths do not add up to its fresh URB's 0.
    Put32(d + PacketActualAt, 0);
    Put32(d + PacketStatusAt, 0);
  }
}

// Two sequence numbers are involved: `seqnum` is this message's own, `unlinkSeqnum` that of the
// submit to be cancelled.
void EncodeUnlink(std::uint8_t* out, std::uint32_t seqnum, std::uint32_t devid,
                  std::uint32_t unlinkSeqnum) {
  PutBasic(out, CmdUnlink, seqnum, devid, DirOut, 0);
  Put32(out + UnlinkSeqnumAt, unlinkSeqnum);
}

IsoUnpackResult UnpackIsoReply(std::span<const std::uint8_t> descriptors,
                               std::uint32_t actualLength, std::uint32_t packetSize,
                               std::uint32_t packetCount, std::uint8_t* data,
                               std::uint16_t* packetLengths) {
  IsoUnpackResult result;
  // Bytes beyond the needed descriptors are ignored. A packetCount of 0 passes with no
  // descriptors, but then only an actualLength of 0 gets through the next check.
  if (descriptors.size() < std::size_t{packetCount} * IsoDescriptorSize) {
    result.error = WireError::Truncated;
    return result;
  }
  // Multiplied in 64 bits so that a large size and count cannot wrap to a small limit and refuse a
  // valid length, or hide an excessive one.
  if (std::uint64_t{actualLength} > std::uint64_t{packetSize} * packetCount) {
    result.error = WireError::LengthTooLarge;
    return result;
  }
  // Check everything before moving a byte: offsets and lengths echoed, no packet longer than
  // asked, and the packed data exactly as long as the packets together.
  std::uint64_t sum = 0;
  for (std::uint32_t k = 0; k < packetCount; ++k) {
    const std::uint8_t* d = descriptors.data() + std::size_t{k} * IsoDescriptorSize;
    std::uint32_t offset = Get32(d + PacketOffsetAt);
    std::uint32_t length = Get32(d + PacketLengthAt);
    std::uint32_t actual = Get32(d + PacketActualAt);
    if (offset != k * packetSize || length != packetSize || actual > packetSize) {
      result.error = WireError::IsoDescriptor;
      return result;
    }
    sum += actual;
  }
  // The second pass relies on this equality: subtracting the lengths one by one from actualLength
  // reaches exactly 0 at packet 0 and never goes below it.
  if (sum != actualLength) {
    result.error = WireError::IsoLengthSum;
    return result;
  }
  // Packet k's bytes start at the sum of the lengths before it, which is never beyond k × size:
  // moving from the last packet down never overwrites bytes still to be moved.
  std::uint32_t end = actualLength;
  // The test comes before the decrement, so the body sees packetCount - 1 down to 0, and a count
  // of 0 skips it.
  for (std::uint32_t k = packetCount; k-- > 0;) {
    const std::uint8_t* d = descriptors.data() + std::size_t{k} * IsoDescriptorSize;
    std::uint32_t actual = Get32(d + PacketActualAt);
    // With size 100 and lengths 40, 100, 60 (200 in all), packet 2 moves from 140 to 200, packet 1
    // from 40 to 100, and packet 0 stays at 0.
    std::uint32_t source = end - actual;
    std::uint32_t target = k * packetSize;
    // Source and target may overlap, as for 100 bytes going from 40 to 100, hence memmove. The
    // rest of a short packet's place is not cleared and may hold leftover bytes, so readers must
    // stop at packetLengths[k].
    if (actual != 0 && source != target) std::memmove(data + target, data + source, actual);
    end = source;
    // Since actual is at most packetSize, the 16-bit length is exact as long as packetSize is no
    // more than 65535.
    packetLengths[k] = static_cast<std::uint16_t>(actual);
    // A failed packet is not a protocol error: its bytes are still moved and its length recorded,
    // and result.error stays None.
    if (Get32(d + PacketStatusAt) != 0) result.anyPacketFailed = true;
  }
  return result;
}

}  // namespace usbip
