// The USB/IP wire format as the client side sees it: the OP phase (device list, import) and the
// URB phase (48-byte headers, isochronous packet descriptors).
//
// Every multi-byte field on the wire is big-endian, except the 8-byte setup packet of a control
// request, which travels as on the bus (little-endian fields). Everything parsed here comes from
// a server and is untrusted: the parsers check every length and count before using it and
// answer with a WireError that names the failed check. No I/O here; no threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace usbip {

inline constexpr std::uint16_t ProtocolVersion = 0x0111;
inline constexpr std::uint16_t OpReqDevlist = 0x8005;
inline constexpr std::uint16_t OpRepDevlist = 0x0005;
inline constexpr std::uint16_t OpReqImport = 0x8003;
inline constexpr std::uint16_t OpRepImport = 0x0003;

inline constexpr std::uint32_t CmdSubmit = 1;
inline constexpr std::uint32_t CmdUnlink = 2;
inline constexpr std::uint32_t RetSubmit = 3;
inline constexpr std::uint32_t RetUnlink = 4;

inline constexpr std::uint32_t DirOut = 0;
inline constexpr std::uint32_t DirIn = 1;

// transfer_flags (the USBIP_URB_* values).
inline constexpr std::uint32_t UrbShortNotOk = 0x0001;
inline constexpr std::uint32_t UrbIsoAsap = 0x0002;
inline constexpr std::uint32_t UrbDirIn = 0x0200;

// Negated Linux errno values carried in status fields.
inline constexpr std::int32_t StatusConnReset = -104;
inline constexpr std::int32_t StatusPipe = -32;
inline constexpr std::int32_t StatusNoDevice = -19;
inline constexpr std::int32_t StatusShutdown = -108;

inline constexpr std::size_t OpHeaderSize = 8;
inline constexpr std::size_t DeviceRecordSize = 312;
inline constexpr std::size_t InterfaceRecordSize = 4;
inline constexpr std::size_t ImportRequestSize = 40;
inline constexpr std::size_t UrbHeaderSize = 48;
inline constexpr std::size_t IsoDescriptorSize = 16;
inline constexpr std::size_t BusidSize = 32;

// More devices than this in one list is taken for a broken server.
inline constexpr std::uint32_t MaxListedDevices = 256;
// The largest packet count a server accepts in one transfer.
inline constexpr std::uint32_t MaxIsoPacketsOnWire = 1024;

enum class WireError {
  None,
  Truncated,       // the message ended early
  BadVersion,      // not protocol 1.1.1
  BadCode,         // an OP reply to a different request
  RequestFailed,   // the OP reply's status is not 0
  TooManyDevices,  // ndev beyond MaxListedDevices
  BadBusid,        // busid not NUL-terminated, or the import answered another one
  BadCommand,      // a URB-phase command a client never receives
  UnknownSeqnum,   // an answer to nothing that is outstanding
  LengthTooLarge,  // actual_length beyond the buffer that was submitted
  PacketCount,     // number_of_packets differs from the request
  IsoDescriptor,   // offset or length not echoed, or a packet longer than asked
  IsoLengthSum,    // the packet lengths do not add up to actual_length
};

const char* Describe(WireError error);

// Big-endian field access; the span must hold the field (callers check sizes first).
std::uint16_t Get16(const std::uint8_t* p);
std::uint32_t Get32(const std::uint8_t* p);
void Put16(std::uint8_t* p, std::uint16_t value);
void Put32(std::uint8_t* p, std::uint32_t value);

struct OpHeader {
  std::uint16_t version = 0;
  std::uint16_t code = 0;
  std::uint32_t status = 0;
};

// One exported device as the server describes it (the 312-byte record).
struct DeviceRecord {
  std::string path;
  std::string busid;
  std::uint32_t busnum = 0;
  std::uint32_t devnum = 0;
  std::uint32_t speed = 0;
  std::uint16_t idVendor = 0;
  std::uint16_t idProduct = 0;
  std::uint16_t bcdDevice = 0;
  std::uint8_t bDeviceClass = 0;
  std::uint8_t bDeviceSubClass = 0;
  std::uint8_t bDeviceProtocol = 0;
  std::uint8_t bConfigurationValue = 0;
  std::uint8_t bNumConfigurations = 0;
  std::uint8_t bNumInterfaces = 0;

  std::uint32_t Devid() const { return (busnum << 16) | (devnum & 0xFFFF); }
};

std::array<std::uint8_t, OpHeaderSize> EncodeDevlistRequest();
// busid must be shorter than 32 bytes.
std::array<std::uint8_t, ImportRequestSize> EncodeImportRequest(const std::string& busid);

// Checks an OP reply header against the reply code expected. RequestFailed keeps the status in
// *status for the caller's message.
WireError ParseOpHeader(std::span<const std::uint8_t, OpHeaderSize> bytes, std::uint16_t code,
                        std::uint32_t* status);
WireError ParseDeviceRecord(std::span<const std::uint8_t, DeviceRecordSize> bytes,
                            DeviceRecord* record);

// A whole OP reply held in memory (used by the replay fuzzer and by tests; the client reads the
// same layout from its socket piece by piece through the same record parser).
WireError ParseDevlistReply(std::span<const std::uint8_t> bytes, std::vector<DeviceRecord>* out);
WireError ParseImportReply(std::span<const std::uint8_t> bytes, const std::string& busid,
                           DeviceRecord* out);

// URB phase.
struct UrbHeader {
  std::uint32_t command = 0;
  std::uint32_t seqnum = 0;
  std::uint32_t devid = 0;
  std::uint32_t direction = 0;
  std::uint32_t ep = 0;
  // RET_SUBMIT: status, actual_length, start_frame, number_of_packets, error_count.
  // RET_UNLINK: status only.
  std::int32_t status = 0;
  std::int32_t actualLength = 0;
  std::int32_t startFrame = 0;
  std::int32_t numberOfPackets = 0;
  std::int32_t errorCount = 0;
};

WireError ParseReplyHeader(std::span<const std::uint8_t, UrbHeaderSize> bytes, UrbHeader* out);

struct SetupPacket {
  std::uint8_t bmRequestType = 0;
  std::uint8_t bRequest = 0;
  std::uint16_t wValue = 0;
  std::uint16_t wIndex = 0;
  std::uint16_t wLength = 0;
};

void EncodeControlSubmit(std::uint8_t* out, std::uint32_t seqnum, std::uint32_t devid,
                         const SetupPacket& setup);
// The header of an isochronous IN submit; the caller appends the packet descriptors with
// EncodeIsoRequestDescriptors.
void EncodeIsoSubmit(std::uint8_t* out, std::uint32_t seqnum, std::uint32_t devid,
                     std::uint32_t endpointNumber, std::uint32_t packetSize,
                     std::uint32_t packetCount, std::uint32_t interval);
// Descriptors {k × size, size, 0, 0} for k = 0..count-1, 16 bytes each.
void EncodeIsoRequestDescriptors(std::uint8_t* out, std::uint32_t packetSize,
                                 std::uint32_t packetCount);
void EncodeUnlink(std::uint8_t* out, std::uint32_t seqnum, std::uint32_t devid,
                  std::uint32_t unlinkSeqnum);

// Checks the descriptors of an isochronous RET_SUBMIT against the request (packet k asked for
// packetSize bytes at k × packetSize) and the header's actual_length, then spreads the packed
// data, which sits at the start of `data`, to the packets' places, last packet first, and writes
// each packet's received length and whether it failed. `data` is the transfer's buffer of
// packetCount × packetSize bytes. On an error nothing is moved and the lengths are left alone.
struct IsoUnpackResult {
  WireError error = WireError::None;
  bool anyPacketFailed = false;
};
IsoUnpackResult UnpackIsoReply(std::span<const std::uint8_t> descriptors,
                               std::uint32_t actualLength, std::uint32_t packetSize,
                               std::uint32_t packetCount, std::uint8_t* data,
                               std::uint16_t* packetLengths);

}  // namespace usbip
