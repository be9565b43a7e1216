// The callers' side of a USB/IP session (UsbipSession.h): its start, the request and pipe
// tables, sending, control requests, isochronous pipes, cancel and close.
#include "UsbipSession.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace usbip {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t RequestTypeDirIn = 0x80;  // bit 7: device-to-host
// An endpoint address: direction bit 7, bits 4 to 6 reserved, the number in bits 0 to 3.
constexpr ULONG EndpointDirIn = 0x80;
constexpr ULONG EndpointReservedBits = 0x70;
constexpr ULONG EndpointNumberMask = 0x0F;
// Largest values of the byte and 16-bit fields a pipe is described by.
constexpr ULONG MaxEndpointAddress = 0xFF;
constexpr ULONG MaxAlternateSetting = 0xFF;
constexpr ULONG MaxPacketSize = 0xFFFF;           // wMaxPacketSize
constexpr std::size_t MaxControlLength = 0xFFFF;  // wLength
// An isochronous submit asks for every (micro)frame: the interval the URB carries.
constexpr std::uint32_t IsoInterval = 1;

}  // namespace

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

}  // namespace usbip
