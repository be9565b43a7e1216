// One USB/IP connection (Linux Documentation/usb/usbip_protocol.rst): the OP phase (device
// list, import) and, after an import, the URB phase on the same socket, which hands control
// requests to ControlRequests and isochronous IN transfers to the Streamer.
//
// Everything here runs on the connection's own thread. A single loop reads requests and
// completes queued isochronous transfers when their bus time has passed, so replies and
// unlinks never race with each other.
#include "Session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Requests.h"
#include "SessionLog.h"
#include "Streamer.h"
#include "Usbip.h"
#include "Wire.h"

namespace camsim {
namespace {

using std::chrono::nanoseconds;

// Transfers other than isochronous ones (the status interrupt) that may stay pending.
constexpr std::size_t MaxPendingOther = 256;
// A transfer larger than this is taken for a broken client: the connection is closed.
constexpr std::int32_t MaxTransferBytes = 1 << 24;
// The largest endpoint number of a USB device.
constexpr std::uint32_t MaxEndpointNumber = 15;
// Packets of a transfer on an endpoint the report does not declare that make it isochronous.
constexpr std::int32_t MaxIsoPacketsGuessed = 1024;
// More packets than this in one transfer: the connection is closed before reading them.
constexpr std::int32_t MaxIsoPacketsRead = 65536;
constexpr auto ImportWait = std::chrono::seconds(2);
constexpr std::size_t SetupLengthAt = 6;  // wLength in the setup packet
constexpr std::int64_t NsPerSecond = 1000000000;

// After the session: how long camsim drains what the client still sends before closing.
constexpr auto CloseDrainTime = std::chrono::seconds(2);
constexpr int CloseDrainPollMs = 100;
constexpr std::size_t DrainChunk = 4096;

class Session {
 public:
  Session(ServerContext& ctx, int fd, std::string peer)
      : ctx_(ctx),
        m_(ctx.model),
        fd_(fd),
        log_(std::move(peer), ctx.options.verbose),
        replies_(fd, ctx.stopFd, log_),
        streamer_(ctx, replies_, log_),
        requests_(ctx, log_, streamer_, [this](std::int32_t status) { EndPendingOther(status); }) {}

  void Run();

 private:
  // OP phase.
  void ServeDevlist();
  bool ServeImport();

  // URB phase.
  void UrbLoop();
  bool HandleMessage();
  bool HandleSubmit(const std::uint8_t* h);
  bool HandleUnlink(const std::uint8_t* h);
  bool SubmitIso(std::uint32_t seqnum, std::uint8_t epAddress, std::int32_t bufferLength,
                 std::vector<IsoPacket> packets);
  void EndPendingOther(std::int32_t status);

  ServerContext& ctx_;
  const DeviceModel& m_;
  int fd_;
  SessionLog log_;
  UrbReplies replies_;
  Streamer streamer_;
  ControlRequests requests_;
  std::vector<std::uint32_t> pendingOther_;  // interrupt IN transfers that stay pending
  bool devidWarned_ = false;
  std::vector<std::uint8_t> out_;  // OP reply being built
};

void Session::Run() {
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::uint8_t op[OpHeaderSize];
  if (ReadExact(fd_, ctx_.stopFd, op, sizeof op) != Io::Ok) return;
  const std::uint16_t version = GetBe16(op);
  const std::uint16_t code = GetBe16(op + 2);
  if (version != UsbipVersion) {
    log_.Log("protocol version %04x refused", version);
    return;
  }
  if (code == OpReqDevlist) {
    ServeDevlist();
  } else if (code == OpReqImport) {
    ServeImport();
  } else {
    log_.Log("unknown request %04x", code);
  }
}

void Session::ServeDevlist() {
  out_.clear();
  AppendOpHeader(out_, OpRepDevlist, OpStatusOk);
  AppendBe32(out_, 1);  // one device
  AppendDeviceRecord(m_, m_.bConfigurationValue, out_);
  for (const auto& i : m_.interfaces) {
    const AltSettingInfo& a = i.alts.front();
    out_.insert(out_.end(), {a.bInterfaceClass, a.bInterfaceSubClass, a.bInterfaceProtocol, 0});
  }
  WriteAll(fd_, ctx_.stopFd, out_.data(), out_.size());
  log_.Verbose("device list sent");
}

bool Session::ServeImport() {
  std::uint8_t busid[BusidSize];
  if (ReadExact(fd_, ctx_.stopFd, busid, sizeof busid) != Io::Ok) return false;
  busid[BusidSize - 1] = 0;
  out_.clear();
  if (std::strncmp(reinterpret_cast<char*>(busid), BusId, sizeof busid) != 0) {
    log_.Log("import of unknown bus id '%s' refused", reinterpret_cast<char*>(busid));
    AppendOpHeader(out_, OpRepImport, OpStatusNoDev);
    WriteAll(fd_, ctx_.stopFd, out_.data(), out_.size());
    return false;
  }
  {
    // A client that has just closed its previous session may reconnect before that session's
    // thread has seen the close: give it a moment before answering "busy".
    std::unique_lock lock(ctx_.importMutex);
    if (!ctx_.importDone.wait_for(lock, ImportWait, [&] { return !ctx_.imported; })) {
      lock.unlock();
      log_.Log("import refused: the device is imported by another client");
      AppendOpHeader(out_, OpRepImport, OpStatusDevBusy);
      WriteAll(fd_, ctx_.stopFd, out_.data(), out_.size());
      return false;
    }
    ctx_.imported = true;
  }
  AppendOpHeader(out_, OpRepImport, OpStatusOk);
  AppendDeviceRecord(m_, 0, out_);
  if (WriteAll(fd_, ctx_.stopFd, out_.data(), out_.size()) == Io::Ok) {
    log_.Log("imported %s", BusId);
    streamer_.Open();
    UrbLoop();
    log_.Log("session ended after %llu frames",
             static_cast<unsigned long long>(streamer_.framesDone()));
  }
  {
    std::lock_guard lock(ctx_.importMutex);
    ctx_.imported = false;
  }
  ctx_.importDone.notify_all();
  return true;
}

void Session::UrbLoop() {
  while (true) {
    if (!streamer_.CompleteDue()) return;
    if (streamer_.dropPending()) {
      log_.Log("dropping the connection after %llu frames",
               static_cast<unsigned long long>(streamer_.framesDone()));
      return;
    }
    // Sleep until the next queued transfer is due or a request arrives.
    const Clock::time_point due = streamer_.NextDue();
    timespec ts{};
    timespec* timeout = nullptr;
    if (due != Clock::time_point::max()) {
      const auto wait = std::max<std::int64_t>(
          0, std::chrono::duration_cast<nanoseconds>(due - Clock::now()).count());
      ts.tv_sec = static_cast<time_t>(wait / NsPerSecond);
      ts.tv_nsec = static_cast<long>(wait % NsPerSecond);
      timeout = &ts;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {ctx_.stopFd, POLLIN, 0}};
    const int n = ppoll(fds, 2, timeout, nullptr);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
      if (!HandleMessage()) return;
  }
}

bool Session::HandleMessage() {
  std::uint8_t h[UrbHeaderSize];
  const Io io = ReadExact(fd_, ctx_.stopFd, h, sizeof h);
  if (io == Io::Closed) {
    log_.Verbose("client closed the connection");
    return false;
  }
  if (io != Io::Ok) return false;
  const std::uint32_t command = GetBe32(h + UrbField::Command);
  const std::uint32_t devid = GetBe32(h + UrbField::Devid);
  if (devid != DevId && !devidWarned_) {
    log_.Log("request with devid %08x (expected %08x)", devid, DevId);
    devidWarned_ = true;
  }
  if (command == CmdSubmit) return HandleSubmit(h);
  if (command == CmdUnlink) return HandleUnlink(h);
  log_.Log("unknown command %u: closing", command);
  return false;
}

bool Session::HandleSubmit(const std::uint8_t* h) {
  const std::uint32_t seqnum = GetBe32(h + UrbField::Seqnum);
  const std::uint32_t direction = GetBe32(h + UrbField::Direction);
  const std::uint32_t ep = GetBe32(h + UrbField::Endpoint);
  const auto bufferLength = static_cast<std::int32_t>(GetBe32(h + UrbField::BufferLength));
  const auto numberOfPackets = static_cast<std::int32_t>(GetBe32(h + UrbField::NumberOfPackets));
  const std::uint8_t* setup = h + UrbField::Setup;
  if (ep > MaxEndpointNumber || bufferLength < 0 || bufferLength > MaxTransferBytes) {
    log_.Log("CMD_SUBMIT %u with endpoint %u, length %d: closing", seqnum, ep, bufferLength);
    return false;
  }
  const auto epAddress = static_cast<std::uint8_t>(ep | (direction ? EndpointDirectionIn : 0));
  const EndpointInfo* info = ep == 0 ? nullptr : m_.AnyEndpoint(epAddress);
  const bool iso =
      ep != 0 && (info ? info->TransferType() == TransferIsochronous
                       : numberOfPackets > 0 && numberOfPackets <= MaxIsoPacketsGuessed);
  std::vector<std::uint8_t> outData;
  if (!direction) {
    outData.resize(static_cast<std::size_t>(bufferLength));
    if (ReadExact(fd_, ctx_.stopFd, outData.data(), outData.size()) != Io::Ok) return false;
  }
  std::vector<IsoPacket> packets;
  if (iso) {
    if (numberOfPackets < 0 || numberOfPackets > MaxIsoPacketsRead) {
      log_.Log("CMD_SUBMIT %u with %d iso packets: closing", seqnum, numberOfPackets);
      return false;
    }
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(numberOfPackets) * IsoDescriptorSize);
    if (ReadExact(fd_, ctx_.stopFd, raw.data(), raw.size()) != Io::Ok) return false;
    packets.resize(static_cast<std::size_t>(numberOfPackets));
    for (std::size_t k = 0; k < packets.size(); ++k) {
      const std::uint8_t* d = &raw[IsoDescriptorSize * k];
      packets[k] = {GetBe32(d + IsoField::Offset), GetBe32(d + IsoField::Length)};
    }
  }

  if (ep == 0) {
    ControlReply r = requests_.Handle(setup, outData);
    const std::uint16_t wLength = GetLe16(setup + SetupLengthAt);
    if (r.data.size() > wLength) r.data.resize(wLength);
    if (direction && r.data.size() > static_cast<std::size_t>(bufferLength))
      r.data.resize(static_cast<std::size_t>(bufferLength));
    if (!direction) r.data.clear();
    const auto actual =
        static_cast<std::int32_t>(direction ? r.data.size() : (r.status == 0 ? r.outLength : 0));
    return replies_.SendRet(seqnum, r.status, r.data, actual, 0, 0, 0, {});
  }
  if (iso) {
    if (!direction) return replies_.SendIsoError(seqnum, StatusNoEntry, packets);
    return SubmitIso(seqnum, epAddress, bufferLength, std::move(packets));
  }
  // Interrupt IN on an endpoint of the current configuration stays pending (the status
  // endpoint has nothing to report); everything else is refused.
  const bool active = requests_.configuration() != 0 && info != nullptr &&
                      info->TransferType() == TransferInterrupt && direction != 0;
  if (active && pendingOther_.size() < MaxPendingOther) {
    pendingOther_.push_back(seqnum);
    return true;
  }
  if (active) return replies_.SendRet(seqnum, StatusNoMemory, {}, 0, 0, 0, 0, {});
  return replies_.SendRet(seqnum, info ? StatusPipe : StatusNoEntry, {}, 0, 0, 0, 0, {});
}

bool Session::SubmitIso(std::uint32_t seqnum, std::uint8_t epAddress, std::int32_t bufferLength,
                        std::vector<IsoPacket> packets) {
  StreamingInterface* s = requests_.configuration() ? streamer_.ForEndpoint(epAddress) : nullptr;
  if (s == nullptr) return replies_.SendIsoError(seqnum, StatusNoEntry, packets);
  if (requests_.Halted(epAddress)) return replies_.SendIsoError(seqnum, StatusPipe, packets);
  const std::int32_t refused = streamer_.Queue(*s, seqnum, bufferLength, packets);
  if (refused != 0) return replies_.SendIsoError(seqnum, refused, packets);
  return true;
}

bool Session::HandleUnlink(const std::uint8_t* h) {
  const std::uint32_t seqnum = GetBe32(h + UrbField::Seqnum);
  const std::uint32_t victim = GetBe32(h + UrbField::UnlinkSeqnum);
  std::int32_t status = 0;
  if (streamer_.Unlink(victim)) status = StatusConnReset;
  auto it = std::find(pendingOther_.begin(), pendingOther_.end(), victim);
  if (it != pendingOther_.end()) {
    pendingOther_.erase(it);
    status = StatusConnReset;
  }
  log_.Verbose("unlink %u of %u: %d", seqnum, victim, status);
  return replies_.SendUnlinkRet(seqnum, status);
}

void Session::EndPendingOther(std::int32_t status) {
  for (std::uint32_t seq : pendingOther_) replies_.SendRet(seq, status, {}, 0, 0, 0, 0, {});
  pendingOther_.clear();
}

}  // namespace

void RunSession(ServerContext& ctx, int fd, const std::string& peer) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  {
    Session session(ctx, fd, peer);
    session.Run();
  }
  // Close gracefully: a close() with unread requests in the socket would reset the connection
  // and could discard replies the client has not read yet. Send FIN, then discard what the
  // client still sends until it closes too (bounded, and cut short by a stop).
  shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + CloseDrainTime;
  std::uint8_t sink[DrainChunk];
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = recv(fd, sink, sizeof sink, 0);
    if (n > 0) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (WaitFd(fd, ctx.stopFd, POLLIN, CloseDrainPollMs) == Io::Stopped) break;
  }
  close(fd);
}

}  // namespace camsim
