// The USB/IP client against camsim, through the nine operations the programs use: the device
// list and report (built-in descriptors and a real camera's set), the stream start a program
// makes (configuration, probe and commit, alternate setting), at least 100 frames per format
// with their payload headers checked, the pace, --frames content byte for byte, cancel and
// close, and camsim going away and coming back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "CamsimProcess.h"
#include "Descriptors.h"
#include "IsoStatus.h"
#include "RemoteEnv.h"
#include "ScriptedServer.h"
#include "UsbCalls.h"

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int WaitMs = 30000;

// camsim as a child process on a free loopback port (or the one asked for).
class Camsim : public testsupport::CamsimProcess {
 public:
  explicit Camsim(const std::vector<std::string>& args, int port = 0)
      : CamsimProcess(CAMSIM_PATH, args, port) {}
};

// Reads the last device's report (the remote one: it comes after the local ones).
Bytes LastReport() {
  // Devices are numbered from 1, so the count is also the number of the last device. The length
  // goes in as the room in the buffer and comes back as the report's size, to which the buffer is
  // then cut. The checks are EXPECT, because ASSERT can't be used in a function that returns a
  // value.
  ULONG count = 0;
  EXPECT_EQ(UsbCountDevices(&count), NO_ERROR);
  Bytes report(DeviceReportCapacity);
  ULONG length = DeviceReportCapacity;
  EXPECT_EQ(UsbReadDeviceReport(count, &length, report.data()), NO_ERROR);
  report.resize(length);
  return report;
}

std::string Fixture(const char* name) {
  return std::string(CAMTOOLS_FIXTURES) + "/uvc-descriptors/" + name;
}

// What a program takes from the report: the streaming interface's formats and 320x240 frames,
// and its alternate setting with the largest isochronous IN endpoint.
struct Choice {
  // 0xFF and the zeros below mean "not found". UVC numbers formats and frames from 1, so 0 can't
  // be mistaken for a real one.
  std::uint8_t interfaceNumber = 0xFF;
  std::uint8_t yuyvFormat = 0, yuyvFrame = 0, mjpegFormat = 0, mjpegFrame = 0;
  std::uint8_t alternateSetting = 0;
  std::uint8_t endpointAddress = 0;
  // Bytes per service interval, with the extra transactions of a high-bandwidth endpoint counted
  // in. It doubles as the best size so far while the report is walked.
  ULONG packetSize = 0;
};

// One pass over the descriptors, which carry no links to each other: an endpoint belongs to the
// interface last seen and a frame to the format last seen, so the loop carries both along.
Choice Walk(const Bytes& report) {
  Choice c;
  std::uint8_t interface = 0, alternate = 0, subclass = 0, lastFormat = 0, lastKind = 0;
  // The walk starts after the 18-byte device descriptor and steps by each descriptor's own length
  // byte. A length below 2 ends it, since a length of 0 would otherwise keep it on the same spot
  // for ever.
  for (std::size_t at = 18; at + 2 <= report.size() && report[at] >= 2; at += report[at]) {
    const std::uint8_t* d = &report[at];
    if (d[1] == 0x04) {
      interface = d[2];
      alternate = d[3];
      subclass = d[6];
    } else if (d[1] == 0x05 && subclass == 2 && (d[2] & 0x80) && (d[3] & 3) == 1) {
      // The low 11 bits of wMaxPacketSize are the size and the next two the additional
      // transactions. For 0x1400 that is 1024 bytes and 2 more transactions, so 1024 × 3 = 3072.
      std::uint16_t w = static_cast<std::uint16_t>(d[4] | (d[5] << 8));
      ULONG size = (w & 0x7FFu) * (1 + ((w >> 11) & 3u));
      // Strictly larger, so of several alternate settings with the same packet size the first is
      // kept.
      if (size > c.packetSize) {
        c.packetSize = size;
        c.alternateSetting = alternate;
        c.endpointAddress = d[2];
        c.interfaceNumber = interface;
      }
    } else if (d[1] == 0x24 && subclass == 2) {
      // 0x04 and 0x06 are the uncompressed and MJPEG format descriptors, 0x05 and 0x07 their frame
      // descriptors. The format's number is remembered because a frame descriptor holds only its
      // own.
      if (d[2] == 0x04 || d[2] == 0x06) {
        lastKind = d[2];
        lastFormat = d[3];
      } else if ((d[2] == 0x05 || d[2] == 0x07) && (d[5] | (d[6] << 8)) == 320 &&
                 (d[7] | (d[8] << 8)) == 240) {
        // When a format lists 320x240 more than once, the later entry overwrites the earlier one.
        if (lastKind == 0x04) {
          c.yuyvFormat = lastFormat;
          c.yuyvFrame = d[3];
        } else {
          c.mjpegFormat = lastFormat;
          c.mjpegFrame = d[3];
        }
      }
    }
  }
  return c;
}

// One reassembled frame without its payload headers. The time is when the test read the frame's
// last packet out of a completed buffer, not when the packet arrived.
struct Frame {
  Bytes bytes;
  bool fid = false;
  Clock::time_point end;
};

// One camera opened and streaming the way the capture code drives it: eight 60 KiB buffers,
// packets per buffer a multiple of eight, every completed buffer read in order and queued again.
class Streamer {
 public:
  static constexpr std::size_t Buffers = 8;
  // 61440 still fits the descriptor's 16-bit dataLength, whose limit is 65535; a full 64 KiB would
  // wrap to 0.
  static constexpr ULONG DataArea = 61440;

  // Opens the camera by the IDs in the report's device descriptor, which are little-endian at
  // offsets 8, 10 and 12. The report must have an isochronous IN endpoint on a streaming
  // interface, because its packet size is a divisor below.
  explicit Streamer(const Bytes& report) : choice_(Walk(report)) {
    std::uint16_t vendor = static_cast<std::uint16_t>(report[8] | (report[9] << 8));
    std::uint16_t product = static_cast<std::uint16_t>(report[10] | (report[11] << 8));
    std::uint16_t release = static_cast<std::uint16_t>(report[12] | (report[13] << 8));
    opened_ = UsbOpenDevice(&handle_, vendor, product, release, 0) == NO_ERROR;
    DosCreateEventSem(nullptr, &event_, DC_SEM_SHARED, 0);
    // Integer division rounds down to whole groups of eight. With 3072-byte packets 20 fit and 16
    // are used; with 1024-byte packets 60 fit and 56 are used.
    packets_ = (DataArea / choice_.packetSize) / 8 * 8;
  }
  // Streaming stops first, because queued transfers point into this object's buffers and
  // descriptors. The semaphore goes last, since completions post it.
  ~Streamer() {
    if (streaming_) Stop();
    if (opened_) UsbCloseDevice(handle_);
    DosCloseEventSem(event_);
  }
  bool Opened() const { return opened_; }
  USBHANDLE Handle() const { return handle_; }
  HEV Event() const { return event_; }

  // SET_CONFIGURATION, probe SET_CUR and GET_CUR, commit SET_CUR, SET_INTERFACE: the committed
  // block.
  Bytes Start(std::uint8_t format, std::uint8_t frame, std::uint32_t interval) {
    // 26 bytes is the length of the UVC 1.0 probe and commit block.
    Bytes probe(26, 0);
    probe[0] = 1;  // bmHint: keep the frame interval
    probe[2] = format;
    probe[3] = frame;
    // The interval is stored low byte first, in units of 100 ns: 166666 is 0x00028B0A and becomes
    // 0A 8B 02 00.
    for (unsigned i = 0; i < 4; ++i) probe[4 + i] = static_cast<std::uint8_t>(interval >> (8 * i));
    Bytes commit(26, 0);
    EXPECT_EQ(UsbControlTransfer(handle_, 0x00, 0x09, 1, 0, 0, nullptr, 0), NO_ERROR);
    EXPECT_EQ(UsbControlTransfer(handle_, 0x21, 0x01, 0x0100, 1, 26, probe.data(), 0), NO_ERROR);
    EXPECT_EQ(UsbControlTransfer(handle_, 0xA1, 0x81, 0x0100, 1, 26, commit.data(), 0), NO_ERROR);
    // What is committed is the block the camera answered to the probe, not the one asked for, so
    // any value it adjusted is taken over.
    EXPECT_EQ(UsbControlTransfer(handle_, 0x21, 0x01, 0x0200, 1, 26, commit.data(), 0), NO_ERROR);
    Bytes committed(26, 0);
    EXPECT_EQ(UsbControlTransfer(handle_, 0xA1, 0x81, 0x0200, 1, 26, committed.data(), 0),
              NO_ERROR);
    // The alternate setting comes before the pipe: the isochronous endpoint exists only in that
    // setting.
    EXPECT_EQ(UsbControlTransfer(handle_, 0x01, 0x0B, choice_.alternateSetting,
                                 choice_.interfaceNumber, 0, nullptr, 0),
              NO_ERROR);
    EXPECT_EQ(UsbOpenIsoPipe(handle_, choice_.endpointAddress, choice_.alternateSetting, 8,
                             choice_.packetSize),
              NO_ERROR);
    // All buffers are queued before the first completion is read, so that buffer 0 is the first to
    // complete, as Collect expects. The checks above don't stop this method; callers that depend
    // on them look at HasFailure afterwards.
    for (std::size_t i = 0; i < Buffers; ++i) Queue(i);
    streaming_ = true;
    return committed;
  }

  // Hands buffer i to the USB side, which owns it until its completion is posted. The packet
  // lengths are filled in anew each time, because the completion replaces them with the received
  // lengths.
  void Queue(std::size_t i) {
    IsoTransferDescriptor& d = descriptors_[i];
    d.dataLength = static_cast<std::uint16_t>(DataArea);
    for (ULONG k = 0; k < packets_; ++k)
      d.packetLength[k] = static_cast<std::uint16_t>(choice_.packetSize);
    queueResult_ = UsbQueueIsoTransfer(handle_, choice_.endpointAddress, choice_.alternateSetting,
                                       event_, &d, data_[i].data(), choice_.packetSize, packets_);
    // A refused transfer never posts, so it must not be counted, or Collect would wait for it
    // while draining.
    if (queueResult_ == NO_ERROR) ++inFlight_;
  }

  // Reads completions until `count` more frames are complete or a failure; checks every
  // payload header on the way.
  // After a failed queueing it goes on reading the buffers still queued (so that their status
  // is seen) and fails once none is left.
  ::testing::AssertionResult Collect(std::size_t count, std::vector<Frame>* frames) {
    // The target counts from what the vector already holds. More frames than asked for may be
    // added, since a wake-up is worked through to its last posted buffer.
    std::size_t target = frames->size() + count;
    APIRET failedQueue = NO_ERROR;
    while (frames->size() < target) {
      if (failedQueue != NO_ERROR && inFlight_ == 0)
        return ::testing::AssertionFailure() << "queue " << failedQueue;
      APIRET rc = DosWaitEventSem(event_, 5000);
      // Five seconds without a single completion count as a hang.
      if (rc != NO_ERROR) return ::testing::AssertionFailure() << "wait " << rc;
      ULONG posts = 0;
      // The reset returns how many posts have gathered since the last one, and each post stands
      // for one completed buffer. Three posts mean three buffers to read; taking just one per
      // wake-up would leave current_ behind.
      if (DosResetEventSem(event_, &posts) != NO_ERROR) continue;
      for (ULONG n = 0; n < posts; ++n) {
        std::size_t i = current_;
        current_ = (current_ + 1) % Buffers;
        --inFlight_;
        const IsoTransferDescriptor& d = descriptors_[i];
        // A failed buffer has no usable packets, and the frame it interrupts can't be completed,
        // so the part gathered so far is dropped too.
        if (d.status != 0) {
          failedBuffers_++;
          assembling_.clear();
        } else {
          for (ULONG k = 0; k < packets_; ++k) {
            auto result = Packet(&data_[i][k * choice_.packetSize], d.packetLength[k], frames);
            if (!result) return result;
          }
        }
        // Once a queueing has failed nothing is queued again. inFlight_ then falls by one per
        // completion until the check at the top of the loop ends the collecting.
        if (failedQueue != NO_ERROR) continue;
        Queue(i);
        failedQueue = queueResult_;
      }
    }
    return ::testing::AssertionSuccess();
  }

  void Stop() {
    EXPECT_EQ(
        UsbCancelIsoTransfers(handle_, choice_.endpointAddress, choice_.alternateSetting, event_),
        NO_ERROR);
    EXPECT_EQ(UsbCloseIsoPipe(handle_, choice_.endpointAddress, choice_.alternateSetting),
              NO_ERROR);
    // The return to alternate setting 0 is not checked: when camsim has been killed, no device is
    // left to answer it.
    UsbControlTransfer(handle_, 0x01, 0x0B, 0, choice_.interfaceNumber, 0, nullptr, 0);
    streaming_ = false;
  }

  // The test cancelled and closed the pipe itself.
  void Stopped() { streaming_ = false; }
  const Choice& Chosen() const { return choice_; }
  ULONG PacketsPerBuffer() const { return packets_; }
  std::array<Bytes, Buffers>& Data() { return data_; }
  int FailedBuffers() const { return failedBuffers_; }
  APIRET LastQueueResult() const { return queueResult_; }

 private:
  ::testing::AssertionResult Packet(const std::uint8_t* p, std::uint16_t length,
                                    std::vector<Frame>* frames) {
    // An isochronous packet may come in empty; that is no error and carries no header.
    if (length == 0) return ::testing::AssertionSuccess();
    // Twelve bytes are the 2 fixed header bytes, 4 of PTS and 6 of SCR, so a header with both
    // fields has exactly this length.
    if (length < 12 || p[0] != 12)
      return ::testing::AssertionFailure() << "header length " << int(p[0]) << " in " << length;
    std::uint8_t info = p[1];
    if ((info & 0x0C) != 0x0C) return ::testing::AssertionFailure() << "PTS/SCR missing";
    if (info & 0x40) return ::testing::AssertionFailure() << "ERR set";
    bool fid = info & 0x01;
    if (length == 12 && !(info & 0x02)) return ::testing::AssertionSuccess();  // between frames
    // FID must stay the same from a frame's first byte to its end-of-frame packet. A change while
    // bytes are waiting means that the end was lost.
    if (!assembling_.empty() && fid != fid_)
      return ::testing::AssertionFailure() << "FID changed inside a frame";
    // A new frame must have the other FID than the frame before it. The comparison uses the
    // caller's vector, so the first frame after the vector was cleared is not checked here.
    if (assembling_.empty() && !frames->empty() && fid == frames->back().fid && sawEnd_)
      return ::testing::AssertionFailure() << "FID did not toggle";
    fid_ = fid;
    assembling_.insert(assembling_.end(), p + 12, p + length);
    // Bit 1 marks the frame's last packet. Its payload was added above, so the frame is whole at
    // this point.
    if (info & 0x02) {
      frames->push_back(Frame{std::move(assembling_), fid, Clock::now()});
      // A moved-from vector has no guaranteed content; clearing it makes sure the next frame
      // starts empty.
      assembling_.clear();
      sawEnd_ = true;
    }
    return ::testing::AssertionSuccess();
  }

  Choice choice_;
  USBHANDLE handle_ = 0;
  bool opened_ = false;
  bool streaming_ = false;
  HEV event_ = 0;
  ULONG packets_ = 0;
  // Sized once and never resized, because queued transfers hold pointers into these buffers.
  std::array<Bytes, Buffers> data_{[] {
    std::array<Bytes, Buffers> a;
    for (Bytes& b : a) b.assign(DataArea, 0);
    return a;
  }()};
  std::array<IsoTransferDescriptor, Buffers> descriptors_{};
  // The buffer that completes next. Buffers complete in the order they were queued and are queued
  // again in that same order, so stepping round the ring is enough.
  std::size_t current_ = 0;
  APIRET queueResult_ = NO_ERROR;
  std::size_t inFlight_ = 0;  // queued and not yet read back
  Bytes assembling_;
  bool fid_ = false;
  bool sawEnd_ = false;
  int failedBuffers_ = 0;
};

// Reads the frame interval back from bytes 4 to 7, the reverse of what Start writes. Each byte is
// widened first, so that the shift by 24 happens in an unsigned 32-bit value.
std::uint32_t Interval(const Bytes& block) {
  return std::uint32_t{block[4]} | (std::uint32_t{block[5]} << 8) |
         (std::uint32_t{block[6]} << 16) | (std::uint32_t{block[7]} << 24);
}

}  // namespace

TEST(Camsim, ReportIsCamsimsDescriptorsByteForByte) {
  // Taken before camsim starts; the remote camera must then add exactly one.
  ULONG local = LocalDevices();
  struct Case {
    std::vector<std::string> args;
    Bytes expected;
  } cases[] = {
      {{},
       camsim::BuildBuiltinReport({camsim::FormatKind::Uncompressed, camsim::FormatKind::Mjpeg})},
      {{"--formats", "mjpeg,yuyv"},
       camsim::BuildBuiltinReport({camsim::FormatKind::Mjpeg, camsim::FormatKind::Uncompressed})},
      {{"--descriptors", Fixture("logitech-046d_0809-webcam-pro-9000.bin")},
       scripted::ReadFile(Fixture("logitech-046d_0809-webcam-pro-9000.bin"))},
      {{"--descriptors", Fixture("liteon-04ca_706e-hp-hd-camera.bin")},
       scripted::ReadFile(Fixture("liteon-04ca_706e-hp-hd-camera.bin"))},
  };
  for (const Case& c : cases) {
    Camsim sim(c.args);
    ASSERT_NE(sim.Port(), 0);
    RemoteEnv env(sim.Address());
    ULONG count = 0;
    ASSERT_EQ(UsbCountDevices(&count), NO_ERROR);
    EXPECT_EQ(count, local + 1);
    EXPECT_EQ(LastReport(), c.expected) << (c.args.empty() ? "built-in" : c.args.back());
    // The report's import is given up: the camera opens at once.
    Streamer streamer(c.expected);
    EXPECT_TRUE(streamer.Opened());
  }
}

TEST(Camsim, StreamsAHundredFramesInEachFormatAtTheCommittedPace) {
  Camsim sim({});
  ASSERT_NE(sim.Port(), 0);
  RemoteEnv env(sim.Address());
  Bytes report = LastReport();
  constexpr std::uint32_t Interval60 = 166666;
  for (bool mjpeg : {false, true}) {
    SCOPED_TRACE(mjpeg ? "mjpeg" : "yuyv");
    Streamer streamer(report);
    ASSERT_TRUE(streamer.Opened());
    const Choice& c = streamer.Chosen();
    Bytes committed = streamer.Start(mjpeg ? c.mjpegFormat : c.yuyvFormat,
                                     mjpeg ? c.mjpegFrame : c.yuyvFrame, Interval60);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(committed[2], mjpeg ? c.mjpegFormat : c.yuyvFormat);
    EXPECT_EQ(committed[3], mjpeg ? c.mjpegFrame : c.yuyvFrame);
    EXPECT_EQ(Interval(committed), Interval60);
    std::vector<Frame> frames;
    // The first frames may begin before the stream is seen: skip two, then measure 120.
    ASSERT_TRUE(streamer.Collect(2, &frames));
    frames.clear();
    ASSERT_TRUE(streamer.Collect(121, &frames));
    EXPECT_EQ(streamer.FailedBuffers(), 0);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Bytes& f = frames[i].bytes;
      if (mjpeg) {
        ASSERT_GE(f.size(), 4u) << i;
        EXPECT_EQ(f[0], 0xFF) << i;
        EXPECT_EQ(f[1], 0xD8) << i;
        EXPECT_EQ(f[f.size() - 2], 0xFF) << i;
        EXPECT_EQ(f[f.size() - 1], 0xD9) << i;
      } else {
        EXPECT_EQ(f.size(), 153600u) << i;
      }
      if (i > 0) {
        EXPECT_NE(frames[i].fid, frames[i - 1].fid) << i;
      }
    }
    double seconds = std::chrono::duration<double>(frames.back().end - frames.front().end).count();
    double perFrame = seconds / static_cast<double>(frames.size() - 1);
    double expected = Interval60 / 1e7;
    // A camera that runs fast is wrong whatever the load; one that runs slow may only be starved
    // of a core (ThreadSanitizer on a loaded machine measured 2.3 times the interval), so the
    // upper bound only catches an interval read wrongly by an order of magnitude.
    EXPECT_GE(perFrame, expected * 0.95) << "measured " << perFrame * 1000 << " ms";
    EXPECT_LE(perFrame, expected * 4) << "measured " << perFrame * 1000 << " ms";
    std::printf("%s: %zu frames, %.3f ms per frame (committed %.3f ms)\n", mjpeg ? "mjpeg" : "yuyv",
                frames.size(), perFrame * 1000, expected * 1000);
    streamer.Stop();
  }
}

TEST(Camsim, FramesFromFilesArriveByteForByte) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  auto randomBytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(random());
    return b;
  };
  // Only the start and end markers are JPEG; the content between them is random. The sizes differ,
  // 5004 and 17005 bytes, so the two frames can't be confused.
  Bytes jpegA = scripted::Concat({{0xFF, 0xD8}, randomBytes(5000), {0xFF, 0xD9}});
  Bytes jpegB = scripted::Concat({{0xFF, 0xD8}, randomBytes(17001), {0xFF, 0xD9}});
  Bytes yuyv = randomBytes(153600);
  // A writable array, because mkdtemp puts the real name in place of the X's.
  char dir[] = "/tmp/usb-frames-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  auto write = [&](const char* name, const Bytes& bytes) {
    std::string path = std::string(dir) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
  };
  std::string a = write("a.jpg", jpegA), b = write("b.jpg", jpegB), y = write("y.yuv", yuyv);
  struct Case {
    std::string files;
    bool mjpeg;
    std::vector<Bytes> cycle;
  } cases[] = {{a + "," + b, true, {jpegA, jpegB}}, {y, false, {yuyv}}};
  for (const Case& c : cases) {
    Camsim sim({"--frames", c.files, "--fps", "120"});
    ASSERT_NE(sim.Port(), 0);
    RemoteEnv env(sim.Address());
    Streamer streamer(LastReport());
    ASSERT_TRUE(streamer.Opened());
    const Choice& choice = streamer.Chosen();
    streamer.Start(c.mjpeg ? choice.mjpegFormat : choice.yuyvFormat,
                   c.mjpeg ? choice.mjpegFrame : choice.yuyvFrame, 333333);
    std::vector<Frame> frames;
    ASSERT_TRUE(streamer.Collect(2, &frames));
    frames.clear();
    // Six frames run through the two-file cycle three times.
    ASSERT_TRUE(streamer.Collect(6, &frames));
    // Find where the cycle stands, then every frame follows it.
    std::size_t phase = 0;
    while (phase < c.cycle.size() && frames[0].bytes != c.cycle[phase]) ++phase;
    // Checked before phase is used as an index. If the first frame is jpegB, phase is 1, and frame
    // 1 is compared with entry (1 + 1) % 2 = 0, jpegA.
    ASSERT_LT(phase, c.cycle.size()) << "first frame is none of the files";
    for (std::size_t i = 0; i < frames.size(); ++i)
      EXPECT_EQ(frames[i].bytes, c.cycle[(phase + i) % c.cycle.size()]) << i;
    streamer.Stop();
  }
  // The files go first, since rmdir removes only an empty directory.
  for (const char* name : {"a.jpg", "b.jpg", "y.yuv"})
    std::remove((std::string(dir) + "/" + name).c_str());
  ::rmdir(dir);
}

TEST(Camsim, CancelAndCloseLeaveNoCompletionBehind) {
  Camsim sim({"--fps", "120"});
  ASSERT_NE(sim.Port(), 0);
  RemoteEnv env(sim.Address());
  Bytes report = LastReport();
  Streamer streamer(report);
  ASSERT_TRUE(streamer.Opened());
  const Choice& c = streamer.Chosen();
  streamer.Start(c.yuyvFormat, c.yuyvFrame, 333333);
  std::vector<Frame> frames;
  ASSERT_TRUE(streamer.Collect(3, &frames));
  // Cancelled directly rather than through Stop, so that the buffers can be examined between the
  // cancel and the close.
  EXPECT_EQ(UsbCancelIsoTransfers(streamer.Handle(), c.endpointAddress, c.alternateSetting,
                                  streamer.Event()),
            NO_ERROR);
  ULONG posts = 0;
  // Clears the posts of buffers that completed before or during the cancel, so that a later post
  // can only be a stray one.
  DosResetEventSem(streamer.Event(), &posts);
  // A packet written late would begin with its header length, 12, and so break the pattern.
  for (Bytes& data : streamer.Data()) std::fill(data.begin(), data.end(), 0x5A);
  // Round trips to the camera: anything it still sent for the cancelled transfers has been read
  // by now, and dropped.
  for (int i = 0; i < 5; ++i) {
    Bytes block(26);
    ASSERT_EQ(UsbControlTransfer(streamer.Handle(), 0xA1, 0x81, 0x0200, 1, 26, block.data(), 0),
              NO_ERROR);
  }
  // Here the time-out is the success: nothing was posted after the reset.
  EXPECT_EQ(DosWaitEventSem(streamer.Event(), 200), ERROR_TIMEOUT);
  for (const Bytes& data : streamer.Data())
    EXPECT_EQ(std::count(data.begin(), data.end(), 0x5A), static_cast<long>(data.size()));
  EXPECT_EQ(UsbCloseIsoPipe(streamer.Handle(), c.endpointAddress, c.alternateSetting), NO_ERROR);
  // Keeps the destructor from cancelling and closing the pipe a second time.
  streamer.Stopped();
  EXPECT_EQ(UsbControlTransfer(streamer.Handle(), 0x01, 0x0B, 0, c.interfaceNumber, 0, nullptr, 0),
            NO_ERROR);
  EXPECT_EQ(UsbCloseDevice(streamer.Handle()), NO_ERROR);
  EXPECT_EQ(DosWaitEventSem(streamer.Event(), 200), ERROR_TIMEOUT);
}

TEST(Camsim, CamsimKilledMidStreamGivesErrorsAndIsFoundAgainWhenRestarted) {
  ULONG local = LocalDevices();
  auto sim = std::make_unique<Camsim>(std::vector<std::string>{});
  ASSERT_NE(sim->Port(), 0);
  std::uint16_t port = sim->Port();
  RemoteEnv env(sim->Address());
  Bytes report = LastReport();
  {
    Streamer streamer(report);
    ASSERT_TRUE(streamer.Opened());
    const Choice& c = streamer.Chosen();
    streamer.Start(c.yuyvFormat, c.yuyvFrame, 166666);
    std::vector<Frame> frames;
    ASSERT_TRUE(streamer.Collect(3, &frames));
    auto killed = Clock::now();
    // SIGKILL can't be caught, so camsim gets no chance to end the stream in an orderly way.
    sim->Stop(SIGKILL);
    // The queued buffers come back failed and queueing fails: no hang, well within time-outs.
    ::testing::AssertionResult result = streamer.Collect(1000, &frames);
    // A thousand frames would take over 16 seconds at this interval, so the call can't succeed
    // within the ten allowed below.
    EXPECT_FALSE(result);
    EXPECT_LT(Clock::now() - killed, std::chrono::seconds(10));
    EXPECT_GT(streamer.FailedBuffers(), 0);
    // Still the result of the one queueing that failed, as Collect queues nothing after it.
    EXPECT_EQ(streamer.LastQueueResult(), USB_ERROR_NO_DEVICE);
    Bytes block(26);
    EXPECT_EQ(UsbControlTransfer(streamer.Handle(), 0xA1, 0x81, 0x0200, 1, 26, block.data(), 0),
              USB_ERROR_NO_DEVICE);
    // Cancel and close must report success even though the device is gone.
    streamer.Stop();
    ULONG count = 0;
    ASSERT_EQ(UsbCountDevices(&count), NO_ERROR);
    EXPECT_EQ(count, local);
  }
  // Back on the same address: counted, reported and opened again.
  sim = std::make_unique<Camsim>(std::vector<std::string>{}, port);
  // The port has to be the same, because env still holds the first camsim's address.
  ASSERT_EQ(sim->Port(), port);
  ULONG count = 0;
  ASSERT_EQ(UsbCountDevices(&count), NO_ERROR);
  EXPECT_EQ(count, local + 1);
  EXPECT_EQ(LastReport(), report);
  // A fresh open: the handle from before the kill was closed at the end of the block above.
  Streamer again(report);
  EXPECT_TRUE(again.Opened());
}
