// The isochronous side of one session: the video streaming interfaces with their probe and
// commit blocks, the IN transfers queued on their endpoints, and the UVC payloads that fill
// them (UVC 1.0 §2.4.3.3: 12-byte headers with PTS and SCR, FID toggling per frame, EOF on a
// frame's last payload), paced like a camera: each packet of a transfer stands for one bus
// interval of the endpoint, and a transfer completes when its last interval has passed. The
// faults of --fault-* are injected here. Runs on the connection's own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "Descriptors.h"
#include "FrameSource.h"
#include "Session.h"
#include "SessionLog.h"
#include "Usbip.h"

namespace camsim {

using Clock = std::chrono::steady_clock;

struct IsoUrb {
  std::uint32_t seqnum = 0;
  std::vector<IsoPacket> packets;
  std::uint64_t startUnit = 0;  // bus (micro)frame of packet 0, counted from the stream start
};

// Faults chosen for the frame being sent.
struct FrameFaults {
  bool err = false, errDone = false;
  bool shortHeader = false;
  bool failedPacket = false, failedDone = false;
  bool ptsChange = false, ptsDone = false;
};

// Probe/commit state and the running stream of one video streaming interface.
struct StreamingInterface {
  const InterfaceInfo* iface = nullptr;  // null: a report served as is that has nothing to stream
  std::vector<std::uint8_t> probe, commit;
  std::uint8_t alt = 0;
  const EndpointInfo* ep = nullptr;  // iso IN endpoint of the current alternate setting
  // A report served as is: the alternate setting has no iso IN endpoint of its own, and the
  // first iso IN transfer names the endpoint (looseEndpoint) the stream runs on.
  bool anyEndpoint = false;
  EndpointInfo looseEndpoint;
  std::uint32_t unitsPerPacket = 1;
  std::deque<IsoUrb> queue;
  std::uint64_t nextUnit = 0;
  Clock::time_point t0;
  // Frame being sent.
  bool inFrame = false;
  std::vector<std::uint8_t> frame;
  std::size_t offset = 0;
  std::uint32_t payloadIndex = 0;
  std::uint8_t fid = 0;
  std::uint32_t pts = 0;
  Clock::time_point nextDue;
  FrameFaults faults;
};

class Streamer {
 public:
  Streamer(ServerContext& ctx, UrbReplies& replies, const SessionLog& log)
      : ctx_(ctx),
        m_(ctx.model),
        replies_(replies),
        log_(log),
        source_(ctx.files, ctx.options.quality, ctx.controls),
        asIs_(ctx.options.descriptorsAsIs) {}

  // After the import: one streaming interface for each interface that can stream, with the
  // default probe and commit.
  void Open();

  // The streaming interface of an interface number, or of an endpoint address in use.
  StreamingInterface* ForInterface(std::uint8_t interfaceNumber);
  StreamingInterface* ForEndpoint(std::uint8_t address);

  // SET_INTERFACE: ends what s had queued and runs it on the alternate setting (null when the
  // report, served as is, does not list it).
  void SelectAlternateSetting(StreamingInterface& s, std::uint8_t alt,
                              const AltSettingInfo* setting);
  // Every queued transfer of every stream ends with `status` (SET_CONFIGURATION).
  void EndAll(std::int32_t status);

  // Queues an IN transfer on s; 0, or the status to refuse it with (packets then stay).
  std::int32_t Queue(StreamingInterface& s, std::uint32_t seqnum, std::int32_t bufferLength,
                     std::vector<IsoPacket>& packets);
  // Removes a queued transfer; false when none has this seqnum.
  bool Unlink(std::uint32_t seqnum);

  // When the next queued transfer is due (time_point::max() for none, or while stalled).
  Clock::time_point NextDue() const;
  // Completes every transfer that is due; false when the connection failed.
  bool CompleteDue();

  bool dropPending() const { return dropPending_; }
  std::uint64_t framesDone() const { return framesDone_; }

 private:
  void Start(StreamingInterface& s);
  bool End(StreamingInterface& s, std::int32_t status);
  bool CompleteUrb(StreamingInterface& s);
  void MakePacket(StreamingInterface& s, Clock::time_point t, std::uint32_t capacity,
                  std::uint32_t& actual, std::int32_t& status);
  void StartFrame(StreamingInterface& s, Clock::time_point t);
  void FinishFrame();
  std::uint64_t NowUnit(const StreamingInterface& s) const;
  Clock::time_point UnitTime(const StreamingInterface& s, std::uint64_t unit) const {
    return s.t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(unit * m_.BusIntervalNs()));
  }
  // The faults to inject: those of the options, none once they were turned off.
  const Faults& ActiveFaults() const;
  std::uint32_t DeviceTicks(Clock::time_point t) const;
  std::uint64_t FrameIntervalNs(const StreamingInterface& s) const;

  const ServerContext& ctx_;
  const DeviceModel& m_;
  UrbReplies& replies_;
  const SessionLog& log_;
  FrameSource source_;
  const bool asIs_;  // the report is served as is: stream on what the host asks for
  std::vector<StreamingInterface> streams_;  // filled by Open, never resized afterwards
  std::uint64_t frameSeq_ = 0;               // frames started in this session
  std::uint64_t framesDone_ = 0;             // frames whose last payload has been sent
  bool stalled_ = false;
  bool dropPending_ = false;
  std::vector<std::uint8_t> packetData_;  // packed iso data of the transfer being completed
};

}  // namespace camsim
