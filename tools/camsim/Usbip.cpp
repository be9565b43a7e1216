// USB/IP framing and the connection's socket I/O.
#include "Usbip.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "Wire.h"

namespace camsim {
namespace {

// Bounds every single wait for the peer (a reply it does not read, a request it cuts short).
constexpr int IoTimeoutMs = 10000;

// Field offsets in the usbip_usb_device record.
struct RecordField {
  // Offsets are from the start of the record. The fields sit back to back: the path's 256 bytes
  // end at 0x100 and the bus id's 32 at 0x120, where the numbers begin, all written big-endian.
  static constexpr std::size_t Path = 0x000;  // 256 bytes, NUL-terminated
  static constexpr std::size_t PathSize = 256;
  static constexpr std::size_t Busid = 0x100;  // 32 bytes, NUL-terminated
  static constexpr std::size_t Busnum = 0x120;
  static constexpr std::size_t Devnum = 0x124;
  static constexpr std::size_t Speed = 0x128;
  static constexpr std::size_t IdVendor = 0x12C;
  static constexpr std::size_t IdProduct = 0x12E;
  static constexpr std::size_t BcdDevice = 0x130;
  static constexpr std::size_t BDeviceClass = 0x132;
  static constexpr std::size_t BDeviceSubClass = 0x133;
  static constexpr std::size_t BDeviceProtocol = 0x134;
  static constexpr std::size_t BConfigurationValue = 0x135;
  static constexpr std::size_t BNumConfigurations = 0x136;
  static constexpr std::size_t BNumInterfaces = 0x137;
};

// enum usb_device_speed of Linux.
constexpr std::uint32_t SpeedFull = 2;
constexpr std::uint32_t SpeedHigh = 3;

}  // namespace

// Waits for events on fd or for a stop. Ok also covers an error or hang-up on fd, which poll
// reports unasked; the caller's next recv or send then finds out which. A signal restarts the wait
// with the full timeout, and a negative stopFd is ignored by poll.
Io WaitFd(int fd, int stopFd, short events, int timeoutMs) {
  pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  while (true) {
    const int n = poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Io::Failed;
    if (n == 0) return Io::TimedOut;
    // Tested before fd, so a peer that keeps the socket busy cannot hold off a stop.
    if (fds[1].revents) return Io::Stopped;
    return Io::Ok;
  }
}

// Reads first and waits only when the socket has nothing, so the timeout and stopFd take effect
// only on a non-blocking socket. On any result but Ok, part of the message may already be consumed
// and the stream can't be picked up at a message boundary again.
Io ReadExact(int fd, int stopFd, std::uint8_t* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = recv(fd, buf + got, len - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    // The peer closed its side; this is also the result when it does so halfway through a message.
    if (n == 0) return Io::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::Failed;
    const Io w = WaitFd(fd, stopFd, POLLIN, IoTimeoutMs);
    if (w != Io::Ok) return w;
  }
  return Io::Ok;
}

Io WriteAll(int fd, int stopFd, const std::uint8_t* buf, std::size_t len) {
  std::size_t sent = 0;
  while (sent < len) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // ends the whole process by default. With it, send fails and only this session sees Failed.
    const ssize_t n = send(fd, buf + sent, len - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::Failed;
    // Each wait gets the full timeout again, so a slow peer that keeps reading is not cut off,
    // however long the whole buffer takes.
    const Io w = WaitFd(fd, stopFd, POLLOUT, IoTimeoutMs);
    if (w != Io::Ok) return w;
  }
  return Io::Ok;
}

void AppendDeviceRecord(const DeviceModel& m, std::uint8_t currentConfig,
                        std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  // The zero fill pads both strings. It has to come before r is taken, since growing the vector
  // may move its storage.
  out.resize(at + DeviceRecordSize, 0);
  std::uint8_t* r = &out[at];
  std::snprintf(reinterpret_cast<char*>(r + RecordField::Path), RecordField::PathSize,
                "/sys/devices/platform/camsim/usb%u/%s", BusNum, BusId);
  std::snprintf(reinterpret_cast<char*>(r + RecordField::Busid), BusidSize, "%s", BusId);
  PutBe32(r + RecordField::Busnum, BusNum);
  PutBe32(r + RecordField::Devnum, DevNum);
  PutBe32(r + RecordField::Speed, m.highSpeed ? SpeedHigh : SpeedFull);
  PutBe16(r + RecordField::IdVendor, m.idVendor());
  PutBe16(r + RecordField::IdProduct, m.idProduct());
  PutBe16(r + RecordField::BcdDevice, m.bcdDevice());
  r[RecordField::BDeviceClass] = m.DeviceByte(DeviceField::BDeviceClass);
  r[RecordField::BDeviceSubClass] = m.DeviceByte(DeviceField::BDeviceSubClass);
  r[RecordField::BDeviceProtocol] = m.DeviceByte(DeviceField::BDeviceProtocol);
  r[RecordField::BConfigurationValue] = currentConfig;
  r[RecordField::BNumConfigurations] = m.DeviceByte(DeviceField::BNumConfigurations);
  r[RecordField::BNumInterfaces] = static_cast<std::uint8_t>(m.interfaces.size());
}

// Eight bytes, high byte first: version, code, status. A code of 0x0005 goes out as 00 05.
void AppendOpHeader(std::vector<std::uint8_t>& out, std::uint16_t code, std::uint32_t status) {
  out.push_back(static_cast<std::uint8_t>(UsbipVersion >> 8));
  out.push_back(static_cast<std::uint8_t>(UsbipVersion));
  out.push_back(static_cast<std::uint8_t>(code >> 8));
  out.push_back(static_cast<std::uint8_t>(code));
  AppendBe32(out, status);
}

// Sends header, data and packet descriptors as one buffer. Iso data is packed without gaps: two
// packets that carry 12 and 500 bytes give 512 bytes of data, whatever offsets their descriptors
// hold. A stop or a timeout returns false just as a socket error does.
bool UrbReplies::SendRet(std::uint32_t seqnum, std::int32_t status,
                         const std::vector<std::uint8_t>& data, std::int32_t actualLength,
                         std::int32_t startFrame, std::int32_t numberOfPackets,
                         std::int32_t errorCount, const std::vector<std::uint8_t>& descriptors) {
  // Clears what the previous reply left in the reused buffer; header fields not set below go out
  // as zero.
  out_.assign(UrbHeaderSize, 0);
  PutBe32(&out_[UrbField::Command], RetSubmit);
  PutBe32(&out_[UrbField::Seqnum], seqnum);
  PutBe32(&out_[UrbField::Status], static_cast<std::uint32_t>(status));
  PutBe32(&out_[UrbField::ActualLength], static_cast<std::uint32_t>(actualLength));
  PutBe32(&out_[UrbField::StartFrame], static_cast<std::uint32_t>(startFrame));
  PutBe32(&out_[UrbField::NumberOfPackets], static_cast<std::uint32_t>(numberOfPackets));
  PutBe32(&out_[UrbField::ErrorCount], static_cast<std::uint32_t>(errorCount));
  out_.insert(out_.end(), data.begin(), data.end());
  out_.insert(out_.end(), descriptors.begin(), descriptors.end());
  return WriteAll(fd_, stopFd_, out_.data(), out_.size()) == Io::Ok;
}

// Ends a transfer without data. Every packet is marked as failed and counted as an error, so 8
// packets give 8 descriptors and an error count of 8, while status applies to the transfer as a
// whole.
bool UrbReplies::SendIsoError(std::uint32_t seqnum, std::int32_t status,
                              const std::vector<IsoPacket>& packets) {
  std::vector<std::uint8_t> desc(packets.size() * IsoDescriptorSize, 0);
  for (std::size_t k = 0; k < packets.size(); ++k) {
    std::uint8_t* d = &desc[IsoDescriptorSize * k];
    PutBe32(d + IsoField::Offset, packets[k].offset);
    PutBe32(d + IsoField::Length, packets[k].length);
    // The actual length is not written and stays 0 from the fill above, which agrees with the
    // empty data.
    PutBe32(d + IsoField::Status, static_cast<std::uint32_t>(StatusCrossDevice));
  }
  log_.Verbose("iso transfer %u refused: %d", seqnum, status);
  return SendRet(seqnum, status, {}, 0, 0, static_cast<std::int32_t>(packets.size()),
                 static_cast<std::int32_t>(packets.size()), desc);
}

// The reply is a bare header, with no data or descriptors after it.
bool UrbReplies::SendUnlinkRet(std::uint32_t seqnum, std::int32_t status) {
  out_.assign(UrbHeaderSize, 0);
  PutBe32(&out_[UrbField::Command], RetUnlink);
  PutBe32(&out_[UrbField::Seqnum], seqnum);
  PutBe32(&out_[UrbField::Status], static_cast<std::uint32_t>(status));
  return WriteAll(fd_, stopFd_, out_.data(), out_.size()) == Io::Ok;
}

}  // namespace camsim
