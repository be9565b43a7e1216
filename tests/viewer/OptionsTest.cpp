// The command-line scan, the string table and the box texts.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "ColorCoefficients.h"
#include "Options.h"
#include "StringTable.h"

namespace {

struct ScanCase {
  const char* name;
  std::vector<const char*> args;  // without the program name
  std::uint32_t selector;
  ULONG frameIntervalChoice;
  ULONG alternateSettingLimit;
  char mjpegAllowed;
  char uncompressedAllowed;
  char rawPacketMode;
};

constexpr ULONG NoLimit = 0xFFFFFFFF;

const ScanCase ScanCases[] = {
    {"nothing", {}, NoColorSet, 0, NoLimit, '1', '1', '1'},
    {"c1", {"/c1"}, 1, 0, NoLimit, '1', '1', '1'},
    {"c without digits is set 0", {"/c"}, 0, 0, NoLimit, '1', '1', '1'},
    {"c3 changes nothing", {"/c3"}, NoColorSet, 0, NoLimit, '1', '1', '1'},
    {"c12 changes nothing", {"/c12"}, NoColorSet, 0, NoLimit, '1', '1', '1'},
    {"c1 then c7 keeps 1", {"/c1/c7"}, 1, 0, NoLimit, '1', '1', '1'},
    {"c2 then c0", {"/c2", "/c0"}, 0, 0, NoLimit, '1', '1', '1'},
    {"number must follow the letter", {"/c", "1"}, 0, 0, NoLimit, '1', '1', '1'},
    {"blank inside one argument", {"/c 1"}, 0, 0, NoLimit, '1', '1', '1'},
    {"double slash", {"//c1"}, 1, 0, NoLimit, '1', '1', '1'},
    {"upper case is no option", {"/C1"}, NoColorSet, 0, NoLimit, '1', '1', '1'},
    {"f", {"/f3"}, NoColorSet, 3, NoLimit, '1', '1', '1'},
    {"f without digits", {"/f"}, NoColorSet, 0, NoLimit, '1', '1', '1'},
    {"i", {"/i2"}, NoColorSet, 0, 2, '1', '1', '1'},
    {"i without digits", {"/i"}, NoColorSet, 0, 0, '1', '1', '1'},
    {"i wraps at 2^32", {"/i4294967296"}, NoColorSet, 0, 0, '1', '1', '1'},
    {"i at 2^32 - 1", {"/i4294967295"}, NoColorSet, 0, NoLimit, '1', '1', '1'},
    {"i wraps again", {"/i4294967301"}, NoColorSet, 0, 5, '1', '1', '1'},
    {"f with many digits", {"/f00000000000000000007"}, NoColorSet, 7, NoLimit, '1', '1', '1'},
    {"m", {"/m"}, NoColorSet, 0, NoLimit, '1', '0', '1'},
    {"u", {"/u"}, NoColorSet, 0, NoLimit, '0', '1', '1'},
    {"later of m and u wins", {"/m/u"}, NoColorSet, 0, NoLimit, '0', '1', '1'},
    {"u then m", {"/u", "/m"}, NoColorSet, 0, NoLimit, '1', '0', '1'},
    {"mu is m alone", {"/mu"}, NoColorSet, 0, NoLimit, '1', '0', '1'},
    {"x after text", {"abc/x"}, NoColorSet, 0, NoLimit, '1', '1', '0'},
    {"x after double slash", {"//x"}, NoColorSet, 0, NoLimit, '1', '1', '0'},
    {"number ends at a slash", {"/f12/i3/x"}, NoColorSet, 12, 3, '1', '1', '0'},
    {"digit after slash is nothing", {"/1/c"}, 0, 0, NoLimit, '1', '1', '1'},
    {"trailing slash", {"/"}, NoColorSet, 0, NoLimit, '1', '1', '1'},
    {"number does not span arguments", {"/f1", "2"}, NoColorSet, 1, NoLimit, '1', '1', '1'},
    {"unknown letters", {"/a/b/z/q"}, NoColorSet, 0, NoLimit, '1', '1', '1'},
};

std::string CaseName(const ::testing::TestParamInfo<ScanCase>& param) {
  std::string name;
  for (const char* p = param.param.name; *p != '\0'; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, SetsOptions) {
  const ScanCase& c = GetParam();
  std::vector<const char*> argv = {"camshow"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  CaptureOptions options;
  std::uint32_t selector = NoColorSet;
  ScanArguments(static_cast<int>(argv.size()), argv.data(), options, selector);
  EXPECT_EQ(selector, c.selector);
  EXPECT_EQ(options.frameIntervalChoice, c.frameIntervalChoice);
  EXPECT_EQ(options.alternateSettingLimit, c.alternateSettingLimit);
  EXPECT_EQ(options.mjpegAllowed, c.mjpegAllowed);
  EXPECT_EQ(options.uncompressedAllowed, c.uncompressedAllowed);
  EXPECT_EQ(options.rawPacketMode, c.rawPacketMode);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanTest, ::testing::ValuesIn(ScanCases), CaseName);

// An argument that holds no option of camshow's is reported as ignored.
TEST(IgnoredArguments, AreThoseWithoutAnOption) {
  std::vector<const char*> argv{"camshow", "-x", "/p8080", "abc/x", "snapshot", "/c9", "--m"};
  std::vector<const char*> ignored;
  CaptureOptions options;
  std::uint32_t selector = NoColorSet;
  ScanArguments(static_cast<int>(argv.size()), argv.data(), options, selector, &ignored);
  EXPECT_EQ(std::vector<std::string>(ignored.begin(), ignored.end()),
            (std::vector<std::string>{"-x", "/p8080", "snapshot", "--m"}));
}

TEST(InformationRequests, HelpAndVersion) {
  struct Case {
    std::vector<const char*> arguments;
    const char* startsWith;  // nullptr: the viewer runs
  } cases[] = {
      {{"/m"}, nullptr},
      {{"/x", "--help"}, "Usage: camshow "},
      {{"-h"}, "Usage: camshow "},
      {{"--version"}, "camshow (camtools) "},
      {{"-help", "--Version"}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"camshow"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const char* text = InformationRequested(static_cast<int>(argv.size()), argv.data());
    if (c.startsWith == nullptr) {
      EXPECT_EQ(text, nullptr) << argv.size();
    } else {
      ASSERT_NE(text, nullptr) << c.startsWith;
      EXPECT_EQ(std::string(text).rfind(c.startsWith, 0), 0u) << text;
    }
  }
}

TEST(StringTable, TextsAsShown) {
  const char* expected[] = {"CamShow 0!0",
                            "UVC Webcam not found!",
                            "Device Driver Open error!",
                            "Obtain Thread error!",
                            "Supply Thread error!",
                            "Frame Size error!",
                            "Stream Format error!",
                            "Frame Layout not supported!",
                            "Camera descriptors unreadable!",
                            "No Picture for 5 Seconds!",
                            "No whole Frame received!",
                            "Damaged Frames received!",
                            "Payload Header Length error!",
                            "MJPEG Frames without APP0!"};
  static_assert(std::size(expected) == StringCount);
  for (ULONG id = 0; id < StringCount; ++id) {
    char buffer[MessageTextSize];
    ULONG n = WinLoadString(id, sizeof buffer, buffer);
    EXPECT_STREQ(buffer, expected[id]);
    EXPECT_EQ(n, std::strlen(expected[id]));
  }
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(WinLoadString(StringCount, sizeof buffer, buffer), 0u);
  EXPECT_EQ(WinLoadString(IDS_TITLE, sizeof buffer, buffer), 3u);  // truncated to the limit
  EXPECT_STREQ(buffer, "Cam");
}

TEST(StringTable, ErrorTexts) {
  struct Case {
    ULONG code;
    ULONG id;
    const char* text;
  } cases[] = {
      {0x1F, IDS_SUPPLY_ERROR, "[0000001F] Supply Thread error!"},
      {6, IDS_OBTAIN_ERROR, "[00000006] Obtain Thread error!"},
      {640, IDS_OBTAIN_ERROR, "[00000280] Obtain Thread error!"},
      {0, IDS_FRAME_SIZE_ERROR, "[00000000] Frame Size error!"},
      {0xDEADBEEF, IDS_SUPPLY_ERROR, "[DEADBEEF] Supply Thread error!"},
  };
  for (const Case& c : cases) {
    MessageText message;
    std::memset(message.text, '#', sizeof message.text);
    ComposeErrorText(message, c.code, c.id);
    EXPECT_STREQ(message.text, c.text);
  }
  MessageText plain;
  ComposePlainText(plain, IDS_OPEN_ERROR);
  EXPECT_STREQ(plain.text, "Device Driver Open error!");
  MessageText twoLines;
  std::memset(twoLines.text, '#', sizeof twoLines.text);
  ComposeTwoLines(twoLines, IDS_NO_PICTURE, IDS_NO_APP0);
  EXPECT_STREQ(twoLines.text, "No Picture for 5 Seconds!\nMJPEG Frames without APP0!");
}

}  // namespace
