// The obtain thread: stream negotiation (UVC 1.0, 4.3.1.1 probe and commit), the isochronous
// transfer loop over eight buffers, and the reassembly of frames from the 12-byte payload
// headers (UVC 1.0 payload header, section 2.4.3.3) straight into the frame ring's slots.
// Also the stop sequence and the start-up helpers the host calls on its main thread.
//
// Threads: everything below StartObtainThread runs on the obtain thread, except StopStream
// (the host's shutdown thread). Packet lengths come from the USB library and are not trusted:
// a length beyond the packet size is ignored, and no payload is written past the slot's end.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "CaptureEngine.h"

namespace {

// Standard requests (USB 2.0, 9.4) and UVC class requests (UVC 1.0, 4.2 and A.8/A.9.7).
constexpr ULONG RequestTypeStandardDevice = 0x00;
constexpr ULONG RequestTypeStandardInterface = 0x01;
constexpr ULONG RequestTypeClassInterfaceOut = 0x21;
constexpr ULONG RequestTypeClassInterfaceIn = 0xA1;
constexpr ULONG SetConfiguration = 0x09;
constexpr ULONG SetInterface = 0x0B;
constexpr ULONG SetCur = 0x01;
constexpr ULONG GetCur = 0x81;
constexpr ULONG VsProbeControl = 0x0100;
constexpr ULONG VsCommitControl = 0x0200;
// Probe and commit go to interface 1, where the cameras this engine serves have their
// streaming interface; only SET_INTERFACE uses the interface number from the walk.
constexpr ULONG ProbeCommitInterface = 1;

// Payload header (UVC 1.0, 2.4.3.3): bHeaderLength, bmHeaderInfo, dwPresentationTime, SCR.
constexpr ULONG PayloadHeaderLength = 12;
constexpr std::uint8_t HeaderInfoPts = 0x04;
constexpr std::uint8_t HeaderInfoScr = 0x08;
constexpr std::uint8_t HeaderInfoErr = 0x40;
// PTS and SCR set; bit 4 and STI clear. FID, EOF and EOH do not matter; ERR marks a payload
// whose data the camera lost.
constexpr std::uint8_t HeaderInfoCheckedBits = 0x3C;
constexpr std::uint8_t HeaderInfoWanted = HeaderInfoPts | HeaderInfoScr;

constexpr ULONG CompletionWaitMs = 3000;
// Transfers that keep failing at once (an endpoint that is not the alternate setting's own, a
// device that is going away) would otherwise be queued again as fast as they come back: after
// a whole round of failed buffers the thread pauses before each further one, doubling the pause
// up to MaxBackoffMs, until a buffer comes back whole.
constexpr ULONG MaxBackoffMs = 64;
constexpr ULONG StopPauseMs = 1024;
constexpr ULONG ObtainStackSize = 8192;

std::atomic<CaptureEngine*> obtainEngine{nullptr};

bool Stopping(const CaptureEngine& engine) {
  return engine.obtainStopFlag.load(std::memory_order_acquire) != 0;
}

// Data of the frame being assembled was lost: it is abandoned, and what follows with the same
// presentation time is not published either.
void LoseFrame(CaptureEngine& engine) {
  engine.writePosition = engine.ring->producerCursor->start;
  engine.frameDamaged = true;
}

// Packets were lost whose presentation time is unknown: besides the frame being assembled, the
// next frame may have begun among them.
void LoseTrack(CaptureEngine& engine) {
  LoseFrame(engine);
  engine.presentationTimeKnown = false;
}

// Whether a payload can be the first of a frame: an MJPEG frame begins with the start-of-image
// marker. A YUYV frame that lost its beginning can never reach its exact length, so any payload
// may begin one.
bool MayBeginFrame(ULONG formatTag, const std::uint8_t* payload, ULONG length) {
  if (formatTag != FormatTagMjpeg) return true;
  return length >= 2 && payload[0] == 0xFF && payload[1] == 0xD8;
}

// One more in a counter that only the obtain thread writes: no read-modify-write needed.
void CountOne(std::atomic<std::uint64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The frame in the producer slot is complete: hand it on and move to where the next one goes.
PacketResult Complete(CaptureEngine& engine) {
  const PublishResult result = PublishFrame(*engine.ring, engine.writePosition);
  if (result.outcome == PublishOutcome::Failed) return {PacketOutcome::Failed, result.code};
  // A new slot after a publication, the same one again after a drop.
  engine.writePosition = engine.ring->producerCursor->start;
  engine.limit = engine.writePosition + engine.frameBytes;
  CountOne(engine.framesCompleted);
  if (result.outcome == PublishOutcome::Dropped) CountOne(engine.framesDroppedByRing);
  return {result.outcome == PublishOutcome::Published ? PacketOutcome::Published
                                                      : PacketOutcome::Dropped,
          NO_ERROR};
}

// The --control assignments, each on its own: one that fails is told and the stream goes on.
void ApplyControlAssignments(CaptureEngine& engine) {
  for (const ControlAssignment& assignment : engine.options.controls) {
    const SetResult result = SetControl(engine.controls, assignment.name, assignment.value);
    if (result.outcome != SetOutcome::Done) HostOf(engine).ControlFailed(result.message.c_str());
  }
}

APIRET StartStream(CaptureEngine& engine) {
  StreamSelection& sel = engine.selection;
  const USBHANDLE device = engine.device;
  APIRET rc = engine.usb->controlTransfer(device, RequestTypeStandardDevice, SetConfiguration, 1, 0,
                                          0, nullptr, 0);
  if (rc != NO_ERROR) return rc;
  rc = engine.usb->controlTransfer(device, RequestTypeClassInterfaceOut, SetCur, VsProbeControl,
                                   ProbeCommitInterface, ProbeCommitSize, sel.probe.bytes, 0);
  if (rc != NO_ERROR) return rc;
  rc = engine.usb->controlTransfer(device, RequestTypeClassInterfaceIn, GetCur, VsProbeControl,
                                   ProbeCommitInterface, ProbeCommitSize, sel.commit.bytes, 0);
  if (rc != NO_ERROR) return rc;
  rc = engine.usb->controlTransfer(device, RequestTypeClassInterfaceOut, SetCur, VsCommitControl,
                                   ProbeCommitInterface, ProbeCommitSize, sel.commit.bytes, 0);
  if (rc != NO_ERROR) return rc;
  rc = engine.usb->controlTransfer(device, RequestTypeStandardInterface, SetInterface,
                                   sel.alternateSetting, sel.interfaceNumber, 0, nullptr, 0);
  if (rc != NO_ERROR) return rc;
  ApplyControlAssignments(engine);
  engine.frameBytes = FrameRoom(sel);
  HostOf(engine).ConsoleLine("[open isochronous]");
  rc = engine.usb->openIsoPipe(device, sel.endpointAddress, sel.alternateSetting, IsoBufferCount,
                               sel.packetSize);
  if (rc != NO_ERROR) return rc;
  BeginAssembly(engine);
  return DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 31, 0);
}

ULONG BackoffMs(ULONG failedInARow) {
  if (failedInARow < IsoBufferCount) return 0;
  const ULONG rounds = std::min<ULONG>(failedInARow / IsoBufferCount - 1, 6);
  return std::min<ULONG>(ULONG{1} << rounds, MaxBackoffMs);
}

APIRET TransferLoop(CaptureEngine& engine) {
  const StreamSelection& sel = engine.selection;
  const ULONG packets = std::min(sel.packetsPerBuffer, MaxPacketsPerBuffer);
  const auto frameTimeout = std::chrono::milliseconds(HostOf(engine).frameTimeoutMs);
  auto lastFrameAt = std::chrono::steady_clock::now();
  std::uint64_t framesSeen = engine.framesCompleted.load(std::memory_order_relaxed);
  ULONG failedInARow = 0;
  for (;;) {
    if (Stopping(engine)) return NO_ERROR;

    IsoBuffer& buffer = engine.isoBuffers[engine.currentIsoBuffer];
    failedInARow = buffer.descriptor.status != 0 ? failedInARow + 1 : 0;
    APIRET rc = ProcessIsoBuffer(engine, buffer);
    if (rc != NO_ERROR) return rc;

    if (frameTimeout.count() != 0) {
      const auto now = std::chrono::steady_clock::now();
      if (const std::uint64_t frames = engine.framesCompleted.load(std::memory_order_relaxed);
          frames != framesSeen) {
        framesSeen = frames;
        lastFrameAt = now;
      } else if (now - lastFrameAt >= frameTimeout) {
        return ERROR_TIMEOUT;
      }
    }
    if (const ULONG pause = BackoffMs(failedInARow); pause != 0) {
      DosSleep(pause);
      if (Stopping(engine)) return NO_ERROR;
    }

    // Re-arm and queue again; the status word is the library's.
    for (ULONG k = 0; k < packets; ++k)
      buffer.descriptor.packetLength[k] = static_cast<std::uint16_t>(sel.packetSize);
    buffer.descriptor.dataLength = static_cast<std::uint16_t>(IsoDataSize);
    rc = engine.usb->queueIsoTransfer(engine.device, sel.endpointAddress, sel.alternateSetting,
                                      engine.isoDoneEvent, &buffer.descriptor, buffer.data,
                                      sel.packetSize, packets);
    if (rc != NO_ERROR) return rc;
    engine.currentIsoBuffer = (engine.currentIsoBuffer + 1) % IsoBufferCount;

    if (--engine.pendingBuffers != 0) continue;
    rc = DosWaitEventSem(engine.isoDoneEvent, CompletionWaitMs);
    if (rc != NO_ERROR) return rc;
    ULONG completed = 0;
    rc = DosResetEventSem(engine.isoDoneEvent, &completed);
    if (rc != NO_ERROR) return rc;
    engine.pendingBuffers += completed;
  }
}

// Every run starts as the first did: eight buffers that were never queued (status and lengths
// 0), to be queued before the first wait, and no completion counted. A later run would
// otherwise take up the previous run's count and cursor, read the packets a dead stream left in
// the buffers, and take the completions the dead stream posted late for its own (and queue a
// buffer that is still in flight).
void ResetTransferBuffers(CaptureEngine& engine) {
  engine.pendingBuffers = IsoBufferCount;
  engine.currentIsoBuffer = 0;
  for (IsoBuffer& buffer : engine.isoBuffers) buffer.descriptor = IsoTransferDescriptor{};
  ULONG stale = 0;
  (void)DosResetEventSem(engine.isoDoneEvent, &stale);
}

}  // namespace

void BeginAssembly(CaptureEngine& engine) {
  engine.writePosition = engine.ring->producerCursor->start;
  engine.limit = engine.writePosition + engine.frameBytes;
  engine.lastPresentationTime = 0;
  engine.presentationTimeKnown = true;
  engine.frameDamaged = false;
}

PacketResult HandlePacket(CaptureEngine& engine, const std::uint8_t* packet, ULONG length) {
  // An empty packet is an interval without data; one shorter than its header was cut short.
  if (length == 0) return {PacketOutcome::Ignored, NO_ERROR};
  if (length < PayloadHeaderLength) {
    LoseTrack(engine);
    return {PacketOutcome::Lost, NO_ERROR};
  }
  if (packet[0] != PayloadHeaderLength) {
    // A camera that sends such headers sends them for a whole frame's payloads: one count per
    // run keeps the count comparable with the counts of whole frames.
    if (!engine.inHeaderLengthRun) engine.rejections.Count(Rejection::HeaderLength);
    engine.inHeaderLengthRun = true;
    return {PacketOutcome::Ignored, NO_ERROR};
  }
  engine.inHeaderLengthRun = false;
  if ((packet[1] & HeaderInfoCheckedBits) != HeaderInfoWanted)
    return {PacketOutcome::Ignored, NO_ERROR};
  const ULONG payload = length - PayloadHeaderLength;
  // More than a whole frame in one payload cannot be a packet of this stream.
  if (payload > engine.frameBytes) {
    LoseTrack(engine);
    return {PacketOutcome::Lost, NO_ERROR};
  }

  std::uint8_t* const start = engine.ring->producerCursor->start;
  const ULONG presentationTime =
      ULONG{packet[2]} | ULONG{packet[3]} << 8 | ULONG{packet[4]} << 16 | ULONG{packet[5]} << 24;
  if (presentationTime != engine.lastPresentationTime || !engine.presentationTimeKnown) {
    // A new frame, whole so far; after packets of unknown time were lost, only if the frame
    // goes on from before the loss or this payload can be its beginning.
    engine.frameDamaged =
        !engine.presentationTimeKnown &&
        (presentationTime == engine.lastPresentationTime ||
         !MayBeginFrame(engine.selection.formatTag, packet + PayloadHeaderLength, payload));
    engine.presentationTimeKnown = true;
    engine.lastPresentationTime = presentationTime;
    engine.writePosition = start;
  }
  // ERR: the camera lost this payload's data; its header still says which frame it belongs to.
  if ((packet[1] & HeaderInfoErr) != 0) {
    LoseFrame(engine);
    return {PacketOutcome::Lost, NO_ERROR};
  }
  if (payload > static_cast<std::size_t>(engine.limit - engine.writePosition))
    engine.writePosition = start;
  if (payload != 0) std::memcpy(engine.writePosition, packet + PayloadHeaderLength, payload);
  engine.writePosition += payload;

  bool complete = false;
  switch (engine.selection.formatTag) {
    case FormatTagMjpeg:
      complete = engine.writePosition - start >= 2 && engine.writePosition[-2] == 0xFF &&
                 engine.writePosition[-1] == 0xD9;
      break;
    case FormatTagYuyv:
      complete = engine.writePosition == engine.limit;
      break;
    default:
      break;
  }
  if (!complete) return {PacketOutcome::Appended, NO_ERROR};
  if (engine.frameDamaged) {
    // Abandoned like a frame without its end; payloads with the same presentation time begin
    // the next frame, as after a publication.
    engine.frameDamaged = false;
    engine.writePosition = start;
    engine.rejections.Count(Rejection::DamagedFrame);
    return {PacketOutcome::Discarded, NO_ERROR};
  }
  return Complete(engine);
}

PacketResult HandleRawPacket(CaptureEngine& engine, const std::uint8_t* packet, ULONG length) {
  if (length > static_cast<std::size_t>(engine.limit - engine.writePosition)) {
    // The frame is the whole slot; the bytes after the last packet copied are what the slot
    // held before, and this packet is lost.
    engine.writePosition = engine.limit;
    return Complete(engine);
  }
  if (length != 0) std::memcpy(engine.writePosition, packet, length);
  engine.writePosition += length;
  return {PacketOutcome::Appended, NO_ERROR};
}

APIRET ProcessIsoBuffer(CaptureEngine& engine, const IsoBuffer& buffer) {
  if (buffer.descriptor.status != 0) {
    LoseTrack(engine);
    return NO_ERROR;
  }
  const ULONG packetSize = engine.selection.packetSize;
  const ULONG packets = std::min(engine.selection.packetsPerBuffer, MaxPacketsPerBuffer);
  if (packetSize == 0 || packets > IsoDataSize / packetSize) return NO_ERROR;
  const bool raw = engine.options.rawPacketMode == '0';
  for (ULONG k = 0; k < packets; ++k) {
    const ULONG length = buffer.descriptor.packetLength[k];
    if (length > packetSize) {
      // The packet's bytes cannot be trusted: its data counts as lost.
      if (!raw) LoseTrack(engine);
      continue;
    }
    const std::uint8_t* packet = buffer.data + k * packetSize;
    const PacketResult result =
        raw ? HandleRawPacket(engine, packet, length) : HandlePacket(engine, packet, length);
    if (result.outcome == PacketOutcome::Failed) return result.code;
  }
  return NO_ERROR;
}

APIRET RunObtainThread(CaptureEngine& engine) {
  CaptureHost& host = HostOf(engine);
  if (!host.ObtainThreadBegins()) return NO_ERROR;
  ResetTransferBuffers(engine);
  APIRET rc = StartStream(engine);
  if (rc == NO_ERROR) rc = TransferLoop(engine);
  // A failure after the stop flag was set is the stop sequence closing things under the
  // thread: it ends without a word.
  if (rc != NO_ERROR && !Stopping(engine)) host.ReportFailure(CaptureText::ObtainThread, rc);
  host.ObtainThreadEnds();
  return rc;
}

void ObtainThread(ULONG) {
  CaptureEngine* engine = obtainEngine.load(std::memory_order_acquire);
  if (engine != nullptr) RunObtainThread(*engine);
}

APIRET OpenCamera(CaptureEngine& engine) {
  const StreamSelection& sel = engine.selection;
  const APIRET rc =
      engine.usb->openDevice(&engine.device, sel.vendorId, sel.productId, sel.deviceRelease, 0);
  if (rc == NO_ERROR)
    AttachControls(engine.controls, engine.descriptors, *engine.usb, engine.device);
  return rc;
}

APIRET CreateCaptureEvents(CaptureEngine& engine) {
  APIRET rc = DosCreateEventSem(nullptr, &engine.isoDoneEvent, DC_SEM_SHARED, 0);
  if (rc != NO_ERROR) return rc;
  rc = DosCreateEventSem(nullptr, &engine.ring->freeEvent, 0, 0);
  if (rc != NO_ERROR) return rc;
  return DosCreateEventSem(nullptr, &engine.ring->readyEvent, 0, 0);
}

APIRET StartObtainThread(CaptureEngine& engine) {
  obtainEngine.store(&engine, std::memory_order_release);
  TID tid = 0;
  const APIRET rc =
      DosCreateThread(&tid, ObtainThread, 0, CREATE_READY | STACK_COMMITTED, ObtainStackSize);
  if (rc == NO_ERROR) engine.obtainThread.store(tid, std::memory_order_release);
  return rc;
}

namespace {

// The USB half of the stop: cancel, wait for the obtain thread, close the pipe, interface back
// to alternate setting 0, close the camera.
void CloseStream(CaptureEngine& engine) {
  CaptureHost& host = HostOf(engine);
  const StreamSelection& sel = engine.selection;
  engine.usb->cancelIsoTransfers(engine.device, sel.endpointAddress, sel.alternateSetting,
                                 engine.isoDoneEvent);
  // Nothing completes after the cancel, so the thread sees its flag at the latest when its
  // completion wait runs out; once it has ended nothing below is still in use.
  TID tid = engine.obtainThread.exchange(0, std::memory_order_acq_rel);
  if (tid != 0) DosWaitThread(&tid, DCWW_WAIT);

  host.ConsoleLine("[close isochronous]");
  engine.usb->closeIsoPipe(engine.device, sel.endpointAddress, sel.alternateSetting);
  engine.usb->controlTransfer(engine.device, RequestTypeStandardInterface, SetInterface, 0,
                              sel.interfaceNumber, 0, nullptr, 0);
}

}  // namespace

void CloseCaptureEvents(CaptureEngine& engine) {
  if (engine.ring != nullptr) {
    DosCloseEventSem(engine.ring->readyEvent);
    DosCloseEventSem(engine.ring->freeEvent);
  }
  DosCloseEventSem(engine.isoDoneEvent);
}

void StopStream(CaptureEngine& engine) {
  if (engine.consumerStopFlag != nullptr)
    engine.consumerStopFlag->store(1, std::memory_order_release);
  engine.obtainStopFlag.store(1, std::memory_order_release);
  DosSleep(StopPauseMs);
  CloseStream(engine);
  CloseCaptureEvents(engine);
  DetachControls(engine.controls);
  engine.usb->closeDevice(engine.device);
}

void EndStream(CaptureEngine& engine) {
  // The thread has ended by itself; the flag only keeps a thread that has not quite got there
  // from reporting what the cancel does to it.
  engine.obtainStopFlag.store(1, std::memory_order_release);
  CloseStream(engine);
  DetachControls(engine.controls);
  engine.usb->closeDevice(engine.device);
  engine.device = 0;
  engine.obtainStopFlag.store(0, std::memory_order_release);
}
