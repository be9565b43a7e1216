// USB/IP server side of one connection (Linux Documentation/usb/usbip_protocol.rst): the
// 8-byte OP header phase, then 48-byte URB headers. Big-endian headers, little-endian setup
// packets. Control requests follow USB 2.0 §9.4 and UVC 1.0 §4.3 (probe and commit);
// isochronous IN transfers carry UVC payloads (UVC 1.0 §2.4.3.3: 12-byte headers with PTS and
// SCR, FID toggling per frame, EOF on a frame's last payload).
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
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

#include "Wire.h"

namespace camsim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr uint16_t kUsbipVersion = 0x0111;
constexpr uint16_t kOpReqDevlist = 0x8005;
constexpr uint16_t kOpRepDevlist = 0x0005;
constexpr uint16_t kOpReqImport = 0x8003;
constexpr uint16_t kOpRepImport = 0x0003;
constexpr uint32_t kStOk = 0;
constexpr uint32_t kStDevBusy = 2;
constexpr uint32_t kStNoDev = 4;

constexpr uint32_t kCmdSubmit = 1;
constexpr uint32_t kCmdUnlink = 2;
constexpr uint32_t kRetSubmit = 3;
constexpr uint32_t kRetUnlink = 4;

constexpr int32_t kENOENT = -2;
constexpr int32_t kENOMEM = -12;
constexpr int32_t kEINVAL = -22;
constexpr int32_t kEPIPE = -32;
constexpr int32_t kEPROTO = -71;
constexpr int32_t kEXDEV = -18;
constexpr int32_t kEMSGSIZE = -90;
constexpr int32_t kECONNRESET = -104;
constexpr int32_t kESHUTDOWN = -108;

constexpr const char* kBusId = "1-1";
constexpr uint32_t kBusNum = 1;
constexpr uint32_t kDevNum = 2;
constexpr uint32_t kDevId = (kBusNum << 16) | kDevNum;
constexpr uint32_t kMaxIsoPackets = 1024;
// Transfers a client may keep queued per endpoint; a host keeps a handful (5 to 8) in flight.
constexpr size_t kMaxQueuedTransfers = 256;
constexpr int32_t kMaxTransferBytes = 1 << 24;
constexpr int kIoTimeoutMs = 10000;

// The endpoint a stream of a report served as is runs on when its alternate setting has none:
// isochronous, one packet a (micro)frame, as large as the bus speed allows.
constexpr uint8_t kIsoTransfer = 0x05;                  // bmAttributes: isochronous, asynchronous
constexpr uint16_t kLooseHighSpeedPacketSize = 0x1400;  // 3 x 1024 bytes
constexpr uint16_t kLooseFullSpeedPacketSize = 0x03FF;  // 1023 bytes
constexpr auto kImportWait = std::chrono::seconds(2);

// UVC payload header bits (UVC 1.0 §2.4.3.3).
constexpr uint8_t kHeaderFid = 0x01;
constexpr uint8_t kHeaderEof = 0x02;
constexpr uint8_t kHeaderPts = 0x04;
constexpr uint8_t kHeaderScr = 0x08;
constexpr uint8_t kHeaderErr = 0x40;
constexpr uint8_t kHeaderEoh = 0x80;

// UVC class request codes and video streaming control selectors (UVC 1.0 A.8, A.9.7).
constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kGetCur = 0x81;
constexpr uint8_t kGetMin = 0x82;
constexpr uint8_t kGetMax = 0x83;
constexpr uint8_t kGetRes = 0x84;
constexpr uint8_t kGetLen = 0x85;
constexpr uint8_t kGetInfo = 0x86;
constexpr uint8_t kGetDef = 0x87;
constexpr uint8_t kVsProbe = 0x01;
constexpr uint8_t kVsCommit = 0x02;

bool Every(uint32_t period, uint64_t seq) { return period != 0 && seq % period == 0; }

enum class Io { Ok, Closed, Stopped, TimedOut, Failed };

// Waits until fd is ready for `events` or the stop fd fires.
Io WaitFd(int fd, int stopFd, short events, int timeoutMs) {
  pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  while (true) {
    const int n = poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Io::Failed;
    if (n == 0) return Io::TimedOut;
    if (fds[1].revents) return Io::Stopped;
    return Io::Ok;
  }
}

Io ReadExact(int fd, int stopFd, uint8_t* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = recv(fd, buf + got, len - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Io::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::Failed;
    const Io w = WaitFd(fd, stopFd, POLLIN, kIoTimeoutMs);
    if (w != Io::Ok) return w;
  }
  return Io::Ok;
}

Io WriteAll(int fd, int stopFd, const uint8_t* buf, size_t len) {
  size_t sent = 0;
  while (sent < len) {
    const ssize_t n = send(fd, buf + sent, len - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::Failed;
    const Io w = WaitFd(fd, stopFd, POLLOUT, kIoTimeoutMs);
    if (w != Io::Ok) return w;
  }
  return Io::Ok;
}

// The 312-byte usbip_usb_device record (usbip_common.h), fields big-endian.
void AppendDeviceRecord(const DeviceModel& m, uint8_t currentConfig, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + 312, 0);
  uint8_t* r = &out[at];
  std::snprintf(reinterpret_cast<char*>(r), 256, "/sys/devices/platform/camsim/usb%u/%s", kBusNum,
                kBusId);
  std::snprintf(reinterpret_cast<char*>(r + 0x100), 32, "%s", kBusId);
  PutBe32(r + 0x120, kBusNum);
  PutBe32(r + 0x124, kDevNum);
  PutBe32(r + 0x128, m.highSpeed ? 3 : 2);
  PutBe16(r + 0x12C, m.idVendor());
  PutBe16(r + 0x12E, m.idProduct());
  PutBe16(r + 0x130, m.bcdDevice());
  r[0x132] = m.DeviceByte(4);
  r[0x133] = m.DeviceByte(5);
  r[0x134] = m.DeviceByte(6);
  r[0x135] = currentConfig;
  r[0x136] = m.DeviceByte(17);
  r[0x137] = static_cast<uint8_t>(m.interfaces.size());
}

void AppendOpHeader(std::vector<uint8_t>& out, uint16_t code, uint32_t status) {
  out.push_back(static_cast<uint8_t>(kUsbipVersion >> 8));
  out.push_back(static_cast<uint8_t>(kUsbipVersion));
  out.push_back(static_cast<uint8_t>(code >> 8));
  out.push_back(static_cast<uint8_t>(code));
  AppendBe32(out, status);
}

struct IsoPacket {
  uint32_t offset;
  uint32_t length;
};

struct IsoUrb {
  uint32_t seqnum = 0;
  std::vector<IsoPacket> packets;
  uint64_t startUnit = 0;  // bus (micro)frame of packet 0, counted from the stream start
};

// Faults chosen for the frame being sent.
struct FrameFaults {
  bool err = false, errDone = false;
  bool shortHeader = false;
  bool failedPacket = false, failedDone = false;
  bool ptsChange = false, ptsDone = false;
};

// Probe/commit state and the running stream of one video streaming interface.
struct Stream {
  const InterfaceInfo* iface = nullptr;  // null: a report served as is that has nothing to stream
  std::vector<uint8_t> probe, commit;
  uint8_t alt = 0;
  const EndpointInfo* ep = nullptr;  // iso IN endpoint of the current alternate setting
  // A report served as is: the alternate setting has no iso IN endpoint of its own, and the
  // first iso IN transfer names the endpoint (looseEndpoint) the stream runs on.
  bool anyEndpoint = false;
  EndpointInfo looseEndpoint;
  uint32_t unitsPerPacket = 1;
  std::deque<IsoUrb> queue;
  uint64_t nextUnit = 0;
  Clock::time_point t0;
  // Frame being sent.
  bool inFrame = false;
  std::vector<uint8_t> frame;
  size_t offset = 0;
  uint32_t payloadIndex = 0;
  uint8_t fid = 0;
  uint32_t pts = 0;
  Clock::time_point nextDue;
  FrameFaults faults;
};

struct ControlReply {
  int32_t status = 0;
  std::vector<uint8_t> data;  // IN data
  uint32_t outLength = 0;     // OUT bytes taken
};

class Session {
 public:
  Session(ServerContext& ctx, int fd, std::string peer)
      : ctx_(ctx),
        m_(ctx.model),
        fd_(fd),
        peer_(std::move(peer)),
        source_(ctx.files, ctx.options.quality),
        asIs_(ctx.options.descriptorsAsIs) {}

  void Run();

 private:
  // OP phase.
  void ServeDevlist();
  bool ServeImport();

  // URB phase.
  void UrbLoop();
  bool HandleMessage();
  bool HandleSubmit(const uint8_t* h);
  bool HandleUnlink(const uint8_t* h);
  ControlReply Control(const uint8_t* setup, const std::vector<uint8_t>& outData);
  ControlReply Standard(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                        uint16_t wLength);
  ControlReply ClassInterface(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                              uint16_t wIndex, uint16_t wLength,
                              const std::vector<uint8_t>& outData);
  std::vector<uint8_t> StringDescriptor(uint8_t index, bool& found) const;
  bool SubmitIso(uint32_t seqnum, uint8_t epAddress, int32_t bufferLength,
                 std::vector<IsoPacket> packets);
  bool SendRet(uint32_t seqnum, int32_t status, const std::vector<uint8_t>& data,
               int32_t actualLength, int32_t startFrame, int32_t numberOfPackets,
               int32_t errorCount, const std::vector<uint8_t>& descriptors);
  bool SendIsoError(uint32_t seqnum, int32_t status, const std::vector<IsoPacket>& packets);

  // Streaming.
  void ResetStreams(int32_t status);
  bool EndStream(Stream& s, int32_t status);
  void StartStream(Stream& s);
  Stream* StreamFor(uint8_t interfaceNumber);
  Stream* StreamForEndpoint(uint8_t address);
  bool CompleteDue();
  bool CompleteUrb(Stream& s);
  void MakePacket(Stream& s, Clock::time_point t, uint32_t capacity, uint32_t& actual,
                  int32_t& status);
  void StartFrame(Stream& s, Clock::time_point t);
  void FinishFrame();
  uint64_t NowUnit(const Stream& s) const;
  Clock::time_point UnitTime(const Stream& s, uint64_t unit) const {
    return s.t0 + nanoseconds(static_cast<int64_t>(unit * UnitNs()));
  }
  uint64_t UnitNs() const { return m_.highSpeed ? 125000 : 1000000; }
  uint32_t DeviceTicks(Clock::time_point t) const;
  uint64_t FrameIntervalNs(const Stream& s) const;

  // Probe and commit.
  std::vector<uint8_t> Negotiate(const Stream& s, const std::vector<uint8_t>& in,
                                 uint8_t mode) const;

  void Log(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Verbose(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  ServerContext& ctx_;
  const DeviceModel& m_;
  int fd_;
  std::string peer_;
  FrameSource source_;
  const bool asIs_;  // the report is served as is: accept what a host needs of it
  uint8_t configuration_ = 0;
  std::map<uint8_t, uint8_t> alts_;  // current alternate setting per interface
  std::vector<uint8_t> haltedEndpoints_;
  std::vector<Stream> streams_;
  std::vector<uint32_t> pendingOther_;  // interrupt IN transfers that stay pending
  uint64_t frameSeq_ = 0;               // frames started in this session
  uint64_t framesDone_ = 0;             // frames whose last payload has been sent
  bool stalled_ = false;
  bool dropPending_ = false;
  bool devidWarned_ = false;
  std::vector<uint8_t> out_;         // reply being built
  std::vector<uint8_t> packetData_;  // packed iso data of the transfer being completed
};

void Session::Log(const char* fmt, ...) const {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "camsim: %s: %s\n", peer_.c_str(), text);
}

void Session::Verbose(const char* fmt, ...) const {
  if (!ctx_.options.verbose) return;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "camsim: %s: %s\n", peer_.c_str(), text);
}

void Session::Run() {
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  uint8_t op[8];
  if (ReadExact(fd_, ctx_.stopFd, op, sizeof op) != Io::Ok) return;
  const uint16_t version = GetBe16(op);
  const uint16_t code = GetBe16(op + 2);
  if (version != kUsbipVersion) {
    Log("protocol version %04x refused", version);
    return;
  }
  if (code == kOpReqDevlist) {
    ServeDevlist();
  } else if (code == kOpReqImport) {
    ServeImport();
  } else {
    Log("unknown request %04x", code);
  }
}

void Session::ServeDevlist() {
  out_.clear();
  AppendOpHeader(out_, kOpRepDevlist, kStOk);
  AppendBe32(out_, 1);
  AppendDeviceRecord(m_, m_.bConfigurationValue, out_);
  for (const auto& i : m_.interfaces) {
    const AltSettingInfo& a = i.alts.front();
    out_.insert(out_.end(), {a.bInterfaceClass, a.bInterfaceSubClass, a.bInterfaceProtocol, 0});
  }
  WriteAll(fd_, ctx_.stopFd, out_.data(), out_.size());
  Verbose("device list sent");
}

bool Session::ServeImport() {
  uint8_t busid[32];
  if (ReadExact(fd_, ctx_.stopFd, busid, sizeof busid) != Io::Ok) return false;
  busid[31] = 0;
  out_.clear();
  if (std::strncmp(reinterpret_cast<char*>(busid), kBusId, sizeof busid) != 0) {
    Log("import of unknown bus id '%s' refused", reinterpret_cast<char*>(busid));
    AppendOpHeader(out_, kOpRepImport, kStNoDev);
    WriteAll(fd_, ctx_.stopFd, out_.data(), out_.size());
    return false;
  }
  {
    // A client that has just closed its previous session may reconnect before that session's
    // thread has seen the close: give it a moment before answering "busy".
    std::unique_lock lock(ctx_.importMutex);
    if (!ctx_.importDone.wait_for(lock, kImportWait, [&] { return !ctx_.imported; })) {
      lock.unlock();
      Log("import refused: the device is imported by another client");
      AppendOpHeader(out_, kOpRepImport, kStDevBusy);
      WriteAll(fd_, ctx_.stopFd, out_.data(), out_.size());
      return false;
    }
    ctx_.imported = true;
  }
  AppendOpHeader(out_, kOpRepImport, kStOk);
  AppendDeviceRecord(m_, 0, out_);
  if (WriteAll(fd_, ctx_.stopFd, out_.data(), out_.size()) == Io::Ok) {
    Log("imported %s", kBusId);
    for (const auto& i : m_.interfaces) {
      const bool streamable = std::any_of(i.formats.begin(), i.formats.end(),
                                          [](const FormatInfo& f) { return !f.frames.empty(); });
      if (!i.streaming || !streamable) continue;
      Stream s;
      s.iface = &i;
      streams_.push_back(std::move(s));
    }
    // A report served as is with nothing to stream still takes the class requests and
    // completes iso transfers, with header-only payloads.
    if (asIs_ && streams_.empty()) streams_.emplace_back();
    for (auto& s : streams_) {
      s.probe = Negotiate(s, {}, kGetDef);
      s.commit = s.probe;
    }
    if (ctx_.options.faults.stallAfter && *ctx_.options.faults.stallAfter == 0) stalled_ = true;
    UrbLoop();
    Log("session ended after %llu frames", static_cast<unsigned long long>(framesDone_));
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
    if (!CompleteDue()) return;
    if (dropPending_) {
      Log("dropping the connection after %llu frames",
          static_cast<unsigned long long>(framesDone_));
      return;
    }
    // Sleep until the next queued transfer is due or a request arrives.
    Clock::time_point due = Clock::time_point::max();
    if (!stalled_)
      for (const auto& s : streams_)
        if (s.ep && !s.queue.empty()) {
          const IsoUrb& u = s.queue.front();
          const uint64_t end = u.startUnit + u.packets.size() * s.unitsPerPacket;
          due = std::min(due, UnitTime(s, end));
        }
    timespec ts{};
    timespec* timeout = nullptr;
    if (due != Clock::time_point::max()) {
      const auto wait =
          std::max<int64_t>(0, std::chrono::duration_cast<nanoseconds>(due - Clock::now()).count());
      ts.tv_sec = static_cast<time_t>(wait / 1000000000);
      ts.tv_nsec = static_cast<long>(wait % 1000000000);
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
  uint8_t h[48];
  const Io io = ReadExact(fd_, ctx_.stopFd, h, sizeof h);
  if (io == Io::Closed) {
    Verbose("client closed the connection");
    return false;
  }
  if (io != Io::Ok) return false;
  const uint32_t command = GetBe32(h);
  const uint32_t devid = GetBe32(h + 8);
  if (devid != kDevId && !devidWarned_) {
    Log("request with devid %08x (expected %08x)", devid, kDevId);
    devidWarned_ = true;
  }
  if (command == kCmdSubmit) return HandleSubmit(h);
  if (command == kCmdUnlink) return HandleUnlink(h);
  Log("unknown command %u: closing", command);
  return false;
}

bool Session::HandleSubmit(const uint8_t* h) {
  const uint32_t seqnum = GetBe32(h + 4);
  const uint32_t direction = GetBe32(h + 12);
  const uint32_t ep = GetBe32(h + 16);
  const auto bufferLength = static_cast<int32_t>(GetBe32(h + 24));
  const auto numberOfPackets = static_cast<int32_t>(GetBe32(h + 32));
  const uint8_t* setup = h + 40;
  if (ep > 15 || bufferLength < 0 || bufferLength > kMaxTransferBytes) {
    Log("CMD_SUBMIT %u with endpoint %u, length %d: closing", seqnum, ep, bufferLength);
    return false;
  }
  const auto epAddress = static_cast<uint8_t>(ep | (direction ? 0x80 : 0));
  const EndpointInfo* info = ep == 0 ? nullptr : m_.AnyEndpoint(epAddress);
  const bool iso = ep != 0 && (info ? info->TransferType() == 1
                                    : numberOfPackets > 0 && numberOfPackets <= 1024);
  std::vector<uint8_t> outData;
  if (!direction) {
    outData.resize(static_cast<size_t>(bufferLength));
    if (ReadExact(fd_, ctx_.stopFd, outData.data(), outData.size()) != Io::Ok) return false;
  }
  std::vector<IsoPacket> packets;
  if (iso) {
    if (numberOfPackets < 0 || numberOfPackets > 65536) {
      Log("CMD_SUBMIT %u with %d iso packets: closing", seqnum, numberOfPackets);
      return false;
    }
    std::vector<uint8_t> raw(static_cast<size_t>(numberOfPackets) * 16);
    if (ReadExact(fd_, ctx_.stopFd, raw.data(), raw.size()) != Io::Ok) return false;
    packets.resize(static_cast<size_t>(numberOfPackets));
    for (size_t k = 0; k < packets.size(); ++k)
      packets[k] = {GetBe32(&raw[16 * k]), GetBe32(&raw[16 * k + 4])};
  }

  if (ep == 0) {
    ControlReply r = Control(setup, outData);
    const uint16_t wLength = GetLe16(setup + 6);
    if (r.data.size() > wLength) r.data.resize(wLength);
    if (direction && r.data.size() > static_cast<size_t>(bufferLength))
      r.data.resize(static_cast<size_t>(bufferLength));
    if (!direction) r.data.clear();
    const auto actual =
        static_cast<int32_t>(direction ? r.data.size() : (r.status == 0 ? r.outLength : 0));
    return SendRet(seqnum, r.status, r.data, actual, 0, 0, 0, {});
  }
  if (iso) {
    if (!direction) return SendIsoError(seqnum, kENOENT, packets);
    return SubmitIso(seqnum, epAddress, bufferLength, std::move(packets));
  }
  // Interrupt IN on an endpoint of the current configuration stays pending (the status
  // endpoint has nothing to report); everything else is refused.
  const bool active =
      configuration_ != 0 && info != nullptr && info->TransferType() == 3 && direction != 0;
  if (active && pendingOther_.size() < kMaxQueuedTransfers) {
    pendingOther_.push_back(seqnum);
    return true;
  }
  if (active) return SendRet(seqnum, kENOMEM, {}, 0, 0, 0, 0, {});
  return SendRet(seqnum, info ? kEPIPE : kENOENT, {}, 0, 0, 0, 0, {});
}

bool Session::HandleUnlink(const uint8_t* h) {
  const uint32_t seqnum = GetBe32(h + 4);
  const uint32_t victim = GetBe32(h + 20);
  int32_t status = 0;
  for (auto& s : streams_) {
    auto it = std::find_if(s.queue.begin(), s.queue.end(),
                           [&](const IsoUrb& u) { return u.seqnum == victim; });
    if (it != s.queue.end()) {
      s.queue.erase(it);
      status = kECONNRESET;
      break;
    }
  }
  auto it = std::find(pendingOther_.begin(), pendingOther_.end(), victim);
  if (it != pendingOther_.end()) {
    pendingOther_.erase(it);
    status = kECONNRESET;
  }
  Verbose("unlink %u of %u: %d", seqnum, victim, status);
  out_.assign(48, 0);
  PutBe32(&out_[0], kRetUnlink);
  PutBe32(&out_[4], seqnum);
  PutBe32(&out_[20], static_cast<uint32_t>(status));
  return WriteAll(fd_, ctx_.stopFd, out_.data(), out_.size()) == Io::Ok;
}

bool Session::SendRet(uint32_t seqnum, int32_t status, const std::vector<uint8_t>& data,
                      int32_t actualLength, int32_t startFrame, int32_t numberOfPackets,
                      int32_t errorCount, const std::vector<uint8_t>& descriptors) {
  out_.assign(48, 0);
  PutBe32(&out_[0], kRetSubmit);
  PutBe32(&out_[4], seqnum);
  PutBe32(&out_[20], static_cast<uint32_t>(status));
  PutBe32(&out_[24], static_cast<uint32_t>(actualLength));
  PutBe32(&out_[28], static_cast<uint32_t>(startFrame));
  PutBe32(&out_[32], static_cast<uint32_t>(numberOfPackets));
  PutBe32(&out_[36], static_cast<uint32_t>(errorCount));
  out_.insert(out_.end(), data.begin(), data.end());
  out_.insert(out_.end(), descriptors.begin(), descriptors.end());
  return WriteAll(fd_, ctx_.stopFd, out_.data(), out_.size()) == Io::Ok;
}

bool Session::SendIsoError(uint32_t seqnum, int32_t status, const std::vector<IsoPacket>& packets) {
  std::vector<uint8_t> desc(packets.size() * 16, 0);
  for (size_t k = 0; k < packets.size(); ++k) {
    PutBe32(&desc[16 * k], packets[k].offset);
    PutBe32(&desc[16 * k + 4], packets[k].length);
    PutBe32(&desc[16 * k + 12], static_cast<uint32_t>(kEXDEV));
  }
  Verbose("iso transfer %u refused: %d", seqnum, status);
  return SendRet(seqnum, status, {}, 0, 0, static_cast<int32_t>(packets.size()),
                 static_cast<int32_t>(packets.size()), desc);
}

Stream* Session::StreamFor(uint8_t interfaceNumber) {
  for (auto& s : streams_)
    if (s.iface && s.iface->bInterfaceNumber == interfaceNumber) return &s;
  // Served as is: an interface that the model could not read is taken for the first stream,
  // and a report with nothing to stream answers for every interface.
  if (asIs_ && !streams_.empty() &&
      (m_.Interface(interfaceNumber) == nullptr || streams_.front().iface == nullptr))
    return &streams_.front();
  return nullptr;
}

Stream* Session::StreamForEndpoint(uint8_t address) {
  for (auto& s : streams_)
    if (s.ep && s.ep->bEndpointAddress == address) return &s;
  for (auto& s : streams_)
    if (s.anyEndpoint) {
      s.looseEndpoint = {address, kIsoTransfer,
                         m_.highSpeed ? kLooseHighSpeedPacketSize : kLooseFullSpeedPacketSize, 1};
      s.ep = &s.looseEndpoint;
      s.anyEndpoint = false;
      StartStream(s);
      return &s;
    }
  return nullptr;
}

bool Session::SubmitIso(uint32_t seqnum, uint8_t epAddress, int32_t bufferLength,
                        std::vector<IsoPacket> packets) {
  Stream* s = configuration_ ? StreamForEndpoint(epAddress) : nullptr;
  if (s == nullptr) return SendIsoError(seqnum, kENOENT, packets);
  if (std::find(haltedEndpoints_.begin(), haltedEndpoints_.end(), epAddress) !=
      haltedEndpoints_.end())
    return SendIsoError(seqnum, kEPIPE, packets);
  if (packets.empty() || packets.size() > kMaxIsoPackets)
    return SendIsoError(seqnum, kEINVAL, packets);
  if (s->queue.size() >= kMaxQueuedTransfers) return SendIsoError(seqnum, kENOMEM, packets);
  const uint32_t limit = s->ep->BytesPerInterval();
  for (const auto& p : packets) {
    if (p.length > limit) return SendIsoError(seqnum, kEMSGSIZE, packets);
    if (uint64_t{p.offset} + p.length > static_cast<uint64_t>(bufferLength))
      return SendIsoError(seqnum, kEINVAL, packets);
  }
  IsoUrb u;
  u.seqnum = seqnum;
  u.startUnit = std::max(s->nextUnit, NowUnit(*s));
  s->nextUnit = u.startUnit + packets.size() * s->unitsPerPacket;
  u.packets = std::move(packets);
  s->queue.push_back(std::move(u));
  return true;
}

uint64_t Session::NowUnit(const Stream& s) const {
  const auto elapsed = std::chrono::duration_cast<nanoseconds>(Clock::now() - s.t0).count();
  if (elapsed <= 0) return 0;
  return (static_cast<uint64_t>(elapsed) + UnitNs() - 1) / UnitNs();
}

uint32_t Session::DeviceTicks(Clock::time_point t) const {
  const auto ns = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<nanoseconds>(t - ctx_.epoch).count()));
  const uint64_t f = m_.dwClockFrequency;
  const uint64_t ticks = ns / 1000000000 * f + (ns % 1000000000) * f / 1000000000;
  return static_cast<uint32_t>(ticks + 0x1000);
}

uint64_t Session::FrameIntervalNs(const Stream& s) const {
  if (ctx_.options.fps) return 1000000000ull / ctx_.options.fps;
  const uint32_t interval = GetLe32(&s.commit[4]);
  return interval ? uint64_t{interval} * 100 : 33333300;
}

bool Session::CompleteDue() {
  if (stalled_) return true;
  const auto now = Clock::now();
  for (auto& s : streams_) {
    while (s.ep && !s.queue.empty() && !stalled_ && !dropPending_) {
      const IsoUrb& u = s.queue.front();
      const uint64_t end = u.startUnit + u.packets.size() * s.unitsPerPacket;
      if (UnitTime(s, end) > now) break;
      if (!CompleteUrb(s)) return false;
    }
  }
  return true;
}

bool Session::CompleteUrb(Stream& s) {
  IsoUrb u = std::move(s.queue.front());
  s.queue.pop_front();
  std::vector<uint8_t>& data = packetData_;
  data.clear();
  std::vector<uint8_t> desc(u.packets.size() * 16);
  const uint32_t limit = s.ep->BytesPerInterval();
  int32_t errors = 0;
  uint32_t total = 0;
  for (size_t k = 0; k < u.packets.size(); ++k) {
    const auto t = UnitTime(s, u.startUnit + k * s.unitsPerPacket);
    uint32_t actual = 0;
    int32_t status = 0;
    MakePacket(s, t, std::min(limit, u.packets[k].length), actual, status);
    if (status != 0) ++errors;
    total += actual;
    PutBe32(&desc[16 * k], u.packets[k].offset);
    PutBe32(&desc[16 * k + 4], u.packets[k].length);
    PutBe32(&desc[16 * k + 8], actual);
    PutBe32(&desc[16 * k + 12], static_cast<uint32_t>(status));
  }
  return SendRet(u.seqnum, 0, data, static_cast<int32_t>(total),
                 static_cast<int32_t>(u.startUnit & 0x7FFFFFFF),
                 static_cast<int32_t>(u.packets.size()), errors, desc);
}

void Session::MakePacket(Stream& s, Clock::time_point t, uint32_t capacity, uint32_t& actual,
                         int32_t& status) {
  std::vector<uint8_t>& data = packetData_;
  if (!s.inFrame && t >= s.nextDue) StartFrame(s, t);
  const uint32_t stc = DeviceTicks(t);
  const uint64_t sinceEpoch = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<nanoseconds>(t - ctx_.epoch).count()));
  const auto sof = static_cast<uint16_t>((sinceEpoch / 1000000) & 0x7FF);
  auto putHeader = [&](uint8_t info) {
    const size_t at = data.size();
    data.resize(at + 12);
    data[at] = 12;
    data[at + 1] = info;
    PutLe32(&data[at + 2], s.pts);
    PutLe32(&data[at + 6], stc);
    PutLe16(&data[at + 10], sof);
  };
  if (!s.inFrame) {
    // Between frames: a header-only payload that repeats the last frame's FID and PTS.
    if (capacity >= 12) {
      putHeader(kHeaderEoh | kHeaderPts | kHeaderScr | s.fid);
      actual = 12;
    }
    return;
  }
  const size_t headerLength = s.faults.shortHeader ? 2 : 12;
  if (capacity <= headerLength) return;
  const size_t remaining = s.frame.size() - s.offset;
  const size_t n = std::min<size_t>(remaining, capacity - headerLength);
  const uint32_t index = s.payloadIndex++;
  const bool eof = n == remaining;
  // The faults that hit one payload take the second one (or the only one).
  const bool chosen = index == 1 || (index == 0 && eof);
  if (s.faults.ptsChange && !s.faults.ptsDone && s.offset > 0 && s.offset >= s.frame.size() / 2) {
    s.pts += 1;
    s.faults.ptsDone = true;
  }
  uint8_t info = static_cast<uint8_t>(kHeaderEoh | s.fid | (eof ? kHeaderEof : 0));
  if (s.faults.err && !s.faults.errDone && chosen) {
    info |= kHeaderErr;
    s.faults.errDone = true;
  }
  if (s.faults.failedPacket && !s.faults.failedDone && chosen) {
    s.faults.failedDone = true;
    status = kEPROTO;
    actual = 0;
  } else {
    if (s.faults.shortHeader) {
      data.push_back(2);
      data.push_back(info);
    } else {
      putHeader(static_cast<uint8_t>(info | kHeaderPts | kHeaderScr));
    }
    data.insert(data.end(), s.frame.begin() + static_cast<std::ptrdiff_t>(s.offset),
                s.frame.begin() + static_cast<std::ptrdiff_t>(s.offset + n));
    actual = static_cast<uint32_t>(headerLength + n);
  }
  s.offset += n;
  if (eof) {
    s.inFrame = false;
    FinishFrame();
  }
}

void Session::StartFrame(Stream& s, Clock::time_point t) {
  const uint64_t interval = FrameIntervalNs(s);
  // Keep the cadence of the frame interval; a stream more than one interval behind (the host
  // queued nothing for a while, or the bandwidth is too small) restarts it from this frame.
  s.nextDue += nanoseconds(static_cast<int64_t>(interval));
  if (s.nextDue <= t) s.nextDue = t + nanoseconds(static_cast<int64_t>(interval));
  const FormatInfo* format = s.iface ? s.iface->Format(s.commit[2]) : nullptr;
  const FrameInfo* frame = format ? format->Frame(s.commit[3]) : nullptr;
  if (frame == nullptr) return;
  const uint64_t seq = ++frameSeq_;
  source_.Make(*format, *frame, seq, s.frame);
  const Faults& f = ctx_.options.faults;
  if (format->kind == FormatKind::Mjpeg) {
    if (Every(f.noApp0Every, seq)) {
      // Drop every APP0 segment among the markers in front of the scan.
      size_t at = 2;
      while (at + 4 <= s.frame.size() && s.frame[at] == 0xFF && s.frame[at + 1] != 0xDA) {
        const size_t len = 2 + GetBe16(&s.frame[at + 2]);
        if (at + len > s.frame.size()) break;
        if (s.frame[at + 1] == 0xE0) {
          s.frame.erase(s.frame.begin() + static_cast<std::ptrdiff_t>(at),
                        s.frame.begin() + static_cast<std::ptrdiff_t>(at + len));
        } else {
          at += len;
        }
      }
    }
    if (Every(f.noEoiEvery, seq) && s.frame.size() >= 2 && s.frame[s.frame.size() - 2] == 0xFF &&
        s.frame.back() == 0xD9)
      s.frame.resize(s.frame.size() - 2);
  }
  s.faults = {};
  s.faults.err = Every(f.errEvery, seq);
  s.faults.shortHeader = Every(f.headerLengthEvery, seq);
  s.faults.failedPacket = Every(f.failedPacketEvery, seq);
  s.faults.ptsChange = Every(f.ptsChangeEvery, seq);
  s.fid ^= kHeaderFid;
  const uint32_t pts = DeviceTicks(t);
  s.pts = pts == s.pts ? pts + 1 : pts;
  s.offset = 0;
  s.payloadIndex = 0;
  s.inFrame = !s.frame.empty();
}

void Session::FinishFrame() {
  ++framesDone_;
  const Faults& f = ctx_.options.faults;
  if (f.dropAfter && framesDone_ >= *f.dropAfter) dropPending_ = true;
  if (f.stallAfter && framesDone_ >= *f.stallAfter && !stalled_) {
    stalled_ = true;
    Log("stalling after %llu frames", static_cast<unsigned long long>(framesDone_));
  }
}

void Session::StartStream(Stream& s) {
  s.t0 = Clock::now();
  s.nextUnit = 0;
  s.nextDue = s.t0;
  s.inFrame = false;
  uint32_t b = s.ep->bInterval;
  if (b < 1) b = 1;
  if (b > 16) b = 16;
  s.unitsPerPacket = 1u << (b - 1);
}

bool Session::EndStream(Stream& s, int32_t status) {
  bool ok = true;
  while (!s.queue.empty()) {
    IsoUrb u = std::move(s.queue.front());
    s.queue.pop_front();
    if (ok) ok = SendIsoError(u.seqnum, status, u.packets);
  }
  s.inFrame = false;
  s.ep = nullptr;
  s.anyEndpoint = false;
  s.alt = 0;
  return ok;
}

void Session::ResetStreams(int32_t status) {
  for (auto& s : streams_) EndStream(s, status);
  alts_.clear();
  haltedEndpoints_.clear();
  for (uint32_t seq : pendingOther_) SendRet(seq, status, {}, 0, 0, 0, 0, {});
  pendingOther_.clear();
}

std::vector<uint8_t> Session::StringDescriptor(uint8_t index, bool& found) const {
  found = true;
  if (index == 0) return {4, 3, 0x09, 0x04};
  std::string text;
  if (std::find(m_.stringIndexes.begin(), m_.stringIndexes.end(), index) ==
      m_.stringIndexes.end()) {
    found = false;
    return {};
  }
  if (index == m_.DeviceByte(14)) {
    text = "camtools";
  } else if (index == m_.DeviceByte(15)) {
    text = "camsim virtual camera";
  } else if (index == m_.DeviceByte(16)) {
    text = "CAMSIM0001";
  } else {
    text = "camsim string " + std::to_string(index);
  }
  std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
  for (char c : text) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

ControlReply Session::Control(const uint8_t* setup, const std::vector<uint8_t>& outData) {
  const uint8_t bmRequestType = setup[0];
  const uint8_t bRequest = setup[1];
  const uint16_t wValue = GetLe16(setup + 2);
  const uint16_t wIndex = GetLe16(setup + 4);
  const uint16_t wLength = GetLe16(setup + 6);
  ControlReply r;
  const uint8_t type = (bmRequestType >> 5) & 3;
  if (type == 0) {
    r = Standard(bmRequestType, bRequest, wValue, wIndex, wLength);
  } else if (type == 1 && (bmRequestType & 0x1F) == 1) {
    r = ClassInterface(bmRequestType, bRequest, wValue, wIndex, wLength, outData);
  } else {
    r.status = kEPIPE;
  }
  Verbose("control %02x %02x %04x %04x %u: %d, %zu bytes", bmRequestType, bRequest, wValue, wIndex,
          wLength, r.status, std::min<size_t>(r.data.size(), wLength));
  return r;
}

ControlReply Session::Standard(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                               uint16_t wIndex, uint16_t wLength) {
  ControlReply r;
  const bool in = (bmRequestType & 0x80) != 0;
  const uint8_t recipient = bmRequestType & 0x1F;
  auto stall = [&] {
    r.status = kEPIPE;
    return r;
  };
  switch (bRequest) {
    case 0x00:  // GET_STATUS
      if (!in) return stall();
      if (recipient == 0) {
        r.data = {static_cast<uint8_t>(m_.selfPowered ? 1 : 0), 0};
      } else if (recipient == 1) {
        r.data = {0, 0};
      } else if (recipient == 2) {
        const bool halted = std::find(haltedEndpoints_.begin(), haltedEndpoints_.end(),
                                      static_cast<uint8_t>(wIndex)) != haltedEndpoints_.end();
        r.data = {static_cast<uint8_t>(halted ? 1 : 0), 0};
      } else {
        return stall();
      }
      return r;
    case 0x01:  // CLEAR_FEATURE
    case 0x03:  // SET_FEATURE
      if (in) return stall();
      if (recipient == 2 && wValue == 0) {
        const auto address = static_cast<uint8_t>(wIndex);
        auto it = std::find(haltedEndpoints_.begin(), haltedEndpoints_.end(), address);
        if (bRequest == 0x01 && it != haltedEndpoints_.end()) haltedEndpoints_.erase(it);
        if (bRequest == 0x03 && it == haltedEndpoints_.end() && (address & 0x0F) != 0)
          haltedEndpoints_.push_back(address);
        return r;
      }
      if (recipient == 0 && wValue == 1) return r;  // DEVICE_REMOTE_WAKEUP
      return stall();
    case 0x05:  // SET_ADDRESS
      return in ? stall() : r;
    case 0x06: {  // GET_DESCRIPTOR
      if (!in) return stall();
      const uint8_t dtype = static_cast<uint8_t>(wValue >> 8);
      const uint8_t dindex = static_cast<uint8_t>(wValue);
      if (dtype == 1 && !m_.deviceDescriptor.empty()) {
        r.data = m_.deviceDescriptor;
      } else if (dtype == 2 && dindex == 0 && !m_.configuration.empty()) {
        r.data = m_.configuration;
      } else if (dtype == 3) {
        bool found = false;
        r.data = StringDescriptor(dindex, found);
        if (!found) return stall();
      } else if (dtype == 6 && m_.highSpeed) {
        r.data = {10,
                  6,
                  m_.DeviceByte(2),
                  m_.DeviceByte(3),
                  m_.DeviceByte(4),
                  m_.DeviceByte(5),
                  m_.DeviceByte(6),
                  m_.DeviceByte(7),
                  m_.DeviceByte(17),
                  0};
      } else {
        return stall();
      }
      (void)wLength;
      return r;
    }
    case 0x08:  // GET_CONFIGURATION
      if (!in) return stall();
      r.data = {configuration_};
      return r;
    case 0x09: {  // SET_CONFIGURATION
      if (in) return stall();
      const auto value = static_cast<uint8_t>(wValue);
      if (value != 0 && value != m_.bConfigurationValue && !asIs_) return stall();
      ResetStreams(kESHUTDOWN);
      configuration_ = value;
      Verbose("configuration %u", value);
      return r;
    }
    case 0x0A: {  // GET_INTERFACE
      const auto number = static_cast<uint8_t>(wIndex);
      if (!in || configuration_ == 0 || (m_.Interface(number) == nullptr && !asIs_)) return stall();
      r.data = {alts_.count(number) ? alts_[number] : uint8_t{0}};
      return r;
    }
    case 0x0B: {  // SET_INTERFACE
      const auto number = static_cast<uint8_t>(wIndex);
      const auto alt = static_cast<uint8_t>(wValue);
      const InterfaceInfo* iface = m_.Interface(number);
      const AltSettingInfo* setting = iface ? iface->Alt(alt) : nullptr;
      if (in || configuration_ == 0 || (setting == nullptr && !asIs_)) return stall();
      alts_[number] = alt;
      if (Stream* s = StreamFor(number)) {
        EndStream(*s, kESHUTDOWN);
        s->alt = alt;
        if (setting)
          for (const auto& e : setting->endpoints)
            if (e.TransferType() == 1 && (e.bEndpointAddress & 0x80)) {
              s->ep = &e;
              break;
            }
        if (s->ep) StartStream(*s);
        s->anyEndpoint = asIs_ && alt != 0 && s->ep == nullptr;
        Verbose("interface %u alternate setting %u (%u bytes per packet)", number, alt,
                s->ep ? s->ep->BytesPerInterval() : 0);
      }
      return r;
    }
    default:
      return stall();
  }
}

ControlReply Session::ClassInterface(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                                     uint16_t wIndex, uint16_t wLength,
                                     const std::vector<uint8_t>& outData) {
  ControlReply r;
  const bool in = (bmRequestType & 0x80) != 0;
  Stream* s = StreamFor(static_cast<uint8_t>(wIndex));
  const uint8_t selector = static_cast<uint8_t>(wValue >> 8);
  const uint16_t length = m_.ProbeLength();
  if (configuration_ == 0 || s == nullptr || (wIndex >> 8) != 0 ||
      (selector != kVsProbe && selector != kVsCommit) || in != ((bRequest & 0x80) != 0)) {
    r.status = kEPIPE;
    return r;
  }
  std::vector<uint8_t>& block = selector == kVsProbe ? s->probe : s->commit;
  switch (bRequest) {
    case kSetCur: {
      if (outData.empty() || outData.size() > 48) {
        r.status = kEPIPE;
        return r;
      }
      std::vector<uint8_t> merged = block;
      std::copy_n(outData.begin(), std::min<size_t>(outData.size(), merged.size()), merged.begin());
      block = Negotiate(*s, merged, kGetCur);
      r.outLength = static_cast<uint32_t>(std::min<size_t>(outData.size(), wLength));
      if (selector == kVsCommit)
        Verbose("commit: format %u frame %u interval %u", block[2], block[3], GetLe32(&block[4]));
      return r;
    }
    case kGetCur:
      r.data = block;
      return r;
    case kGetLen:
      r.data = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
      return r;
    case kGetInfo:
      r.data = {0x03};
      return r;
    case kGetMin:
    case kGetMax:
    case kGetDef:
      if (selector != kVsProbe) break;
      r.data = Negotiate(*s, s->probe, bRequest);
      return r;
    case kGetRes:
      if (selector != kVsProbe) break;
      r.data.assign(length, 0);
      return r;
    default:
      break;
  }
  r.status = kEPIPE;
  return r;
}

// UVC 1.0 §4.3.1.1: the camera settles the probe on a format, a frame and an interval it
// supports, and fills in the sizes the host needs for its bandwidth choice.
std::vector<uint8_t> Session::Negotiate(const Stream& s, const std::vector<uint8_t>& in,
                                        uint8_t mode) const {
  const uint16_t length = m_.ProbeLength();
  std::array<uint8_t, 48> req{};
  std::copy_n(in.begin(), std::min<size_t>(in.size(), length), req.begin());
  if (s.iface == nullptr) return std::vector<uint8_t>(length, 0);
  const InterfaceInfo& vs = *s.iface;
  const FormatInfo* format = mode == kGetDef ? nullptr : vs.Format(req[2]);
  if (format == nullptr || format->frames.empty()) {
    for (const auto& f : vs.formats)
      if (!f.frames.empty()) {
        format = &f;
        break;
      }
  }
  if (format == nullptr) return std::vector<uint8_t>(length, 0);
  const FrameInfo* frame = mode == kGetDef ? nullptr : format->Frame(req[3]);
  if (frame == nullptr) frame = format->Frame(format->bDefaultFrameIndex);
  if (frame == nullptr) frame = &format->frames.front();

  uint32_t interval = GetLe32(&req[4]);
  const auto& list = frame->intervals;
  if (frame->continuous) {
    const uint32_t lo = list[0], hi = std::max(list[0], list[1]), step = list[2];
    if (mode == kGetMin) interval = lo;
    if (mode == kGetMax) interval = hi;
    if (mode == kGetDef || interval == 0) interval = frame->dwDefaultFrameInterval;
    interval = std::clamp(interval, lo, hi);
    if (step != 0) interval = lo + (interval - lo + step / 2) / step * step;
    interval = std::min(interval, hi);
  } else if (!list.empty()) {
    if (mode == kGetMin) interval = *std::min_element(list.begin(), list.end());
    if (mode == kGetMax) interval = *std::max_element(list.begin(), list.end());
    if (mode == kGetDef || interval == 0) interval = frame->dwDefaultFrameInterval;
    uint32_t best = list.front();
    for (uint32_t v : list) {
      const uint64_t dv = v > interval ? v - interval : interval - v;
      const uint64_t db = best > interval ? best - interval : interval - best;
      if (dv < db) best = v;
    }
    interval = best;
  }
  if (interval == 0) interval = 333333;

  uint32_t frameBytes = frame->dwMaxVideoFrameBufferSize;
  if (format->kind == FormatKind::Uncompressed)
    frameBytes = uint32_t{frame->wWidth} * frame->wHeight * format->bBitsPerPixel / 8u;
  if (frameBytes == 0) frameBytes = uint32_t{frame->wWidth} * frame->wHeight * 2;

  // Payload size: the smallest alternate setting that carries a frame within its interval.
  const uint64_t units = std::max<uint64_t>(1, uint64_t{interval} * 100 / UnitNs());
  const uint64_t need = (frameBytes + units - 1) / units + 12;
  uint32_t payload = 0, largest = 0;
  for (const auto& a : vs.alts)
    for (const auto& e : a.endpoints) {
      if (e.TransferType() != 1) continue;
      const uint32_t bytes = e.BytesPerInterval();
      largest = std::max(largest, bytes);
      if (bytes >= need && (payload == 0 || bytes < payload)) payload = bytes;
    }
  if (payload == 0) payload = largest;

  std::array<uint8_t, 48> out{};
  std::copy_n(req.begin(), 2, out.begin());  // bmHint
  out[2] = format->bFormatIndex;
  out[3] = frame->bFrameIndex;
  PutLe32(&out[4], interval);
  std::copy_n(req.begin() + 8, 8, out.begin() + 8);  // key frame rate .. window size
  PutLe32(&out[18], frameBytes);
  PutLe32(&out[22], payload);
  if (length >= 34) {
    PutLe32(&out[26], m_.dwClockFrequency);
    out[30] = 0x03;  // FID required, EOF present
    out[31] = out[32] = out[33] = 1;
  }
  return std::vector<uint8_t>(out.begin(), out.begin() + length);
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  uint8_t sink[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = recv(fd, sink, sizeof sink, 0);
    if (n > 0) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (WaitFd(fd, ctx.stopFd, POLLIN, 100) == Io::Stopped) break;
  }
  close(fd);
}

}  // namespace camsim
