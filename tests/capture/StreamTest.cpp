// The obtain thread against the scripted USB fake: the stream start and stop sequence, the
// transfer loop and frame reassembly, and the failure path. The test thread is the ring's
// consumer. Synchronisation is by the fake's call counters and the ring's events, never by
// sleeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "CaptureTestSupport.h"

namespace {

constexpr ULONG TestPacketSize = 3084;  // a 3,072-byte payload behind the header
constexpr ULONG TestPackets = 16;       // floor(61,440 / 3,084) rounded down to a multiple of 8
constexpr ULONG Payload = TestPacketSize - 12;
constexpr ULONG FrameBytes = 320 * 240 * 2;

class StreamTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeUsb::Instance().Reset();
    engine->host = &host;
    engine->usb = &FakeUsb::Backend();
    engine->ring = ring.get();
    engine->consumerStopFlag = &consumerStop;
    ring->consumerStopFlag = &consumerStop;
    StreamSelection& s = engine->selection;
    s.vendorId = 0x046D;
    s.productId = 0x0809;
    s.deviceRelease = 0x0010;
    s.interfaceNumber = 2;  // differs from the fixed interface 1 of probe and commit
    s.alternateSetting = 3;
    s.endpointAddress = 0x81;
    s.packetSize = TestPacketSize;
    s.packetsPerBuffer = TestPackets;
    s.formatTag = FormatTagMjpeg;
    s.probe.bytes[ProbeBlock::bFormatIndexOffset] = 2;
    s.probe.bytes[ProbeBlock::bFrameIndexOffset] = 4;
    s.probe.SetFrameInterval(333333);
  }

  void TearDown() override {
    if (started && !stopped) EndQuickly();
    FakeUsb::Instance().Reset();
  }

  void Start() {
    ASSERT_EQ(OpenCamera(*engine), NO_ERROR);
    ASSERT_EQ(CreateCaptureEvents(*engine), NO_ERROR);
    ASSERT_EQ(StartObtainThread(*engine), NO_ERROR);
    started = true;
  }

  void Stop() {
    StopStream(*engine);
    stopped = true;
  }

  // Ends the thread without the stop sequence's pause: the post wakes a thread that waits for
  // a completion, which then finds its flag.
  void EndQuickly() {
    engine->obtainStopFlag.store(1, std::memory_order_release);
    DosPostEventSem(engine->isoDoneEvent);
    TID tid = engine->obtainThread.exchange(0);
    if (tid != 0) DosWaitThread(&tid, DCWW_WAIT);
    DosCloseEventSem(ring->readyEvent);
    DosCloseEventSem(ring->freeEvent);
    DosCloseEventSem(engine->isoDoneEvent);
  }

  // Scripts the packets as completions of TestPackets packets each; returns how many.
  static std::size_t Feed(const std::vector<Bytes>& packets, std::uint16_t status = 0) {
    std::vector<IsoCompletion> completions;
    for (std::size_t i = 0; i < packets.size(); i += TestPackets) {
      IsoCompletion c;
      c.status = status;
      c.packets.assign(
          packets.begin() + static_cast<long>(i),
          packets.begin() + static_cast<long>(std::min(packets.size(), i + TestPackets)));
      completions.push_back(std::move(c));
    }
    const std::size_t n = completions.size();
    FakeUsb::Instance().ScriptCompletions(std::move(completions));
    return n;
  }

  // Waits until the thread has processed `completions` buffers in all (each is queued again
  // after its packets were handled).
  static void WaitProcessed(std::size_t completions) {
    ASSERT_TRUE(FakeUsb::Instance().WaitForQueued(IsoBufferCount + completions));
  }

  // The next published frame, taken and released as a consumer does; none within the time.
  std::optional<Bytes> NextFrame(ULONG timeoutMs = 30000) {
    if (ring->consumerCountdown == 1 && DosWaitEventSem(ring->readyEvent, timeoutMs) != NO_ERROR)
      return std::nullopt;
    const AcquireResult r = AcquireFrame(*ring);
    if (r.outcome != AcquireOutcome::Frame) return std::nullopt;
    Bytes frame(r.slot->start, r.slot->end);
    EXPECT_EQ(ReleaseFrame(*ring), NO_ERROR);
    return frame;
  }

  // True when no frame is waiting beyond those already taken.
  bool NothingPublished() {
    return ring->consumerCountdown == 1 &&
           DosWaitEventSem(ring->readyEvent, SEM_IMMEDIATE_RETURN) == ERROR_TIMEOUT;
  }

  std::unique_ptr<CaptureEngine> engine = std::make_unique<CaptureEngine>();
  std::unique_ptr<FrameRing> ring = std::make_unique<FrameRing>();
  std::atomic<std::uint8_t> consumerStop{0};
  RecordingHost host;
  bool started = false;
  bool stopped = false;
};

Bytes Jpeg(std::size_t n, std::uint32_t seed) {
  Bytes b = Pattern(n, seed);
  for (auto& v : b)
    if (v == 0xFF) v = 0xFE;  // no stray marker inside
  b[0] = 0xFF;
  b[1] = 0xD8;
  return b;
}
Bytes Eoi(Bytes b) {
  for (auto& v : b)
    if (v == 0xFF) v = 0xFE;
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}
// A frame in one payload: the start-of-image marker, no stray marker, the end-of-image marker.
Bytes WholeJpeg(std::size_t n, std::uint32_t seed) {
  Bytes b = Jpeg(n, seed);
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) Append(out, p);
  return out;
}

// ---- Start and stop -------------------------------------------------------------------------

TEST_F(StreamTest, StartAndStopWhileWaitingMakeTheCallsInOrder) {
  const Bytes answer = Pattern(26, 77);
  auto& fake = FakeUsb::Instance();
  fake.ScriptControl({{}, {}, {NO_ERROR, answer}});
  std::vector<APIRET> eventsAtSetInterface0, eventsAtClose;
  auto eventStates = [&] {
    // A reset changes no count the engine still needs here; a closed handle answers 6.
    ULONG posts = 0;
    return std::vector<APIRET>{DosResetEventSem(ring->readyEvent, &posts),
                               DosResetEventSem(ring->freeEvent, &posts),
                               DosResetEventSem(engine->isoDoneEvent, &posts)};
  };
  fake.OnCall([&](const UsbCall& call) {
    host.Note("usb " + Describe(call));
    if (call.op == UsbOp::ControlTransfer && call.args[3] == 0 && call.args[2] == 0x0B)
      eventsAtSetInterface0 = eventStates();
    if (call.op == UsbOp::CloseDevice) eventsAtClose = eventStates();
  });
  Start();
  ASSERT_TRUE(fake.WaitForQueued(IsoBufferCount));
  Stop();

  std::vector<std::string> sequence;
  for (const auto& line : host.Lines())
    if (line != "begins" && line != "ends") sequence.push_back(line);
  std::vector<std::string> expected = {
      "usb open 046d:0809 rel=0010 idx=0", "usb control 0x00 0x09 0x0001 0 0",
      "usb control 0x21 0x01 0x0100 1 26", "usb control 0xa1 0x81 0x0100 1 26",
      "usb control 0x21 0x01 0x0200 1 26", "usb control 0x01 0x0b 0x0003 2 0",
      "line [open isochronous]",           "usb openiso ep=0x81 alt=3 bufs=8 size=3084"};
  for (ULONG i = 0; i < IsoBufferCount; ++i) expected.push_back("usb queue ep=0x81 alt=3 3084x16");
  for (const char* line :
       {"usb cancel ep=0x81 alt=3", "line [close isochronous]", "usb closeiso ep=0x81 alt=3",
        "usb control 0x01 0x0b 0x0000 2 0", "usb close"})
    expected.push_back(line);
  EXPECT_EQ(sequence, expected);

  // The thread ended silently before anything was closed under it.
  const auto lines = host.Lines();
  const auto ends = std::find(lines.begin(), lines.end(), "ends");
  const auto closing = std::find(lines.begin(), lines.end(), "line [close isochronous]");
  EXPECT_LT(ends, closing);
  EXPECT_TRUE(host.Failures().empty());

  const auto calls = fake.Calls();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[2].data,
            Bytes(engine->selection.probe.bytes, engine->selection.probe.bytes + 26));
  EXPECT_EQ(calls[2].data[2], 2);
  EXPECT_EQ(calls[2].data[3], 4);
  EXPECT_EQ(calls[4].data, answer);  // the commit is the camera's answer, unchanged
  for (const auto& call : calls) {
    if (call.op == UsbOp::ControlTransfer) {
      EXPECT_EQ(call.args[6], 0u);  // time-out
    }
    if (call.op != UsbOp::OpenDevice) {
      EXPECT_EQ(call.args[0], FakeUsb::Handle);
    }
    if (call.op == UsbOp::QueueIsoTransfer || call.op == UsbOp::CancelIsoTransfers) {
      EXPECT_EQ(call.args[3], engine->isoDoneEvent);
    }
  }
  EXPECT_EQ(consumerStop.load(), 1);
  EXPECT_EQ(eventsAtSetInterface0,
            (std::vector<APIRET>{ERROR_ALREADY_RESET, ERROR_ALREADY_RESET, ERROR_ALREADY_RESET}));
  EXPECT_EQ(eventsAtClose, (std::vector<APIRET>{ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE,
                                                ERROR_INVALID_HANDLE}));
}

TEST_F(StreamTest, NoCompletionFor3SecondsIsReportedAs640) {
  Start();
  ASSERT_TRUE(host.WaitForFailure());
  EXPECT_EQ(host.Failures(), std::vector<std::string>{"failure obtain-thread 00000280"});
  // All eight were queued before the first wait, and none after it.
  EXPECT_EQ(FakeUsb::Instance().CountOf(UsbOp::QueueIsoTransfer), IsoBufferCount);
  // The host tears its side down after the report.
  EndQuickly();
  stopped = true;
  const auto lines = host.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "failure obtain-thread 00000280");
  EXPECT_EQ(lines.back(), "ends");
}

TEST_F(StreamTest, FailedHostSetUpEndsTheThreadAtOnceAndSilently) {
  host.setUpSucceeds = false;
  Start();
  EndQuickly();
  stopped = true;
  EXPECT_EQ(host.Lines(), std::vector<std::string>{"begins"});
  EXPECT_EQ(FakeUsb::Instance().DescribedCalls(),
            std::vector<std::string>{"open 046d:0809 rel=0010 idx=0"});
}

// A second run on the same engine (the server's recovery) starts as the first did: eight
// fresh buffers queued before it waits for a completion of its own. Here the first run ends in
// its completion wait, when no buffer is left to queue (a second run that took that over would
// never wait again), and two late completions of the dead stream are still counted on the event
// (one that took them would queue buffers still in flight).
TEST_F(StreamTest, ASecondRunQueuesEightFreshBuffersBeforeItWaits) {
  const Bytes first = Eoi(Jpeg(900, 1)), second = Eoi(Jpeg(700, 2));
  Start();
  Feed({Packet(1, first)});
  EXPECT_EQ(NextFrame(), first);
  WaitProcessed(1);
  DosCloseEventSem(engine->isoDoneEvent);  // the waiting thread fails with 6 and ends
  ASSERT_TRUE(host.WaitForFailure());
  TID tid = engine->obtainThread.exchange(0);
  ASSERT_NE(tid, 0u);
  DosWaitThread(&tid, DCWW_WAIT);
  auto& fake = FakeUsb::Instance();
  fake.CancelIsoTransfers(engine->device, 0x81, 3, engine->isoDoneEvent);
  const std::size_t queuedBefore = fake.CountOf(UsbOp::QueueIsoTransfer);
  ASSERT_EQ(queuedBefore, IsoBufferCount + 1);

  ASSERT_EQ(DosCreateEventSem(nullptr, &engine->isoDoneEvent, DC_SEM_SHARED, 0), NO_ERROR);
  // Completions of the dead stream that arrive after its cancel belong to none of the new
  // run's transfers.
  DosPostEventSem(engine->isoDoneEvent);
  DosPostEventSem(engine->isoDoneEvent);
  ASSERT_EQ(StartObtainThread(*engine), NO_ERROR);
  ASSERT_TRUE(fake.WaitForQueued(queuedBefore + IsoBufferCount));
  Feed({Packet(5, second)});
  EXPECT_EQ(NextFrame(), second);
  ASSERT_TRUE(fake.WaitForQueued(queuedBefore + IsoBufferCount + 1));
  EXPECT_EQ(fake.CountOf(UsbOp::QueueIsoTransfer), queuedBefore + IsoBufferCount + 1)
      << "the second run queued without waiting for completions";
  EXPECT_TRUE(NothingPublished()) << "a frame from the first run's buffers";
}

// Every transfer comes back failed at once, for ever (a real camera whose chosen alternate
// setting has no endpoint of its own did this at 70,000 transfers a second). The thread backs
// off instead of queueing them again as fast as they return, and with a frame time-out the
// stream ends as a failure that the server recovers from.
TEST_F(StreamTest, TransfersThatAllFailBackOffAndEndTheStreamWhenNoFrameComes) {
  host.frameTimeoutMs = 500;
  std::vector<IsoCompletion> failing(5000);
  for (IsoCompletion& c : failing) c.status = 5;
  FakeUsb::Instance().ScriptCompletions(std::move(failing));
  Start();
  ASSERT_TRUE(host.WaitForFailure());
  EXPECT_EQ(host.Failures(), std::vector<std::string>{"failure obtain-thread 00000280"});
  EXPECT_LT(FakeUsb::Instance().CountOf(UsbOp::QueueIsoTransfer), 400u)
      << "failed transfers were queued again as fast as they came back";
}

struct StartFailure {
  const char* name;
  UsbOp op;
  std::size_t failingCall;  // 1 = the first call of op
  std::size_t controlCalls;
  bool announced;  // "[open isochronous]" was written
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class StreamStartFailureTest : public StreamTest,
                               public testing::WithParamInterface<StartFailure> {};

TEST_P(StreamStartFailureTest, IsReportedOnceAndStopsTheStart) {
  const StartFailure& c = GetParam();
  std::vector<APIRET> results(c.failingCall - 1, NO_ERROR);
  results.push_back(USB_ERROR_STALL);
  FakeUsb::Instance().ScriptResults(c.op, results);
  Start();
  ASSERT_TRUE(host.WaitForFailure());
  EndQuickly();
  stopped = true;
  EXPECT_EQ(host.Failures(), std::vector<std::string>{"failure obtain-thread 00004006"});
  auto& fake = FakeUsb::Instance();
  EXPECT_EQ(fake.CountOf(UsbOp::ControlTransfer), c.controlCalls);
  const auto lines = host.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "line [open isochronous]"), c.announced ? 1 : 0);
  if (c.op != UsbOp::QueueIsoTransfer) {
    EXPECT_EQ(fake.CountOf(UsbOp::QueueIsoTransfer), 0u);
  } else {
    EXPECT_EQ(fake.CountOf(UsbOp::QueueIsoTransfer), c.failingCall);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StreamStartFailureTest,
    testing::Values(StartFailure{"SetConfiguration", UsbOp::ControlTransfer, 1, 1, false},
                    StartFailure{"ProbeSet", UsbOp::ControlTransfer, 2, 2, false},
                    StartFailure{"ProbeGet", UsbOp::ControlTransfer, 3, 3, false},
                    StartFailure{"Commit", UsbOp::ControlTransfer, 4, 4, false},
                    StartFailure{"SetInterface", UsbOp::ControlTransfer, 5, 5, false},
                    StartFailure{"OpenPipe", UsbOp::OpenIsoPipe, 1, 5, true},
                    StartFailure{"FirstQueue", UsbOp::QueueIsoTransfer, 1, 5, true},
                    StartFailure{"EighthQueue", UsbOp::QueueIsoTransfer, 8, 5, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(StreamTest, ARingFailureIsReported) {
  Start();
  ASSERT_TRUE(FakeUsb::Instance().WaitForQueued(IsoBufferCount));
  DosCloseEventSem(ring->freeEvent);  // the producer's next collection of releases fails
  Feed({Packet(1, Eoi(Jpeg(100, 1)))});
  ASSERT_TRUE(host.WaitForFailure());
  EXPECT_EQ(host.Failures(), std::vector<std::string>{"failure obtain-thread 00000006"});
}

// ---- Transfer loop and reassembly -----------------------------------------------------------

TEST_F(StreamTest, MjpegIsPublishedAtEndOfImageWithOrWithoutEof) {
  const Bytes a = Jpeg(1500, 1), b = Eoi(Pattern(700, 2));
  const Bytes c = Jpeg(Payload, 3), d = Eoi(Pattern(90, 4));
  Start();
  // Both frames in one buffer: the second begins in the slot the first publication moved to.
  // The header-only packet after the first publication changes nothing, and payloads with the
  // same presentation time go into the next frame.
  Feed({Packet(1, a), Packet(1, b, 0x0C), Packet(1, {}), Packet(1, c), Packet(1, d, 0x0E)});
  EXPECT_EQ(NextFrame(), Cat({a, b}));
  EXPECT_EQ(NextFrame(), Cat({c, d}));
  WaitProcessed(1);
  EXPECT_TRUE(NothingPublished());
}

TEST_F(StreamTest, PresentationTimeChangeAbandonsANearlyCompleteFrame) {
  engine->selection.formatTag = FormatTagYuyv;
  std::vector<Bytes> packets;
  Bytes second;
  for (std::uint32_t i = 0; i < 49; ++i) packets.push_back(Packet(100, Pattern(Payload, i)));
  for (std::uint32_t i = 0; i < 50; ++i) {
    packets.push_back(Packet(200, Pattern(Payload, 1000 + i)));
    Append(second, Pattern(Payload, 1000 + i));
  }
  Start();
  const std::size_t n = Feed(packets);
  EXPECT_EQ(NextFrame(), second);
  WaitProcessed(n);
  EXPECT_TRUE(NothingPublished());
}

TEST_F(StreamTest, YuyvIsPublishedAtExactlyAFrameAndRestartsOnOverflow) {
  engine->selection.formatTag = FormatTagYuyv;
  std::vector<Bytes> packets = {Packet(5, Pattern(1000, 9))};
  Bytes expected;
  for (std::uint32_t i = 1; i <= 99; ++i) {
    packets.push_back(Packet(5, Pattern(Payload, i)));
    // 1,000 + 49 x 3,072 bytes are there when packet 50 would overflow: it restarts the
    // frame, which completes with packet 99 at exactly 153,600 bytes.
    if (i >= 50) Append(expected, Pattern(Payload, i));
  }
  ASSERT_EQ(expected.size(), FrameBytes);
  Start();
  const std::size_t n = Feed(packets);
  EXPECT_EQ(NextFrame(), expected);
  WaitProcessed(n);
  EXPECT_TRUE(NothingPublished());
}

// Frames of other sizes: a slot holds a YUYV frame of W x H x 2 bytes exactly, an MJPEG frame of
// another size than 320 x 240 up to the committed dwMaxVideoFrameSize; at 320 x 240 an MJPEG
// frame still has the 153,600 bytes it always had, whatever the camera commits. Before, every
// slot held 153,600 bytes, and no frame larger than that could ever come whole.
struct SizedFrame {
  const char* name;
  ULONG formatTag;
  ULONG width, height;
  ULONG committedMaxFrameSize;
  std::size_t frameBytes;  // one frame, sent in whole payloads and a last partial one
  bool published;
};

void PrintTo(const SizedFrame& c, std::ostream* os) { *os << c.name; }

class SizedFrameTest : public StreamTest, public testing::WithParamInterface<SizedFrame> {};

TEST_P(SizedFrameTest, IsPublishedWholeWhenItFitsItsRoom) {
  const SizedFrame& c = GetParam();
  StreamSelection& s = engine->selection;
  s.formatTag = c.formatTag;
  s.frameWidth = c.width;
  s.frameHeight = c.height;
  Bytes commit(ProbeCommitSize, 0);
  for (std::size_t i = 0; i < 4; ++i)
    commit[18 + i] = static_cast<std::uint8_t>(c.committedMaxFrameSize >> (8 * i));
  FakeUsb::Instance().ScriptControl({{}, {}, {NO_ERROR, commit}});
  const Bytes frame =
      c.formatTag == FormatTagMjpeg ? WholeJpeg(c.frameBytes - 2, 7) : Pattern(c.frameBytes, 7);
  std::vector<Bytes> packets;
  for (std::size_t at = 0; at < frame.size(); at += Payload)
    packets.push_back(
        Packet(9, Bytes(frame.begin() + static_cast<long>(at),
                        frame.begin() + static_cast<long>(std::min(frame.size(), at + Payload)))));
  packets.push_back(Packet(10, Pattern(Payload, 1)));  // the next frame begins
  Start();
  const std::size_t n = Feed(packets);
  if (c.published) {
    EXPECT_EQ(NextFrame(), frame);
  }
  WaitProcessed(n);
  // Beyond its room, the payload that would run past it begins the frame again: whatever comes
  // out at an end-of-image marker is a tail of the frame, which the consumers' check turns away.
  while (!c.published && !NothingPublished()) {
    const std::optional<Bytes> tail = NextFrame();
    ASSERT_TRUE(tail);
    EXPECT_LT(tail->size(), frame.size());
  }
  EXPECT_TRUE(NothingPublished());
}

const SizedFrame sizedFrames[] = {
    {"Yuyv640x480", FormatTagYuyv, 640, 480, 0, 640 * 480 * 2, true},
    {"Yuyv1280x720", FormatTagYuyv, 1280, 720, 1000, 1280 * 720 * 2, true},
    {"Mjpeg1280x720UpToTheCommittedSize", FormatTagMjpeg, 1280, 720, 2000000, 1900000, true},
    {"Mjpeg1280x720AtLeastTwoBytesAPixel", FormatTagMjpeg, 1280, 720, 0, 1280 * 720 * 2, true},
    {"Mjpeg1280x720BeyondItsRoom", FormatTagMjpeg, 1280, 720, 0, 1280 * 720 * 2 + 1, false},
    {"Mjpeg320x240KeepsItsRoom", FormatTagMjpeg, 320, 240, 400000, FrameBytes + 1, false},
};

INSTANTIATE_TEST_SUITE_P(Sizes, SizedFrameTest, testing::ValuesIn(sizedFrames),
                         [](const auto& p) { return std::string(p.param.name); });

struct BadPacket {
  const char* name;
  Bytes packet;
  std::uint16_t length;  // 0: as long as the bytes
  bool taken;
  bool damages;  // the packet lost data of the frame, which is then never published
};

void PrintTo(const BadPacket& c, std::ostream* os) { *os << c.name; }

Bytes WithHeaderLength(std::uint8_t length) {
  Bytes p = Packet(7, Pattern(40, 5));
  p[0] = length;
  return p;
}

const BadPacket badPackets[] = {
    {"TwoByteHeader", WithHeaderLength(2), 0, false, false},
    {"ThirteenByteHeader", WithHeaderLength(13), 0, false, false},
    {"NoPts", Packet(7, Pattern(40, 5), 0x08), 0, false, false},
    {"NoScr", Packet(7, Pattern(40, 5), 0x04), 0, false, false},
    {"Sti", Packet(7, Pattern(40, 5), 0x2C), 0, false, false},
    {"ReservedBit4", Packet(7, Pattern(40, 5), 0x1C), 0, false, false},
    {"Empty", {}, 0, false, false},
    // FID, EOF and EOH are not looked at.
    {"FidEofEohTaken", Packet(1, Pattern(40, 5), 0x8F), 0, true, false},
    // Lost data: the camera's ERR bit, a packet cut short inside its header, a length the
    // library cannot have received.
    {"Err", Packet(1, Pattern(40, 5), 0x4C), 0, false, true},
    {"CutInsideTheHeader",
     [] {
       Bytes p = Packet(1, {});
       p.resize(11);
       return p;
     }(),
     0, false, true},
    {"LongerThanAPacket", Packet(1, Pattern(40, 5)), TestPacketSize + 1, false, true},
};

class BadPacketTest : public StreamTest, public testing::WithParamInterface<BadPacket> {};

// A packet that is no payload of the stream is skipped and the frame goes on; one that lost
// data of the frame leaves it unpublished, and the next frame comes through whole.
TEST_P(BadPacketTest, IsSkippedOrSpoilsTheFrame) {
  const BadPacket& c = GetParam();
  const Bytes a = Jpeg(500, 1), b = Eoi(Pattern(300, 2));
  const Bytes next = WholeJpeg(400, 3);
  IsoCompletion completion;
  completion.packets = {Packet(1, a), c.packet, Packet(1, b), Packet(2, next)};
  if (c.length != 0) {
    completion.lengths = {static_cast<std::uint16_t>(completion.packets[0].size()), c.length};
  }
  Start();
  FakeUsb::Instance().ScriptCompletions({completion});
  Bytes expected = a;
  if (c.taken) expected.insert(expected.end(), c.packet.begin() + 12, c.packet.end());
  Append(expected, b);
  if (!c.damages) {
    EXPECT_EQ(NextFrame(), expected);
  }
  EXPECT_EQ(NextFrame(), next);
  WaitProcessed(1);
  EXPECT_TRUE(NothingPublished());
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadPacketTest, testing::ValuesIn(badPackets),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(StreamTest, OnlyBadHeadersYieldNoFrameAndNoError) {
  std::vector<Bytes> packets;
  for (std::uint32_t i = 0; i < 40; ++i) {
    Bytes p = Packet(i, Eoi(Jpeg(200, i)));
    p[0] = 2;  // a camera with 2-byte headers
    packets.push_back(p);
  }
  Start();
  WaitProcessed(Feed(packets));
  EXPECT_TRUE(NothingPublished());
  EXPECT_TRUE(host.Failures().empty());
}

// What the obtain thread rejects is counted by reason: a frame abandoned for lost data once, a
// run of payloads with headers of another length once (a camera sends them for whole frames).
TEST_F(StreamTest, RejectionsAreCountedByReason) {
  auto shortHeader = [](ULONG time, const Bytes& payload) {
    Bytes p = Packet(time, payload);
    p[0] = 2;
    return p;
  };
  const Bytes whole = WholeJpeg(400, 3);
  Start();
  const std::size_t n = Feed({shortHeader(1, Jpeg(300, 1)), shortHeader(1, Pattern(200, 2)),
                              shortHeader(1, Eoi(Pattern(200, 3))), Packet(2, whole),
                              shortHeader(3, Jpeg(300, 4)), shortHeader(3, Eoi(Pattern(100, 5))),
                              // a frame that lost a payload (ERR)
                              Packet(4, Jpeg(300, 6)), Packet(4, Pattern(100, 7), 0x4C),
                              Packet(4, Eoi(Pattern(50, 8))), Packet(5, whole)});
  EXPECT_EQ(NextFrame(), whole);
  EXPECT_EQ(NextFrame(), whole);
  WaitProcessed(n);
  EXPECT_EQ(engine->rejections.Of(Rejection::HeaderLength), 2u);
  EXPECT_EQ(engine->rejections.Of(Rejection::DamagedFrame), 1u);
  EXPECT_EQ(engine->rejections.Of(Rejection::MissingApp0), 0u);
  EXPECT_EQ(engine->rejections.Of(Rejection::FrameLayout), 0u);
}

TEST_F(StreamTest, BufferWithErrorStatusAbandonsTheFrameAndIsQueuedAgain) {
  const Bytes a = Jpeg(800, 1), b = Eoi(Pattern(800, 2)), c = WholeJpeg(600, 3);
  Start();
  Feed({Packet(1, a)});
  Feed({Packet(1, b)}, /*status=*/5);
  Feed({Packet(2, c)});
  EXPECT_EQ(NextFrame(), c);
  WaitProcessed(3);
  EXPECT_TRUE(NothingPublished());
  EXPECT_TRUE(host.Failures().empty());
}

// After a lost buffer: the rest of the frame it cut (same presentation time, end marker and
// all) is not published, nor a frame seen first whose beginning may have been in the buffer (no
// start-of-image marker); the next whole frame is.
TEST_F(StreamTest, FramesCutByALostBufferAreNotPublished) {
  const Bytes head = Jpeg(800, 1), tail = WholeJpeg(500, 2), whole = WholeJpeg(700, 4);
  Start();
  Feed({Packet(1, head)});
  Feed({Packet(1, Pattern(300, 9))}, /*status=*/1);
  Feed({Packet(1, tail), Packet(2, whole)});
  Feed({Packet(3, head)});
  Feed({Packet(3, Pattern(300, 9)), Packet(4, Jpeg(300, 5))}, /*status=*/1);
  Feed({Packet(4, Eoi(Pattern(500, 6))), Packet(5, whole)});
  EXPECT_EQ(NextFrame(), whole);
  EXPECT_EQ(NextFrame(), whole);
  WaitProcessed(6);
  EXPECT_TRUE(NothingPublished());
}

// An MJPEG frame with a payload flagged ERR still ends in its marker, and is dropped: whether
// the lost payload is in the middle or the first of its frame (a new presentation time).
TEST_F(StreamTest, ErrPayloadDropsTheMjpegFrameItBelongsTo) {
  const Bytes first = WholeJpeg(500, 1), third = WholeJpeg(500, 7);
  Start();
  const std::size_t n = Feed({Packet(1, first, 0x0E),
                              // frame 2 loses its middle
                              Packet(2, Jpeg(600, 2)), Packet(2, Pattern(300, 3), 0x4C),
                              Packet(2, Eoi(Pattern(400, 4)), 0x0E),
                              // frame 3 loses its first payload
                              Packet(3, Jpeg(300, 5), 0x4C), Packet(3, WholeJpeg(200, 6), 0x0E),
                              Packet(4, third, 0x0E)});
  EXPECT_EQ(NextFrame(), first);
  EXPECT_EQ(NextFrame(), third);
  WaitProcessed(n);
  EXPECT_TRUE(NothingPublished());
}

TEST_F(StreamTest, ErrPacketInYuyvLeavesTheFrameShortUntilTheNextPresentationTime) {
  engine->selection.formatTag = FormatTagYuyv;
  std::vector<Bytes> packets;
  Bytes good;
  for (std::uint32_t i = 0; i < 50; ++i)
    packets.push_back(Packet(1, Pattern(Payload, i), i == 20 ? 0x4C : 0x0C));
  for (std::uint32_t i = 0; i < 50; ++i) {
    packets.push_back(Packet(2, Pattern(Payload, 500 + i)));
    Append(good, Pattern(Payload, 500 + i));
  }
  Start();
  const std::size_t n = Feed(packets);
  EXPECT_EQ(NextFrame(), good);
  WaitProcessed(n);
  EXPECT_TRUE(NothingPublished());
}

TEST_F(StreamTest, RawModePublishesWholeSlotsAndLosesThePacketThatDidNotFit) {
  engine->options.rawPacketMode = '0';
  engine->selection.formatTag = FormatTagInitial;  // raw mode does not look at the tag
  std::vector<Bytes> packets;
  for (std::uint32_t i = 1; i <= 100; ++i) packets.push_back(Pattern(TestPacketSize, i));
  Bytes first, second;
  for (std::uint32_t i = 1; i <= 49; ++i) Append(first, packets[i - 1]);  // 151,116 bytes
  for (std::uint32_t i = 51; i <= 99; ++i) Append(second, packets[i - 1]);
  Start();
  const std::size_t n = Feed(packets);
  for (const Bytes* expected : {&first, &second}) {
    const auto frame = NextFrame();
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->size(), FrameBytes);
    EXPECT_TRUE(std::equal(expected->begin(), expected->end(), frame->begin()));
    // The rest of the slot is what it held before: nothing was written there.
    EXPECT_TRUE(std::all_of(frame->begin() + static_cast<long>(expected->size()), frame->end(),
                            [](std::uint8_t v) { return v == 0; }));
  }
  WaitProcessed(n);
  EXPECT_TRUE(NothingPublished());
}

TEST_F(StreamTest, UnknownFormatTagNeverPublishes) {
  engine->selection.formatTag = FormatTagInitial;
  std::vector<Bytes> packets = {Packet(1, Eoi(Jpeg(300, 1)))};
  for (std::uint32_t i = 0; i < 60; ++i) packets.push_back(Packet(2, Pattern(Payload, i)));
  Start();
  WaitProcessed(Feed(packets));
  EXPECT_TRUE(NothingPublished());
  EXPECT_TRUE(host.Failures().empty());
}

TEST_F(StreamTest, FramesAreDroppedNotWaitedForWhenTheConsumerHoldsBack) {
  Start();
  std::vector<Bytes> packets;
  std::vector<Bytes> frames;
  for (std::uint32_t i = 0; i < 6; ++i) {
    frames.push_back(Eoi(Jpeg(400, i)));
    packets.push_back(Packet(10 + i, frames.back()));
  }
  WaitProcessed(Feed(packets));
  // Two frames were published; the later ones were written over the producer's slot.
  EXPECT_EQ(NextFrame(), frames[0]);
  EXPECT_EQ(NextFrame(), frames[1]);
  EXPECT_TRUE(NothingPublished());
  Feed({Packet(99, frames[5])});
  EXPECT_EQ(NextFrame(), frames[5]);
}

}  // namespace
