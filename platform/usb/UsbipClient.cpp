// The USB/IP client (UsbipClient.h): the server list, the OP phase on connections of its own
// (device list, import, the device report over a given-up import), and an imported device's
// session: the callers' side (control requests, pipes, cancel, close) and the receiver's
// (replies into the callers' buffers, completions in queueing order, the session's end).
#include "UsbipClient.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "IsoStatus.h"

namespace usbip {

namespace {

using Clock = std::chrono::steady_clock;

// USB 2.0, 9.3 and 9.4: standard requests and descriptor types.
constexpr std::uint8_t RequestTypeStandardDeviceIn = 0x80;  // device-to-host, standard, device
constexpr std::uint8_t RequestTypeDirIn = 0x80;             // bit 7: device-to-host
constexpr std::uint8_t GetDescriptor = 0x06;
constexpr std::uint8_t DescriptorDevice = 0x01;
constexpr std::uint8_t DescriptorConfiguration = 0x02;
constexpr std::size_t DeviceDescriptorSize = 18;
constexpr std::size_t ConfigHeaderSize = 9;
// An endpoint address: direction bit 7, bits 4 to 6 reserved, the number in bits 0 to 3.
constexpr ULONG EndpointDirIn = 0x80;
constexpr ULONG EndpointReservedBits = 0x70;
constexpr ULONG EndpointNumberMask = 0x0F;
// Largest values of the byte and 16-bit fields a pipe is described by.
constexpr ULONG MaxEndpointAddress = 0xFF;
constexpr ULONG MaxAlternateSetting = 0xFF;
constexpr ULONG MaxPacketSize = 0xFFFF;           // wMaxPacketSize
constexpr std::size_t MaxControlLength = 0xFFFF;  // wLength
// A device record lists one interface record per interface; bNumInterfaces is a byte.
constexpr std::size_t MaxInterfaces = 255;
// An isochronous submit asks for every (micro)frame: the interval the URB carries.
constexpr std::uint32_t IsoInterval = 1;
// The first pause before an import the server called busy is tried again; it doubles each time.
constexpr auto ImportRetryFirstPause = std::chrono::milliseconds(20);
// The piece in which the answer to an abandoned request is read and dropped.
constexpr std::size_t DropPieceSize = 4096;

// The port of a host:port entry: 1 to 65535, in decimal.
constexpr std::size_t MaxPortDigits = 5;
constexpr unsigned MaxPort = 65535;

// wValue of GET_DESCRIPTOR: the descriptor type in the high byte, index 0.
constexpr std::uint16_t DescriptorValue(std::uint8_t type) {
  return static_cast<std::uint16_t>(type << 8);
}

// OP status values.
constexpr std::uint32_t StatusDeviceBusy = 2;
constexpr std::uint32_t StatusNoSuchDevice = 4;

APIRET FromIo(IoResult result) {
  return result == IoResult::Timeout ? USB_ERROR_TIMEOUT : USB_ERROR_NO_DEVICE;
}

bool ParsePort(const std::string& text, std::uint16_t* port) {
  if (text.empty() || text.size() > MaxPortDigits) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > MaxPort) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

std::string Trim(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<Server> ConfiguredServers() {
  const char* text = std::getenv("USBCALLS_REMOTE");
  return text == nullptr ? std::vector<Server>{} : ParseServerList(text);
}

std::vector<Server> ParseServerList(const std::string& text) {
  std::vector<Server> servers;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::string entry = Trim(text.substr(at, comma - at));
    at = comma + 1;
    if (entry.empty()) continue;
    Server server;
    std::string portText;
    if (entry.front() == '[') {
      std::size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      server.host = entry.substr(1, close - 1);
      std::string rest = entry.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') continue;
        portText = rest.substr(1);
      }
    } else {
      std::size_t colon = entry.rfind(':');
      if (colon != std::string::npos && entry.find(':') != colon) continue;  // bare IPv6
      server.host = entry.substr(0, colon);
      if (colon != std::string::npos) portText = entry.substr(colon + 1);
    }
    if (server.host.empty()) continue;
    if (!portText.empty() && !ParsePort(portText, &server.port)) continue;
    if (portText.empty() && entry.back() == ':') continue;
    servers.push_back(server);
  }
  return servers;
}

WireError ReadDevlist(Stream& stream, std::vector<DeviceRecord>* devices) {
  devices->clear();
  std::uint8_t head[OpHeaderSize + 4];
  if (stream.Read(head, sizeof head, OpReplyTimeoutMs) != IoResult::Ok) return WireError::Truncated;
  WireError error = ParseOpHeader(std::span<const std::uint8_t, OpHeaderSize>(head, OpHeaderSize),
                                  OpRepDevlist, nullptr);
  if (error != WireError::None) return error;
  std::uint32_t count = Get32(head + OpHeaderSize);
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
    std::size_t skip = std::size_t{device.bNumInterfaces} * InterfaceRecordSize;
    if (skip > 0 && stream.Read(interfaces, skip, OpReplyTimeoutMs) != IoResult::Ok)
      return WireError::Truncated;
    devices->push_back(std::move(device));
  }
  return WireError::None;
}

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
  return device->busid == busid ? WireError::None : WireError::BadBusid;
}

bool ListDevices(const Server& server, std::vector<DeviceRecord>* devices) {
  devices->clear();
  std::unique_ptr<Stream> stream = ConnectTcp(server.host, server.port, ConnectTimeoutMs);
  if (!stream) return false;
  auto request = EncodeDevlistRequest();
  if (stream->Write(request.data(), request.size(), OpReplyTimeoutMs) != IoResult::Ok) return false;
  if (ReadDevlist(*stream, devices) != WireError::None) {
    devices->clear();
    return false;
  }
  return true;
}

APIRET Import(const Server& server, const std::string& busid, std::unique_ptr<Session>* session) {
  if (busid.empty() || busid.size() >= BusidSize) return USB_ERROR_INVALID_PARAMETER;
  auto deadline = Clock::now() + std::chrono::milliseconds(ImportRetryMs);
  std::chrono::milliseconds pause = ImportRetryFirstPause;
  for (;;) {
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
    if (error != WireError::RequestFailed) return USB_ERROR_PROTOCOL;
    bool transient = status == StatusDeviceBusy || status == StatusNoSuchDevice;
    // A server releases and re-exports a device some time after its previous import closed;
    // ours may still be that previous import (the device report's). There is nothing to wait
    // on but the server, so try again a few times with growing pauses.
    if (!transient || Clock::now() + pause > deadline)
      return status == StatusDeviceBusy ? USB_ERROR_BUSY : USB_ERROR_NO_DEVICE;
    stream.reset();
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

APIRET ReadDeviceReport(const Server& server, const std::string& busid, std::uint8_t* report,
                        ULONG* length) {
  if (report == nullptr || length == nullptr) return USB_ERROR_INVALID_PARAMETER;
  ULONG capacity = *length;
  if (capacity < DeviceDescriptorSize + ConfigHeaderSize) return USB_ERROR_INVALID_PARAMETER;
  std::unique_ptr<Session> session;
  APIRET rc = Import(server, busid, &session);
  if (rc != NO_ERROR) return rc;
  ULONG actual = 0;
  SetupPacket device{RequestTypeStandardDeviceIn, GetDescriptor, DescriptorValue(DescriptorDevice),
                     0, DeviceDescriptorSize};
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
    total = std::uint32_t{config[2]} | (std::uint32_t{config[3]} << 8);
    if (total < ConfigHeaderSize) {
      rc = USB_ERROR_PROTOCOL;
    } else if (DeviceDescriptorSize + total > capacity) {
      *length = static_cast<ULONG>(DeviceDescriptorSize + total);
      rc = USB_ERROR_INVALID_PARAMETER;
    }
  }
  if (rc == NO_ERROR) {
    SetupPacket whole{RequestTypeStandardDeviceIn, GetDescriptor,
                      DescriptorValue(DescriptorConfiguration), 0,
                      static_cast<std::uint16_t>(total)};
    rc = session->Control(whole, config, 0, &actual);
    if (rc == NO_ERROR && actual != total) rc = USB_ERROR_PROTOCOL;
  }
  session->Close();
  if (rc == NO_ERROR) *length = static_cast<ULONG>(DeviceDescriptorSize + total);
  return rc;
}

// ---------------------------------------------------------------------------------------------

Session::Session(std::unique_ptr<Stream> stream, std::uint32_t devid)
    : stream_(std::move(stream)),
      devid_(devid),
      sendBuffer_(UrbHeaderSize +
                  std::max<std::size_t>(MaxIsoPacketsOnWire * IsoDescriptorSize, MaxControlLength)),
      descriptorScratch_(MaxIsoPacketsOnWire * IsoDescriptorSize) {}

Session::~Session() { Close(); }

void Session::Start() {
  // The receiver takes no signals: a program's stop signals belong to the thread that waits
  // for them, and a Ctrl+C landing here would end the process without its exit routines.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  receiver_ = std::thread([this] { ReceiveLoop(); });
  pthread_setname_np(receiver_.native_handle(), "usbip-receiver");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

WireError Session::EndReason() const {
  std::lock_guard lock(mutex_);
  return endReason_;
}

bool Session::Alive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

Session::Request* Session::Find(std::uint32_t seqnum) {
  for (Request& r : requests_)
    if (r.kind != Kind::Free && r.seqnum == seqnum) return &r;
  return nullptr;
}

Session::Request* Session::Allocate(Kind kind) {
  for (Request& r : requests_) {
    if (r.kind != Kind::Free) continue;
    r = Request{};
    r.kind = kind;
    r.seqnum = NextSeqnum();
    return &r;
  }
  return nullptr;
}

std::uint32_t Session::NextSeqnum() {
  if (++seqnum_ == 0) ++seqnum_;  // 0 never names a request
  return seqnum_;
}

Session::Pipe* Session::FindPipe(ULONG endpointAddress, ULONG alternateSetting,
                                 std::size_t* index) {
  for (std::size_t i = 0; i < pipes_.size(); ++i) {
    Pipe& pipe = pipes_[i];
    if (pipe.open && pipe.endpointAddress == endpointAddress &&
        pipe.alternateSetting == alternateSetting) {
      if (index != nullptr) *index = i;
      return &pipe;
    }
  }
  return nullptr;
}

bool Session::Send(const void* data, std::size_t size) {
  IoResult result = stream_->Write(data, size, MessageTimeoutMs);
  if (result == IoResult::Ok) return true;
  // A message half sent leaves the stream out of step: the session is over.
  stream_->Shutdown();
  return false;
}

bool Session::SendUnlink(std::uint32_t target) {
  std::uint32_t seqnum = 0;
  {
    std::lock_guard lock(mutex_);
    if (!alive_) return false;
    Request* r = Allocate(Kind::Unlink);
    if (r == nullptr) return false;
    r->target = target;
    seqnum = r->seqnum;
  }
  std::lock_guard send(sendMutex_);
  EncodeUnlink(sendBuffer_.data(), seqnum, devid_, target);
  return Send(sendBuffer_.data(), UrbHeaderSize);
}

void Session::WaitUntilNotWriting(std::unique_lock<std::mutex>& lock, std::uint32_t seqnum) {
  // Bounded by the receiver's own time-outs: a message stuck half-way ends the session.
  changed_.wait(lock, [&] { return writing_ != seqnum; });
}

APIRET Session::SubmitControl(const SetupPacket& setup, void* data, std::uint32_t* seqnum) {
  if (setup.wLength > 0 && data == nullptr) return USB_ERROR_INVALID_PARAMETER;
  bool in = (setup.bmRequestType & RequestTypeDirIn) != 0;
  Request* r = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!alive_ || closing_) return USB_ERROR_NO_DEVICE;
    r = Allocate(Kind::Control);
    if (r == nullptr) return USB_ERROR_TOO_MANY;
    r->in = in;
    r->buffer = static_cast<std::uint8_t*>(data);
    r->capacity = setup.wLength;
    *seqnum = r->seqnum;
  }
  bool sent = false;
  {
    std::lock_guard send(sendMutex_);
    EncodeControlSubmit(sendBuffer_.data(), *seqnum, devid_, setup);
    std::size_t size = UrbHeaderSize;
    if (!in && setup.wLength > 0) {
      std::memcpy(sendBuffer_.data() + UrbHeaderSize, data, setup.wLength);
      size += setup.wLength;
    }
    sent = Send(sendBuffer_.data(), size);
  }
  if (!sent) {
    std::unique_lock lock(mutex_);
    r->discard = true;
    WaitUntilNotWriting(lock, *seqnum);
    // The receiver frees a discarded request it has answered; the slot may be another's now.
    if (r->kind == Kind::Control && r->seqnum == *seqnum) r->kind = Kind::Free;
    return USB_ERROR_NO_DEVICE;
  }
  return NO_ERROR;
}

APIRET Session::WaitControl(std::uint32_t seqnum, ULONG timeoutMs, ULONG* actual) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock lock(mutex_);
  Request* r = Find(seqnum);
  if (r == nullptr || r->kind != Kind::Control) return USB_ERROR_NOT_OPEN;
  changed_.wait_until(lock, deadline, [&] { return r->done || !alive_; });
  if (!r->done && alive_) {
    // Too late: from now on the answer, if it still comes, is dropped, and the server is asked
    // to forget the request.
    r->discard = true;
    WaitUntilNotWriting(lock, seqnum);
    // Still outstanding unless the receiver answered (and freed) it meanwhile.
    bool outstanding = r->kind == Kind::Control && r->seqnum == seqnum;
    lock.unlock();
    if (outstanding) SendUnlink(seqnum);
    return USB_ERROR_TIMEOUT;
  }
  if (!r->done) {
    r->kind = Kind::Free;
    return USB_ERROR_NO_DEVICE;
  }
  std::int32_t status = r->status;
  if (actual != nullptr) *actual = r->actual;
  r->kind = Kind::Free;
  if (status == 0) return NO_ERROR;
  if (status == StatusPipe) return USB_ERROR_STALL;
  if (status == StatusNoDevice || status == StatusShutdown) return USB_ERROR_NO_DEVICE;
  return USB_ERROR_IO;
}

APIRET Session::Control(const SetupPacket& setup, void* data, ULONG timeoutMs, ULONG* actual) {
  std::uint32_t seqnum = 0;
  APIRET rc = SubmitControl(setup, data, &seqnum);
  if (rc != NO_ERROR) return rc;
  return WaitControl(seqnum, timeoutMs == 0 ? ControlTimeoutMs : timeoutMs, actual);
}

APIRET Session::OpenIsoPipe(ULONG endpointAddress, ULONG alternateSetting, ULONG bufferCount,
                            ULONG packetSize) {
  if ((endpointAddress & EndpointDirIn) == 0 || (endpointAddress & EndpointReservedBits) != 0 ||
      (endpointAddress & EndpointNumberMask) == 0 || endpointAddress > MaxEndpointAddress ||
      alternateSetting > MaxAlternateSetting || bufferCount == 0 ||
      bufferCount > MaxTransfersPerPipe || packetSize == 0 || packetSize > MaxPacketSize)
    return USB_ERROR_INVALID_PARAMETER;
  std::lock_guard lock(mutex_);
  if (!alive_ || closing_) return USB_ERROR_NO_DEVICE;
  if (FindPipe(endpointAddress, alternateSetting, nullptr) != nullptr) return USB_ERROR_BUSY;
  for (Pipe& pipe : pipes_) {
    if (pipe.open) continue;
    pipe = Pipe{};
    pipe.open = true;
    pipe.endpointAddress = static_cast<std::uint8_t>(endpointAddress);
    pipe.alternateSetting = static_cast<std::uint8_t>(alternateSetting);
    pipe.bufferCount = bufferCount;
    pipe.packetSize = packetSize;
    return NO_ERROR;
  }
  return USB_ERROR_TOO_MANY;
}

APIRET Session::QueueIsoTransfer(ULONG endpointAddress, ULONG alternateSetting, HEV event,
                                 IsoTransferDescriptor* descriptor, std::uint8_t* data,
                                 ULONG packetSize, ULONG packetCount) {
  if (descriptor == nullptr || data == nullptr || packetCount == 0 ||
      packetCount > std::min<ULONG>(MaxIsoPackets, MaxIsoPacketsOnWire))
    return USB_ERROR_INVALID_PARAMETER;
  std::uint32_t seqnum = 0;
  {
    std::lock_guard lock(mutex_);
    if (!alive_ || closing_) return USB_ERROR_NO_DEVICE;
    std::size_t index = 0;
    Pipe* pipe = FindPipe(endpointAddress, alternateSetting, &index);
    if (pipe == nullptr) return USB_ERROR_NOT_OPEN;
    if (packetSize == 0 || packetSize > pipe->packetSize) return USB_ERROR_INVALID_PARAMETER;
    if (pipe->count >= pipe->bufferCount) return USB_ERROR_TOO_MANY;
    Request* r = Allocate(Kind::Iso);
    if (r == nullptr) return USB_ERROR_TOO_MANY;
    r->pipe = index;
    r->buffer = data;
    r->packetSize = packetSize;
    r->packetCount = packetCount;
    r->descriptor = descriptor;
    seqnum = r->seqnum;
    Transfer& t = pipe->ring[(pipe->head + pipe->count) % MaxTransfersPerPipe];
    t = Transfer{seqnum, event, TransferState::InFlight};
    ++pipe->count;
  }
  bool sent = false;
  {
    std::lock_guard send(sendMutex_);
    EncodeIsoSubmit(sendBuffer_.data(), seqnum, devid_, endpointAddress & EndpointNumberMask,
                    packetSize, packetCount, IsoInterval);
    EncodeIsoRequestDescriptors(sendBuffer_.data() + UrbHeaderSize, packetSize, packetCount);
    sent = Send(sendBuffer_.data(), UrbHeaderSize + std::size_t{packetCount} * IsoDescriptorSize);
  }
  if (sent) return NO_ERROR;
  // The session is over. If its end already completed the transfer (with the device gone),
  // that completion stands; otherwise take the transfer back so that it never completes.
  std::unique_lock lock(mutex_);
  if (!alive_) return NO_ERROR;
  if (Request* r = Find(seqnum)) r->discard = true;
  WaitUntilNotWriting(lock, seqnum);
  if (Pipe* pipe = FindPipe(endpointAddress, alternateSetting, nullptr)) {
    for (std::size_t i = 0; i < pipe->count; ++i) {
      if (pipe->ring[(pipe->head + i) % MaxTransfersPerPipe].seqnum != seqnum) continue;
      for (std::size_t j = i; j + 1 < pipe->count; ++j)
        pipe->ring[(pipe->head + j) % MaxTransfersPerPipe] =
            pipe->ring[(pipe->head + j + 1) % MaxTransfersPerPipe];
      --pipe->count;
      break;
    }
  }
  return USB_ERROR_NO_DEVICE;
}

APIRET Session::CancelIsoTransfers(ULONG endpointAddress, ULONG alternateSetting, int waitMs) {
  std::vector<std::uint32_t> outstanding;
  {
    std::unique_lock lock(mutex_);
    Pipe* pipe = FindPipe(endpointAddress, alternateSetting, nullptr);
    if (pipe == nullptr) return USB_ERROR_NOT_OPEN;
    for (std::size_t i = 0; i < pipe->count; ++i) {
      const Transfer& t = pipe->ring[(pipe->head + i) % MaxTransfersPerPipe];
      if (Request* r = Find(t.seqnum)) {
        r->discard = true;
        outstanding.push_back(t.seqnum);
      }
    }
    pipe->head = 0;
    pipe->count = 0;
    // After this no byte of the cancelled transfers is written and no event posted.
    changed_.wait(lock, [&] {
      return std::find(outstanding.begin(), outstanding.end(), writing_) == outstanding.end();
    });
    if (!alive_) return NO_ERROR;
    // Those answered meanwhile need no unlink.
    std::erase_if(outstanding, [&](std::uint32_t seqnum) { return Find(seqnum) == nullptr; });
  }
  for (std::uint32_t seqnum : outstanding) SendUnlink(seqnum);
  // Wait for the server to let go of them; what it still sends for them is dropped anyway.
  std::unique_lock lock(mutex_);
  bool resolved = changed_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] {
    if (!alive_) return true;
    for (std::uint32_t seqnum : outstanding)
      if (Find(seqnum) != nullptr) return false;
    return true;
  });
  return resolved ? NO_ERROR : USB_ERROR_TIMEOUT;
}

APIRET Session::CloseIsoPipe(ULONG endpointAddress, ULONG alternateSetting) {
  APIRET rc = CancelIsoTransfers(endpointAddress, alternateSetting);
  if (rc == USB_ERROR_NOT_OPEN) return rc;
  std::lock_guard lock(mutex_);
  if (Pipe* pipe = FindPipe(endpointAddress, alternateSetting, nullptr)) pipe->open = false;
  return NO_ERROR;
}

void Session::Close() {
  std::vector<std::pair<ULONG, ULONG>> open;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    for (const Pipe& pipe : pipes_)
      if (pipe.open) open.emplace_back(pipe.endpointAddress, pipe.alternateSetting);
  }
  for (auto [endpoint, alternate] : open) CloseIsoPipe(endpoint, alternate);
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    if (receiver_.joinable() && alive_) {
      // Give the import up the way a peer expects: end our side and let the server close its
      // side, which it does once it has released the device.
      stream_->ShutdownWrite();
      changed_.wait_for(lock, std::chrono::milliseconds(ReleaseTimeoutMs), [&] { return !alive_; });
    }
  }
  stream_->Shutdown();
  if (receiver_.joinable()) receiver_.join();
  End(WireError::None);
}

// ---------------------------------------------------------------------------------------------
// Receiver side.

void Session::ReceiveLoop() {
  std::array<std::uint8_t, UrbHeaderSize> raw{};
  for (;;) {
    // Between messages the wait has no time-out of its own: with only isochronous transfers
    // outstanding a stream may pause, and a vanished host is found by the keep-alive probes.
    IoResult result = stream_->ReadMessage(raw.data(), raw.size(), WaitForever, MessageTimeoutMs);
    if (result != IoResult::Ok) {
      End(WireError::Truncated);
      return;
    }
    UrbHeader header;
    WireError error = ParseReplyHeader(raw, &header);
    if (error != WireError::None) {
      End(error);
      return;
    }
    if (header.command == RetUnlink) {
      HandleUnlinkReply(header);
    } else if (!HandleSubmitReply(header)) {
      return;
    }
  }
}

bool Session::Drop(std::uint32_t size) {
  std::uint8_t sink[DropPieceSize];
  while (size > 0) {
    std::uint32_t piece = std::min<std::uint32_t>(size, sizeof sink);
    if (stream_->Read(sink, piece, MessageTimeoutMs) != IoResult::Ok) return false;
    size -= piece;
  }
  return true;
}

bool Session::HandleSubmitReply(const UrbHeader& header) {
  std::unique_lock lock(mutex_);
  Request* r = Find(header.seqnum);
  if (r == nullptr || (r->kind != Kind::Control && r->kind != Kind::Iso)) {
    lock.unlock();
    End(WireError::UnknownSeqnum);
    return false;
  }
  const bool iso = r->kind == Kind::Iso;
  // Data follows only for device-to-host requests; its length is actual_length, which may not
  // exceed what was submitted.
  std::uint32_t capacity = iso ? r->packetSize * r->packetCount : (r->in ? r->capacity : 0);
  std::uint32_t dataBytes = 0;
  if (iso || r->in) {
    if (header.actualLength < 0 || static_cast<std::uint32_t>(header.actualLength) > capacity) {
      lock.unlock();
      End(WireError::LengthTooLarge);
      return false;
    }
    dataBytes = static_cast<std::uint32_t>(header.actualLength);
  }
  if (iso && header.numberOfPackets != static_cast<std::int32_t>(r->packetCount)) {
    lock.unlock();
    End(WireError::PacketCount);
    return false;
  }
  const Request request = *r;
  std::uint8_t* target = request.discard ? nullptr : request.buffer;
  if (target != nullptr) writing_ = request.seqnum;
  lock.unlock();

  bool ok = true;
  if (dataBytes > 0) {
    ok = target != nullptr ? stream_->Read(target, dataBytes, MessageTimeoutMs) == IoResult::Ok
                           : Drop(dataBytes);
  }
  std::size_t descriptorBytes = iso ? std::size_t{request.packetCount} * IsoDescriptorSize : 0;
  if (ok && descriptorBytes > 0)
    ok =
        stream_->Read(descriptorScratch_.data(), descriptorBytes, MessageTimeoutMs) == IoResult::Ok;
  if (ok && iso && target != nullptr) {
    IsoTransferDescriptor* d = request.descriptor;
    IsoUnpackResult unpacked =
        UnpackIsoReply(std::span<const std::uint8_t>(descriptorScratch_.data(), descriptorBytes),
                       dataBytes, request.packetSize, request.packetCount, target, d->packetLength);
    std::uint16_t status = 0;
    if (unpacked.error != WireError::None) {
      status |= IsoStatusMalformed;
      std::fill_n(d->packetLength, request.packetCount, std::uint16_t{0});
    }
    if (header.status != 0) status |= IsoStatusTransferError;
    if (unpacked.anyPacketFailed || header.errorCount != 0) status |= IsoStatusPacketError;
    d->status = status;
  }

  lock.lock();
  writing_ = 0;
  changed_.notify_all();
  if (!ok) {
    lock.unlock();
    End(WireError::Truncated);
    return false;
  }
  if (r->kind != request.kind || r->seqnum != request.seqnum) {
    // Given up and freed by its caller meanwhile (a failed send): nothing to report.
  } else if (r->discard) {
    r->kind = Kind::Free;
  } else if (!iso) {
    r->status = header.status;
    r->actual = std::min(dataBytes, request.capacity);
    r->done = true;
  } else {
    r->kind = Kind::Free;
    Pipe& pipe = pipes_[request.pipe];
    for (std::size_t i = 0; i < pipe.count; ++i) {
      Transfer& t = pipe.ring[(pipe.head + i) % MaxTransfersPerPipe];
      if (t.seqnum == request.seqnum) t.state = TransferState::Ready;
    }
    DeliverInOrder(pipe);
  }
  return true;
}

void Session::DeliverInOrder(Pipe& pipe) {
  // A transfer that is answered early waits for the ones queued before it.
  while (pipe.count > 0 && pipe.ring[pipe.head].state == TransferState::Ready) {
    DosPostEventSem(pipe.ring[pipe.head].event);
    pipe.head = (pipe.head + 1) % MaxTransfersPerPipe;
    --pipe.count;
  }
}

void Session::HandleUnlinkReply(const UrbHeader& header) {
  std::lock_guard lock(mutex_);
  Request* u = Find(header.seqnum);
  // A stray RET_UNLINK carries no payload and cannot throw the stream out of step: ignore it.
  if (u == nullptr || u->kind != Kind::Unlink) return;
  std::uint32_t target = u->target;
  u->kind = Kind::Free;
  // Status 0 means the server had already answered the request (or is about to): its RET_SUBMIT
  // is still to be read and dropped. Any other status means it was cancelled and never answers.
  if (header.status != 0) {
    if (Request* t = Find(target); t != nullptr && t->discard) t->kind = Kind::Free;
  }
  changed_.notify_all();
}

void Session::End(WireError reason) {
  std::lock_guard lock(mutex_);
  if (!alive_) return;
  alive_ = false;
  endReason_ = closing_ ? WireError::None : reason;
  // Transfers still queued complete now, in order, with the device gone.
  for (Pipe& pipe : pipes_) {
    for (std::size_t i = 0; i < pipe.count; ++i) {
      const Transfer& t = pipe.ring[(pipe.head + i) % MaxTransfersPerPipe];
      if (t.state == TransferState::InFlight) {
        if (Request* r = Find(t.seqnum); r != nullptr && !r->discard) {
          r->descriptor->status = IsoStatusDeviceGone | IsoStatusTransferError;
          std::fill_n(r->descriptor->packetLength, r->packetCount, std::uint16_t{0});
        }
      }
      DosPostEventSem(t.event);
    }
    pipe.head = 0;
    pipe.count = 0;
  }
  for (Request& r : requests_)
    if (r.kind != Kind::Control || r.discard) r.kind = Kind::Free;
  changed_.notify_all();
  stream_->Shutdown();
}

}  // namespace usbip
