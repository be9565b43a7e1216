// camsim's side of the USB/IP wire format (Linux Documentation/usb/usbip_protocol.rst): the
// 8-byte OP headers of the device list and the import, the 312-byte device record, the 48-byte
// URB headers with their isochronous packet descriptors; all big-endian. And the socket I/O of
// one connection, every wait of which ends when camsim stops. Used by the connection's own
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Descriptors.h"
#include "SessionLog.h"

namespace camsim {

inline constexpr std::uint16_t UsbipVersion = 0x0111;
inline constexpr std::uint16_t OpReqDevlist = 0x8005;
inline constexpr std::uint16_t OpRepDevlist = 0x0005;
inline constexpr std::uint16_t OpReqImport = 0x8003;
inline constexpr std::uint16_t OpRepImport = 0x0003;
inline constexpr std::uint32_t OpStatusOk = 0;
inline constexpr std::uint32_t OpStatusDevBusy = 2;
inline constexpr std::uint32_t OpStatusNoDev = 4;

inline constexpr std::uint32_t CmdSubmit = 1;
inline constexpr std::uint32_t CmdUnlink = 2;
inline constexpr std::uint32_t RetSubmit = 3;
inline constexpr std::uint32_t RetUnlink = 4;

// Negated Linux errno values carried in URB status fields.
inline constexpr std::int32_t StatusNoEntry = -2;       // ENOENT: no such endpoint
inline constexpr std::int32_t StatusNoMemory = -12;     // ENOMEM: too many queued
inline constexpr std::int32_t StatusCrossDevice = -18;  // EXDEV: an iso packet not sent
inline constexpr std::int32_t StatusInvalid = -22;      // EINVAL
inline constexpr std::int32_t StatusPipe = -32;         // EPIPE: a stall
inline constexpr std::int32_t StatusProtocol = -71;     // EPROTO: a packet failed on the bus
inline constexpr std::int32_t StatusMessageSize = -90;  // EMSGSIZE: packet beyond the endpoint
inline constexpr std::int32_t StatusConnReset = -104;   // ECONNRESET: unlinked
inline constexpr std::int32_t StatusShutdown = -108;    // ESHUTDOWN: the endpoint went away

inline constexpr std::size_t OpHeaderSize = 8;
inline constexpr std::size_t BusidSize = 32;
inline constexpr std::size_t DeviceRecordSize = 312;
inline constexpr std::size_t UrbHeaderSize = 48;
inline constexpr std::size_t IsoDescriptorSize = 16;

// Field offsets in the 48-byte URB header: usbip_header_basic, then the command's own part.
struct UrbField {
  static constexpr std::size_t Command = 0;
  static constexpr std::size_t Seqnum = 4;
  static constexpr std::size_t Devid = 8;
  static constexpr std::size_t Direction = 12;
  static constexpr std::size_t Endpoint = 16;
  // CMD_SUBMIT
  static constexpr std::size_t BufferLength = 24;
  static constexpr std::size_t NumberOfPackets = 32;
  static constexpr std::size_t Setup = 40;
  // CMD_UNLINK
  static constexpr std::size_t UnlinkSeqnum = 20;
  // RET_SUBMIT and RET_UNLINK
  static constexpr std::size_t Status = 20;
  static constexpr std::size_t ActualLength = 24;
  static constexpr std::size_t StartFrame = 28;
  static constexpr std::size_t ErrorCount = 36;
};

// Field offsets in a 16-byte isochronous packet descriptor.
struct IsoField {
  static constexpr std::size_t Offset = 0;
  static constexpr std::size_t Length = 4;
  static constexpr std::size_t ActualLength = 8;
  static constexpr std::size_t Status = 12;
};

// The one exported device.
inline constexpr const char* BusId = "1-1";
inline constexpr std::uint32_t BusNum = 1;
inline constexpr std::uint32_t DevNum = 2;
inline constexpr std::uint32_t DevId = (BusNum << 16) | DevNum;

enum class Io { Ok, Closed, Stopped, TimedOut, Failed };

// Waits until fd is ready for `events` or the stop fd fires.
Io WaitFd(int fd, int stopFd, short events, int timeoutMs);
// Reads or writes exactly len bytes of a non-blocking socket.
Io ReadExact(int fd, int stopFd, std::uint8_t* buf, std::size_t len);
Io WriteAll(int fd, int stopFd, const std::uint8_t* buf, std::size_t len);

// The usbip_usb_device record (usbip_common.h) of the model, with bConfigurationValue
// currentConfig.
void AppendDeviceRecord(const DeviceModel& m, std::uint8_t currentConfig,
                        std::vector<std::uint8_t>& out);
void AppendOpHeader(std::vector<std::uint8_t>& out, std::uint16_t code, std::uint32_t status);

struct IsoPacket {
  std::uint32_t offset;
  std::uint32_t length;
};

// Writes the replies of the URB phase to the connection.
class UrbReplies {
 public:
  UrbReplies(int fd, int stopFd, const SessionLog& log) : fd_(fd), stopFd_(stopFd), log_(log) {}

  bool SendRet(std::uint32_t seqnum, std::int32_t status, const std::vector<std::uint8_t>& data,
               std::int32_t actualLength, std::int32_t startFrame, std::int32_t numberOfPackets,
               std::int32_t errorCount, const std::vector<std::uint8_t>& descriptors);
  // An isochronous transfer refused as a whole: every packet EXDEV, nothing received.
  bool SendIsoError(std::uint32_t seqnum, std::int32_t status,
                    const std::vector<IsoPacket>& packets);
  bool SendUnlinkRet(std::uint32_t seqnum, std::int32_t status);

 private:
  int fd_;
  int stopFd_;
  const SessionLog& log_;
  std::vector<std::uint8_t> out_;  // reply being built
};

}  // namespace camsim
