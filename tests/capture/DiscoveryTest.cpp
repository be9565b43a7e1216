// Camera discovery and the descriptor walk, against the scripted USB fake: synthetic reports
// that isolate one rule each, and the descriptor sets of five real cameras.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "CaptureTestSupport.h"

namespace {

class DiscoveryTest : public testing::Test {
 protected:
  void SetUp() override {
    // The fake is one object for the whole process. Resetting it before and after a test keeps
    // devices, scripted results and recorded calls from reaching the next one.
    FakeUsb::Instance().Reset();
    engine->host = &host;
    engine->usb = &FakeUsb::Backend();
  }
  void TearDown() override { FakeUsb::Instance().Reset(); }

  std::unique_ptr<CaptureEngine> engine = std::make_unique<CaptureEngine>();
  RecordingHost host;
};

// The class triple 09/00/01 belongs to a hub, so the search must pass this device over. The
// product number tells several of them apart.
Bytes NotACamera(ULONG product) {
  return ReportBuilder().Device(0x0BDA, product, 0x0001, 0x09, 0x00, 0x01).Config().Build();
}

TEST_F(DiscoveryTest, ExaminesDevicesFromTheHighestNumberDown) {
  auto& fake = FakeUsb::Instance();
  // Devices are numbered from 1 in list order. The camera is number 1 and is therefore examined
  // last, after both other reports have been read.
  fake.SetDevices({ReportBuilder().Device(0x046D, 0x0809, 0x0010).Config().Build(), NotACamera(2),
                   NotACamera(3)});
  ASSERT_TRUE(FindCamera(*engine));
  EXPECT_EQ(fake.DescribedCalls(),
            (std::vector<std::string>{"count", "report 3 len=65553", "report 2 len=65553",
                                      "report 1 len=65553"}));
  EXPECT_EQ(engine->selection.vendorId, 0x046Du);
  EXPECT_EQ(engine->selection.productId, 0x0809u);
  EXPECT_EQ(engine->selection.deviceRelease, 0x0010u);
  // Byte 9 is the high byte of the vendor number: 0x04 for 0x046D, against 0x0B for the other two
  // devices.
  EXPECT_EQ(engine->report.bytes[9], 0x04);  // the camera's report stayed
  EXPECT_TRUE(host.Lines().empty());
}

TEST_F(DiscoveryTest, OfTwoCamerasTheHigherNumberIsChosenAndOpened) {
  auto& fake = FakeUsb::Instance();
  fake.SetDevices({ReportBuilder().Device(0x045E, 0x0729, 0x0100).Config().Build(),
                   ReportBuilder().Device(0x04CA, 0x706E, 0x0005).Config().Build()});
  ASSERT_TRUE(FindCamera(*engine));
  // The search stops at the first camera it meets, number 2, so the report of number 1 is not read
  // at all.
  EXPECT_EQ(fake.CountOf(UsbOp::ReadDeviceReport), 1u);
  // Opening relies on the vendor, product and release that the search left in the selection, so
  // FindCamera has to come first.
  ASSERT_EQ(OpenCamera(*engine), NO_ERROR);
  EXPECT_EQ(fake.DescribedCalls().back(), "open 04ca:706e rel=0005 idx=0");
  EXPECT_EQ(engine->device, FakeUsb::Handle);
}

TEST_F(DiscoveryTest, ClassZeroCameraIsNotFoundAndCancelFails) {
  // A camera that gives its class per interface, without an interface association.
  auto report = TypicalCamera().Build();
  // Bytes 4 to 6 of the device descriptor are its class, subclass and protocol. With all three at
  // 0 the search does not recognise the device, although its interfaces are still those of a
  // camera.
  report[4] = 0x00;
  report[5] = 0x00;
  report[6] = 0x00;
  FakeUsb::Instance().SetDevices({report});
  EXPECT_FALSE(FindCamera(*engine));
  // No answer is queued, so the host's own reply ends the search after one question and one count.
  EXPECT_EQ(host.Lines(), std::vector<std::string>{"ask"});
  EXPECT_EQ(FakeUsb::Instance().CountOf(UsbOp::CountDevices), 1u);
}

TEST_F(DiscoveryTest, RetrySearchesAgainFromTheCount) {
  auto& fake = FakeUsb::Instance();
  fake.SetDevices({NotACamera(1)});
  host.Answer([] { return true; });  // Retry, still no camera
  // Answers are used in order and run inside FindCamera, between two searches. The new device
  // becomes number 2 and is examined first, so the third search ends without reading report 1.
  host.Answer([&] {
    fake.AddDevice(ReportBuilder().Device(0x05AC, 0x8501, 0x0189).Config().Build());
    return true;  // Retry with the camera plugged in
  });
  ASSERT_TRUE(FindCamera(*engine));
  EXPECT_EQ(host.Lines(), (std::vector<std::string>{"ask", "ask"}));
  EXPECT_EQ(fake.DescribedCalls(),
            (std::vector<std::string>{"count", "report 1 len=65553", "count", "report 1 len=65553",
                                      "count", "report 2 len=65553"}));
  EXPECT_EQ(engine->selection.vendorId, 0x05ACu);
}

TEST_F(DiscoveryTest, ServerPollsEvery100MsUntilACameraAppears) {
  RecordingHost server(/*poll=*/true);
  engine->host = &server;
  engine->usb = &FakeUsb::Backend();
  auto& fake = FakeUsb::Instance();
  std::vector<std::chrono::steady_clock::time_point> counts;
  // The observer notes the time of the counts and plugs in a camera during the fourth. That count
  // does not see the new device yet; the fifth finds it, hence five entries.
  fake.OnCall([&](const UsbCall& call) {
    if (call.op != UsbOp::CountDevices) return;
    counts.push_back(std::chrono::steady_clock::now());
    if (counts.size() == 4) fake.AddDevice(TypicalCamera().Build());
  });
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(FindCamera(*engine));
  ASSERT_EQ(counts.size(), 5u);
  // The sleep comes before every count, the first one included; sleeps never end early.
  EXPECT_GE(counts[0] - begin, std::chrono::milliseconds(100));
  // Lower limits are the only ones checked, because a busy machine may stretch a sleep by any
  // amount.
  for (std::size_t i = 1; i < counts.size(); ++i)
    EXPECT_GE(counts[i] - counts[i - 1], std::chrono::milliseconds(100)) << i;
  EXPECT_TRUE(server.Lines().empty());  // asks nobody, prints nothing
}

struct CallFailure {
  const char* name;
  UsbOp op;
};

void PrintTo(const CallFailure& c, std::ostream* os) { *os << c.name; }

// Deriving from both gives these cases the fake's reset and the prepared engine of DiscoveryTest,
// which has no parameter itself.
class DiscoveryCallFailureTest : public DiscoveryTest,
                                 public testing::WithParamInterface<CallFailure> {};

TEST_P(DiscoveryCallFailureTest, FailsSilently) {
  auto& fake = FakeUsb::Instance();
  fake.SetDevices({NotACamera(1), TypicalCamera().Build()});
  fake.ScriptResults(GetParam().op, {USB_ERROR_IO});
  // A failed call must end the search with either kind of host. The interactive one asks no
  // question, and the polling one must not go on polling, or this loop would not finish.
  for (bool poll : {false, true}) {
    host.pollForCamera = poll;
    fake.ScriptResults(GetParam().op, {USB_ERROR_IO});
    EXPECT_FALSE(FindCamera(*engine));
  }
  EXPECT_TRUE(host.Lines().empty());
  // The selection stays as it was, so a caller cannot mistake a half-finished search for a camera.
  EXPECT_EQ(engine->selection.vendorId, 0u);
}

INSTANTIATE_TEST_SUITE_P(Calls, DiscoveryCallFailureTest,
                         testing::Values(CallFailure{"count", UsbOp::CountDevices},
                                         CallFailure{"report", UsbOp::ReadDeviceReport}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- The descriptor walk --------------------------------------------------------------------

struct Walk {
  SelectOutcome outcome;
  StreamSelection selection;
  std::vector<std::string> lines;
};

// Runs the descriptor walk alone. LoadReport puts the bytes into a fresh engine, so no search or
// device check takes part and a case can use reports that no search would accept.
Walk RunWalk(const Bytes& report, const CaptureOptions& options) {
  auto engine = std::make_unique<CaptureEngine>();
  RecordingHost host;
  engine->host = &host;
  engine->usb = &FakeUsb::Backend();
  engine->options = options;
  LoadReport(*engine, report);
  // A braced list is evaluated from left to right, so the walk has finished before the selection
  // is copied. In a call with round brackets that order would not be certain.
  Walk w{SelectStream(*engine), engine->selection, {}};
  w.lines = host.Lines();
  return w;
}

CaptureOptions Opts(std::function<void(CaptureOptions&)> set = nullptr) {
  CaptureOptions o;
  if (set) set(o);
  return o;
}
// The switches are the characters 1 and 0 and not truth values. The character 0 is not zero, so
// tests must compare them as characters.
void OnlyMjpeg(CaptureOptions& o) {
  o.mjpegAllowed = '1';
  o.uncompressedAllowed = '0';
}
void OnlyUncompressed(CaptureOptions& o) {
  o.uncompressedAllowed = '1';
  o.mjpegAllowed = '0';
}
// The size option, as /s<width>x<height> sets it.
std::function<void(CaptureOptions&)> Size(ULONG width, ULONG height) {
  // The sizes are captured by value because the returned function outlives this call's parameters.
  return [=](CaptureOptions& o) {
    o.frameWidth = width;
    o.frameHeight = height;
    o.frameSizeGiven = true;
  };
}

struct Expect {
  // The defaults describe a walk that succeeds but chooses nothing, so a case states only what
  // differs from that.
  SelectOutcome outcome = SelectOutcome::Selected;
  ULONG formatTag = FormatTagInitial;
  ULONG formatIndex = 0, frameIndex = 0, interval = 0;
  ULONG alternateSetting = 0, interfaceNumber = 0, endpoint = 0;
  ULONG packetSize = 0, packetsPerBuffer = 0;
  // True where the host must be told of the failure. An overrun or a short descriptor also ends
  // the walk, but without such a message.
  bool frameSizeError = false;
};

struct WalkCase {
  const char* name;
  // A function and not the bytes themselves: the report is built while the test runs, so a check
  // inside a builder counts towards that test.
  std::function<Bytes()> report;
  CaptureOptions options;
  Expect expect;
};

Bytes TwoFormats(std::uint8_t firstKind) {
  const std::uint8_t second = firstKind == 0x04 ? 0x06 : 0x04;
  ReportBuilder b;
  b.Device().Config().VideoControl().Streaming(1, 0).InputHeader();
  // A frame's subtype is one above its format's, 5 for 4 and 7 for 6. The two frames differ in
  // index (3 and 5) and interval (111 and 222), so the result shows which of them was taken.
  b.Format(firstKind, 1).Frame(static_cast<std::uint8_t>(firstKind + 1), 3, 320, 240, 111, {});
  b.Format(second, 2).Frame(static_cast<std::uint8_t>(second + 1), 5, 320, 240, 222, {});
  b.Streaming(1, 1).Endpoint(0x82, 0x0200);
  return b.Build();
}

// Both forms share the default of 500000. In the discrete list, choice 1 is the first entry and a
// number past the end takes the last. In the range, 1 is the minimum, and 2 or more the maximum;
// the step is not a choice.
Bytes Intervals(bool continuous) {
  ReportBuilder b;
  b.Device().Config().Streaming(1, 0).InputHeader().Format(0x04, 1);
  if (continuous)
    b.FrameRange(0x05, 1, 320, 240, 500000, 333333, 2000000, 111111);
  else
    b.Frame(0x05, 1, 320, 240, 500000, {333333, 400000, 500000, 666666, 1000000});
  b.Streaming(1, 1).Endpoint(0x81, 0x0080);
  return b.Build();
}

Bytes AlternateSettings() {
  ReportBuilder b;
  b.Device().Config().Streaming(1, 0).InputHeader().Format(0x06, 1).Frame(0x07, 1, 320, 240, 1,
                                                                          {1});
  // Packet sizes grow with the setting, 128 bytes for setting 1 up to 768 for setting 6, so the
  // packet size shows which endpoint was used as clearly as the setting number does.
  for (std::uint8_t alt = 1; alt <= 6; ++alt) b.Streaming(1, alt).Endpoint(0x81, 0x0080u * alt);
  return b.Build();
}

// The argument is the raw endpoint field: the low 11 bits are the size, bits 11 and 12 the extra
// transactions. 0x0B20 is 800 bytes with one extra, so 1600. 0x1400 is 1024 with two, so 3072.
// 0x1B20 has the value three there, which counts as two: 2400.
Bytes OneSetting(ULONG maxPacketSize) {
  return ReportBuilder()
      .Device()
      .Config()
      .Streaming(2, 0)
      .InputHeader()
      .Format(0x04, 1)
      .Frame(0x05, 1, 320, 240, 1, {1})
      .Streaming(2, 1)
      .Endpoint(0x83, maxPacketSize)
      .Build();
}

// Here the format, frame and interval are all 1, as in reports with one format and one 320 x 240
// frame on interface 1. Cases in which no frame is chosen have to set the three back to 0.
Expect Settled(ULONG alt, ULONG size, ULONG packets, ULONG tag = FormatTagMjpeg) {
  Expect e;
  e.formatTag = tag;
  e.formatIndex = 1;
  e.frameIndex = 1;
  e.interval = 1;
  e.alternateSetting = alt;
  e.interfaceNumber = 1;
  e.endpoint = 0x81;
  e.packetSize = size;
  e.packetsPerBuffer = packets;
  return e;
}

// Belongs to OneSetting, whose interface 2 and endpoint 0x83 differ from the other builders'
// numbers, so values left at a familiar default would be noticed.
Expect Sized(ULONG size, ULONG packets) {
  Expect e = Settled(1, size, packets, FormatTagYuyv);
  e.interfaceNumber = 2;
  e.endpoint = 0x83;
  return e;
}

// Belongs to the reports with endpoint 0x82 and a single alternate setting 1, such as TwoFormats
// and SeveralSizes.
Expect Fmt(ULONG tag, ULONG format, ULONG frame, ULONG interval, ULONG size, ULONG packets) {
  Expect e;
  e.formatTag = tag;
  e.formatIndex = format;
  e.frameIndex = frame;
  e.interval = interval;
  e.alternateSetting = 1;
  e.interfaceNumber = 1;
  e.endpoint = 0x82;
  e.packetSize = size;
  e.packetsPerBuffer = packets;
  return e;
}

// The endpoint of these reports carries 0x0080, 128 bytes, which gives 480 packets. The interval
// is the only value that changes between the cases.
Expect Interval(ULONG interval) {
  Expect e = Fmt(FormatTagYuyv, 1, 1, interval, 128, 480);
  e.endpoint = 0x81;
  return e;
}

Expect FrameSizeError(ULONG tag, ULONG format, ULONG frame, ULONG interval, ULONG alt,
                      ULONG endpoint) {
  Expect e;
  e.outcome = SelectOutcome::NoPacketSize;
  e.formatTag = tag;
  e.formatIndex = format;
  e.frameIndex = frame;
  e.interval = interval;
  e.alternateSetting = alt;
  // With no alternate setting taken, the interface number is not set either and stays 0. Packet
  // size and packet count keep their default of 0 in all these cases.
  e.interfaceNumber = alt == 0 ? 0 : 1;
  e.endpoint = endpoint;
  e.frameSizeError = true;
  return e;
}

// An MJPEG format with the given frame descriptors, and alternate setting 1 with its endpoint
// before the format or after the frames.
Bytes MjpegFramesAndSetting(const Bytes& frames, bool settingFirst) {
  ReportBuilder b;
  b.Device().Config();
  // The place of the setting decides what a stopped walk can show. Placed first, it has been taken
  // before a bad frame ends the walk; placed last, it is reached only if the frames were passed
  // over.
  if (settingFirst) b.Streaming(1, 1).Endpoint(0x81, 0x0080);
  // The frames go in as raw bytes, possibly several descriptors in a row, and directly follow the
  // format so that they lie in its block.
  b.Streaming(1, 0).Format(0x06, 1).Raw(frames);
  if (!settingFirst) b.Streaming(1, 1).Endpoint(0x81, 0x0080);
  return b.Build();
}

Bytes SettingThenFrame(const Bytes& frame) { return MjpegFramesAndSetting(frame, true); }

// After a 320 x 240 frame, so that a frame passed over leaves that one chosen.
Bytes FrameThenSetting(const Bytes& frames) {
  Bytes all = ReportBuilder().Frame(0x07, 1, 320, 240, 1, {1}).Build();
  Append(all, frames);
  return MjpegFramesAndSetting(all, false);
}

// The setting of SettingThenFrame taken, no frame chosen, and the frame too short to judge.
Expect ShortAfterTheSetting() {
  Expect e = Settled(1, 128, 480, FormatTagInitial);
  // The three values that Settled fills with 1 belong to a chosen frame, and the walk stops before
  // it has one.
  e.formatIndex = e.frameIndex = e.interval = 0;
  e.outcome = SelectOutcome::ShortDescriptor;
  return e;
}

// Two formats with frames of several sizes, 640 x 480 in both, on alternate setting 1.
Bytes SeveralSizes() {
  ReportBuilder b;
  b.Device().Config().VideoControl().Streaming(1, 0).InputHeader();
  // The intervals 100, 200, 300 and 400 are unique across both formats, so the expected interval
  // alone identifies the frame.
  b.Format(0x04, 1).Frame(0x05, 1, 640, 480, 100, {}).Frame(0x05, 2, 320, 240, 200, {});
  b.Format(0x06, 2).Frame(0x07, 1, 1280, 720, 300, {}).Frame(0x07, 2, 640, 480, 400, {});
  b.Streaming(1, 1).Endpoint(0x82, 0x0200);
  return b.Build();
}

// SeveralSizes without a frame of the size asked for: the alternate setting, nothing else.
Expect NoFrameOfTheSize() {
  Expect e = Fmt(FormatTagInitial, 0, 0, 0, 512, 120);
  return e;
}

// The packet counts follow one pattern: 61,440 divided by the packet size, rounded down to a
// multiple of 8, and at most 2,040. A size of 1600 gives 38 and so 32; 31 gives 1981 and so 1976;
// 30 gives 2048, which the limit reduces to 2040. In the choice of a format, the last allowed one
// with a frame of the wanted size wins.
const WalkCase walkCases[] = {
    {"SizeLaterFormatWins", SeveralSizes, Opts(Size(640, 480)),
     Fmt(FormatTagMjpeg, 2, 2, 400, 512, 120)},
    {"SizeOnlyUncompressed", SeveralSizes, Opts([](auto& o) {
       // Both settings act on the same options. Without the second, the later MJPEG format would
       // win at this size.
       Size(640, 480)(o);
       OnlyUncompressed(o);
     }),
     Fmt(FormatTagYuyv, 1, 1, 100, 512, 120)},
    {"SizeOfTheEarlierFormatStaysChosen", SeveralSizes, Opts(Size(320, 240)),
     Fmt(FormatTagYuyv, 1, 2, 200, 512, 120)},
    {"SizeOfOneFormatOnly", SeveralSizes, Opts(Size(1280, 720)),
     Fmt(FormatTagMjpeg, 2, 1, 300, 512, 120)},
    {"SizeNotOfAnAllowedFormat", SeveralSizes, Opts([](auto& o) {
       Size(1280, 720)(o);
       OnlyUncompressed(o);
     }),
     NoFrameOfTheSize()},
    {"SizeWidthAloneIsNotEnough", SeveralSizes, Opts(Size(640, 240)), NoFrameOfTheSize()},
    {"SizeCutFrameOfThatWidthFails",
     [] {
       // The width is the one asked for, so only the height could rule the frame out, and that
       // lies beyond its 7 bytes.
       return SettingThenFrame({7, 0x24, 0x07, 2, 0, 0x80, 0x02});  // 640 wide, no height
     },
     Opts(Size(640, 480)), ShortAfterTheSetting()},
    {"LaterFormatWinsYuyvFirst", [] { return TwoFormats(0x04); }, Opts(),
     Fmt(FormatTagMjpeg, 2, 5, 222, 512, 120)},
    {"LaterFormatWinsMjpegFirst", [] { return TwoFormats(0x06); }, Opts(),
     Fmt(FormatTagYuyv, 2, 5, 222, 512, 120)},
    {"OnlyMjpeg", [] { return TwoFormats(0x06); }, Opts(OnlyMjpeg),
     Fmt(FormatTagMjpeg, 1, 3, 111, 512, 120)},
    {"OnlyUncompressed", [] { return TwoFormats(0x04); }, Opts(OnlyUncompressed),
     Fmt(FormatTagYuyv, 1, 3, 111, 512, 120)},
    {"FormatWithoutTheFrameKeepsTheEarlierChoice",
     [] {
       // The later format offers 640 x 480 and 320 x 200 but not 320 x 240. It must not clear the
       // choice already made in format 1.
       return ReportBuilder()
           .Device()
           .Config()
           .Streaming(1, 0)
           .InputHeader()
           .Format(0x04, 1)
           .Frame(0x05, 4, 320, 240, 333, {})
           .Format(0x06, 2)
           .Frame(0x07, 1, 640, 480, 444, {})
           .Frame(0x07, 2, 320, 200, 444, {})
           .Streaming(1, 1)
           .Endpoint(0x82, 0x0200)
           .Build();
     },
     Opts(), Fmt(FormatTagYuyv, 1, 4, 333, 512, 120)},
    {"DiscreteDefault", [] { return Intervals(false); }, Opts(), Interval(500000)},
    {"DiscreteFirst", [] { return Intervals(false); },
     Opts([](auto& o) { o.frameIntervalChoice = 1; }), Interval(333333)},
    {"DiscreteBeyondTheListGivesTheLast", [] { return Intervals(false); },
     Opts([](auto& o) { o.frameIntervalChoice = 9; }), Interval(1000000)},
    {"ContinuousDefault", [] { return Intervals(true); }, Opts(), Interval(500000)},
    {"ContinuousMinimum", [] { return Intervals(true); },
     Opts([](auto& o) { o.frameIntervalChoice = 1; }), Interval(333333)},
    {"ContinuousMaximum", [] { return Intervals(true); },
     Opts([](auto& o) { o.frameIntervalChoice = 2; }), Interval(2000000)},
    {"ContinuousNeverTheStep", [] { return Intervals(true); },
     Opts([](auto& o) { o.frameIntervalChoice = 3; }), Interval(2000000)},
    {"AllAlternateSettingsTakesTheLast", AlternateSettings, Opts(), Settled(6, 768, 80)},
    {"AlternateSettingLimit3", AlternateSettings,
     Opts([](auto& o) { o.alternateSettingLimit = 3; }), Settled(3, 384, 160)},
    {"AlternateSettingLimitBeyondTheLast", AlternateSettings,
     Opts([](auto& o) { o.alternateSettingLimit = 9; }), Settled(6, 768, 80)},
    {"AlternateSettingLimit0TakesNone", AlternateSettings,
     Opts([](auto& o) { o.alternateSettingLimit = 0; }),
     FrameSizeError(FormatTagMjpeg, 1, 1, 1, 0, 0)},
    {"HighBandwidthTwoExtra", [] { return OneSetting(0x1400); }, Opts(), Sized(3072, 16)},
    {"HighBandwidthOneExtra", [] { return OneSetting(0x0B20); }, Opts(), Sized(1600, 32)},
    {"HighBandwidthThreeCountsAsTwo", [] { return OneSetting(0x1B20); }, Opts(), Sized(2400, 24)},
    {"FullSpeedSize", [] { return OneSetting(0x0080); }, Opts(), Sized(128, 480)},
    {"PacketsBoundedByTheDescriptorArea16", [] { return OneSetting(16); }, Opts(), Sized(16, 2040)},
    {"PacketsBoundedByTheDescriptorArea30", [] { return OneSetting(30); }, Opts(), Sized(30, 2040)},
    {"PacketSize31NeedsNoBound", [] { return OneSetting(31); }, Opts(), Sized(31, 1976)},
    {"PacketSizeZero", [] { return OneSetting(0x1800); }, Opts(),
     [] {
       // The field 0x1800 has its extra-transaction bits set but a size of 0, so the product is 0.
       // The endpoint and the setting have been taken all the same.
       Expect e = FrameSizeError(FormatTagYuyv, 1, 1, 1, 1, 0x83);
       e.interfaceNumber = 2;
       return e;
     }()},
    {"NoAlternateSetting",
     [] {
       return ReportBuilder()
           .Device()
           .Config()
           .Streaming(1, 0)
           .InputHeader()
           .Format(0x06, 1)
           .Frame(0x07, 1, 320, 240, 1, {1})
           .Build();
     },
     Opts(), FrameSizeError(FormatTagMjpeg, 1, 1, 1, 0, 0)},
    {"EndpointMustFollowDirectly",
     [] {
       // The class-specific descriptor between the setting and its endpoint is enough to hide the
       // endpoint. The setting number is still taken, while the endpoint address stays 0.
       return ReportBuilder()
           .Device()
           .Config()
           .Streaming(1, 0)
           .Format(0x06, 1)
           .Frame(0x07, 1, 320, 240, 1, {1})
           .Streaming(1, 1)
           .Raw({5, 0x24, 0x01, 0, 0})
           .Endpoint(0x81, 0x0080)
           .Build();
     },
     Opts(), FrameSizeError(FormatTagMjpeg, 1, 1, 1, 1, 0)},
    {"SettingWithoutEndpointKeepsTheEarlierOne",
     [] {
       // Setting 2 is followed by an audio interface and not by an endpoint. The setting number
       // moves on to 2, while the endpoint and the 128-byte size remain those of setting 1.
       return ReportBuilder()
           .Device()
           .Config()
           .Streaming(1, 0)
           .Format(0x06, 1)
           .Frame(0x07, 1, 320, 240, 1, {1})
           .Streaming(1, 1)
           .Endpoint(0x81, 0x0080)
           .Streaming(1, 2)
           .Interface(2, 0, 0x01, 0x01)
           .Build();
     },
     Opts(), Settled(2, 128, 480)},
    {"NoFrameOf320x240LeavesTheInitialTag",
     [] {
       // The only frame is 640 x 480, and without a size option 320 x 240 is wanted. That is no
       // failure of the walk: the setting is taken and the format tag stays at its initial value.
       return ReportBuilder()
           .Device()
           .Config()
           .Streaming(1, 0)
           .Format(0x06, 1)
           .Frame(0x07, 1, 640, 480, 1, {1})
           .Streaming(1, 1)
           .Endpoint(0x81, 0x0080)
           .Build();
     },
     Opts(),
     [] {
       Expect e = Settled(1, 128, 480, FormatTagInitial);
       e.formatIndex = e.frameIndex = e.interval = 0;
       return e;
     }()},
    {"FramesOfAKindNotAllowedArePassedOver", [] { return TwoFormats(0x04); },
     Opts([](auto& o) { o.mjpegAllowed = o.uncompressedAllowed = '0'; }),
     [] {
       // Both kinds are switched off, so no frame is considered, but the endpoint's 512 bytes and
       // 120 packets are still worked out.
       Expect e = Fmt(FormatTagInitial, 0, 0, 0, 512, 120);
       return e;
     }()},
    {"FormatsUnderAnotherAlternateSettingAreNotRead",
     [] {
       // Formats are read under alternate setting 0 alone. Here they follow setting 1, so the
       // endpoint is used and the frame is not.
       return ReportBuilder()
           .Device()
           .Config()
           .Streaming(1, 1)
           .Endpoint(0x81, 0x0080)
           .Format(0x06, 1)
           .Frame(0x07, 1, 320, 240, 1, {1})
           .Build();
     },
     Opts(),
     [] {
       Expect e = Settled(1, 128, 480, FormatTagInitial);
       e.formatIndex = e.frameIndex = e.interval = 0;
       return e;
     }()},
    {"LastDescriptorOverrunsTheReport",
     [] {
       Bytes r = OneSetting(0x0080);
       Append(r, {9, 0x04, 3, 0, 0, 1, 1, 0});  // one byte short of its bLength
       return r;
     },
     Opts(),
     [] {
       // The walk ends with an overrun, but what it had chosen before the last descriptor stays in
       // the selection.
       Expect e = Sized(128, 480);
       e.outcome = SelectOutcome::Overrun;
       return e;
     }()},
    {"OverrunningEndpointIsStillReadWithTheMissingBytesAsZero",
     [] {
       Bytes r = ReportBuilder()
                     .Device()
                     .Config()
                     .Streaming(2, 0)
                     .Format(0x04, 1)
                     .Frame(0x05, 1, 320, 240, 1, {1})
                     .Streaming(2, 1)
                     .Build();
       Append(r, {7, 0x05, 0x83, 0x05, 0x20});  // wMaxPacketSize 0x0B20 cut after its low byte
       return r;
     },
     Opts(),
     [] {
       // Of the two size bytes only 0x20 is there, so the size reads as 32 and not as 1600, and
       // 61,440 / 32 gives 1,920 packets.
       Expect e = Sized(32, 1920);
       e.outcome = SelectOutcome::Overrun;
       return e;
     }()},
    {"OverrunningInterfaceIsStillTaken",
     [] {
       Bytes r = OneSetting(0x0080);
       Append(r, {9, 0x04, 2, 5, 1, 0x0E, 0x02});  // alternate setting 5, two bytes missing
       return r;
     },
     Opts(),
     [] {
       // The setting number is present and is taken. No endpoint follows it, so the 128 bytes of
       // setting 1 stay in force.
       Expect e = Sized(128, 480);
       e.alternateSetting = 5;
       e.outcome = SelectOutcome::Overrun;
       return e;
     }()},
    {"OverrunAtTheEndOfAFullBuffer",
     [] {
       ReportBuilder b;
       b.Device().Config().Streaming(2, 0).Format(0x04, 1).Frame(0x05, 1, 320, 240, 1, {1});
       b.Streaming(2, 1).Endpoint(0x83, 0x0080);
       Bytes r = b.Build();
       const auto vendor = [&](std::size_t n) {  // a vendor-specific descriptor (type 0x41)
         Bytes d(n, 0);
         d[0] = static_cast<std::uint8_t>(n);
         d[1] = 0x41;
         Append(r, d);
       };
       // Thirteen bytes are kept free for the end: a whole interface descriptor and the four bytes
       // of the cut endpoint.
       const std::size_t tail = 9 + 4;
       while (r.size() + 255 + 255 + tail < DeviceReportCapacity) vendor(255);
       // The loop stops with 256 to 510 bytes to fill. Halving that gives two descriptors of 128
       // to 255 bytes, both of which fit the one-byte length; a single one might not, and a
       // remainder of one byte could not hold a type.
       vendor((DeviceReportCapacity - tail - r.size()) / 2);
       vendor(DeviceReportCapacity - tail - r.size());
       Append(r, {9, 0x04, 2, 2, 1, 0x0E, 0x02, 0, 0});
       // The size field would begin at the first byte after the buffer, so it has to count as 0
       // without being read.
       Append(r, {7, 0x05, 0x85, 0x05});  // the report ends with the buffer, in wMaxPacketSize
       EXPECT_EQ(r.size(), DeviceReportCapacity);
       return r;
     },
     Opts(),
     [] {
       // The zero size of the last endpoint replaces the earlier 128. The report overruns as well,
       // but the missing packet size is the outcome reported.
       Expect e = FrameSizeError(FormatTagYuyv, 1, 1, 1, 2, 0x85);
       e.interfaceNumber = 2;
       return e;
     }()},
    {"ShortInterfaceOfAnotherClassIsPassedOver",
     [] {
       Bytes r = OneSetting(0x0080);
       Append(r, {6, 0x04, 3, 0, 0, 0x01});  // an audio interface cut to 6 bytes
       // The walk has to go on past the short audio interface, since setting 2 with its 512-byte
       // endpoint comes after it.
       return ReportBuilder().Raw(r).Streaming(2, 2).Endpoint(0x83, 0x0200).Build();
     },
     Opts(),
     [] {
       Expect e = Sized(512, 120);
       e.alternateSetting = 2;
       return e;
     }()},
    {"ShortVideoInterfaceFails",
     [] {
       Bytes r = OneSetting(0x0080);
       // The class says video, so the subclass is needed to tell streaming from control. Without
       // it the walk stops, unlike the audio case above.
       Append(r, {6, 0x04, 3, 0, 0, 0x0E});  // video, but no subclass
       return r;
     },
     Opts(),
     [] {
       Expect e = Sized(128, 480);
       e.outcome = SelectOutcome::ShortDescriptor;
       return e;
     }()},
    {"InterfaceTooShortForItsClassFails",
     [] {
       Bytes r = OneSetting(0x0080);
       // The class would be byte 5 and the descriptor ends before it, so it cannot even be told
       // whether the interface matters.
       Append(r, {5, 0x04, 3, 0, 0});
       return r;
     },
     Opts(),
     [] {
       Expect e = Sized(128, 480);
       e.outcome = SelectOutcome::ShortDescriptor;
       return e;
     }()},
    {"ZeroLengthDescriptor",
     [] {
       Bytes r = OneSetting(0x0080);
       // A length of 0 would leave the walk on the same byte for good, so it ends there and keeps
       // the earlier choice.
       Append(r, {0, 0x24, 0, 0});
       return r;
     },
     Opts(),
     [] {
       Expect e = Sized(128, 480);
       e.outcome = SelectOutcome::ZeroLength;
       return e;
     }()},
    {"ZeroLengthBeforeTheEndpoint",
     [] {
       Bytes r = ReportBuilder()
                     .Device()
                     .Config()
                     .Streaming(1, 0)
                     .Format(0x06, 1)
                     .Frame(0x07, 1, 320, 240, 1, {1})
                     .Streaming(1, 1)
                     .Build();
       // The bytes look like an endpoint, but the zero length stops the walk before they are used.
       // As no packet size was found, that is the outcome and not the zero length.
       Append(r, {0, 0x05, 0x81, 0x05, 0x80, 0x00, 1});
       return r;
     },
     Opts(), FrameSizeError(FormatTagMjpeg, 1, 1, 1, 1, 0)},
    {"CutFramesOfAnotherWidthArePassedOver",
     [] {
       // A wrong width settles the matter without the height. The walk passes over both frames and
       // reaches the setting placed after them.
       return FrameThenSetting({8, 0x24, 0x07, 2, 0, 0x80, 0x02, 0xE0,  // 640 wide, height cut
                                7, 0x24, 0x07, 3, 0, 0xA0, 0x00});      // 160 wide
     },
     Opts(), Settled(1, 128, 480)},
    // 320 wide: only the height can tell.
    {"CutFrameOf320WideFails",
     [] {
       // Bytes 0x40 and 0x01 make 320, the wanted width, but just one of the two height bytes is
       // there.
       return SettingThenFrame({8, 0x24, 0x07, 1, 0, 0x40, 0x01, 0xF0});
     },
     Opts(), ShortAfterTheSetting()},
    {"FrameCutBeforeItsWidthFails",
     [] {
       // Only the low byte of the width is present, so the frame can be neither accepted nor ruled
       // out.
       return SettingThenFrame({6, 0x24, 0x07, 1, 0, 0x80});
     },
     Opts(), ShortAfterTheSetting()},
    {"CutFrameOfAKindNotAllowedIsPassedOver",
     [] {
       // The kind is checked before the length, so a frame of a switched-off format may be of any
       // length without harm.
       return FrameThenSetting({5, 0x24, 0x05, 1, 0});
     },
     Opts(OnlyMjpeg), Settled(1, 128, 480)},
    {"FrameTooShortForItsInterval",
     [] {
       Bytes frame = ReportBuilder().Frame(0x07, 1, 320, 240, 1, {1, 2, 3}).Build();
       frame[0] = 34;  // claims the frame ends after two of its three intervals
       // The length byte and the real size must agree. Otherwise the third interval's four bytes
       // would be walked as a descriptor of their own. The frame has 26 bytes before its
       // intervals, so 34 leaves room for two, while its type field still says three and the
       // option asks for the third.
       frame.resize(34);
       return SettingThenFrame(frame);
     },
     Opts([](auto& o) { o.frameIntervalChoice = 3; }), ShortAfterTheSetting()},
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class WalkTest : public testing::TestWithParam<WalkCase> {};

TEST_P(WalkTest, Selects) {
  const WalkCase& c = GetParam();
  // The report is built here, so a check inside a builder is counted in this case.
  const Walk w = RunWalk(c.report(), c.options);
  const Expect& e = c.expect;
  EXPECT_EQ(w.outcome, e.outcome);
  const StreamSelection& s = w.selection;
  EXPECT_EQ(s.formatTag, e.formatTag);
  EXPECT_EQ(s.probe.FormatIndex(), e.formatIndex);
  EXPECT_EQ(s.probe.FrameIndex(), e.frameIndex);
  EXPECT_EQ(s.probe.FrameInterval(), e.interval);
  EXPECT_EQ(s.alternateSetting, e.alternateSetting);
  EXPECT_EQ(s.interfaceNumber, e.interfaceNumber);
  EXPECT_EQ(s.endpointAddress, e.endpoint);
  EXPECT_EQ(s.packetSize, e.packetSize);
  EXPECT_EQ(s.packetsPerBuffer, e.packetsPerBuffer);
  // The probe block may hold the format index in byte 2, the frame index in byte 3 and the
  // interval in bytes 4 to 7. The other bytes must stay 0, the hint field in bytes 0 and 1
  // included.
  for (int i = 0; i < 26; ++i) {
    if (i < 2 || i > 7) {
      EXPECT_EQ(s.probe.bytes[i], 0) << i;
    }
  }
  // Picks out the lines that begin with "failure"; the trace lines are checked by the tests
  // further down.
  const auto failures = [&] {
    std::vector<std::string> f;
    for (const auto& l : w.lines)
      if (l.rfind("failure", 0) == 0) f.push_back(l);
    return f;
  }();
  // The message must come exactly once when no packet size was found. In the other cases, stopped
  // walks included, there must be none.
  if (e.frameSizeError)
    EXPECT_EQ(failures, std::vector<std::string>{"failure frame-size 00000000"});
  else
    EXPECT_TRUE(failures.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, WalkTest, testing::ValuesIn(walkCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(WalkTraceTest, ServerLinesFollowTheWalk) {
  const Bytes report = TwoFormats(0x04);
  // The code 0104241B reads from the right: length 0x1B, type 0x24, subtype 4, index 1. The last
  // two codes are 512 and 120. Both formats are traced, although the letters name only the final
  // choice.
  const Walk w = RunWalk(report, Opts());
  // Format and 320 x 240 frame descriptors as bytes 3..0, the tag's letters, packet size and
  // packets per buffer.
  EXPECT_EQ(w.lines, (std::vector<std::string>{"code 0104241B", "code 0305241A", "code 0206240B",
                                               "code 0507241A", "line MJPG", "code 00000200",
                                               "code 00000078"}));
  // With MJPEG switched off its format and frame leave no trace at all; they are not merely
  // rejected after being printed.
  const Walk onlyU = RunWalk(report, Opts(OnlyUncompressed));
  EXPECT_EQ(onlyU.lines, (std::vector<std::string>{"code 0104241B", "code 0305241A", "line YUYV",
                                                   "code 00000200", "code 00000078"}));
}

TEST(WalkTraceTest, NoFrameAndNoPacketSize) {
  const Bytes report = ReportBuilder().Device().Config().Streaming(1, 0).Format(0x06, 1).Build();
  const Walk w = RunWalk(report, Opts());
  // A missing frame is no outcome of its own. It shows in the letters printed for the initial tag,
  // and the missing packet size decides the result.
  EXPECT_EQ(w.outcome, SelectOutcome::NoPacketSize);
  // The failure's code line is the packet size's line: no separate trace of the 0.
  EXPECT_EQ(w.lines, (std::vector<std::string>{"code 0106240B", "line Huh?",
                                               "failure frame-size 00000000"}));
}

TEST(WalkTraceTest, OverrunFailsWithoutAMessage) {
  Bytes report = OneSetting(0x0B20);
  report.back() = 0;
  // The descriptor claims 20 bytes and has 3. By then a usable endpoint of 1600 bytes has been
  // found, so the overrun is the only reason for the failure.
  Append(report, {20, 0x24, 0x0D});
  const Walk w = RunWalk(report, Opts());
  EXPECT_EQ(w.outcome, SelectOutcome::Overrun);
  for (const auto& line : w.lines) EXPECT_EQ(line.rfind("failure", 0), std::string::npos);
}

// ---- Odd reports seen from cameras and damaged reports ---------------------------------------

// Reads a report written as annotated hexadecimal bytes ("#" to the end of a line is a comment).
Bytes HexFixture(const char* name) {
  // A file that cannot be opened gives an empty report, which the test's size check rejects.
  std::ifstream in(std::filesystem::path(ODD_DESCRIPTORS) / name);
  Bytes out;
  std::string line, digits;
  while (std::getline(in, line)) {
    // Without a comment sign find returns npos and substr keeps the whole line. Digits are
    // collected over the whole file, so spacing and line breaks between them do not matter.
    for (char c : line.substr(0, line.find('#')))
      if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  // Digits are taken in pairs; a single digit left at the end is ignored.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

struct OddReportCase {
  const char* name;
  const char* file;
  SelectOutcome outcome;
  // The complete output of the walk in order, so an extra or missing line fails the case as well.
  std::vector<std::string> lines;
};

void PrintTo(const OddReportCase& c, std::ostream* os) { *os << c.name; }

// The frame code 01052422 has length 0x22, 34 bytes, which means two intervals. Codes 400 and 38
// are a size of 1024 and 56 packets: 61,440 / 1024 is 60, rounded down to a multiple of 8. With
// size 0 neither number is traced and the failure line takes their place.
const OddReportCase oddReportCases[] = {
    {"PacketSizeZeroIsReportedOnce",
     "packet-size-zero.hex",
     SelectOutcome::NoPacketSize,
     {"code 0104241B", "code 01052422", "line YUYV", "failure frame-size 00000000"}},
    {"OverrunningLastEndpointIsReadThenFails",
     "last-endpoint-overruns.hex",
     SelectOutcome::Overrun,
     {"code 0104241B", "code 01052422", "line YUYV", "code 00000400", "code 00000038"}},
    {"ShortAudioInterfaceIsPassedOver",
     "short-audio-interface.hex",
     SelectOutcome::Selected,
     {"code 0104241B", "code 01052422", "line YUYV", "code 00000400", "code 00000038"}},
    {"CutFrameOfAnotherWidthIsPassedOver",
     "cut-frame-of-another-width.hex",
     SelectOutcome::Selected,
     {"code 0104241B", "code 01052422", "line YUYV", "code 00000400", "code 00000038"}},
};

class OddReportTest : public testing::TestWithParam<OddReportCase> {};

TEST_P(OddReportTest, TracesAndEnds) {
  const Bytes report = HexFixture(GetParam().file);
  ASSERT_GT(report.size(), 18u);
  const Walk w = RunWalk(report, Opts());
  EXPECT_EQ(w.outcome, GetParam().outcome);
  EXPECT_EQ(w.lines, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OddReportTest, testing::ValuesIn(oddReportCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ChooseFrameIntervalTest, NeverReadsBeyondTheDescriptor) {
  // bFrameIntervalType 255 in a descriptor that holds one interval, then a descriptor that ends
  // before its dwDefaultFrameInterval.
  Bytes d(30, 0);
  // The 30 bytes hold one interval at byte 26, while the type at byte 25 claims 255. The room in
  // the descriptor has to win over that claim.
  d[0] = 30;
  d[1] = 0x24;
  d[2] = 0x05;
  d[25] = 255;
  d[26] = 0x44;
  Bytes cut(24, 0);
  // The default interval takes bytes 21 to 24, so a descriptor of 24 bytes lacks its last byte.
  cut[0] = 24;
  cut[1] = 0x24;
  cut[2] = 0x05;
  const Bytes report =
      ReportBuilder().Device().Config().Streaming(1, 0).Format(0x04, 1).Raw(d).Raw(cut).Build();
  auto model = std::make_unique<DescriptorModel>();
  ParseDescriptors(report.data(), static_cast<ULONG>(report.size()), *model);
  ASSERT_EQ(model->frameCount, 2u);
  CaptureOptions o;
  o.frameIntervalChoice = 1;
  EXPECT_EQ(ChooseFrameInterval(o, *model, model->frames[0]).interval, 0x44u);
  o.frameIntervalChoice = 2;
  // Choice 2 is within the claimed 255 but beyond the one interval present. The result is not
  // found, and not a fallback to the last interval as with a number past an honest list.
  EXPECT_FALSE(ChooseFrameInterval(o, *model, model->frames[0]).found);
  o.frameIntervalChoice = 0;
  // Choice 0 asks for the default interval, which this frame holds only in part.
  EXPECT_FALSE(ChooseFrameInterval(o, *model, model->frames[1]).found);
}

// ---- The room of a frame --------------------------------------------------------------------

TEST(FrameRoomTest, FromTheSizeAndTheCommittedBlock) {
  struct Case {
    ULONG tag, width, height, committed;
    ULONG room;
    bool fits;
  };
  // YUYV needs width x height x 2 whatever was committed. MJPEG takes the larger of that and the
  // committed size, except at 320 x 240: 1280 x 720 needs 1,843,200, so the committed 3,000,000
  // counts. The room never exceeds a slot, which holds 2048 x 1024 x 2 = 4,194,304 bytes, so a
  // separate flag tells whether the frame fits: 2050 x 1024 needs 4,198,400 and does not.
  const Case cases[] = {
      {FormatTagInitial, 0, 0, 0, 153600, true},         // no frame chosen: as ever
      {FormatTagYuyv, 320, 240, 999999, 153600, true},   // YUYV: W x H x 2 exactly
      {FormatTagMjpeg, 320, 240, 999999, 153600, true},  // 320 x 240 MJPEG: as ever
      {FormatTagYuyv, 640, 480, 0, 614400, true},
      {FormatTagMjpeg, 640, 480, 0, 614400, true},          // at least two bytes a pixel
      {FormatTagMjpeg, 1280, 720, 3000000, 3000000, true},  // the committed size
      {FormatTagYuyv, 1920, 1080, 0, 4147200, true},
      {FormatTagMjpeg, 1920, 1080, 0xFFFFFFFF, FrameSlotCapacity, true},  // bounded by a slot
      {FormatTagYuyv, 2048, 1024, 0, FrameSlotCapacity, true},            // exactly a slot
      {FormatTagYuyv, 2050, 1024, 0, FrameSlotCapacity, false},
      {FormatTagMjpeg, 65535, 65535, 0, FrameSlotCapacity, false},  // no 32-bit wrap
  };
  for (const Case& c : cases) {
    StreamSelection s;
    s.formatTag = c.tag;
    s.frameWidth = c.width;
    s.frameHeight = c.height;
    // The committed size is stored low byte first in bytes 18 to 21 of the block. The check after
    // the loop makes sure the accessor reads the same four bytes before the results depend on it.
    for (ULONG i = 0; i < 4; ++i)
      s.commit.bytes[18 + i] = static_cast<std::uint8_t>(c.committed >> (8 * i));
    EXPECT_EQ(s.commit.MaxVideoFrameSize(), c.committed);
    EXPECT_EQ(FrameRoom(s), c.room) << c.width << "x" << c.height;
    EXPECT_EQ(FrameFitsSlot(s), c.fits) << c.width << "x" << c.height;
  }
}

// ---- Real cameras ---------------------------------------------------------------------------

Bytes Fixture(const char* name) {
  std::ifstream in(std::filesystem::path(UVC_DESCRIPTORS) / name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct CameraCase {
  const char* name;
  const char* file;
  // Used twice: to run the selection and to work out the frame size that must be found in it.
  CaptureOptions options;
  ULONG vendor, product, release;
  ULONG tag, format, frame, interval;
  ULONG alt, endpoint, packetSize, packets;
};

// Expected values read off each camera's lsusb listing.
const CameraCase cameraCases[] = {
    {"ISightUyvyTakenAsYuyv", "apple-05ac_8501-builtin-isight.bin", Opts(), 0x05AC, 0x8501, 0x0189,
     FormatTagYuyv, 1, 3, 333333, 1, 0x82, 3072, 16},
    {"ISightRangeMaximum", "apple-05ac_8501-builtin-isight.bin",
     Opts([](auto& o) { o.frameIntervalChoice = 2; }), 0x05AC, 0x8501, 0x0189, FormatTagYuyv, 1, 3,
     333333, 1, 0x82, 3072, 16},
    {"LifeCamMjpegLast", "microsoft-045e_0729-lifecam-show.bin", Opts(), 0x045E, 0x0729, 0x0100,
     FormatTagMjpeg, 2, 3, 666667, 7, 0x82, 3072, 16},
    {"LifeCamUncompressedSetting4", "microsoft-045e_0729-lifecam-show.bin", Opts([](auto& o) {
       // Without the limit this camera ends on setting 7 with 3072 bytes. Limit 4 stops at 1536
       // bytes, for which 40 packets fill 61,440 bytes exactly.
       OnlyUncompressed(o);
       o.alternateSettingLimit = 4;
     }),
     0x045E, 0x0729, 0x0100, FormatTagYuyv, 1, 3, 666667, 4, 0x82, 1536, 40},
    {"Pro9000ThirdInterval", "logitech-046d_0809-webcam-pro-9000.bin",
     Opts([](auto& o) { o.frameIntervalChoice = 3; }), 0x046D, 0x0809, 0x0010, FormatTagMjpeg, 2, 4,
     500000, 11, 0x81, 3060, 16},
    {"Pro9000Setting8", "logitech-046d_0809-webcam-pro-9000.bin",
     Opts([](auto& o) { o.alternateSettingLimit = 8; }), 0x046D, 0x0809, 0x0010, FormatTagMjpeg, 2,
     4, 333333, 8, 0x81, 1600, 32},
    {"C920PassesOverFrameBased", "logitech-046d_082d-hd-pro-webcam-c920.bin", Opts(), 0x046D,
     0x082D, 0x0011, FormatTagMjpeg, 3, 6, 333333, 11, 0x81, 3060, 16},
    {"C920UncompressedLastInterval", "logitech-046d_082d-hd-pro-webcam-c920.bin", Opts([](auto& o) {
       OnlyUncompressed(o);
       // Nine is more than the camera's list has, so the last interval is expected, 2000000.
       o.frameIntervalChoice = 9;
     }),
     0x046D, 0x082D, 0x0011, FormatTagYuyv, 1, 6, 2000000, 11, 0x81, 3060, 16},
    {"HpSecondInterval", "liteon-04ca_706e-hp-hd-camera.bin",
     Opts([](auto& o) { o.frameIntervalChoice = 2; }), 0x04CA, 0x706E, 0x0005, FormatTagMjpeg, 2, 3,
     666666, 7, 0x81, 3072, 16},
    // The size option: the same rules at 640 x 480 and 1280 x 720.
    {"ISightVga", "apple-05ac_8501-builtin-isight.bin", Opts(Size(640, 480)), 0x05AC, 0x8501,
     0x0189, FormatTagYuyv, 1, 1, 333333, 1, 0x82, 3072, 16},
    {"ISightHasNo720p", "apple-05ac_8501-builtin-isight.bin", Opts(Size(1280, 720)), 0x05AC, 0x8501,
     0x0189, FormatTagInitial, 0, 0, 0, 1, 0x82, 3072, 16},
    {"HpMjpeg720p", "liteon-04ca_706e-hp-hd-camera.bin", Opts(Size(1280, 720)), 0x04CA, 0x706E,
     0x0005, FormatTagMjpeg, 2, 8, 333333, 7, 0x81, 3072, 16},
    {"HpUncompressedVga", "liteon-04ca_706e-hp-hd-camera.bin", Opts([](auto& o) {
       Size(640, 480)(o);
       // Without this the same camera and size would yield its MJPEG format, as the other cases
       // for it show.
       OnlyUncompressed(o);
     }),
     0x04CA, 0x706E, 0x0005, FormatTagYuyv, 1, 1, 333333, 7, 0x81, 3072, 16},
    {"Pro9000Mjpeg720p", "logitech-046d_0809-webcam-pro-9000.bin", Opts(Size(1280, 720)), 0x046D,
     0x0809, 0x0010, FormatTagMjpeg, 2, 14, 1000000, 11, 0x81, 3060, 16},
    {"C920Mjpeg720pPassesOverFrameBased", "logitech-046d_082d-hd-pro-webcam-c920.bin",
     Opts(Size(1280, 720)), 0x046D, 0x082D, 0x0011, FormatTagMjpeg, 3, 15, 333333, 11, 0x81, 3060,
     16},
    {"C920Uncompressed720p", "logitech-046d_082d-hd-pro-webcam-c920.bin", Opts([](auto& o) {
       Size(1280, 720)(o);
       OnlyUncompressed(o);
     }),
     0x046D, 0x082D, 0x0011, FormatTagYuyv, 1, 15, 1000000, 11, 0x81, 3060, 16},
};

void PrintTo(const CameraCase& c, std::ostream* os) { *os << c.name; }

class CameraTest : public testing::TestWithParam<CameraCase> {};

TEST_P(CameraTest, FindsAndSelects) {
  const CameraCase& c = GetParam();
  // There is no fixture class to do this. The reset at the start is needed as well as the one at
  // the end, because a failing ASSERT returns early and skips the latter.
  FakeUsb::Instance().Reset();
  const Bytes report = Fixture(c.file);
  ASSERT_GT(report.size(), 18u);
  FakeUsb::Instance().SetDevices({report});
  auto engine = std::make_unique<CaptureEngine>();
  RecordingHost host;
  engine->host = &host;
  engine->usb = &FakeUsb::Backend();
  engine->options = c.options;
  // The search loads the report that the selection then walks, so these two calls must come in
  // this order.
  ASSERT_TRUE(FindCamera(*engine));
  ASSERT_EQ(SelectStream(*engine), SelectOutcome::Selected);
  const StreamSelection& s = engine->selection;
  EXPECT_EQ(s.vendorId, c.vendor);
  EXPECT_EQ(s.productId, c.product);
  EXPECT_EQ(s.deviceRelease, c.release);
  EXPECT_EQ(s.formatTag, c.tag);
  EXPECT_EQ(s.probe.FormatIndex(), c.format);
  EXPECT_EQ(s.probe.FrameIndex(), c.frame);
  EXPECT_EQ(s.probe.FrameInterval(), c.interval);
  EXPECT_EQ(s.alternateSetting, c.alt);
  EXPECT_EQ(s.interfaceNumber, 1u);
  EXPECT_EQ(s.endpointAddress, c.endpoint);
  EXPECT_EQ(s.packetSize, c.packetSize);
  EXPECT_EQ(s.packetsPerBuffer, c.packets);
  // A camera without the wanted size still counts as selected, with its setting and packet size.
  // Its frame width and height then stay 0 and do not repeat the size asked for.
  const bool chosen = c.tag != FormatTagInitial;
  EXPECT_EQ(s.frameWidth, chosen ? c.options.frameWidth : 0u);
  EXPECT_EQ(s.frameHeight, chosen ? c.options.frameHeight : 0u);
  EXPECT_TRUE(host.Failures().empty());
  FakeUsb::Instance().Reset();
}

TEST(OfferedFrameSizesTest, ListsEachFormatsSizesInReportOrder) {
  auto model = std::make_unique<DescriptorModel>();
  const Bytes isight = Fixture("apple-05ac_8501-builtin-isight.bin");
  ParseDescriptors(isight.data(), static_cast<ULONG>(isight.size()), *model);
  EXPECT_EQ(OfferedFrameSizes(*model), "YUYV (format 1) 640x480 352x288 320x240");
  // The frame-based format of this camera is passed over: it cannot be streamed.
  const Bytes c920 = Fixture("logitech-046d_082d-hd-pro-webcam-c920.bin");
  // The same model is filled a second and a third time, so each parse has to discard the earlier
  // contents completely.
  ParseDescriptors(c920.data(), static_cast<ULONG>(c920.size()), *model);
  const std::string offered = OfferedFrameSizes(*model);
  // rfind with position 0 tests for a beginning. The camera offers more sizes than are spelled out
  // here.
  EXPECT_EQ(offered.rfind("YUYV (format 1) 640x480 160x90 160x120 176x144 320x180 320x240", 0), 0u)
      << offered;
  EXPECT_NE(offered.find("; MJPG (format 3) 640x480 "), std::string::npos) << offered;
  EXPECT_EQ(offered.find("format 2"), std::string::npos) << offered;
  // Eighteen bytes are the device descriptor alone: no interface, hence no format, and none of the
  // earlier camera's sizes may remain.
  ParseDescriptors(isight.data(), 18, *model);
  EXPECT_EQ(OfferedFrameSizes(*model), "none");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CameraTest, testing::ValuesIn(cameraCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A camera that offers many frame sizes in both formats, each with six intervals, the 320 x 240
// frame last: a report of `length` bytes (padded by a vendor-specific descriptor), in which the
// MJPEG 320 x 240 frame lies beyond the first 4,096 bytes.
Bytes ManySizesCamera(std::size_t length) {
  const std::vector<ULONG> intervals = {333333, 400000, 500000, 666666, 1000000, 2000000};
  ReportBuilder b;
  b.Device(0x1234, 0x4490, 0x0100).Config().VideoControl(0).Streaming(1, 0).InputHeader();
  constexpr std::uint8_t OtherSizes = 42;
  for (const std::uint8_t format : {std::uint8_t{0x04}, std::uint8_t{0x06}}) {
    const std::uint8_t frame = format == 0x04 ? 0x05 : 0x07;
    // The frame count includes the 320 x 240 frame added after the loop, 43 in all.
    b.Format(format, format == 0x04 ? 1 : 2, OtherSizes + 1);
    for (ULONG i = 0; i < OtherSizes; ++i) {  // 4:3 sizes from 96 x 72, 320 x 240 left out
      // Step 14 would give 96 + 224 = 320 by 72 + 168 = 240, the size reserved for the last frame,
      // so the steps jump from 13 to 15. Otherwise that size would appear twice in a format.
      const ULONG step = i < 14 ? i : i + 1;
      b.Frame(frame, static_cast<std::uint8_t>(i + 1), 96 + 16 * step, 72 + 12 * step, 333333,
              intervals);
    }
    b.Frame(frame, OtherSizes + 1, 320, 240, 333333, intervals);
  }
  // Three alternate settings follow later, each an interface descriptor of 9 bytes and an endpoint
  // of 7. Their 48 bytes must be counted now for the padding to come out right.
  const std::size_t settings = 3 * (9 + 7);
  const std::size_t pad = length - b.Build().size() - settings;
  // The padding is a single descriptor: it needs at least its length and type bytes, and its
  // length must fit one byte. If the sizes or intervals above change, the requested length may
  // have to change too.
  EXPECT_TRUE(pad >= 2 && pad <= 255) << pad;
  Bytes vendor(pad, 0);
  vendor[0] = static_cast<std::uint8_t>(pad);
  vendor[1] = 0x41;
  b.Raw(vendor);
  std::uint8_t alt = 1;
  for (ULONG size : {0x0080u, 0x0B20u, 0x1400u}) b.Streaming(1, alt++).Endpoint(0x81, size);
  return b.Build();
}

TEST(LongReportTest, ACameraWithAReportOverFourKibibytesIsFoundAndSelected) {
  const Bytes report = ManySizesCamera(4490);
  ASSERT_EQ(report.size(), 4490u);
  FakeUsb::Instance().Reset();
  FakeUsb::Instance().SetDevices({report});
  auto engine = std::make_unique<CaptureEngine>();
  RecordingHost host;
  engine->host = &host;
  engine->usb = &FakeUsb::Backend();
  ASSERT_TRUE(FindCamera(*engine));
  EXPECT_EQ(engine->report.length, 4490u);
  EXPECT_EQ(engine->selection.productId, 0x4490u);
  ASSERT_EQ(SelectStream(*engine), SelectOutcome::Selected);
  const StreamSelection& s = engine->selection;
  // The wanted frame was added last in the last format, so it is the model's final frame. A frame
  // takes 26 + 6 x 4 = 50 bytes and the two formats hold 86 of them, 4,300 bytes, which puts this
  // one beyond 4,096.
  const FrameDescriptor& chosen = engine->descriptors.frames[engine->descriptors.frameCount - 1];
  EXPECT_GT(chosen.offset, 4096u);
  EXPECT_EQ(s.formatTag, FormatTagMjpeg);
  EXPECT_EQ(s.probe.FormatIndex(), 2u);
  EXPECT_EQ(s.probe.FrameIndex(), 43u);
  EXPECT_EQ(s.probe.FrameInterval(), 333333u);
  EXPECT_EQ(s.alternateSetting, 3u);
  EXPECT_EQ(s.packetSize, 3072u);
  EXPECT_EQ(s.packetsPerBuffer, 16u);
  // In 2B072432 the index is 43, the subtype 7 and the length 0x32, 50 bytes. The last codes are
  // 3072 and 16.
  EXPECT_EQ(host.Lines(), (std::vector<std::string>{"code 0104241B", "code 2B052432",
                                                    "code 0206240B", "code 2B072432", "line MJPG",
                                                    "code 00000C00", "code 00000010"}));
  FakeUsb::Instance().Reset();
}

TEST(CameraTruncationTest, EveryCutOfARealReportFailsOrStaysConsistent) {
  // A report cut anywhere either ends exactly on a descriptor boundary or overruns.
  const Bytes full = Fixture("logitech-046d_0809-webcam-pro-9000.bin");
  ASSERT_FALSE(full.empty());
  std::size_t boundaries = 0;
  // Starts at one byte and stops one short of the whole, so every report tried here is really cut.
  for (std::size_t cut = 1; cut < full.size(); ++cut) {
    const Walk w = RunWalk(Bytes(full.begin(), full.begin() + static_cast<long>(cut)), Opts());
    if (w.outcome == SelectOutcome::Selected) {
      // Counts the cuts that still give a usable stream. A cut on a descriptor boundary before the
      // first usable endpoint is not among them; it ends without a packet size.
      ++boundaries;
      EXPECT_NE(w.selection.packetSize, 0u);
    } else {
      // Cutting shortens the last descriptor's data but not the length it claims, so the outcome
      // for a short descriptor is not expected.
      EXPECT_TRUE(w.outcome == SelectOutcome::Overrun || w.outcome == SelectOutcome::NoPacketSize)
          << cut;
    }
  }
  // Makes sure that the branch for a successful selection was reached at least once.
  EXPECT_GT(boundaries, 0u);
}

}  // namespace
