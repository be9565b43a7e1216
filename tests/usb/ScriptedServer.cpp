// The scripted USB/IP server of the backend tests (ScriptedServer.h): the loopback listener with
// a thread per connection, the message builders, and ServeDevice's well-behaved device.
#include "ScriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace scripted {

namespace {

// Limits one wait in poll, not a whole read: Read and WaitForClientClose start a fresh 20 s after
// bytes have arrived.
constexpr int PeerTimeoutMs = 20000;

// Stores v high byte first, so 0x0111 becomes 01 11. The caller must have sized the buffer, since
// operator[] neither grows nor checks it.
void Put16(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}
void Put32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// Each byte is widened before its shift. Left as int, a first byte of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t Get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// The 312 (0x138) bytes start as zeros, which terminates the path and pads the bus id. The bus id
// has 32 bytes at 0x100 and should stay shorter than that: a longer one would run into busnum at
// 0x120.
Bytes DeviceRecord(const DeviceInfo& d) {
  Bytes r(312, 0);
  const char* path = "/sys/devices/scripted/usb1/1-1";
  std::memcpy(r.data(), path, std::strlen(path));
  std::memcpy(r.data() + 0x100, d.busid.data(), d.busid.size());
  Put32(r, 0x120, d.busnum);
  Put32(r, 0x124, d.devnum);
  Put32(r, 0x128, 3);
  Put16(r, 0x12C, d.idVendor);
  Put16(r, 0x12E, d.idProduct);
  Put16(r, 0x130, d.bcdDevice);
  r[0x132] = 0xEF;
  r[0x133] = 0x02;
  r[0x134] = 0x01;
  r[0x135] = 1;
  r[0x136] = 1;
  r[0x137] = d.numInterfaces;
  return r;
}

Bytes OpHeader(std::uint16_t code, std::uint32_t status) {
  Bytes h(8, 0);
  Put16(h, 0, 0x0111);
  Put16(h, 2, code);
  Put32(h, 4, status);
  return h;
}

}  // namespace

// TCP may deliver a message in pieces, so the loop runs until n bytes are in. On false, the front
// of the buffer may already be filled.
bool Peer::Read(void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    pollfd fd{fd_, POLLIN, 0};
    int ready = ::poll(&fd, 1, PeerTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t got = ::recv(fd_, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero from recv is the client's orderly close, a negative value an error; both end the read.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool Peer::Write(const Bytes& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a client that has gone into an EPIPE error. Without it SIGPIPE
    // would end the whole test program.
    ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Consumes exactly one message: 48 header bytes plus the payload they announce. Anything left
// unread would be taken for the next header.
std::optional<Command> Peer::ReadCommand() {
  std::uint8_t h[48];
  if (!Read(h, sizeof h)) return std::nullopt;
  Command c;
  c.command = Get32(h);
  c.seqnum = Get32(h + 4);
  c.devid = Get32(h + 8);
  c.direction = Get32(h + 12);
  c.ep = Get32(h + 16);
  // An unlink request is the header alone, and offset 20 holds the seqnum to cancel where a submit
  // has its flags.
  if (c.command == 2) {
    c.unlinkSeqnum = Get32(h + 20);
    return c;
  }
  c.flags = Get32(h + 20);
  c.transferLength = Get32(h + 24);
  c.numberOfPackets = static_cast<std::int32_t>(Get32(h + 32));
  std::memcpy(c.setup, h + 40, 8);
  // Data follows a submit only towards the device. For a device-to-host request transferLength is
  // the room the client offers, and no bytes come with it.
  if (c.direction == 0 && c.transferLength > 0) {
    c.data.resize(c.transferLength);
    if (!Read(c.data.data(), c.data.size())) return std::nullopt;
  }
  // Four packets bring 4 × 16 = 64 bytes. A count of 0xFFFFFFFF has become -1 by the cast above
  // and brings none.
  if (c.ep != 0 && c.numberOfPackets > 0) {
    c.isoDescriptors.resize(static_cast<std::size_t>(c.numberOfPackets) * 16);
    if (!Read(c.isoDescriptors.data(), c.isoDescriptors.size())) return std::nullopt;
  }
  return c;
}

// Shuts the stream down but keeps the descriptor, which the Server's destructor closes. Its number
// therefore cannot be reused for another connection while a handler still holds this Peer.
void Peer::Close() { ::shutdown(fd_, SHUT_RDWR); }

bool Peer::WaitForClientClose() {
  std::uint8_t sink[256];
  for (;;) {
    pollfd fd{fd_, POLLIN, 0};
    if (::poll(&fd, 1, PeerTimeoutMs) <= 0) return false;
    ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n <= 0) return true;
  }
}

// One device with two interfaces gives 8 + 4 + 312 + 2 × 4 = 332 bytes.
Bytes DevlistReply(const std::vector<DeviceInfo>& devices) {
  Bytes out = OpHeader(0x0005, 0);
  Bytes count(4, 0);
  Put32(count, 0, static_cast<std::uint32_t>(devices.size()));
  out.insert(out.end(), count.begin(), count.end());
  for (const DeviceInfo& d : devices) {
    Bytes record = DeviceRecord(d);
    out.insert(out.end(), record.begin(), record.end());
    for (std::uint8_t i = 0; i < d.numInterfaces; ++i) {
      Bytes interface { 0x0E, static_cast<std::uint8_t>(i + 1), 0, 0 };
      out.insert(out.end(), interface.begin(), interface.end());
    }
  }
  return out;
}

// A refusal ends after the 8-byte header and ignores the device; an accepted import is 8 + 312 =
// 320 bytes.
Bytes ImportReply(const DeviceInfo& device, std::uint32_t status) {
  Bytes out = OpHeader(0x0003, status);
  if (status != 0) return out;
  Bytes record = DeviceRecord(device);
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

Bytes RetSubmit(std::uint32_t seqnum, std::int32_t status, const Bytes& data,
                std::int32_t numberOfPackets, std::int32_t errorCount, std::int32_t actualLength) {
  Bytes out(48, 0);
  Put32(out, 0, 3);
  Put32(out, 4, seqnum);
  Put32(out, 20, static_cast<std::uint32_t>(status));
  // The marker is INT32_MIN and not -1 so that a test can send small negative lengths such as -5
  // unchanged.
  std::int32_t actual =
      actualLength == DataSize ? static_cast<std::int32_t>(data.size()) : actualLength;
  Put32(out, 24, static_cast<std::uint32_t>(actual));
  Put32(out, 32, static_cast<std::uint32_t>(numberOfPackets));
  Put32(out, 36, static_cast<std::uint32_t>(errorCount));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes IsoDescriptor(std::uint32_t offset, std::uint32_t length, std::uint32_t actual,
                    std::int32_t status) {
  Bytes out(16, 0);
  Put32(out, 0, offset);
  Put32(out, 4, length);
  Put32(out, 8, actual);
  Put32(out, 12, static_cast<std::uint32_t>(status));
  return out;
}

// seqnum is that of the unlink request itself, not of the transfer it cancels.
Bytes RetUnlink(std::uint32_t seqnum, std::int32_t status) {
  Bytes out(48, 0);
  Put32(out, 0, 4);
  Put32(out, 4, seqnum);
  Put32(out, 20, static_cast<std::uint32_t>(status));
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Server::Server(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed port asks the system for a free one; getsockname below reads back which it chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0)
    throw std::runtime_error("scripted server: cannot listen");
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

// The order matters. Shutting the listener down wakes the acceptor, and once that is joined no
// connection can be added. Shutting the connections down then wakes handlers blocked in a read,
// and their descriptors are closed after the threads that use them have ended.
Server::~Server() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
}

std::string Server::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void Server::Accept() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_) {
      ::close(fd);
      return;
    }
    int index = connections_.fetch_add(1);
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd, index] {
      Peer peer(fd);
      handler_(peer, index);
      peer.Close();
    });
  }
}

// The first 18 bytes of the report answer type 1, the rest type 2, cut to wLength: asking for 9
// configuration bytes yields just its header. A 12-byte report gives a short device descriptor and
// an empty configuration.
Bytes DescriptorAnswer(const Bytes& report, const Command& c) {
  std::uint8_t type = static_cast<std::uint8_t>(c.wValue() >> 8);
  Bytes whole;
  std::size_t split = std::min<std::size_t>(report.size(), 18);
  if (type == 1) whole.assign(report.begin(), report.begin() + static_cast<long>(split));
  if (type == 2) whole.assign(report.begin() + static_cast<long>(split), report.end());
  if (whole.size() > c.wLength()) whole.resize(c.wLength());
  return whole;
}

void ServeDevice(Peer& peer, const DeviceScript& script) {
  std::uint8_t head[8];
  if (!peer.Read(head, sizeof head)) return;
  if (head[2] == 0x80 && head[3] == 0x05) {
    peer.Write(DevlistReply(script.listed ? script.listed() : script.devices));
    return;
  }
  std::uint8_t busid[32];
  if (!peer.Read(busid, sizeof busid)) return;
  const DeviceInfo* found = nullptr;
  for (const DeviceInfo& d : script.devices)
    if (std::strncmp(d.busid.c_str(), reinterpret_cast<const char*>(busid), 32) == 0) found = &d;
  if (found == nullptr) {
    peer.Write(ImportReply(script.devices.at(0), 4));
    return;
  }
  const DeviceInfo& device = *found;
  // Adding and testing in one atomic step lets one of two simultaneous imports win. The loser
  // takes its own count back before it answers busy.
  if (script.holders->fetch_add(1) != 0) {
    script.holders->fetch_sub(1);
    peer.Write(ImportReply(device, 2));
    return;
  }
  // Counted before the reply goes out, so a test whose open has succeeded already sees it.
  script.imports->fetch_add(1);
  peer.Write(ImportReply(device));
  while (auto command = peer.ReadCommand()) {
    const Command& c = *command;
    bool handled = false;
    if (c.command == 1 && c.ep == 0 && c.setup[0] == 0x80 && c.setup[1] == 0x06) {
      std::uint8_t type = static_cast<std::uint8_t>(c.wValue() >> 8);
      if (type == 1 || type == 2) {
        peer.Write(RetSubmit(c.seqnum, 0, DescriptorAnswer(script.report, c)));
        handled = true;
      }
    }
    if (!handled) {
      if (!script.other) {
        // Stall what nobody scripted.
        peer.Write(c.command == 2 ? RetUnlink(c.seqnum, 0) : RetSubmit(c.seqnum, -32, {}));
      } else if (!script.other(peer, c)) {
        break;
      }
    }
  }
  // Release the device, then end the connection, as a server does.
  script.holders->fetch_sub(1);
  // A client that waits for this end of stream can import again at once, because holders is
  // already down.
  peer.Close();
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace scripted
