// The descriptor model: the five real cameras against their lsusb listings (an independent
// reading of the same bytes), where the parse stops, and where each descriptor is placed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "CaptureTestSupport.h"
#include "Descriptors.h"

namespace {

// One test below passes a temporary, Parse(b.Build()), and still asks the returned model for frame
// intervals after the report is gone. The model therefore has to hold what it needs itself and
// must not point back into the report bytes.
std::unique_ptr<DescriptorModel> Parse(const Bytes& report) {
  auto model = std::make_unique<DescriptorModel>();
  ParseDescriptors(report.data(), static_cast<ULONG>(report.size()), *model);
  return model;
}

// Both listings send their hexadecimal values through here, so differences of spelling vanish:
// 0x0080 in the text and 128 in the model both become 0x80. The buffer has room for the prefix,
// eight digits and the final zero.
std::string Hex(ULONG v) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%x", v);
  return s;
}

// One line per descriptor that the model keeps, grouped by interface as lsusb prints them
// (the interface, its class-specific descriptors, its endpoints).
struct Listing {
  std::vector<std::string> lines;
  // Lines of the interface that is still open. They wait here because an endpoint may come before
  // a further class-specific descriptor in one source, while the finished listing puts the
  // class-specific lines first.
  std::vector<std::string> classSpecific, endpoints;

  // Flushing first puts the waiting lines under the previous interface's heading. If the heading
  // were added before the flush, they would appear under the wrong interface.
  void Interface(ULONG number, ULONG alt, ULONG cls, ULONG subclass) {
    Flush();
    std::ostringstream s;
    s << "interface " << number << " alt " << alt << " class " << cls << "/" << subclass;
    lines.push_back(s.str());
  }
  // Interface calls this for the previous interface. The last interface has no successor, so both
  // listing functions must call it once more at the end or lose that interface's lines.
  void Flush() {
    lines.insert(lines.end(), classSpecific.begin(), classSpecific.end());
    lines.insert(lines.end(), endpoints.begin(), endpoints.end());
    classSpecific.clear();
    endpoints.clear();
  }
};

// The intervals are written without a count, in the order given. A discrete list of two gives two
// numbers at the end; a continuous range gives its minimum, maximum and step, provided both
// sources supply them in that order.
std::string FrameLine(ULONG subtype, ULONG index, ULONG w, ULONG h, ULONG def,
                      const std::vector<ULONG>& intervals) {
  std::ostringstream s;
  s << "frame " << subtype << " #" << index << " " << w << "x" << h << " default " << def;
  for (ULONG v : intervals) s << " " << v;
  return s.str();
}

// An interface names its descriptors by ranges, a first index and a count, into arrays that the
// whole model shares. The listing goes through those ranges alone, so a descriptor that was stored
// but assigned to no interface is missing here and the comparison fails.
std::vector<std::string> ModelListing(const DescriptorModel& m) {
  Listing out;
  for (ULONG i = 0; i < m.interfaceCount; ++i) {
    const InterfaceDescriptor& in = m.interfaces[i];
    out.Interface(in.bInterfaceNumber, in.bAlternateSetting, in.bInterfaceClass,
                  in.bInterfaceSubClass);
    for (ULONG k = 0; k < in.entities.count; ++k) {
      const ControlEntity& e = m.entities[in.entities.first + k];
      std::ostringstream s;
      // The int conversions make the stream print numbers even where the field is a byte type,
      // which it would otherwise print as a character.
      s << "entity " << int{e.bDescriptorSubtype} << " id " << int{e.id} << " controls";
      for (ULONG b = 0; b < e.bmControls.count; ++b)
        s << " " << Hex(m.controlBytes[e.bmControls.first + b]);
      out.classSpecific.push_back(s.str());
    }
    // Formats and frames in report order.
    std::vector<std::pair<ULONG, std::string>> streaming;
    for (ULONG k = 0; k < in.formats.count; ++k) {
      const FormatDescriptor& f = m.formats[in.formats.first + k];
      streaming.emplace_back(f.offset, "format " + std::to_string(f.bDescriptorSubtype) + " #" +
                                           std::to_string(f.bFormatIndex));
    }
    for (ULONG k = 0; k < in.frames.count; ++k) {
      const FrameDescriptor& f = m.frames[in.frames.first + k];
      std::vector<ULONG> intervals;
      for (ULONG v = 0; v < f.intervals.count; ++v) intervals.push_back(m.Interval(f, v));
      streaming.emplace_back(f.offset, FrameLine(f.bDescriptorSubtype, f.bFrameIndex, f.wWidth,
                                                 f.wHeight, f.dwDefaultFrameInterval, intervals));
    }
    // Formats and frames live in separate arrays, so their original interleaving is recovered from
    // the report offsets. With a format at 100, its frame at 127 and the next format at 160, the
    // sort gives format, frame, format. Offsets differ between descriptors, so the text in the
    // pair does not decide the order.
    std::sort(streaming.begin(), streaming.end());
    for (auto& [offset, line] : streaming) out.classSpecific.push_back(line);
    for (ULONG k = 0; k < in.endpoints.count; ++k) {
      const EndpointDescriptor& e = m.endpoints[in.endpoints.first + k];
      out.endpoints.push_back("endpoint " + Hex(e.bEndpointAddress) + " " + Hex(e.wMaxPacketSize));
    }
  }
  out.Flush();
  return out.lines;
}

// Base 0 lets the prefix choose the radix: 0x0809 is read as hexadecimal and 640 as decimal, while
// a leading zero would mean octal. Text that does not begin with a number throws, which fails the
// test.
ULONG Number(const std::string& text) { return static_cast<ULONG>(std::stoul(text, nullptr, 0)); }

// The same lines read from an `lsusb -v` listing.
std::vector<std::string> LsusbListing(const std::filesystem::path& file) {
  // A file that cannot be opened yields no lines and hence an empty listing; the caller's check on
  // the listing's size catches that.
  std::ifstream in(file);
  // Group 1 is the field name, group 2 an optional index in brackets, group 3 the first word of
  // the value; the rest is explanation and is dropped. From "dwFrameInterval( 0) 333333" come
  // dwFrameInterval, "( 0)" and 333333.
  const std::regex field(R"(^\s*(\w+)(\(\s*\d+\))?\s+(\S+)(.*)$)");
  Listing out;
  std::string block;  // "Interface", "VideoControl", "VideoStreaming", "Endpoint", other
  std::map<std::string, std::string> f;
  std::vector<std::string> controls;
  std::vector<ULONG> intervals;
  // A field that the block lacks makes at() throw, so a listing in an unexpected shape fails the
  // test instead of being read as 0.
  const auto number = [&](const char* key) { return Number(f.at(key)); };
  // Turns the fields gathered so far into a line of the listing. It must run before a new block
  // starts and once after the last line, because a block has no end mark of its own. With an empty
  // block name it merely clears the state.
  const auto close = [&] {
    if (block == "Interface") {
      out.Interface(number("bInterfaceNumber"), number("bAlternateSetting"),
                    number("bInterfaceClass"), number("bInterfaceSubClass"));
    } else if (block == "Endpoint") {
      out.endpoints.push_back("endpoint " + Hex(number("bEndpointAddress")) + " " +
                              Hex(number("wMaxPacketSize")));
    } else if (block == "VideoControl") {
      const ULONG subtype = number("bDescriptorSubtype");
      // Subtypes 2 and 3 are terminals, and their number is called bTerminalID; 4 to 6 are units
      // with a bUnitID. The header, subtype 1, describes no entity and is left out, as the model
      // must leave it out too.
      if (subtype >= 2 && subtype <= 6) {
        std::string line = "entity " + std::to_string(subtype) + " id " +
                           f[subtype <= 3 ? "bTerminalID" : "bUnitID"] + " controls";
        for (const auto& c : controls) line += " " + c;
        out.classSpecific.push_back(line);
      }
    } else if (block == "VideoStreaming") {
      const ULONG subtype = number("bDescriptorSubtype");
      if (subtype == 4 || subtype == 6 || subtype == 0x0A || subtype == 0x0C || subtype == 0x10 ||
          subtype == 0x12)
        out.classSpecific.push_back("format " + std::to_string(subtype) + " #" + f["bFormatIndex"]);
      // Frame lines come from subtypes 5 and 7, uncompressed and MJPEG. The frames of a
      // frame-based format have another subtype and are not listed, although the format itself is,
      // so the model has to make the same distinction to match.
      if (subtype == 5 || subtype == 7)
        out.classSpecific.push_back(FrameLine(subtype, number("bFrameIndex"), number("wWidth"),
                                              number("wHeight"), number("dwDefaultFrameInterval"),
                                              intervals));
    }
    // The first value of a field wins further down, so anything left over from this block would
    // hide the next block's values.
    block.clear();
    f.clear();
    controls.clear();
    intervals.clear();
  };
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    // A line with two asterisks also ends the block. Unless it begins with one of the kinds below,
    // the block name stays empty and the fields that follow are discarded at the next close.
    if (line.find("Descriptor:") != std::string::npos || line.find("**") != std::string::npos) {
      close();
      for (const char* kind : {"VideoControl Interface", "VideoStreaming Interface", "Endpoint",
                               "Interface Descriptor"}) {
        // The kind must be the first text on the line. "VideoControl Interface Descriptor:" also
        // contains "Interface Descriptor", and a class-specific endpoint heading contains
        // "Endpoint", but neither is to be taken for the plain kind.
        if (line.find(kind) != std::string::npos &&
            line.find_first_not_of(' ') == line.find(kind)) {
          // The first word names the block. "Endpoint" has no space, so find returns npos and
          // substr takes the whole word.
          block = std::string(kind).substr(0, std::string(kind).find(' '));
          break;
        }
      }
      continue;
    }
    if (!std::regex_match(line, m, field)) continue;
    const std::string key = m[1], value = m[3];
    if (key == "bmControls") {
      // Camera terminals and processing units print one number, extension units one per byte.
      if (m[2].matched) {
        controls.push_back(Hex(Number(value)));
      } else {
        // One number is split into bytes, low byte first, as the report stores it: size 3 and
        // value 0x0000080E give 0xe, 0x8 and 0x0. The size is looked up at once, so bControlSize
        // has to come before bmControls in the block.
        const ULONG size = number("bControlSize");
        const ULONG v = Number(value);
        for (ULONG b = 0; b < size; ++b) controls.push_back(Hex((v >> (8 * b)) & 0xFF));
      }
    } else if (key == "dwFrameInterval" || key == "dwMinFrameInterval" ||
               key == "dwMaxFrameInterval" || key == "dwFrameIntervalStep") {
      // These names repeat within one frame, or belong together as a range, so they are collected
      // in order instead of going into the map, which keeps one value for a name.
      intervals.push_back(Number(value));
    } else if (!f.count(key)) {
      // Explanatory text matches the pattern as well and lands here under its first word. Keeping
      // the first value stops such a line from replacing a field that was already read.
      f[key] = value;
    }
  }
  close();
  out.Flush();
  return out.lines;
}

// Binary mode matters on Windows, where text mode would change line-end bytes and stop at 0x1A. A
// missing file gives an empty result, so the caller checks the size.
Bytes ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RealCameraModelTest : public testing::TestWithParam<const char*> {};

TEST_P(RealCameraModelTest, MatchesTheCamerasListing) {
  const std::filesystem::path base = std::filesystem::path(UVC_DESCRIPTORS) / GetParam();
  const Bytes report = ReadFile(base.string() + ".bin");
  // A device descriptor alone takes 18 bytes, so a usable report must be longer; this also catches
  // a missing file.
  ASSERT_GT(report.size(), 18u);
  const auto model = Parse(report);
  EXPECT_EQ(model->end, ReportEnd::Exact);
  const auto expected = LsusbListing(base.string() + ".txt");
  // Without this, a model and a listing that were both empty would compare equal and the test
  // would pass without testing anything.
  ASSERT_GT(expected.size(), 10u);
  EXPECT_EQ(ModelListing(*model), expected);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealCameraModelTest,
                         testing::Values("apple-05ac_8501-builtin-isight",
                                         "microsoft-045e_0729-lifecam-show",
                                         "logitech-046d_0809-webcam-pro-9000",
                                         "logitech-046d_082d-hd-pro-webcam-c920",
                                         "liteon-04ca_706e-hp-hd-camera"),
                         [](const auto& p) {
                           std::string name = p.param;
                           // Test names may hold letters, digits and underscores, so the hyphens
                           // of the file names are replaced. The cast is needed because isalnum is
                           // undefined for negative char values.
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// ---- Where the parse stops -------------------------------------------------------------------

struct EndCase {
  const char* name;
  Bytes tail;  // after a streaming interface's alternate setting 0 and one format
  ReportEnd end;
  ULONG interfaces;  // kept in the model, the first two included
};

// GoogleTest finds this by the argument's type and shows the case's name in messages instead of a
// dump of its bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

// The counts show what is kept. In LastInterfaceOverruns 7 of 9 bytes are present, enough for
// class and subclass, so the interface counts and the total is 2. In the last case the descriptor
// claims 4 bytes and has 3: it is both short and overrunning, and short is the expected answer. A
// missing subclass stops the parse for a video interface but not for an audio one.
const EndCase endCases[] = {
    {"ExactEnd", {}, ReportEnd::Exact, 1},
    {"ZeroLength", {0, 0x24, 0x05}, ReportEnd::ZeroLength, 1},
    {"LengthOne", {1}, ReportEnd::ShortDescriptor, 1},
    {"StreamingClassSpecificWithoutSubtype", {2, 0x24}, ReportEnd::ShortDescriptor, 1},
    {"InterfaceWithoutClass", {5, 0x04, 2, 0, 0}, ReportEnd::ShortDescriptor, 1},
    {"VideoInterfaceWithoutSubclass", {6, 0x04, 2, 0, 0, 0x0E}, ReportEnd::ShortDescriptor, 1},
    {"AudioInterfaceWithoutSubclass", {6, 0x04, 2, 0, 0, 0x01}, ReportEnd::Exact, 2},
    // Outside a streaming block, a class-specific descriptor too short for its subtype is
    // passed over.
    {"ShortClassSpecificAfterAnEndpoint",
     {7, 0x05, 0x81, 5, 0, 4, 1, 2, 0x24},
     ReportEnd::Exact,
     1},
    {"ShortClassSpecificInVideoControl",
     {9, 0x04, 0, 0, 0, 0x0E, 0x01, 0, 0, 2, 0x24, 3, 0x24, 0x02},
     ReportEnd::Exact,
     2},
    {"LastInterfaceOverruns", {9, 0x04, 2, 1, 1, 0x0E, 0x02}, ReportEnd::Overrun, 2},
    {"OverrunningInterfaceTooShortForItsClass", {4, 0x04, 2}, ReportEnd::ShortDescriptor, 1},
};

class DescriptorEndTest : public testing::TestWithParam<EndCase> {};

TEST_P(DescriptorEndTest, StopsWhereTheReportCannotBeWalked) {
  ReportBuilder b;
  b.Device().Config().Streaming(1, 0).Format(0x06, 1);
  Bytes report = b.Build();
  // The tail goes in as plain bytes directly after the format, while the streaming block is still
  // open. That is why a class-specific descriptor of two bytes is an error here, but not after an
  // endpoint.
  Append(report, GetParam().tail);
  const auto model = Parse(report);
  EXPECT_EQ(model->end, GetParam().end);
  EXPECT_EQ(model->interfaceCount, GetParam().interfaces);
  ASSERT_EQ(model->formatCount, 1u);  // what came before the stop is kept
  EXPECT_EQ(model->formats[0].kind, FormatKind::Mjpeg);
}

INSTANTIATE_TEST_SUITE_P(Cases, DescriptorEndTest, testing::ValuesIn(endCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Where each descriptor goes ---------------------------------------------------------------

TEST(DescriptorPlacementTest, FramesBelongToTheFormatBeforeThemInTheirBlock) {
  ReportBuilder b;
  b.Device().Config().Streaming(1, 0);
  b.Frame(0x07, 9, 320, 240, 1, {1});  // before any format
  b.Format(0x06, 1).Frame(0x07, 1, 640, 480, 2, {2, 3});
  // This one has the kind Other, yet it still counts as the current format: the frame after it
  // belongs to format 1 and not to the MJPEG format 0.
  b.Raw({11, 0x24, 0x10, 2, 1, 0, 0, 0, 0, 0, 0});  // a frame-based format
  b.Frame(0x05, 1, 160, 120, 4, {4});
  b.Endpoint(0x81, 0x0080);                            // ends the block
  b.Format(0x04, 3).Frame(0x05, 1, 320, 240, 5, {5});  // not in the block: not a format of it
  b.Streaming(1, 1).Format(0x04, 4);                   // alternate settings have no formats
  const auto m = Parse(b.Build());
  ASSERT_EQ(m->end, ReportEnd::Exact);
  ASSERT_EQ(m->interfaceCount, 2u);
  const InterfaceDescriptor& alt0 = m->interfaces[0];
  EXPECT_EQ(alt0.formats.count, 2u);
  EXPECT_EQ(alt0.frames.count, 3u);
  EXPECT_EQ(m->interfaces[1].formats.count, 0u);
  ASSERT_EQ(m->formatCount, 2u);
  ASSERT_EQ(m->frameCount, 3u);
  EXPECT_EQ(m->frames[0].format, NoFormat);
  EXPECT_EQ(m->frames[1].format, 0u);
  EXPECT_EQ(m->frames[2].format, 1u);
  EXPECT_EQ(m->formats[1].kind, FormatKind::Other);
  // Frame 0 came before any format, so the range of the first format starts at 1.
  EXPECT_EQ(m->formats[0].frames.first, 1u);
  EXPECT_EQ(m->formats[0].frames.count, 1u);
  EXPECT_EQ(m->Interval(m->frames[1], 1), 3u);
  // The endpoint of alternate setting 0 is not the one directly after alternate setting 1.
  ASSERT_EQ(alt0.endpoints.count, 1u);
  // The endpoint belongs to this interface, but formats and frames lie between the two, and
  // directly after means the very next descriptor.
  EXPECT_EQ(m->EndpointDirectlyAfter(alt0), nullptr);
  EXPECT_EQ(m->EndpointDirectlyAfter(m->interfaces[1]), nullptr);
}

TEST(DescriptorPlacementTest, FieldsBeyondBLengthAreNotRead) {
  ReportBuilder b;
  b.Device().Config().Streaming(1, 0).Format(0x04, 1);
  // A frame descriptor cut to 7 bytes, followed by bytes that look like a height.
  b.Raw({7, 0x24, 0x05, 2, 0, 0x80, 0x02});
  // bFrameIntervalType 5, but room for two intervals and half of a third.
  Bytes frame = {36, 0x24, 0x05, 3, 0, 0x40, 0x01, 0xF0, 0x00};
  // Zeros fill the frame up to byte 21, where the default interval starts. The type follows at 25
  // and the intervals at 26, so 36 bytes leave 10 for intervals: two whole ones and two bytes
  // over.
  frame.resize(21, 0);
  PutLe32(frame, 333333);
  frame.push_back(5);
  PutLe32(frame, 111);
  PutLe32(frame, 222);
  frame.insert(frame.end(), {0x33, 0x03});
  b.Raw(frame);
  b.Streaming(1, 1).Endpoint(0x81, 0x0400);
  Bytes report = b.Build();
  Append(report, {7, 0x05, 0x82, 0x05});  // an endpoint cut by the report's end
  const auto m = Parse(report);
  EXPECT_EQ(m->end, ReportEnd::Overrun);
  ASSERT_EQ(m->frameCount, 2u);
  EXPECT_EQ(m->frames[0].wWidth, 640u);
  // The height would be bytes 7 and 8. Reading past the 7 bytes would take the next descriptor's
  // length and type, 36 and 0x24, and give 0x2424.
  EXPECT_EQ(m->frames[0].wHeight, 0u);
  EXPECT_EQ(m->frames[0].bLength, 7u);
  EXPECT_EQ(m->frames[1].bFrameIntervalType, 5u);
  EXPECT_EQ(m->frames[1].dwDefaultFrameInterval, 333333u);
  ASSERT_EQ(m->frames[1].intervals.count, 2u);
  EXPECT_EQ(m->Interval(m->frames[1], 1), 222u);
  // An index at or beyond the count gives 0, although the type field claims five intervals.
  EXPECT_EQ(m->Interval(m->frames[1], 2), 0u);
  const InterfaceDescriptor& alt1 = m->interfaces[1];
  ASSERT_NE(m->EndpointDirectlyAfter(alt1), nullptr);
  EXPECT_EQ(m->EndpointDirectlyAfter(alt1)->wMaxPacketSize, 0x0400u);
  ASSERT_EQ(alt1.endpoints.count, 2u);
  const EndpointDescriptor& cut = m->endpoints[alt1.endpoints.first + 1];
  EXPECT_EQ(cut.bEndpointAddress, 0x82u);
  EXPECT_EQ(cut.wMaxPacketSize, 0u);  // past the report's end: read as 0
}

TEST(DescriptorPlacementTest, ControlEntitiesKeepTheirIdsAndControls) {
  ReportBuilder b;
  b.Device().Config().Interface(0, 0, 0x0E, 0x01);
  b.Raw({13, 0x24, 0x01, 0x00, 0x01, 13, 0, 0x80, 0x8D, 0x5B, 0x00, 0x01, 1});  // header
  // Camera terminal 1, bControlSize 3.
  b.Raw({18, 0x24, 0x02, 1, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0x0E, 0x08, 0x00});
  // Processing unit 2 whose bLength cuts its two control bytes to one.
  b.Raw({9, 0x24, 0x05, 2, 1, 0, 0x40, 2, 0x5B});
  // Extension unit 4 with two source pins, bControlSize 2.
  Bytes xu = {28, 0x24, 0x06, 4};
  // The header and GUID take 20 bytes; then come the number of controls, the number of pins and
  // the pins themselves. The control size therefore moves with the pin count: with two pins it is
  // at byte 24 and the controls start at 25.
  xu.resize(20, 0xAA);  // GUID
  xu.insert(xu.end(), {10, 2, 1, 2, 2, 0xFF, 0x03, 0});
  b.Raw(xu);
  b.Raw({32, 0x41, 1});  // a vendor descriptor does not end the interface's descriptors
  // The remaining 29 bytes of the 32-byte vendor descriptor begun on the line before; together
  // they must match its bLength.
  b.Raw(Bytes(29, 0));
  b.Raw({9, 0x24, 0x03, 5, 0x01, 0x01, 0, 4, 0});  // output terminal 5, streaming
  b.Endpoint(0x87, 0x0010);
  b.Raw({5, 0x25, 0x03, 0x10, 0x00});
  const auto m = Parse(b.Build());
  ASSERT_EQ(m->end, ReportEnd::Exact);
  ASSERT_EQ(m->interfaces[0].entities.count, 4u);
  struct Expected {
    std::uint8_t subtype, id;
    std::uint16_t terminalType;
    std::vector<std::uint8_t> controls;
  };
  // The terminal type is little-endian, so bytes 0x01, 0x02 read as 0x0201. Units have no such
  // type and report 0, and the output terminal has no controls.
  const Expected expected[] = {{0x02, 1, 0x0201, {0x0E, 0x08, 0x00}},
                               {0x05, 2, 0, {0x5B}},
                               {0x06, 4, 0, {0xFF, 0x03}},
                               {0x03, 5, 0x0101, {}}};
  for (ULONG i = 0; i < 4; ++i) {
    const ControlEntity& e = m->entities[i];
    EXPECT_EQ(e.bDescriptorSubtype, expected[i].subtype) << i;
    EXPECT_EQ(e.id, expected[i].id) << i;
    EXPECT_EQ(e.wTerminalType, expected[i].terminalType) << i;
    // Control bytes of the entities share one array, and each entity holds a range in it. An error
    // in one entity's count would also shift the ranges of those after it.
    const std::vector<std::uint8_t> controls(
        m->controlBytes + e.bmControls.first,
        m->controlBytes + e.bmControls.first + e.bmControls.count);
    EXPECT_EQ(controls, expected[i].controls) << i;
  }
}

}  // namespace
