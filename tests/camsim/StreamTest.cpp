// camsim's isochronous stream as a host sees it: payload headers, frame boundaries and
// contents in both formats, pictures from --frames byte for byte, the descriptor sets of real
// cameras streamed as declared, the pace, and every injected fault. JPEG frames are checked
// by marker and decoded with libjpeg-turbo's TurboJPEG as an independent decoder.
#include <turbojpeg.h>

#include <functional>
#include <map>
#include <string>

#include "CamsimHarness.h"

namespace camsimtest {
namespace {

// Directory of the descriptor dumps; the real-camera test appends a camera name and ".bin" to it.
const std::string kFixtures = UVC_DESCRIPTORS;
// Packed 4:2:2 takes two bytes a pixel, so a 320x240 picture is 153,600 bytes in rows of 640.
constexpr uint32_t kYuyvBytes = 320 * 240 * 2;
constexpr double kClockHz = 48000000.0;  // the built-in camera's dwClockFrequency

// Fields other than the format index keep the defaults of Streamer::Setup.
Streamer::Setup Format(uint8_t format) {
  Streamer::Setup s;
  s.format = format;
  return s;
}
const Streamer::Setup kYuyv = Format(1);
const Streamer::Setup kMjpeg = Format(2);

// `code` is the byte after 0xFF and `at` the offset of that 0xFF. `length` is the segment's
// big-endian length field, which counts its own two bytes but not the marker, so the segment's
// content starts at `at` + 4.
struct Marker {
  uint8_t code;
  size_t at;
  uint16_t length;
};

// The marker segments in front of the scan.
std::vector<Marker> HeaderMarkers(const Bytes& j) {
  std::vector<Marker> out;
  // SOI fills the first two bytes and has no length field, so the walk starts behind it.
  size_t at = 2;
  while (at + 4 <= j.size() && j[at] == 0xFF) {
    const uint16_t len = Be16(&j[at + 2]);
    out.push_back({j[at + 1], at, len});
    // Entropy-coded data follows SOS without a length of its own, so the walk must end here. The
    // SOS marker itself is already in the list.
    if (j[at + 1] == 0xDA) break;
    // The two marker bytes come on top of the length: a DQT segment of length 67 moves the walk on
    // by 69 bytes.
    at += 2 + len;
  }
  return out;
}

bool EndsWithEoi(const Bytes& j) {
  return j.size() >= 4 && j[j.size() - 2] == 0xFF && j.back() == 0xD9;
}

// Decodes with TurboJPEG; returns the subsampling, or -1 when it does not decode.
int Decode(const Bytes& j, int& width, int& height) {
  tjhandle h = tjInitDecompress();
  int sub = -1, cs = 0;
  if (tjDecompressHeader3(h, j.data(), static_cast<unsigned long>(j.size()), &width, &height, &sub,
                          &cs) != 0) {
    tjDestroy(h);
    return -1;
  }
  // Three bytes a pixel for TJPF_RGB. The size comes from the JPEG's own header, so callers check
  // width and height themselves.
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  // The pitch of 0 means tightly packed rows. The pixels are thrown away; decoding them proves
  // that the scan data is usable, which the header alone would not.
  const int rc = tjDecompress2(h, j.data(), static_cast<unsigned long>(j.size()), rgb.data(), width,
                               0, height, TJPF_RGB, 0);
  tjDestroy(h);
  return rc == 0 ? sub : -1;
}

void ExpectCleanHeaders(const Streamer& s) {
  // Two frames are the least that lets the FID toggle be compared. A failing ASSERT returns from
  // this helper, not from the test that called it.
  ASSERT_GE(s.frames.size(), 2u);
  for (size_t i = 0; i < s.frames.size(); ++i) {
    const Frame& f = s.frames[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_TRUE(f.headerOk) << "EOH, PTS and SCR set on every payload";
    EXPECT_TRUE(f.fidConsistent);
    EXPECT_FALSE(f.sawErr);
    // Twelve bytes are the two fixed ones (length and flags), four of PTS and six of SCR. The list
    // holds distinct lengths, so a single entry means that the payloads of the frame agree.
    EXPECT_EQ(f.headerLengths, std::vector<uint8_t>{12});
    EXPECT_EQ(f.pts.size(), 1u) << "one presentation time per frame";
    if (i > 0) {
      EXPECT_NE(f.fid, s.frames[i - 1].fid) << "FID toggles per frame";
      EXPECT_NE(f.pts.front(), s.frames[i - 1].pts.front());
    }
  }
  // The signed view of the unsigned difference survives a wrap of the 32-bit clock: 0xFFFFFFF0
  // followed by 0x10 gives 0xFFFFFFE0, which is -32 and still counts as forward. Two equal values
  // fail.
  for (size_t i = 1; i < s.scr.size(); ++i)
    EXPECT_LT(static_cast<int32_t>(s.scr[i - 1] - s.scr[i]), 0) << "SCR runs forward";
}

TEST(CamsimStream, YuyvFramesAreWholeAndProperlyFramed) {
  Camsim sim({});
  Streamer s(sim.port(), kYuyv);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Collect(4));
  ExpectCleanHeaders(s);
  // Offset 18 of the commit data is dwMaxVideoFrameSize, which for an uncompressed format must be
  // the exact picture size.
  EXPECT_EQ(Le32(&s.committed[18]), kYuyvBytes);
  for (const auto& f : s.frames) {
    EXPECT_EQ(f.data.size(), kYuyvBytes);
    EXPECT_GT(f.payloads, 1u);
  }
  EXPECT_NE(s.frames[0].data, s.frames[1].data) << "the pattern moves";
  EXPECT_GT(s.headerOnly, 0u) << "header-only payloads fill the time between frames";
  // Packed 4:2:2: luma of the white bar (235) at even offsets, neutral chroma at odd ones.
  const Bytes& p = s.frames[0].data;
  // Rows are 640 bytes, so this is 76,800 + 40 = 76,840. The offset is even and therefore a luma
  // byte; the byte after it is chroma.
  const size_t mid = 120 * 640 + 2 * 20;  // row 120, a pixel of the first bar
  EXPECT_EQ(p[mid], 235);
  EXPECT_EQ(p[mid + 1], 128);
}

TEST(CamsimStream, MjpegFramesAreBaselineJfif422WithRestarts) {
  Camsim sim({});
  Streamer s(sim.port(), kMjpeg);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Collect(4));
  ExpectCleanHeaders(s);
  for (size_t i = 0; i < s.frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const Bytes& j = s.frames[i].data;
    ASSERT_GE(j.size(), 100u);
    EXPECT_EQ(j[0], 0xFF);
    EXPECT_EQ(j[1], 0xD8);
    EXPECT_TRUE(EndsWithEoi(j));
    const auto markers = HeaderMarkers(j);
    ASSERT_FALSE(markers.empty());
    // JFIF wants its APP0 segment directly after SOI, so being present further down is not enough.
    EXPECT_EQ(markers[0].code, 0xE0);
    // The explicit length of 5 keeps the terminating NUL in the comparison; a plain literal would
    // end after the four letters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&j[markers[0].at + 4]), 5),
              std::string("JFIF\0", 5));
    int dqt = 0, dri = 0;
    for (const auto& m : markers) {
      if (m.code == 0xDB) {
        ++dqt;
        // The length field counts itself (2), the precision and table id byte (1) and 64 one-byte
        // entries, 67 together. Two tables merged into one segment would fail here.
        EXPECT_EQ(m.length, 2 + 65) << "one 8-bit table per DQT segment";
      }
      if (m.code == 0xDD) {
        ++dri;
        // A restart interval of 0 would switch restart markers off although the segment is there.
        EXPECT_GT(Be16(&j[m.at + 4]), 0);
      }
      // Offsets in SOF0, from the marker: precision at 4, height at 5, width at 7, component count
      // at 9. Three bytes per component follow from 10 on (id, sampling, table), which puts the
      // sampling factors at 11, 14 and 17.
      if (m.code == 0xC0) {
        EXPECT_EQ(j[m.at + 9], 3);
        EXPECT_EQ(j[m.at + 11], 0x21) << "luma 2x1";
        EXPECT_EQ(j[m.at + 14], 0x11);
        EXPECT_EQ(j[m.at + 17], 0x11);
      }
    }
    EXPECT_EQ(dqt, 2);
    EXPECT_EQ(dri, 1);
    int w = 0, h = 0;
    // A frame that does not decode gives -1 and fails this comparison too.
    EXPECT_EQ(Decode(j, w, h), TJSAMP_422);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
  }
  EXPECT_NE(s.frames[0].data, s.frames[1].data) << "the counter and the pattern change";
}

TEST(CamsimStream, PaceFollowsTheCommittedIntervalOrFps) {
  struct Case {
    std::vector<std::string> args;
    uint32_t interval;  // committed, 100 ns units
    double wantSeconds;
  };
  // The last case commits 1/30 s but expects 1/200 s: --fps overrides the committed interval.
  const std::vector<Case> cases = {
      {{}, 166666, 1.0 / 60},
      {{}, 333333, 1.0 / 30},
      {{"--fps", "200"}, 333333, 1.0 / 200},
  };
  for (const auto& k : cases) {
    Camsim sim(k.args);
    Streamer::Setup setup = kMjpeg;
    setup.interval = k.interval;
    setup.packets = 64;  // 64 ms of bus time in flight: the client may lag without a gap
    Streamer s(sim.port(), setup);
    ASSERT_TRUE(s.Start());
    // Eleven frames enclose ten intervals, hence the division by 10 below.
    ASSERT_TRUE(s.Collect(11));
    // Presentation times come from the bus time of the stream, so the mean spacing is exact
    // as long as the client keeps transfers queued; the bound leaves room for stalls.
    const double span = static_cast<uint32_t>(s.frames[10].pts.front() - s.frames[0].pts.front());
    // At 30 frames a second a frame lasts 1,600,000 ticks, so ten of them give 16,000,000 /
    // 48,000,000 / 10 = 0.0333 s. The span was subtracted as uint32_t, so a wrap of the clock
    // between the two frames does no harm.
    EXPECT_NEAR(span / kClockHz / 10, k.wantSeconds, k.wantSeconds * 0.1) << k.interval;
  }
}

Bytes MakeJpeg(uint8_t shade, int width = 320, int height = 240) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width * height * 3));
  // The cycle of seven steps adds 0 to 54 to the shade, so the picture has texture. Shades up to
  // 201 stay within a byte.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(shade + (i % 7) * 9);
  tjhandle h = tjInitCompress();
  // With a null buffer TurboJPEG allocates the output itself; it has to be copied out and released
  // with tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(h, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_422, 80, 0);
  Bytes j(out, out + size);
  tjFree(out);
  tjDestroy(h);
  return j;
}

TEST(CamsimStream, FramesFromFilesArriveByteForByte) {
  const Bytes a = MakeJpeg(10), b = MakeJpeg(150);
  Bytes y(kYuyvBytes);
  // The product repeats every 256 bytes; the term i / 640 adds one per row, so that rows put in
  // the wrong place show up as well.
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i * 7 + i / 640);
  WriteFile(TempPath("a.jpg"), a);
  WriteFile(TempPath("b.jpg"), b);
  WriteFile(TempPath("c.yuyv"), y);
  // One list serves both formats: the MJPEG stream below takes the two JPEG files from it and the
  // YUYV stream the third file.
  Camsim sim({"--frames", TempPath("a.jpg") + "," + TempPath("b.jpg") + "," + TempPath("c.yuyv")});
  {
    Streamer s(sim.port(), kMjpeg);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(s.Collect(5));
    // The files go round in list order, so frames 0, 2 and 4 are `a`, and 1 and 3 are `b`.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(s.frames[i].data, i % 2 ? b : a) << i;
  }
  Streamer s(sim.port(), kYuyv);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Collect(3));
  for (const auto& f : s.frames) EXPECT_EQ(f.data, y);
}

// Sets processing unit controls (selector, value) of the built-in camera in a session of its
// own; camsim keeps them for the sessions that follow.
void SetPictureControls(uint16_t port, const std::vector<std::pair<uint8_t, int16_t>>& controls) {
  Client c(port);
  ASSERT_EQ(c.Import("1-1"), 0);
  // SET_CONFIGURATION with value 1, sent before the class requests.
  ASSERT_EQ(c.Control(0x00, 0x09, 1, 0, 0).status, 0);
  for (const auto& [selector, value] : controls) {
    // Negative values travel as two's complement, low byte first: -28 becomes 0xFFE4 and is sent
    // as E4 FF.
    const auto v = static_cast<uint16_t>(value);
    // SET_CUR, a class request to an interface. The control selector goes in the high byte of
    // wValue; wIndex 0x0200 addresses entity 2 behind interface 0.
    ASSERT_EQ(c.Control(0x21, 0x01, static_cast<uint16_t>(selector << 8), 0x0200, 2,
                        {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)})
                  .status,
              0)
        << "selector " << int{selector};
  }
}

// Processing unit selectors as the USB Video Class numbers them.
constexpr uint8_t kBrightness = 0x02, kContrast = 0x03, kSaturation = 0x07;

// In a YUYV buffer `first` picks the kind of sample: 0 averages luma, 1 chroma. The divisor is the
// number of samples added up as long as the buffer has an even length.
double MeanOfEveryOther(const Bytes& b, size_t first) {
  double sum = 0;
  for (size_t i = first; i < b.size(); i += 2) sum += b[i];
  return sum / static_cast<double>(b.size() / 2);
}

// The mean luma of a JPEG frame, decoded to grey by TurboJPEG.
double JpegMeanLuma(const Bytes& j) {
  // A failure returns -1, outside the range of a real mean (0 to 255), so that callers'
  // comparisons fail instead of passing on a bad frame.
  int width = 0, height = 0, sub = 0, cs = 0;
  tjhandle h = tjInitDecompress();
  if (tjDecompressHeader3(h, j.data(), static_cast<unsigned long>(j.size()), &width, &height, &sub,
                          &cs) != 0) {
    tjDestroy(h);
    return -1;
  }
  std::vector<uint8_t> grey(static_cast<size_t>(width) * static_cast<size_t>(height));
  const int rc = tjDecompress2(h, j.data(), static_cast<unsigned long>(j.size()), grey.data(),
                               width, 0, height, TJPF_GRAY, 0);
  tjDestroy(h);
  if (rc != 0) return -1;
  double sum = 0;
  for (uint8_t v : grey) sum += v;
  return sum / static_cast<double>(grey.size());
}

TEST(CamsimStream, BrightnessContrastAndSaturationChangeThePicture) {
  Camsim sim({});
  double neutralLuma = 0;
  {
    Streamer s(sim.port(), kYuyv);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(s.Collect(1));
    // The reference is taken before a control is touched. The block then closes this stream before
    // SetPictureControls imports the device for itself.
    neutralLuma = MeanOfEveryOther(s.frames[0].data, 0);
  }
  SetPictureControls(sim.port(), {{kBrightness, 40}});
  {
    Streamer s(sim.port(), kYuyv);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(s.Collect(1));
    // The white bar clips at 255; everything else is 40 brighter.
    EXPECT_GT(MeanOfEveryOther(s.frames[0].data, 0), neutralLuma + 25);
  }
  // Contrast 0 leaves mid-grey plus the brightness; saturation 0 leaves no colour.
  SetPictureControls(sim.port(), {{kBrightness, -28}, {kContrast, 0}, {kSaturation, 0}});
  // Both formats must show the same flat picture: mid-grey 128 with brightness -28 is luma 100.
  for (const Streamer::Setup& setup : {kYuyv, kMjpeg}) {
    Streamer s(sim.port(), setup);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(s.Collect(1));
    const Bytes& f = s.frames[0].data;
    if (setup.format == kYuyv.format) {
      ASSERT_EQ(f.size(), kYuyvBytes);
      // ASSERT stops at the first wrong byte; EXPECT could report 153,600 of them.
      for (size_t i = 0; i < f.size(); ++i) ASSERT_EQ(f[i], i % 2 ? 128 : 100) << "byte " << i;
    } else {
      // JPEG is lossy, so the mean gets a small tolerance where YUYV has to match exactly.
      EXPECT_NEAR(JpegMeanLuma(f), 100, 2.0);
    }
  }
}

TEST(CamsimStream, JpegFilesAreEncodedAgainOnlyWhileAControlIsOffItsDefault) {
  const Bytes dark = MakeJpeg(40);
  WriteFile(TempPath("dark.jpg"), dark);
  Camsim sim({"--frames", TempPath("dark.jpg")});
  // Writing a control with its default value must not count as a change, so the file still has to
  // arrive untouched.
  SetPictureControls(sim.port(), {{kBrightness, 0}});
  {
    Streamer s(sim.port(), kMjpeg);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(s.Collect(1));
    EXPECT_EQ(s.frames[0].data, dark) << "at the defaults: byte for byte";
  }
  SetPictureControls(sim.port(), {{kBrightness, 50}});
  Streamer s(sim.port(), kMjpeg);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Collect(1));
  const double before = JpegMeanLuma(dark), after = JpegMeanLuma(s.frames[0].data);
  // Rules out the -1 of a failed decode, which would distort the difference below.
  ASSERT_GE(before, 0);
  // The source bytes run from 40 to 94, so 50 more reaches 144 at most. Nothing clips and the mean
  // should move by the full 50.
  EXPECT_NEAR(after - before, 50, 4.0);
}

// YUYV files of other sizes, by the size in the name or by their length among the offered
// sizes, each sent while its size is committed; the pattern for a size without a file.
TEST(CamsimStream, YuyvFilesOfEachOfferedSizeArriveByteForByte) {
  const auto picture = [](size_t width, size_t height, uint8_t seed) {
    Bytes y(width * height * 2);
    // The seeds differ per picture, so files sent for the wrong size cannot match. The slow term i
    // / 4099 breaks the 256-byte repeat of the product and does not line up with the rows.
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i * seed + i / 4099);
    return y;
  };
  const Bytes vga = picture(640, 480, 3), hd = picture(1280, 720, 5), other = picture(160, 120, 7);
  WriteFile(TempPath("vga.640x480.yuyv"), vga);
  // No size in this name, so the length has to identify it: 1280 * 720 * 2.
  WriteFile(TempPath("hd.raw"), hd);                 // 1,843,200 bytes: 1280x720
  WriteFile(TempPath("small.160x120.yuyv"), other);  // a size this camera does not offer
  Camsim sim({"--sizes", "640x480,1280x720,320x240", "--frames",
              TempPath("vga.640x480.yuyv") + "," + TempPath("hd.raw") + "," +
                  TempPath("small.160x120.yuyv")});
  // Frame indexes count from 1 in the order of --sizes. Frame 3 is 320x240, for which no file is
  // given.
  const struct {
    uint8_t frame;
    const Bytes* expected;
  } cases[] = {{1, &vga}, {2, &hd}, {3, nullptr}};
  for (const auto& c : cases) {
    Streamer::Setup setup = kYuyv;
    setup.frame = c.frame;
    Streamer s(sim.port(), setup);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(s.Collect(2));
    for (const auto& f : s.frames) {
      if (c.expected != nullptr) {
        EXPECT_EQ(f.data, *c.expected) << int{c.frame};
      } else {
        EXPECT_EQ(f.data.size(), kYuyvBytes) << "the pattern at 320x240";
      }
    }
  }
}

// What the tests' own walk of a device report finds: the last 320x240 MJPEG or uncompressed
// frame and the last streaming alternate setting with its endpoint.
struct Choice {
  // Zero means "not found"; the test asserts that frame and endpoint are set before it uses the
  // rest.
  uint8_t interfaceNumber = 0, alt = 0, endpoint = 0;
  uint16_t wMaxPacketSize = 0;
  uint8_t format = 0, frame = 0, subtype = 0;
  uint32_t interval = 0;
};

Choice Choose(const Bytes& report) {
  Choice c;
  // The report starts with the 18-byte device descriptor; the configuration follows.
  size_t at = 18;
  int iface = -1, alt = -1;
  bool streaming = false;
  uint8_t format = 0, formatSubtype = 0;
  // A descriptor length below 2 ends the walk; a length of 0 would otherwise keep it on the same
  // spot for good.
  while (at + 2 <= report.size() && report[at] >= 2) {
    const uint8_t* d = &report[at];
    if (d[1] == 0x04) {
      iface = d[2];
      alt = d[3];
      // Class 0x0E is video and subclass 0x02 is streaming.
      streaming = d[5] == 0x0E && d[6] == 0x02;
      // Later alternate settings overwrite earlier ones, so the last one stays. Alternate setting
      // 0 is left out, as it holds the format descriptors and not the choice.
      if (streaming && alt > 0) {
        c.interfaceNumber = d[2];
        c.alt = d[3];
      }
    } else if (d[1] == 0x05 && streaming && alt > 0 && alt == c.alt && iface == c.interfaceNumber) {
      // Reached only for an endpoint that belongs to the alternate setting just chosen, so address
      // and packet size go with `alt`.
      c.endpoint = d[2];
      c.wMaxPacketSize = Le16(d + 4);
    } else if (d[1] == 0x24 && streaming && alt == 0) {
      // Subtypes 0x04 and 0x06 open an uncompressed and an MJPEG format. Their frame descriptors
      // are 0x05 and 0x07, one higher, which is how the check below ties a frame to the format in
      // front of it.
      if (d[2] == 0x04 || d[2] == 0x06) {
        format = d[3];
        formatSubtype = d[2];
      }
      if ((d[2] == 0x05 || d[2] == 0x07) && Le16(d + 5) == 320 && Le16(d + 7) == 240 &&
          formatSubtype + 1 == d[2]) {
        c.format = format;
        c.frame = d[3];
        c.subtype = d[2];
        // Offset 21 is dwDefaultFrameInterval, in units of 100 ns.
        c.interval = Le32(d + 21);
      }
    }
    at += d[0];
  }
  return c;
}

TEST(CamsimStream, RealCamerasDescriptorsStreamAsDeclared) {
  for (const char* name :
       {"apple-05ac_8501-builtin-isight", "microsoft-045e_0729-lifecam-show",
        "logitech-046d_0809-webcam-pro-9000", "logitech-046d_082d-hd-pro-webcam-c920",
        "liteon-04ca_706e-hp-hd-camera"}) {
    SCOPED_TRACE(name);
    const std::string path = kFixtures + "/" + name + ".bin";
    const Choice c = Choose(ReadFile(path));
    ASSERT_NE(c.frame, 0);
    ASSERT_NE(c.endpoint, 0);
    Camsim sim({"--descriptors", path, "--fps", "120"});
    Streamer::Setup setup;
    setup.interfaceNumber = c.interfaceNumber;
    setup.alt = c.alt;
    setup.endpoint = c.endpoint;
    // Bits 0 to 10 are the packet size, bits 11 and 12 the additional transactions per microframe.
    // 0x1400 gives 1024 * (1 + 2) = 3072 bytes.
    setup.packetSize = (c.wMaxPacketSize & 0x7FFu) * (1u + ((c.wMaxPacketSize >> 11) & 3u));
    setup.format = c.format;
    setup.frame = c.frame;
    setup.interval = c.interval;
    Streamer s(sim.port(), setup);
    ASSERT_TRUE(s.Start());
    // Bytes 2 and 3 of the commit data are the format and frame index, which must come back as
    // requested.
    EXPECT_EQ(s.committed[2], c.format);
    EXPECT_EQ(s.committed[3], c.frame);
    ASSERT_TRUE(s.Collect(2));
    ExpectCleanHeaders(s);
    for (const auto& f : s.frames) {
      // Subtype 0x05 is an uncompressed frame; Choose records no other subtype but 0x07, so the
      // other branch is MJPEG.
      if (c.subtype == 0x05) {
        EXPECT_EQ(f.data.size(), kYuyvBytes);
      } else {
        int w = 0, h = 0;
        EXPECT_EQ(Decode(f.data, w, h), TJSAMP_422);
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 240);
      }
    }
  }
}

// Faults hit frames N, 2N, ... (from 1); the frames in between stay clean.
TEST(CamsimFaults, PeriodicFaultsHitTheirFramesOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Streamer::Setup setup;
    // Checks one frame; `hit` says whether the fault applies to it.
    std::function<void(const Frame&, bool hit, bool failedPacket)> check;
  };
  const std::vector<Case> cases = {
      {"ERR bit",
       {"--fault-err", "2"},
       kMjpeg,
       [](const Frame& f, bool hit, bool) {
         // The error bit is set in the header alone; the picture data must still arrive up to its
         // EOI.
         EXPECT_EQ(f.sawErr, hit);
         EXPECT_TRUE(EndsWithEoi(f.data));
       }},
      {"no EOI",
       {"--fault-no-eoi", "2"},
       kMjpeg,
       [](const Frame& f, bool hit, bool) {
         EXPECT_EQ(EndsWithEoi(f.data), !hit);
         EXPECT_FALSE(f.sawErr);
       }},
      {"no APP0",
       {"--fault-no-app0", "2"},
       kMjpeg,
       [](const Frame& f, bool hit, bool) {
         bool app0 = false;
         for (const auto& m : HeaderMarkers(f.data)) app0 = app0 || m.code == 0xE0;
         EXPECT_EQ(app0, !hit);
         int w = 0, h = 0;
         EXPECT_EQ(Decode(f.data, w, h), TJSAMP_422) << "still a decodable JPEG";
       }},
      {"header length",
       {"--fault-header-length", "2"},
       kYuyv,
       [](const Frame& f, bool hit, bool) {
         // A hit leaves the two fixed bytes without PTS and SCR, so the frame has no presentation
         // time, while its picture data stays whole.
         EXPECT_EQ(f.headerLengths, std::vector<uint8_t>{static_cast<uint8_t>(hit ? 2 : 12)});
         EXPECT_TRUE(f.pts.empty() == hit);
         EXPECT_EQ(f.data.size(), kYuyvBytes);
       }},
      {"failed packet",
       {"--fault-failed-packet", "2"},
       kYuyv,
       [](const Frame& f, bool hit, bool failedPacket) {
         EXPECT_EQ(failedPacket, hit);
         EXPECT_EQ(f.data.size() < kYuyvBytes, hit) << "the failed packet's data is lost";
       }},
      {"presentation time change",
       {"--fault-pts-change", "2"},
       kYuyv,
       [](const Frame& f, bool hit, bool) {
         // `pts` gathers the distinct times seen within a frame, so a change in the middle gives
         // two entries.
         EXPECT_EQ(f.pts.size(), hit ? 2u : 1u);
         EXPECT_EQ(f.data.size(), kYuyvBytes);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Camsim sim(k.args);
    Streamer s(sim.port(), k.setup);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(s.Collect(4));
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i + 1));
      // The index starts at 0 and the fault counts from 1, so with a period of 2 the hits are i =
      // 1 and i = 3.
      k.check(s.frames[i], (i + 1) % 2 == 0, s.failedInFrame[i]);
    }
    // Passes without a check where no packet failed; the failed-packet case makes sure per frame
    // that some did.
    for (int32_t status : s.failedPackets) EXPECT_EQ(status, -71) << "-EPROTO";
  }
}

// SIGUSR1 turns the faults off mid-run: a stream whose every frame had a fault goes on with
// clean frames, in the same session.
TEST(CamsimFaults, FaultsEndOnSigusr1) {
  // A period of 1 hits each frame, with both faults at once.
  Camsim sim({"--fault-err", "1", "--fault-header-length", "1"});
  Streamer s(sim.port(), kMjpeg);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Collect(2));
  for (const Frame& f : s.frames) EXPECT_TRUE(f.sawErr);
  sim.Signal(SIGUSR1);
  // Frames already under way may still carry the fault; one of the next hundred is clean.
  size_t firstClean = 0;
  // Index 0 was collected before the signal, so 0 can stand for "none yet". One more frame is
  // requested per round, from the third up to the 102nd, and the newest one is examined.
  for (size_t want = s.frames.size() + 1; firstClean == 0 && want <= 102; ++want) {
    ASSERT_TRUE(s.Collect(want)) << "camsim went on streaming after the signal";
    if (!s.frames.back().sawErr) firstClean = s.frames.size() - 1;
  }
  ASSERT_NE(firstClean, 0u) << "the faults did not end";
  // The first clean frame and three more, to show that the faults stay off.
  ASSERT_TRUE(s.Collect(firstClean + 4));
  for (size_t i = firstClean; i < s.frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_FALSE(s.frames[i].sawErr);
    // The length of 12 shows that the second fault ended as well, not just the error bit that the
    // search looked at.
    EXPECT_EQ(s.frames[i].headerLengths, std::vector<uint8_t>{12});
    EXPECT_TRUE(EndsWithEoi(s.frames[i].data));
  }
  EXPECT_TRUE(sim.running());
}

TEST(CamsimFaults, StallStopsCompletionsButNotControlOrUnlink) {
  Camsim sim({"--fault-stall", "2"});
  Streamer s(sim.port(), kYuyv);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Collect(2));
  // Without this check an empty queue would let the loop below pass without testing anything.
  ASSERT_FALSE(s.inFlight.empty());
  // GET_CONFIGURATION, answered with the one byte 1 for the active configuration.
  EXPECT_EQ(s.client.Control(0x80, 0x08, 0, 0, 1).data, Bytes{1}) << "control still answered";
  // Every queued transfer is still pending: each unlink cancels one.
  for (uint32_t seq : s.inFlight) {
    const uint32_t u = s.client.Unlink(seq);
    auto r = s.client.Read();
    ASSERT_TRUE(r);
    // Command 4 is USB/IP's reply to an unlink. A completion that had slipped out after the stall
    // would be read here instead and fail the check.
    EXPECT_EQ(r->command, 4u) << "no completion after the stall";
    EXPECT_EQ(r->seqnum, u);
    // -ECONNRESET: the transfer was cancelled while pending.
    EXPECT_EQ(r->status, -104);
  }
}

TEST(CamsimFaults, StalledEndpointQueuesABoundedNumberOfTransfers) {
  // A stall after 0 frames: nothing completes from the start, so submitted transfers pile up.
  Camsim sim({"--fault-stall", "0"});
  Streamer::Setup setup = kYuyv;
  // With no transfers queued by the streamer itself, the 257 calls of Submit below are the whole
  // load.
  setup.depth = 0;
  setup.packets = 1;
  Streamer s(sim.port(), setup);
  ASSERT_TRUE(s.Start());
  for (int i = 0; i < 257; ++i) s.Submit();
  auto r = s.client.Read();
  ASSERT_TRUE(r);
  // The first 256 transfers stay pending without an answer, so the first reply to be read must
  // carry the number of the last one submitted.
  EXPECT_EQ(r->seqnum, s.inFlight.back()) << "only the one beyond the bound is answered";
  EXPECT_EQ(r->status, -12) << "-ENOMEM";
  // Refusing a transfer must leave the session usable for control requests.
  EXPECT_EQ(s.client.Control(0x80, 0x08, 0, 0, 1).data, Bytes{1});
}

TEST(CamsimFaults, ConnectionDropsAfterNFramesAndANewClientStreamsAgain) {
  Camsim sim({"--drop-after", "3"});
  // Both rounds use the same camsim process, so the second shows that it outlives the drop and
  // counts three frames afresh for the new connection.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Streamer s(sim.port(), kMjpeg);
    ASSERT_TRUE(s.Start());
    // Asking for one frame more than --drop-after allows makes Collect run into the end of the
    // connection; the three whole frames before it are kept.
    EXPECT_FALSE(s.Collect(4)) << "the stream ends";
    EXPECT_EQ(s.frames.size(), 3u);
    for (const auto& f : s.frames) EXPECT_TRUE(EndsWithEoi(f.data));
  }
}

}  // namespace
}  // namespace camsimtest
