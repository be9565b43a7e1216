// camsim's USB/IP and USB side against a client of the tests' own: the OP phase (device list,
// import), the descriptors it reports, standard and probe/commit requests, refused transfers,
// unlink, reconnection, its command line, the stop on a signal, and Debian's usbip tool as a
// real peer.
#include <cctype>
#include <cstdio>
#include <map>
#include <string>

#include "CamsimHarness.h"

namespace camsimtest {
namespace {

// Starts camsim, talks to it over loopback and compares the replies with literal bytes or with a
// report file. A client has to import bus id 1-1 before it can send control or isochronous
// requests, and most interface and class requests need SET_CONFIGURATION first. The streaming
// tests leave that sequence to Streamer::Start and then pass completions to Consume, which insists
// on the order kept in inFlight. Devlist, ReadReport and Walk fetch and split descriptors, while
// HexFixture, WithoutFrame and AsIsFile prepare odd reports. The command line and usbip tests run
// programs to their end and look at exit status and output.
constexpr int32_t kEPIPE = -32;
// Negated Linux errno values, the form a transfer status takes on the wire. Client::Read casts the
// big-endian word to int32_t, so 0xFFFFFFE0 arrives as -32.
constexpr int32_t kENOENT = -2;
constexpr int32_t kEINVAL = -22;
constexpr int32_t kEMSGSIZE = -90;
constexpr int32_t kECONNRESET = -104;

// A directory without a trailing slash; the tests append "/", a fixture name and ".bin".
const std::string kFixtures = UVC_DESCRIPTORS;

// A view of one descriptor inside a buffer owned by someone else: d stays valid while that buffer
// lives and is not resized. Byte 2 is a subtype in class-specific descriptors (type 0x24) and
// something else in others, so callers check type() before they use subtype().
struct Descriptor {
  size_t offset;
  const uint8_t* d;
  uint8_t length() const { return d[0]; }
  uint8_t type() const { return d[1]; }
  uint8_t subtype() const { return d[2]; }
};

// Splits a configuration block by bLength; fails the test on a length that breaks the walk.
std::vector<Descriptor> Walk(const Bytes& config) {
  std::vector<Descriptor> out;
  size_t at = 0;
  while (at < config.size()) {
    // A length below 2 cannot hold bLength and bDescriptorType, and 0 would keep the loop at the
    // same offset for ever. The second condition keeps a descriptor inside the block: at 27 of 34
    // bytes, a length of 9 would end at 36 and stops the walk.
    if (config[at] < 2 || at + config[at] > config.size()) {
      ADD_FAILURE() << "descriptor walk breaks at " << at;
      break;
    }
    // Stores a pointer into config, so callers keep the block in a named variable for as long as
    // they use the result.
    out.push_back({at, &config[at]});
    at += config[at];
  }
  // After a break this fails as well, since the walk then stopped short of the end; the
  // descriptors found so far are still returned.
  EXPECT_EQ(at, config.size());
  return out;
}

// Reads the device report over an import: device descriptor plus the whole configuration.
Bytes ReadReport(Client& c) {
  // GET_DESCRIPTOR has the descriptor type in the high byte of wValue and the index in the low
  // byte: 0x0100 is the device descriptor, 0x0200 the first configuration.
  auto dev = c.Control(0x80, 0x06, 0x0100, 0, 64);
  EXPECT_EQ(dev.status, 0);
  EXPECT_EQ(dev.data.size(), 18u) << "a request for 64 bytes returns the 18-byte descriptor";
  // The length of the whole configuration is unknown at first, so the 9-byte configuration
  // descriptor is read alone and its wTotalLength (bytes 2 and 3, little-endian) sizes the second
  // request.
  auto head = c.Control(0x80, 0x06, 0x0200, 0, 9);
  EXPECT_EQ(head.status, 0);
  // Without this return, Le16 would read past a short reply. A time-out ends up here too, because
  // Control then answers with status -9999 and no data.
  if (head.data.size() != 9) return {};
  const uint16_t total = Le16(&head.data[2]);
  auto config = c.Control(0x80, 0x06, 0x0200, 0, total);
  EXPECT_EQ(config.data.size(), total);
  Bytes report = dev.data;
  report.insert(report.end(), config.data.begin(), config.data.end());
  return report;
}

// Returns the raw device-list reply, read on a connection of its own because the end of the list
// is recognised by the close. After a time-out the bytes may be incomplete, so callers check the
// size before they index into them.
Bytes Devlist(uint16_t port) {
  Client c(port);
  EXPECT_TRUE(c.connected());
  c.Send(Client::OpHeader(0x8005));
  Bytes all;
  EXPECT_TRUE(c.ReadUntilClose(all)) << "camsim closes a device-list connection";
  return all;
}

TEST(CamsimOpPhase, DeviceListDescribesTheBuiltInCamera) {
  Camsim sim({});
  const Bytes r = Devlist(sim.port());
  // An 8-byte header, a 4-byte device count, one 312-byte device record and 4 bytes for each of
  // two interfaces: 332 in all.
  ASSERT_EQ(r.size(), 8u + 4 + 312 + 2 * 4);
  // The header repeats the protocol version, then gives the reply code (the request's 0x8005
  // without its top bit) and a status of 0. The word at 8 is the number of devices.
  EXPECT_EQ(Be16(&r[0]), 0x0111);
  EXPECT_EQ(Be16(&r[2]), 0x0005);
  EXPECT_EQ(Be32(&r[4]), 0u);
  EXPECT_EQ(Be32(&r[8]), 1u);
  // The record begins with a 256-byte path, which puts the 32-byte bus id at 0x100 and bus number,
  // device number and speed at 0x120, 0x124 and 0x128. Bus 1 and device 2 are the halves of
  // kDevId, 0x00010002.
  const uint8_t* d = &r[12];
  EXPECT_STREQ(reinterpret_cast<const char*>(d + 0x100), "1-1");
  EXPECT_EQ(Be32(d + 0x120), 1u);
  EXPECT_EQ(Be32(d + 0x124), 2u);
  EXPECT_EQ(Be32(d + 0x128), 3u) << "high speed";
  // Class, subclass and protocol EF/02/01 mark a device that groups its interfaces with
  // association descriptors. Further on, 0x136 holds the number of configurations and 0x137 the
  // number of interfaces.
  EXPECT_EQ(d[0x132], 0xEF);
  EXPECT_EQ(d[0x133], 0x02);
  EXPECT_EQ(d[0x134], 0x01);
  EXPECT_EQ(d[0x136], 1);
  EXPECT_EQ(d[0x137], 2);
  // Four bytes per interface: class, subclass, protocol and padding. Class 0x0E is video, with
  // subclass 1 for control and 2 for streaming.
  const Bytes interfaces(r.end() - 8, r.end());
  EXPECT_EQ(interfaces, (Bytes{0x0E, 0x01, 0x00, 0, 0x0E, 0x02, 0x00, 0}));
}

TEST(CamsimOpPhase, ImportAnswersOnlyItsBusId) {
  Camsim sim({});
  {
    Client c(sim.port());
    // Import reads the 312-byte record just for status 0, so after a refusal the next thing on the
    // socket has to be the close.
    EXPECT_EQ(c.Import("2-1"), 4) << "unknown bus id: ST_NODEV";
    EXPECT_TRUE(c.SeesClose());
  }
  Client c(sim.port());
  Bytes record;
  ASSERT_EQ(c.Import("1-1", &record), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(&record[0x100]), "1-1");
  // The record carries vendor and product id big-endian, unlike the device descriptor, where the
  // same numbers are little-endian.
  EXPECT_EQ(Be16(&record[0x12C]), 0x1209);
  EXPECT_EQ(Be16(&record[0x12E]), 0x0001);
  EXPECT_EQ(record[0x132], 0xEF);
  EXPECT_EQ(record[0x137], 2);
  // The same connection is now in the URB phase.
  EXPECT_EQ(c.Control(0x80, 0x08, 0, 0, 1).data, Bytes{0});
}

TEST(CamsimOpPhase, RefusesAnotherProtocolVersion) {
  Camsim sim({});
  Client c(sim.port());
  // A device-list request that differs from OpHeader(0x8005) in its version alone, 0x0106 instead
  // of 0x0111. SeesClose needs an end of stream with no byte before it, so an error reply would
  // fail the test too.
  c.Send({0x01, 0x06, 0x80, 0x05, 0, 0, 0, 0});
  EXPECT_TRUE(c.SeesClose());
}

TEST(CamsimOpPhase, SecondImportIsBusyAndANewClientWorksAfterTheFirstLeaves) {
  Camsim sim({});
  // Held by pointer so that reset() below can close this connection in the middle of the test.
  auto first = std::make_unique<Client>(sim.port());
  ASSERT_EQ(first->Import("1-1"), 0);
  {
    Client second(sim.port());
    EXPECT_EQ(second.Import("1-1"), 2) << "ST_DEV_BUSY while the first session lasts";
  }
  // The device list still answers while the camera is imported.
  EXPECT_EQ(Devlist(sim.port()).size(), 332u);
  first.reset();
  // The client of a round closes its socket as the round ends and the next import follows at once
  // without a retry, so camsim has to free the camera by itself before it answers that import.
  for (int round = 0; round < 3; ++round) {
    Client again(sim.port());
    ASSERT_EQ(again.Import("1-1"), 0) << "round " << round;
    EXPECT_EQ(again.Control(0x00, 0x09, 1, 0, 0).status, 0);
  }
}

TEST(CamsimDescriptors, BuiltInSetIsAHighSpeedUvcCamera) {
  Camsim sim({});
  Client c(sim.port());
  ASSERT_EQ(c.Import("1-1"), 0);
  const Bytes report = ReadReport(c);
  ASSERT_GT(report.size(), 18u);
  EXPECT_EQ(Le16(&report[2]), 0x0200);
  EXPECT_EQ((Bytes{report[4], report[5], report[6]}), (Bytes{0xEF, 0x02, 0x01}));
  // The 18-byte device descriptor comes first in the report; Walk has to start at the
  // configuration behind it.
  const Bytes config(report.begin() + 18, report.end());
  const auto ds = Walk(config);
  ASSERT_FALSE(ds.empty());

  bool iad = false, vcHeader = false, inputHeader = false;
  std::vector<uint8_t> formats;                       // subtypes in order
  std::map<uint8_t, std::vector<std::string>> sizes;  // format subtype -> frame sizes
  int colourMatching = 0;
  std::vector<uint16_t> altPacketSizes;
  // The interface and alternate setting of the last interface descriptor met. Endpoint and
  // class-specific descriptors belong to the interface before them, and -1 keeps those ahead of
  // the first one from matching.
  int iface = -1, alt = -1;
  uint8_t currentFormat = 0;
  for (const auto& d : ds) {
    // The association has to start at interface 0, span two interfaces and have the video class
    // 0x0E.
    if (d.type() == 0x0B) iad = d.d[2] == 0 && d.d[3] == 2 && d.d[4] == 0x0E;
    if (d.type() == 0x04) {
      iface = d.d[2];
      alt = d.d[3];
    }
    // Collects wMaxPacketSize for the settings of the streaming interface that carry data, in the
    // order of the report; the bandwidth checks at the end depend on that order.
    if (d.type() == 0x05 && iface == 1 && alt > 0) {
      EXPECT_EQ(d.d[2], 0x81);
      EXPECT_EQ(d.d[3] & 3, 1) << "isochronous";
      altPacketSizes.push_back(Le16(d.d + 4));
    }
    if (d.type() != 0x24) continue;
    if (iface == 0 && d.subtype() == 0x01) {
      vcHeader = true;
      EXPECT_EQ(Le16(d.d + 3), 0x0100) << "UVC 1.00";
    }
    if (iface != 1) continue;
    if (d.subtype() == 0x01) inputHeader = true;
    // In the streaming interface, 0x04 is an uncompressed format and 0x06 MJPEG, with frames 0x05
    // and 0x07. Frame descriptors follow their format, so currentFormat tells which list a size
    // belongs to.
    if (d.subtype() == 0x04 || d.subtype() == 0x06) {
      formats.push_back(d.subtype());
      currentFormat = d.subtype();
    }
    if (d.subtype() == 0x05 || d.subtype() == 0x07) {
      sizes[currentFormat].push_back(std::to_string(Le16(d.d + 5)) + "x" +
                                     std::to_string(Le16(d.d + 7)));
      // Byte 25 is bFrameIntervalType, the number of discrete intervals; 0 would announce a
      // continuous range instead.
      EXPECT_GE(d.d[25], 2) << "several discrete intervals";
    }
    if (d.subtype() == 0x0D) ++colourMatching;
  }
  EXPECT_TRUE(iad);
  EXPECT_TRUE(vcHeader);
  EXPECT_TRUE(inputHeader);
  EXPECT_EQ(formats, (std::vector<uint8_t>{0x04, 0x06})) << "YUY2 first, then MJPEG";
  const std::vector<std::string> expectedSizes = {"640x480", "320x240", "160x120"};
  EXPECT_EQ(sizes[0x04], expectedSizes);
  EXPECT_EQ(sizes[0x06], expectedSizes);
  EXPECT_GE(colourMatching, 1);
  ASSERT_GE(altPacketSizes.size(), 2u);
  EXPECT_EQ(altPacketSizes.back(), 0x1400);
  EXPECT_NE(std::find(altPacketSizes.begin(), altPacketSizes.end(), 0x0B20), altPacketSizes.end());
  // The low 11 bits are the packet size and the next two the extra transactions per microframe.
  // 0x1400 gives 1024 * 3 = 3072 bytes and 0x0B20 gives 800 * 2 = 1600.
  auto bytes = [](uint16_t w) { return (w & 0x7FFu) * (1u + ((w >> 11) & 3u)); };
  for (size_t i = 1; i < altPacketSizes.size(); ++i)
    EXPECT_GT(bytes(altPacketSizes[i]), bytes(altPacketSizes[i - 1])) << "growing bandwidth";
}

TEST(CamsimDescriptors, FormatsOptionChoosesFormatsAndOrder) {
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
      {"mjpeg", {0x06}}, {"yuyv", {0x04}}, {"mjpeg,yuyv", {0x06, 0x04}}};
  for (const auto& [list, expected] : cases) {
    Camsim sim({"--formats", list});
    Client c(sim.port());
    ASSERT_EQ(c.Import("1-1"), 0);
    const Bytes report = ReadReport(c);
    std::vector<uint8_t> formats;
    // bFormatIndex has to count from 1 in the order served, whatever the option chose: with
    // "mjpeg,yuyv", MJPEG is format 1 and YUY2 format 2. A host names formats by this index when
    // it probes.
    uint8_t expectIndex = 1;
    const Bytes config(report.begin() + 18, report.end());
    for (const auto& d : Walk(config))
      if (d.type() == 0x24 && (d.subtype() == 0x04 || d.subtype() == 0x06)) {
        formats.push_back(d.subtype());
        EXPECT_EQ(d.d[3], expectIndex++) << list;
      }
    EXPECT_EQ(formats, expected) << list;
  }
}

TEST(CamsimDescriptors, SizesOptionOffersThoseFramesInEachFormat) {
  Camsim sim({"--sizes", "1280x720,320x240,1920x1080"});
  Client c(sim.port());
  ASSERT_EQ(c.Import("1-1"), 0);
  const Bytes report = ReadReport(c);
  const Bytes config(report.begin() + 18, report.end());
  // subtype, index, size, bFrameIntervalType, dwMaxVideoFrameBufferSize
  std::vector<std::string> frames;
  bool streaming = false;
  for (const auto& d : Walk(config)) {
    // Subclass 2 is video streaming. The flag is needed because video control reuses the same
    // subtype numbers: 0x05, a frame in streaming, is a processing unit there.
    if (d.type() == 0x04) streaming = d.d[6] == 0x02;
    if (d.type() != 0x24 || !streaming) continue;
    if (d.subtype() == 0x04 || d.subtype() == 0x06) {
      EXPECT_EQ(d.d[4], 3) << "bNumFrameDescriptors";
    }
    if (d.subtype() != 0x05 && d.subtype() != 0x07) continue;
    const auto le16 = [&](size_t at) { return d.d[at] | d.d[at + 1] << 8; };
    const auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
    // One string per frame descriptor, so that a mismatch prints legibly. The last number is width
    // * height * 2, for instance 1280 * 720 * 2 = 1843200, and the expected list has the same
    // value for MJPEG frames.
    frames.push_back(std::to_string(d.subtype()) + " " + std::to_string(d.d[3]) + " " +
                     std::to_string(le16(5)) + "x" + std::to_string(le16(7)) + " " +
                     std::to_string(d.d[25]) + " " + std::to_string(le32(17)));
  }
  // 320x240 keeps the built-in intervals (four, from 60 fps); the others offer four too.
  EXPECT_EQ(frames, (std::vector<std::string>{"5 1 1280x720 4 1843200", "5 2 320x240 4 153600",
                                              "5 3 1920x1080 4 4147200", "7 1 1280x720 4 1843200",
                                              "7 2 320x240 4 153600", "7 3 1920x1080 4 4147200"}));
}

TEST(CamsimDescriptors, ReportFromFileIsServedByteForByte) {
  for (const char* name :
       {"apple-05ac_8501-builtin-isight", "microsoft-045e_0729-lifecam-show",
        "logitech-046d_0809-webcam-pro-9000", "logitech-046d_082d-hd-pro-webcam-c920",
        "liteon-04ca_706e-hp-hd-camera"}) {
    SCOPED_TRACE(name);
    const std::string path = kFixtures + "/" + name + ".bin";
    const Bytes file = ReadFile(path);
    ASSERT_GT(file.size(), 18u);
    Camsim sim({"--descriptors", path});
    const Bytes list = Devlist(sim.port());
    ASSERT_GE(list.size(), 12u + 312);
    // The file holds USB's little-endian ids at offsets 8, 10 and 12 and the device list holds
    // them big-endian, hence the two different readers.
    EXPECT_EQ(Be16(&list[12 + 0x12C]), Le16(&file[8]));
    EXPECT_EQ(Be16(&list[12 + 0x12E]), Le16(&file[10]));
    EXPECT_EQ(Be16(&list[12 + 0x130]), Le16(&file[12]));
    EXPECT_EQ(list[12 + 0x137], file[18 + 4]) << "bNumInterfaces";
    // The interface count in the configuration descriptor (byte 4) sets the length of the list: 4
    // bytes for each interface after the 324 fixed ones.
    EXPECT_EQ(list.size(), 12u + 312 + 4u * file[18 + 4]);
    Client c(sim.port());
    ASSERT_EQ(c.Import("1-1"), 0);
    // ReadReport returns the device descriptor followed by the configuration, which is the layout
    // of the file, so the two compare directly.
    EXPECT_EQ(ReadReport(c), file);
  }
}

// ---- Reports served as is -------------------------------------------------------------------

// A report written as annotated hexadecimal bytes ("#" to the end of a line is a comment).
Bytes HexFixture(const std::string& name) {
  // Pairs up the hexadecimal digits outside comments and ignores spacing, so "12 01" and "1201"
  // give the same two bytes. A "0x" prefix would add a stray 0 and shift all that follows. A file
  // that cannot be opened gives an empty result.
  FILE* f = std::fopen((std::string(ODD_DESCRIPTORS) + "/" + name).c_str(), "r");
  Bytes out;
  if (f == nullptr) return out;
  std::string digits;
  bool comment = false;
  // c is an int because EOF has to stay distinct from the byte 0xFF.
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c == '#') comment = true;
    if (c == '\n') comment = false;
    if (!comment && std::isxdigit(c)) digits.push_back(static_cast<char>(c));
  }
  std::fclose(f);
  // A single digit left over at the end is dropped.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// A YUYV camera's report cut after its format descriptor: nothing camsim could stream.
Bytes WithoutFrame() {
  Bytes r = HexFixture("packet-size-zero.hex");
  // Keeps the device descriptor (18 bytes) and 9 + 9 + 27 = 45 bytes of configuration, 63 in all.
  // wTotalLength is then set to 45, so the length agrees with the data and the lack of a frame is
  // what the tests exercise.
  r.resize(18 + 9 + 9 + 27);
  r[18 + 2] = 9 + 9 + 27;
  r[18 + 3] = 0;
  return r;
}

// Writes the report and returns its path for the command line. The same name may be used again:
// the file is truncated, and in the loop below the camsim that read it has exited before the next
// round.
std::string AsIsFile(const std::string& name, const Bytes& report) {
  const std::string path = TempPath(name);
  WriteFile(path, report);
  return path;
}

TEST(CamsimAsIs, AnswersGetDescriptorWithTheFileByteForByte) {
  const Bytes camera = ReadFile(kFixtures + "/liteon-04ca_706e-hp-hd-camera.bin");
  ASSERT_GT(camera.size(), 18u);
  Bytes zeroLength = camera;
  // The same damage that RefusesBadOptionsAndFiles expects to be turned down with "bad bLength";
  // with --descriptors-as-is the report has to be served.
  zeroLength[18 + 9] = 0;  // the descriptor after the configuration descriptor
  Bytes longTotal = camera;
  // Flipping one bit moves the low byte by 16 up or down, so the length is wrong whatever the file
  // had.
  longTotal[18 + 2] ^= 0x10;  // wTotalLength no longer matches
  struct Case {
    const char* name;
    Bytes report;
  };
  const std::vector<Case> cases = {
      {"overrunning last endpoint", HexFixture("last-endpoint-overruns.hex")},
      {"short audio interface", HexFixture("short-audio-interface.hex")},
      {"no frame", WithoutFrame()},
      {"zero bLength", zeroLength},
      {"wTotalLength off", longTotal},
      {"device descriptor only", Bytes(camera.begin(), camera.begin() + 18)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_GE(k.report.size(), 18u);
    Camsim sim({"--descriptors", AsIsFile("as-is.bin", k.report), "--descriptors-as-is"});
    const Bytes list = Devlist(sim.port());
    ASSERT_GE(list.size(), 12u + 312);
    EXPECT_EQ(Be16(&list[12 + 0x12C]), Le16(&k.report[8])) << "idVendor";
    Client c(sim.port());
    ASSERT_EQ(c.Import("1-1"), 0);
    const auto device = c.Control(0x80, 0x06, 0x0100, 0, 64);
    EXPECT_EQ(device.status, 0);
    EXPECT_EQ(device.data, Bytes(k.report.begin(), k.report.begin() + 18));
    // Asks for the largest length instead of calling ReadReport, which relies on wTotalLength and
    // would cut or overrun the reports whose length field is wrong.
    const auto config = c.Control(0x80, 0x06, 0x0200, 0, 0xFFFF);
    if (k.report.size() == 18) {
      EXPECT_EQ(config.status, kEPIPE) << "no configuration to answer with";
    } else {
      EXPECT_EQ(config.status, 0);
      EXPECT_EQ(config.data, Bytes(k.report.begin() + 18, k.report.end()));
    }
  }
}

TEST(CamsimAsIs, StreamsThePictureOnTheEndpointTheHostAsksFor) {
  // The report lists alternate setting 0 alone: camsim streams on what the host names.
  Camsim sim({"--descriptors", AsIsFile("no-endpoint.bin", HexFixture("packet-size-zero.hex")),
              "--descriptors-as-is"});
  // The fields left alone keep Setup's defaults, 16 packets of 3072 bytes with 8 transfers in
  // flight. SubmitIso sends the low four bits of the address, so 0x82 goes out as endpoint 2.
  Streamer::Setup setup;
  setup.interfaceNumber = 0;
  setup.alt = 1;
  setup.endpoint = 0x82;
  setup.format = 1;
  setup.frame = 1;
  Streamer s(sim.port(), setup);
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(s.committed[2], 1);
  EXPECT_EQ(s.committed[3], 1);
  ASSERT_TRUE(s.Collect(2));
  // A YUYV picture has two bytes per pixel, here 153600 bytes; a lost or doubled payload would
  // change the size.
  for (const auto& f : s.frames) EXPECT_EQ(f.data.size(), 320u * 240 * 2);
}

TEST(CamsimAsIs, ReportWithNothingToStreamSendsHeadersOnly) {
  Camsim sim({"--descriptors", AsIsFile("no-frame.bin", WithoutFrame()), "--descriptors-as-is"});
  Streamer::Setup setup;
  setup.interfaceNumber = 0;
  setup.alt = 1;
  setup.format = 1;
  setup.frame = 1;
  setup.depth = 4;
  Streamer s(sim.port(), setup);
  ASSERT_TRUE(s.Start()) << "the class requests are taken";
  // Reads a fixed number of completions because Collect counts finished frames: with headers alone
  // it would requeue and read on without end.
  for (int i = 0; i < 8; ++i) {
    auto r = s.client.Read();
    ASSERT_TRUE(r);
    ASSERT_TRUE(s.Consume(*r));
    s.Submit();
  }
  // Eight completions of 16 packets make 128. Consume counts a 12-byte packet here just while the
  // current frame has no payload, so data in between would show up as a lower count.
  EXPECT_EQ(s.headerOnly, 8u * setup.packets) << "every packet a 12-byte header, no data";
  EXPECT_TRUE(s.frames.empty());
}

// Standard requests of USB 2.0 §9.4 that a host sends, and what a device answers.
TEST(CamsimControl, StandardRequests) {
  Camsim sim({});
  Client c(sim.port());
  ASSERT_EQ(c.Import("1-1"), 0);
  struct Case {
    const char* name;
    uint8_t type, request;
    uint16_t value, index, length;
    int32_t status;
    Bytes data;
  };
  // The order matters, since the requests share one connection and build on each other:
  // SET_INTERFACE stalls before the configuration is set and works after it, GET_INTERFACE returns
  // the 3 set just before, and the halt is set, read, cleared and read again.
  const std::vector<Case> cases = {
      {"interface before configuration", 0x01, 0x0B, 1, 1, 0, kEPIPE, {}},
      {"language list", 0x80, 0x06, 0x0300, 0, 255, 0, {4, 3, 0x09, 0x04}},
      {"missing string", 0x80, 0x06, 0x0309, 0x0409, 255, kEPIPE, {}},
      {"device qualifier", 0x80, 0x06, 0x0600, 0, 10, 0, {10, 6, 0, 2, 0xEF, 2, 1, 64, 1, 0}},
      {"BOS", 0x80, 0x06, 0x0F00, 0, 5, kEPIPE, {}},
      {"short device descriptor", 0x80, 0x06, 0x0100, 0, 8, 0, {18, 1, 0, 2, 0xEF, 2, 1, 64}},
      {"bad configuration value", 0x00, 0x09, 2, 0, 0, kEPIPE, {}},
      {"set configuration", 0x00, 0x09, 1, 0, 0, 0, {}},
      {"get configuration", 0x80, 0x08, 0, 0, 1, 0, {1}},
      {"device status", 0x80, 0x00, 0, 0, 2, 0, {0, 0}},
      {"missing alternate setting", 0x01, 0x0B, 8, 1, 0, kEPIPE, {}},
      {"missing interface", 0x01, 0x0B, 0, 5, 0, kEPIPE, {}},
      {"set interface", 0x01, 0x0B, 3, 1, 0, 0, {}},
      {"get interface", 0x81, 0x0A, 0, 1, 1, 0, {3}},
      {"halt the endpoint", 0x02, 0x03, 0, 0x81, 0, 0, {}},
      {"endpoint status halted", 0x82, 0x00, 0, 0x81, 2, 0, {1, 0}},
      {"clear halt", 0x02, 0x01, 0, 0x81, 0, 0, {}},
      {"endpoint status clear", 0x82, 0x00, 0, 0x81, 2, 0, {0, 0}},
      {"unknown request", 0x80, 0x33, 0, 0, 4, kEPIPE, {}},
      {"vendor request", 0xC0, 0x01, 0, 0, 4, kEPIPE, {}},
      {"video control request for a control it lacks (white balance component)",
       0xA1,
       0x81,
       0x0C00,
       0x0200,
       4,
       kEPIPE,
       {}},
  };
  for (const auto& k : cases) {
    const auto r = c.Control(k.type, k.request, k.value, k.index, k.length);
    EXPECT_EQ(r.status, k.status) << k.name;
    // Data is compared for successful IN requests, the ones with bit 7 of the request type set;
    // the others return none.
    if (k.status == 0 && (k.type & 0x80)) {
      EXPECT_EQ(r.data, k.data) << k.name;
    }
  }
  // String 2 in language 0x0409. Its text is left open: bLength has to equal the bytes received,
  // the type has to be 3, and at least one UTF-16 unit has to follow the two header bytes.
  const auto product = c.Control(0x80, 0x06, 0x0302, 0x0409, 255);
  ASSERT_EQ(product.status, 0);
  ASSERT_GE(product.data.size(), 4u);
  EXPECT_EQ(product.data[0], product.data.size());
  EXPECT_EQ(product.data[1], 3);
}

TEST(CamsimControl, ProbeAndCommitRoundTrip) {
  Camsim sim({});
  Client c(sim.port());
  ASSERT_EQ(c.Import("1-1"), 0);
  EXPECT_EQ(c.Control(0xA1, 0x81, 0x0100, 1, 26).status, kEPIPE) << "unconfigured";
  ASSERT_EQ(c.Control(0x00, 0x09, 1, 0, 0).status, 0);
  // GET_LEN answers the size of the probe block, 26, as two little-endian bytes. GET_INFO answers
  // 3, the bits for GET and SET supported.
  EXPECT_EQ(c.Control(0xA1, 0x85, 0x0100, 1, 2).data, (Bytes{26, 0}));
  EXPECT_EQ(c.Control(0xA1, 0x86, 0x0100, 1, 1).data, (Bytes{3}));

  struct Case {
    const char* name;
    uint8_t format, frame;
    uint32_t interval;
    uint8_t wantFormat, wantFrame;
    uint32_t wantInterval, wantFrameSize;
  };
  // Intervals count units of 100 ns: 333333 is 30 fps and 166666 is 60 fps. A probe that asks for
  // something not offered still succeeds, and the GET_CUR after it shows what camsim settled on;
  // 400000, for instance, comes back as 333333.
  const std::vector<Case> cases = {
      {"YUYV 320x240 at 30", 1, 2, 333333, 1, 2, 333333, 153600},
      {"MJPEG 320x240 at 60", 2, 2, 166666, 2, 2, 166666, 153600},
      {"nearest listed interval", 1, 2, 400000, 1, 2, 333333, 153600},
      {"interval 0 takes the default", 2, 3, 0, 2, 3, 333333, 38400},
      {"640x480 keeps its own list", 1, 1, 166666, 1, 1, 333333, 614400},
      {"unknown format settles on the first", 9, 2, 333333, 1, 2, 333333, 153600},
      {"unknown frame settles on the default", 2, 7, 333333, 2, 1, 333333, 614400},
  };
  for (const auto& k : cases) {
    ASSERT_EQ(
        c.Control(0x21, 0x01, 0x0100, 1, 26, ProbeBlock(k.format, k.frame, k.interval)).status, 0)
        << k.name;
    const auto cur = c.Control(0xA1, 0x81, 0x0100, 1, 26);
    ASSERT_EQ(cur.data.size(), 26u) << k.name;
    EXPECT_EQ(cur.data[2], k.wantFormat) << k.name;
    EXPECT_EQ(cur.data[3], k.wantFrame) << k.name;
    EXPECT_EQ(Le32(&cur.data[4]), k.wantInterval) << k.name;
    EXPECT_EQ(Le32(&cur.data[18]), k.wantFrameSize) << k.name;
    // Bytes 22 to 25 hold the largest payload, including its 12-byte header. An interval divided
    // by 1250 gives its 125 us microframes: 333333 / 1250 = 266, so a frame of 614400 bytes needs
    // at least 2310 data bytes in each, a payload of 2322.
    const uint32_t payload = Le32(&cur.data[22]);
    EXPECT_GT(payload, 0u) << k.name;
    EXPECT_LE(payload, 3072u) << k.name;
    // Payload size fits a whole frame into the interval at one packet per microframe.
    EXPECT_GE(uint64_t{payload - 12} * (k.wantInterval / 1250), k.wantFrameSize) << k.name;
  }
  // GET_MIN and GET_MAX refer to the frame negotiated last. The final case above settled on frame
  // 1, 640x480, so moving or adding a case changes what is expected here.
  const auto min = c.Control(0xA1, 0x82, 0x0100, 1, 26);
  const auto max = c.Control(0xA1, 0x83, 0x0100, 1, 26);
  ASSERT_EQ(min.data.size(), 26u);
  ASSERT_EQ(max.data.size(), 26u);
  EXPECT_EQ(Le32(&min.data[4]), 333333u) << "640x480: the shortest listed interval";
  EXPECT_EQ(Le32(&max.data[4]), 2000000u);

  // Commit what the probe answered; GET_CUR on the commit gives it back.
  ASSERT_EQ(c.Control(0x21, 0x01, 0x0100, 1, 26, ProbeBlock(2, 2, 333333)).status, 0);
  const auto probe = c.Control(0xA1, 0x81, 0x0100, 1, 26);
  // Commits the block camsim returned rather than the one sent, as a host does, because the answer
  // also carries the frame and payload sizes.
  ASSERT_EQ(c.Control(0x21, 0x01, 0x0200, 1, 26, probe.data).status, 0);
  EXPECT_EQ(c.Control(0xA1, 0x81, 0x0200, 1, 26).data, probe.data);
  EXPECT_EQ(c.Control(0xA1, 0x82, 0x0200, 1, 26).status, kEPIPE) << "no GET_MIN on commit";
  EXPECT_EQ(c.Control(0xA1, 0x81, 0x0300, 1, 26).status, kEPIPE) << "no still probe";
  EXPECT_EQ(c.Control(0xA1, 0x81, 0x0100, 0, 26).status, kEPIPE) << "not the VC interface";
}

// The camera terminal (1) and processing unit (2) of video control interface 0: each request
// a control supports is answered, anything else stalls, and values outlast the connection.
TEST(CamsimControl, CameraControlsAnswerTheirRequestsAndStallTheRest) {
  Camsim sim({"--fault-control-stall=hue"});
  struct Case {
    const char* what;
    uint8_t bmRequestType, bRequest;
    uint16_t wValue, wIndex, wLength;
    Bytes out;
    int32_t status;
    Bytes in;
  };
  // The high byte of wValue selects the control, the high byte of wIndex the unit and its low byte
  // the interface. Order matters: brightness runs from -64 (C0 FF) to 64 (40 00), is set to -20
  // (EC FF), and has to keep that after 65 is refused. Exposure mode offers 0x09, bits 0 and 3, so
  // 0x02 stalls.
  const Case cases[] = {
      {"brightness GET_INFO", 0xA1, 0x86, 0x0200, 0x0200, 1, {}, 0, {0x03}},
      {"brightness GET_MIN", 0xA1, 0x82, 0x0200, 0x0200, 2, {}, 0, {0xC0, 0xFF}},
      {"brightness GET_MAX", 0xA1, 0x83, 0x0200, 0x0200, 2, {}, 0, {0x40, 0x00}},
      {"brightness GET_RES", 0xA1, 0x84, 0x0200, 0x0200, 2, {}, 0, {0x01, 0x00}},
      {"brightness GET_DEF", 0xA1, 0x87, 0x0200, 0x0200, 2, {}, 0, {0x00, 0x00}},
      {"brightness SET_CUR -20", 0x21, 0x01, 0x0200, 0x0200, 2, {0xEC, 0xFF}, 0, {}},
      {"brightness GET_CUR", 0xA1, 0x81, 0x0200, 0x0200, 2, {}, 0, {0xEC, 0xFF}},
      {"brightness SET_CUR 65: out of range", 0x21, 0x01, 0x0200, 0x0200, 2, {65, 0}, kEPIPE, {}},
      {"brightness GET_CUR after the refusal", 0xA1, 0x81, 0x0200, 0x0200, 2, {}, 0, {0xEC, 0xFF}},
      {"brightness with the wrong length", 0xA1, 0x81, 0x0200, 0x0200, 4, {}, kEPIPE, {}},
      {"hue: announced, stalled by the fault", 0xA1, 0x86, 0x0600, 0x0200, 1, {}, kEPIPE, {}},
      {"white balance auto has no GET_MIN", 0xA1, 0x82, 0x0B00, 0x0200, 1, {}, kEPIPE, {}},
      {"white balance auto GET_CUR", 0xA1, 0x81, 0x0B00, 0x0200, 1, {}, 0, {0x01}},
      {"exposure mode GET_RES: manual, aperture", 0xA1, 0x84, 0x0200, 0x0100, 1, {}, 0, {0x09}},
      {"exposure mode SET_CUR auto: not offered",
       0x21,
       0x01,
       0x0200,
       0x0100,
       1,
       {0x02},
       kEPIPE,
       {}},
      {"exposure mode SET_CUR manual", 0x21, 0x01, 0x0200, 0x0100, 1, {0x01}, 0, {}},
      {"exposure time GET_MAX", 0xA1, 0x83, 0x0400, 0x0100, 4, {}, 0, {0xFF, 0x07, 0, 0}},
      {"pan/tilt GET_MIN",
       0xA1,
       0x82,
       0x0D00,
       0x0100,
       8,
       {},
       0,
       {0x60, 0x73, 0xFF, 0xFF, 0x60, 0x73, 0xFF, 0xFF}},
      {"iris: not announced", 0xA1, 0x86, 0x0900, 0x0100, 1, {}, kEPIPE, {}},
      {"no entity 9", 0xA1, 0x86, 0x0200, 0x0900, 1, {}, kEPIPE, {}},
  };
  {
    // The block closes this connection before the second client imports; the camera would
    // otherwise still be busy.
    Client c(sim.port());
    ASSERT_EQ(c.Import("1-1"), 0);
    EXPECT_EQ(c.Control(0xA1, 0x86, 0x0200, 0x0200, 1).status, kEPIPE) << "unconfigured";
    ASSERT_EQ(c.Control(0x00, 0x09, 1, 0, 0).status, 0);
    for (const Case& k : cases) {
      const ControlResult r =
          c.Control(k.bmRequestType, k.bRequest, k.wValue, k.wIndex, k.wLength, k.out);
      EXPECT_EQ(r.status, k.status) << k.what;
      if (k.status == 0 && (k.bmRequestType & 0x80) != 0) {
        EXPECT_EQ(r.data, k.in) << k.what;
      }
    }
  }
  // Like a camera that stays plugged in, the next host finds the values as they were.
  Client c(sim.port());
  // A new import and a new SET_CONFIGURATION both lie between the writes and these reads, and
  // neither may reset brightness or exposure mode.
  ASSERT_EQ(c.Import("1-1"), 0);
  ASSERT_EQ(c.Control(0x00, 0x09, 1, 0, 0).status, 0);
  EXPECT_EQ(c.Control(0xA1, 0x81, 0x0200, 0x0200, 2).data, (Bytes{0xEC, 0xFF}));
  EXPECT_EQ(c.Control(0xA1, 0x81, 0x0200, 0x0100, 1).data, (Bytes{0x01}));
}

TEST(CamsimIso, RefusedTransfersAnswerWithErrorsAndKeepTheStreamInStep) {
  Camsim sim({});
  Client c(sim.port());
  ASSERT_EQ(c.Import("1-1"), 0);
  ASSERT_EQ(c.Control(0x00, 0x09, 1, 0, 0).status, 0);
  struct Case {
    const char* name;
    uint8_t alt;
    uint32_t packets, size;
    std::optional<uint32_t> bufferLength;
    int32_t status;
  };
  // Apart from its own fault a case is meant to be valid: 8 packets of 1024 need 8192 bytes and
  // get a buffer of 4096, and the 1025 packets are just 8 bytes long so that their size is not
  // what is refused.
  const std::vector<Case> cases = {
      {"alternate setting 0 has no endpoint", 0, 8, 1024, std::nullopt, kENOENT},
      {"packet larger than the endpoint allows", 3, 8, 1600, std::nullopt, kEMSGSIZE},
      {"packets beyond the buffer", 3, 8, 1024, 4096, kEINVAL},
      {"more than 1024 packets", 3, 1025, 8, std::nullopt, kEINVAL},
  };
  for (const auto& k : cases) {
    // Selecting alternate setting 0 succeeds like the others; the error has to come from the
    // transfer that follows.
    ASSERT_EQ(c.Control(0x01, 0x0B, k.alt, 1, 0).status, 0) << k.name;
    const uint32_t seq = c.SubmitIso(0x81, k.packets, k.size, k.bufferLength);
    auto r = c.Read();
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->seqnum, seq) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name;
    EXPECT_EQ(r->actualLength, 0) << k.name;
    // A refusal still returns a descriptor for each packet, 16 bytes apiece. Client::Read takes
    // their number from the reply, so a wrong count would leave bytes behind and garble the next
    // reply. The last offset shows that the request's values come back: 7 * 1024 = 7168.
    ASSERT_EQ(r->iso.size(), k.packets) << k.name;
    EXPECT_EQ(r->iso.back().offset, (k.packets - 1) * k.size) << k.name;
    // The connection is still in step: a control request right after is answered.
    EXPECT_EQ(c.Control(0x80, 0x08, 0, 0, 1).data, Bytes{1}) << k.name;
  }
}

TEST(CamsimIso, UnlinkCancelsPendingTransfersOnly) {
  Camsim sim({});
  // Six transfers of 1024 packets at 125 us each: the third one is due 384 ms after the
  // start, the sixth 768 ms, far behind the unlinks sent right away.
  Streamer::Setup setup;
  setup.alt = 1;
  setup.packetSize = 128;
  setup.packets = 1024;
  setup.depth = 6;
  Streamer s(sim.port(), setup);
  ASSERT_TRUE(s.Start());
  // A copy, because inFlight is replaced below and shrinks with each completion, while the
  // original numbers are still needed.
  const std::vector<uint32_t> queued = s.inFlight;
  const std::vector<uint32_t> victims = {queued[2], queued[5]};
  std::vector<uint32_t> unlinks;
  for (uint32_t v : victims) unlinks.push_back(s.client.Unlink(v));
  // Consume accepts nothing but the number at the front of inFlight, so the two cancelled
  // transfers have to be taken out or the next survivor would count as out of order.
  s.inFlight = {queued[0], queued[1], queued[3], queued[4]};
  std::vector<uint32_t> answered;
  // Unlink replies and completions may arrive interleaved, so the loop runs until both sets are
  // complete and sorts them by command: 4 answers an unlink, 3 a transfer.
  while (!s.inFlight.empty() || answered.size() < unlinks.size()) {
    auto r = s.client.Read();
    ASSERT_TRUE(r);
    if (r->command == 4) {
      EXPECT_EQ(r->status, kECONNRESET);
      answered.push_back(r->seqnum);
      continue;
    }
    for (uint32_t v : victims) EXPECT_NE(r->seqnum, v) << "no completion after an unlink";
    ASSERT_TRUE(s.Consume(*r));
  }
  EXPECT_EQ(answered, unlinks) << "RET_UNLINK carries the unlink's own seqnum";
  // Unlinking a transfer that has completed already answers 0.
  const uint32_t late = s.client.Unlink(queued[0]);
  // The first transfer was completed and consumed in the loop above, so there is nothing left to
  // cancel.
  auto r = s.client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, 4u);
  EXPECT_EQ(r->seqnum, late);
  EXPECT_EQ(r->status, 0);
  // Nothing else is on its way: the next reply is the one to this request.
  EXPECT_EQ(s.client.Control(0x80, 0x08, 0, 0, 1).data, Bytes{1});
}

TEST(CamsimIso, AlternateSettingZeroEndsPendingTransfers) {
  Camsim sim({"--fault-stall", "0"});  // nothing completes on its own
  Streamer::Setup setup;
  setup.depth = 4;
  Streamer s(sim.port(), setup);
  ASSERT_TRUE(s.Start());
  // Sent with SubmitControl because other replies come first: Control takes the very next reply as
  // its own and would return -9999.
  const uint32_t request = s.client.SubmitControl(0x01, 0x0B, 0, 1, 0);
  std::vector<uint32_t> ended;
  while (true) {
    auto r = s.client.Read();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->command, 3u);
    if (r->seqnum == request) {
      EXPECT_EQ(r->status, 0);
      break;
    }
    EXPECT_EQ(r->status, -108) << "-ESHUTDOWN";
    EXPECT_EQ(r->actualLength, 0);
    ended.push_back(r->seqnum);
  }
  // Consume is not called here, so inFlight still lists the four transfers as they were submitted.
  EXPECT_EQ(ended, s.inFlight) << "every pending transfer, in order, before the reply";
  // The endpoint is gone with the alternate setting.
  const uint32_t late = s.client.SubmitIso(0x81, 8, 1024);
  auto r = s.client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seqnum, late);
  EXPECT_EQ(r->status, kENOENT);
}

TEST(CamsimIso, StatusInterruptStaysPendingUntilUnlinked) {
  Camsim sim({});
  Client c(sim.port());
  ASSERT_EQ(c.Import("1-1"), 0);
  ASSERT_EQ(c.Control(0x00, 0x09, 1, 0, 0).status, 0);
  Bytes b;
  const uint32_t seq = c.NextSeq();
  // Builds an interrupt IN request on endpoint 3 by hand, since Client has helpers for control and
  // isochronous transfers alone. After the 20-byte header come flags, a 16-byte buffer, start
  // frame, packet count and interval, then 8 unused setup bytes, which makes the 48 bytes of a
  // command.
  Client::Header(b, 1, seq, 1, 3);
  for (uint32_t v : {0x200u, 16u, 0u, 0u, 8u}) PutBe32(b, v);
  b.insert(b.end(), 8, 0);
  ASSERT_TRUE(c.Send(b));
  // Control expects the next reply to be its own, so an early completion of the interrupt transfer
  // would fail this check too.
  EXPECT_EQ(c.Control(0x80, 0x08, 0, 0, 1).data, Bytes{1}) << "ep 0 answers meanwhile";
  const uint32_t u = c.Unlink(seq);
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, 4u);
  EXPECT_EQ(r->seqnum, u);
  EXPECT_EQ(r->status, kECONNRESET);
}

TEST(CamsimCommandLine, RefusesBadOptionsAndFiles) {
  const Bytes fixture = ReadFile(kFixtures + "/microsoft-045e_0729-lifecam-show.bin");
  ASSERT_GT(fixture.size(), 100u);
  // wTotalLength still gives the full size, seven bytes more than the file holds.
  WriteFile(TempPath("truncated.bin"), Bytes(fixture.begin(), fixture.end() - 7));
  // The same 1000 bytes under two names, for two different refusals: the first name gives no size
  // or format, while the second promises 640x480 YUYV, which would take 614400 bytes.
  WriteFile(TempPath("odd-frame.raw"), Bytes(1000, 0x55));
  WriteFile(TempPath("odd-frame.raw.640x480.yuyv"), Bytes(1000, 0x55));
  Bytes zeroLength = fixture;
  zeroLength[18 + 9] = 0;  // the interface association descriptor after the configuration
  WriteFile(TempPath("zero-length.bin"), zeroLength);
  Bytes configOnly(fixture.begin(), fixture.begin() + 18 + 9);
  // With wTotalLength lowered to 9 the length matches the data, so camsim gets past that check and
  // has to notice the missing format.
  configOnly[18 + 2] = 9;
  configOnly[18 + 3] = 0;
  WriteFile(TempPath("config-only.bin"), configOnly);
  Bytes huge = fixture;
  // Steps from descriptor to descriptor by bLength; the bound keeps the bytes read and changed
  // within the report. Bytes 5 and 6 of the frame found are its width, which becomes 65535.
  for (size_t at = 18; at + 9 < huge.size(); at += huge[at])
    if (huge[at] >= 30 && huge[at + 1] == 0x24 && huge[at + 2] == 0x05) {  // a YUY2 frame
      huge[at + 5] = huge[at + 6] = 0xFF;
      break;
    }
  WriteFile(TempPath("huge-frame.bin"), huge);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // Exit status 2 stands for a command line that is wrong in itself, 1 for a file that is missing
  // or cannot be used, and 0 for --help. The text is searched for in stdout and stderr together.
  const std::vector<Case> cases = {
      {{"--bogus"}, 2, "unknown option"},
      {{"--formats", "h264"}, 2, "--formats"},
      {{"--formats", "mjpeg,mjpeg"}, 2, "--formats"},
      {{"--sizes", "640x480,640x480"}, 2, "--sizes"},
      {{"--sizes", "641x480"}, 2, "--sizes"},
      {{"--sizes", "640x4097"}, 2, "--sizes"},
      {{"--sizes", "640x"}, 2, "--sizes"},
      {{"--sizes", "320x240,"}, 2, "--sizes"},
      {{"--sizes", "640x480", "--descriptors", kFixtures + "/apple-05ac_8501-builtin-isight.bin"},
       2,
       "cannot be used"},
      {{"--fps", "0"}, 2, "--fps"},
      {{"--fault-err", "x"}, 2, "--fault-err"},
      {{"--listen", "nohostport"}, 2, "--listen"},
      {{"--descriptors", TempPath("truncated.bin")}, 1, "wTotalLength"},
      {{"--descriptors", TempPath("does-not-exist.bin")}, 1, "does-not-exist"},
      {{"--descriptors", TempPath("zero-length.bin")}, 1, "bad bLength"},
      {{"--descriptors", TempPath("config-only.bin")}, 1, "no video streaming format"},
      {{"--descriptors", TempPath("huge-frame.bin")}, 1, "larger than"},
      {{"--formats", "mjpeg", "--descriptors", kFixtures + "/apple-05ac_8501-builtin-isight.bin"},
       2,
       "cannot be used"},
      {{"--frames", TempPath("odd-frame.raw")}, 1, "neither a JPEG"},
      {{"--frames", TempPath("odd-frame.raw.640x480.yuyv")}, 1, "of the size in its name"},
      {{"--descriptors-as-is"}, 2, "needs a report from --descriptors"},
      {{"--descriptors-as-is", "--descriptors", TempPath("does-not-exist.bin")},
       1,
       "does-not-exist"},
      {{"--help"}, 0, "--descriptors-as-is"},
  };
  for (const auto& k : cases) {
    std::string out;
    EXPECT_EQ(RunCamsimExpectingExit(k.args, &out), k.status) << k.args[0];
    EXPECT_NE(out.find(k.says), std::string::npos) << k.args[0] << ": " << out;
  }
}

TEST(CamsimLifecycle, SignalStopsCamsimMidStream) {
  for (int signo : {SIGINT, SIGTERM}) {
    Camsim sim({});
    Streamer s(sim.port(), {});
    ASSERT_TRUE(s.Start());
    // Two complete frames prove that the stream is running, with transfers still queued, when the
    // signal arrives.
    ASSERT_TRUE(s.Collect(2));
    EXPECT_EQ(sim.Stop(signo), 0) << "clean exit on signal " << signo;
    Bytes rest;
    // Drains replies sent before the stop and then needs the connection to end; a reset counts as
    // closed too.
    EXPECT_TRUE(s.client.ReadUntilClose(rest)) << "the session's socket is closed";
  }
}

// Tries both places by absolute path, so PATH does not matter, and returns an empty string when
// neither holds an executable.
std::string UsbipTool() {
  for (const char* p : {"/usr/sbin/usbip", "/usr/bin/usbip"})
    if (access(p, X_OK) == 0) return p;
  return {};
}

// Runs a program to its end with stdout and stderr in one pipe; answers what it printed.
std::string RunCommand(const std::vector<std::string>& argv, int& status) {
  int pipeFd[2];
  if (pipe2(pipeFd, O_CLOEXEC) != 0) {
    status = -1;
    return {};
  }
  testsupport::ChildSetup setup;
  setup.stdoutFd = pipeFd[1];
  setup.stderrFd = pipeFd[1];
  const pid_t pid = testsupport::StartChild(argv, setup);
  // The parent's copy of the write end has to go: while it is open, read() sees no end of file
  // after the child exits, and the loop would sit out the whole time-out.
  close(pipeFd[1]);
  std::string out;
  char buf[512];
  for (;;) {
    pollfd p{pipeFd[0], POLLIN, 0};
    // The limit applies to each wait for output, not to the whole run; after it the output so far
    // is kept.
    if (poll(&p, 1, kWaitMs) <= 0) break;
    const ssize_t n = read(pipeFd[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(pipeFd[0]);
  // Waits after the pipe is drained, since a child with more output than the pipe holds could not
  // exit before someone reads it.
  status = testsupport::WaitChild(pid, kWaitMs);
  return out;
}

TEST(CamsimPeer, DebianUsbipToolListsTheCamera) {
  const std::string tool = UsbipTool();
  // A missing tool fails the test rather than skipping it.
  ASSERT_FALSE(tool.empty()) << "the usbip package (scripts/setup) is not installed";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  // The texts are looked for anywhere in the output, so their order and the tool's spacing do not
  // matter.
  const std::vector<Case> cases = {
      {{},
       {"1-1:", "(1209:0001)", "(ef/02/01)", "0 - Video / Video Control", "(0e/01/00)",
        "1 - Video / Video Streaming", "(0e/02/00)"}},
      {{"--descriptors", kFixtures + "/logitech-046d_0809-webcam-pro-9000.bin"},
       {"(046d:0809)", "(ef/02/01)", "(0e/01/00)", "(0e/02/00)", "2 - Audio / Control Device",
        "3 - Audio / Streaming"}},
  };
  for (const auto& k : cases) {
    Camsim sim(k.args);
    int status = 0;
    // camsim listens on a free port, so the tool has to be told which one instead of using its
    // default.
    const std::string out = RunCommand(
        {tool, "--tcp-port", std::to_string(sim.port()), "list", "-r", "127.0.0.1"}, status);
    EXPECT_EQ(status, 0) << out;
    for (const auto& want : k.lines) EXPECT_NE(out.find(want), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace camsimtest
