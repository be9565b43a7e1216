// Isochronous streaming of one session (Streamer.h): queued transfers completed at bus pace,
// UVC payloads cut from the frames, the injected faults. Runs on the session's thread.
#include "Streamer.h"

#include <algorithm>

#include "Probe.h"
#include "Wire.h"

namespace camsim {
namespace {

using std::chrono::nanoseconds;

// Transfers a client may keep queued per endpoint; a host keeps a handful (5 to 8) in flight.
constexpr std::size_t MaxQueuedTransfers = 256;
// Packets one transfer may carry.
constexpr std::uint32_t MaxIsoPackets = 1024;

// UVC payload header (UVC 1.0 §2.4.3.3): bHeaderLength, bmHeaderInfo, PTS, SCR (the source
// clock's 32 bits and an 11-bit SOF counter).
constexpr std::uint8_t PayloadHeaderSize = 12;
constexpr std::uint8_t ShortHeaderSize = 2;  // the header-length fault: bHeaderLength, bmHeaderInfo
constexpr std::size_t HeaderInfoAt = 1;
constexpr std::size_t PtsAt = 2;
constexpr std::size_t ScrClockAt = 6;
constexpr std::size_t ScrSofAt = 10;
constexpr std::uint8_t HeaderFid = 0x01;
constexpr std::uint8_t HeaderEof = 0x02;
constexpr std::uint8_t HeaderPts = 0x04;
constexpr std::uint8_t HeaderScr = 0x08;
constexpr std::uint8_t HeaderErr = 0x40;
constexpr std::uint8_t HeaderEoh = 0x80;
constexpr std::uint16_t SofMask = 0x7FF;  // the USB frame number, one count a millisecond
constexpr std::uint64_t NsPerMillisecond = 1000000;
constexpr std::uint64_t NsPerSecond = 1000000000;
// The device clock's count at camsim's epoch.
constexpr std::uint32_t DeviceClockOrigin = 0x1000;

// A committed interval of 0: 30 frames a second.
constexpr std::uint64_t FallbackFrameIntervalNs = 33333300;
constexpr std::uint64_t NsPerIntervalUnit = 100;

// bInterval of a high-speed iso endpoint: one packet every 2^(bInterval-1) microframes, 1..16.
constexpr std::uint32_t MaxBInterval = 16;

// start_frame of RET_SUBMIT is a signed 32-bit field.
constexpr std::uint64_t StartFrameMask = 0x7FFFFFFF;

// The endpoint a stream of a report served as is runs on when its alternate setting has none:
// isochronous, one packet a (micro)frame, as large as the bus speed allows.
constexpr std::uint8_t IsoAttributes = 0x05;                // isochronous, asynchronous
constexpr std::uint16_t LooseHighSpeedPacketSize = 0x1400;  // 3 x 1024 bytes
constexpr std::uint16_t LooseFullSpeedPacketSize = 0x03FF;  // 1023 bytes

// JPEG markers the MJPEG faults look for.
constexpr std::uint8_t MarkerPrefix = 0xFF;
constexpr std::uint8_t MarkerSos = 0xDA;
constexpr std::uint8_t MarkerApp0 = 0xE0;
constexpr std::uint8_t MarkerEoi = 0xD9;
constexpr std::size_t SoiSize = 2;

bool Every(std::uint32_t period, std::uint64_t seq) { return period != 0 && seq % period == 0; }

// Drops every APP0 segment among the markers in front of the scan.
void DropApp0(std::vector<std::uint8_t>& jpeg) {
  std::size_t at = SoiSize;
  while (at + 4 <= jpeg.size() && jpeg[at] == MarkerPrefix && jpeg[at + 1] != MarkerSos) {
    const std::size_t len = 2 + GetBe16(&jpeg[at + 2]);
    if (at + len > jpeg.size()) break;
    if (jpeg[at + 1] == MarkerApp0) {
      jpeg.erase(jpeg.begin() + static_cast<std::ptrdiff_t>(at),
                 jpeg.begin() + static_cast<std::ptrdiff_t>(at + len));
    } else {
      at += len;
    }
  }
}

}  // namespace

void Streamer::Open() {
  for (const auto& i : m_.interfaces) {
    const bool streamable = std::any_of(i.formats.begin(), i.formats.end(),
                                        [](const FormatInfo& f) { return !f.frames.empty(); });
    if (!i.streaming || !streamable) continue;
    StreamingInterface s;
    s.iface = &i;
    streams_.push_back(std::move(s));
  }
  // A report served as is with nothing to stream still takes the class requests and
  // completes iso transfers, with header-only payloads.
  if (asIs_ && streams_.empty()) streams_.emplace_back();
  for (auto& s : streams_) {
    s.probe = SettleProbe(m_, s.iface, {}, GetDef);
    s.commit = s.probe;
  }
  if (ctx_.options.faults.stallAfter && *ctx_.options.faults.stallAfter == 0) stalled_ = true;
}

StreamingInterface* Streamer::ForInterface(std::uint8_t interfaceNumber) {
  for (auto& s : streams_)
    if (s.iface && s.iface->bInterfaceNumber == interfaceNumber) return &s;
  // Served as is: an interface that the model could not read is taken for the first stream,
  // and a report with nothing to stream answers for every interface.
  if (asIs_ && !streams_.empty() &&
      (m_.Interface(interfaceNumber) == nullptr || streams_.front().iface == nullptr))
    return &streams_.front();
  return nullptr;
}

StreamingInterface* Streamer::ForEndpoint(std::uint8_t address) {
  for (auto& s : streams_)
    if (s.ep && s.ep->bEndpointAddress == address) return &s;
  for (auto& s : streams_)
    if (s.anyEndpoint) {
      s.looseEndpoint = {address, IsoAttributes,
                         m_.highSpeed ? LooseHighSpeedPacketSize : LooseFullSpeedPacketSize, 1};
      s.ep = &s.looseEndpoint;
      s.anyEndpoint = false;
      Start(s);
      return &s;
    }
  return nullptr;
}

void Streamer::SelectAlternateSetting(StreamingInterface& s, std::uint8_t alt,
                                      const AltSettingInfo* setting) {
  End(s, StatusShutdown);
  s.alt = alt;
  if (setting)
    for (const auto& e : setting->endpoints)
      if (e.IsIsochronousIn()) {
        s.ep = &e;
        break;
      }
  if (s.ep) Start(s);
  s.anyEndpoint = asIs_ && alt != 0 && s.ep == nullptr;
}

void Streamer::EndAll(std::int32_t status) {
  for (auto& s : streams_) End(s, status);
}

void Streamer::Start(StreamingInterface& s) {
  s.t0 = Clock::now();
  s.nextUnit = 0;
  s.nextDue = s.t0;
  s.inFrame = false;
  const std::uint32_t b = std::clamp<std::uint32_t>(s.ep->bInterval, 1, MaxBInterval);
  s.unitsPerPacket = 1u << (b - 1);
}

bool Streamer::End(StreamingInterface& s, std::int32_t status) {
  bool ok = true;
  while (!s.queue.empty()) {
    IsoUrb u = std::move(s.queue.front());
    s.queue.pop_front();
    if (ok) ok = replies_.SendIsoError(u.seqnum, status, u.packets);
  }
  s.inFrame = false;
  s.ep = nullptr;
  s.anyEndpoint = false;
  s.alt = 0;
  return ok;
}

std::int32_t Streamer::Queue(StreamingInterface& s, std::uint32_t seqnum, std::int32_t bufferLength,
                             std::vector<IsoPacket>& packets) {
  if (packets.empty() || packets.size() > MaxIsoPackets) return StatusInvalid;
  if (s.queue.size() >= MaxQueuedTransfers) return StatusNoMemory;
  const std::uint32_t limit = s.ep->BytesPerInterval();
  for (const auto& p : packets) {
    if (p.length > limit) return StatusMessageSize;
    if (std::uint64_t{p.offset} + p.length > static_cast<std::uint64_t>(bufferLength))
      return StatusInvalid;
  }
  IsoUrb u;
  u.seqnum = seqnum;
  u.startUnit = std::max(s.nextUnit, NowUnit(s));
  s.nextUnit = u.startUnit + packets.size() * s.unitsPerPacket;
  u.packets = std::move(packets);
  s.queue.push_back(std::move(u));
  return 0;
}

bool Streamer::Unlink(std::uint32_t seqnum) {
  for (auto& s : streams_) {
    auto it = std::find_if(s.queue.begin(), s.queue.end(),
                           [&](const IsoUrb& u) { return u.seqnum == seqnum; });
    if (it != s.queue.end()) {
      s.queue.erase(it);
      return true;
    }
  }
  return false;
}

Clock::time_point Streamer::NextDue() const {
  Clock::time_point due = Clock::time_point::max();
  if (stalled_) return due;
  for (const auto& s : streams_)
    if (s.ep && !s.queue.empty()) {
      const IsoUrb& u = s.queue.front();
      const std::uint64_t end = u.startUnit + u.packets.size() * s.unitsPerPacket;
      due = std::min(due, UnitTime(s, end));
    }
  return due;
}

std::uint64_t Streamer::NowUnit(const StreamingInterface& s) const {
  const auto elapsed = std::chrono::duration_cast<nanoseconds>(Clock::now() - s.t0).count();
  if (elapsed <= 0) return 0;
  const std::uint64_t unitNs = m_.BusIntervalNs();
  return (static_cast<std::uint64_t>(elapsed) + unitNs - 1) / unitNs;
}

const Faults& Streamer::ActiveFaults() const {
  static const Faults none;
  return ctx_.faultsOff.load(std::memory_order_relaxed) ? none : ctx_.options.faults;
}

std::uint32_t Streamer::DeviceTicks(Clock::time_point t) const {
  const auto ns = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<nanoseconds>(t - ctx_.epoch).count()));
  const std::uint64_t f = m_.dwClockFrequency;
  const std::uint64_t ticks = ns / NsPerSecond * f + (ns % NsPerSecond) * f / NsPerSecond;
  return static_cast<std::uint32_t>(ticks + DeviceClockOrigin);
}

std::uint64_t Streamer::FrameIntervalNs(const StreamingInterface& s) const {
  if (ctx_.options.fps) return NsPerSecond / ctx_.options.fps;
  const std::uint32_t interval = GetLe32(&s.commit[ProbeField::DwFrameInterval]);
  return interval ? std::uint64_t{interval} * NsPerIntervalUnit : FallbackFrameIntervalNs;
}

bool Streamer::CompleteDue() {
  if (stalled_) return true;
  const auto now = Clock::now();
  for (auto& s : streams_) {
    while (s.ep && !s.queue.empty() && !stalled_ && !dropPending_) {
      const IsoUrb& u = s.queue.front();
      const std::uint64_t end = u.startUnit + u.packets.size() * s.unitsPerPacket;
      if (UnitTime(s, end) > now) break;
      if (!CompleteUrb(s)) return false;
    }
  }
  return true;
}

bool Streamer::CompleteUrb(StreamingInterface& s) {
  IsoUrb u = std::move(s.queue.front());
  s.queue.pop_front();
  std::vector<std::uint8_t>& data = packetData_;
  data.clear();
  std::vector<std::uint8_t> desc(u.packets.size() * IsoDescriptorSize);
  const std::uint32_t limit = s.ep->BytesPerInterval();
  std::int32_t errors = 0;
  std::uint32_t total = 0;
  for (std::size_t k = 0; k < u.packets.size(); ++k) {
    const auto t = UnitTime(s, u.startUnit + k * s.unitsPerPacket);
    std::uint32_t actual = 0;
    std::int32_t status = 0;
    MakePacket(s, t, std::min(limit, u.packets[k].length), actual, status);
    if (status != 0) ++errors;
    total += actual;
    std::uint8_t* d = &desc[IsoDescriptorSize * k];
    PutBe32(d + IsoField::Offset, u.packets[k].offset);
    PutBe32(d + IsoField::Length, u.packets[k].length);
    PutBe32(d + IsoField::ActualLength, actual);
    PutBe32(d + IsoField::Status, static_cast<std::uint32_t>(status));
  }
  return replies_.SendRet(u.seqnum, 0, data, static_cast<std::int32_t>(total),
                          static_cast<std::int32_t>(u.startUnit & StartFrameMask),
                          static_cast<std::int32_t>(u.packets.size()), errors, desc);
}

void Streamer::MakePacket(StreamingInterface& s, Clock::time_point t, std::uint32_t capacity,
                          std::uint32_t& actual, std::int32_t& status) {
  std::vector<std::uint8_t>& data = packetData_;
  if (!s.inFrame && t >= s.nextDue) StartFrame(s, t);
  const std::uint32_t stc = DeviceTicks(t);
  const std::uint64_t sinceEpoch = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<nanoseconds>(t - ctx_.epoch).count()));
  const auto sof = static_cast<std::uint16_t>((sinceEpoch / NsPerMillisecond) & SofMask);
  auto putHeader = [&](std::uint8_t info) {
    const std::size_t at = data.size();
    data.resize(at + PayloadHeaderSize);
    data[at] = PayloadHeaderSize;
    data[at + HeaderInfoAt] = info;
    PutLe32(&data[at + PtsAt], s.pts);
    PutLe32(&data[at + ScrClockAt], stc);
    PutLe16(&data[at + ScrSofAt], sof);
  };
  if (!s.inFrame) {
    // Between frames: a header-only payload that repeats the last frame's FID and PTS.
    if (capacity >= PayloadHeaderSize) {
      putHeader(HeaderEoh | HeaderPts | HeaderScr | s.fid);
      actual = PayloadHeaderSize;
    }
    return;
  }
  const std::size_t headerLength = s.faults.shortHeader ? ShortHeaderSize : PayloadHeaderSize;
  if (capacity <= headerLength) return;
  const std::size_t remaining = s.frame.size() - s.offset;
  const std::size_t n = std::min<std::size_t>(remaining, capacity - headerLength);
  const std::uint32_t index = s.payloadIndex++;
  const bool eof = n == remaining;
  // The faults that hit one payload take the second one (or the only one).
  const bool chosen = index == 1 || (index == 0 && eof);
  if (s.faults.ptsChange && !s.faults.ptsDone && s.offset > 0 && s.offset >= s.frame.size() / 2) {
    s.pts += 1;
    s.faults.ptsDone = true;
  }
  std::uint8_t info = static_cast<std::uint8_t>(HeaderEoh | s.fid | (eof ? HeaderEof : 0));
  if (s.faults.err && !s.faults.errDone && chosen) {
    info |= HeaderErr;
    s.faults.errDone = true;
  }
  if (s.faults.failedPacket && !s.faults.failedDone && chosen) {
    s.faults.failedDone = true;
    status = StatusProtocol;
    actual = 0;
  } else {
    if (s.faults.shortHeader) {
      data.push_back(ShortHeaderSize);
      data.push_back(info);
    } else {
      putHeader(static_cast<std::uint8_t>(info | HeaderPts | HeaderScr));
    }
    data.insert(data.end(), s.frame.begin() + static_cast<std::ptrdiff_t>(s.offset),
                s.frame.begin() + static_cast<std::ptrdiff_t>(s.offset + n));
    actual = static_cast<std::uint32_t>(headerLength + n);
  }
  s.offset += n;
  if (eof) {
    s.inFrame = false;
    FinishFrame();
  }
}

void Streamer::StartFrame(StreamingInterface& s, Clock::time_point t) {
  const std::uint64_t interval = FrameIntervalNs(s);
  // Keep the cadence of the frame interval; a stream more than one interval behind (the host
  // queued nothing for a while, or the bandwidth is too small) restarts it from this frame.
  s.nextDue += nanoseconds(static_cast<std::int64_t>(interval));
  if (s.nextDue <= t) s.nextDue = t + nanoseconds(static_cast<std::int64_t>(interval));
  const FormatInfo* format =
      s.iface ? s.iface->Format(s.commit[ProbeField::BFormatIndex]) : nullptr;
  const FrameInfo* frame = format ? format->Frame(s.commit[ProbeField::BFrameIndex]) : nullptr;
  if (frame == nullptr) return;
  const std::uint64_t seq = ++frameSeq_;
  source_.Make(*format, *frame, seq, s.frame);
  const Faults& f = ActiveFaults();
  if (format->kind == FormatKind::Mjpeg) {
    if (Every(f.noApp0Every, seq)) DropApp0(s.frame);
    if (Every(f.noEoiEvery, seq) && s.frame.size() >= 2 &&
        s.frame[s.frame.size() - 2] == MarkerPrefix && s.frame.back() == MarkerEoi)
      s.frame.resize(s.frame.size() - 2);
  }
  s.faults = {};
  s.faults.err = Every(f.errEvery, seq);
  s.faults.shortHeader = Every(f.headerLengthEvery, seq);
  s.faults.failedPacket = Every(f.failedPacketEvery, seq);
  s.faults.ptsChange = Every(f.ptsChangeEvery, seq);
  s.fid ^= HeaderFid;
  const std::uint32_t pts = DeviceTicks(t);
  s.pts = pts == s.pts ? pts + 1 : pts;
  s.offset = 0;
  s.payloadIndex = 0;
  s.inFrame = !s.frame.empty();
}

void Streamer::FinishFrame() {
  ++framesDone_;
  const Faults& f = ActiveFaults();
  if (f.dropAfter && framesDone_ >= *f.dropAfter) dropPending_ = true;
  if (f.stallAfter && framesDone_ >= *f.stallAfter && !stalled_) {
    stalled_ = true;
    log_.Log("stalling after %llu frames", static_cast<unsigned long long>(framesDone_));
  }
}

}  // namespace camsim
