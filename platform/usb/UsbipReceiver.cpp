// The receiver's side of a USB/IP session (UsbipSession.h): it reads every reply, writes the
// callers' buffers, completes the transfers in queueing order, and ends the session.
#include <algorithm>

#include "IsoStatus.h"
#include "UsbipSession.h"

namespace usbip {

namespace {

// The piece in which the answer to an abandoned request is read and dropped.
constexpr std::size_t DropPieceSize = 4096;

}  // namespace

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
