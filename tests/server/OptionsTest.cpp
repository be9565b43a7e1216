// The option scan of lensbox, as a table: each case is an argument vector and the settings it
// must leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Options.h"

namespace {

// Checks how the command line becomes server settings, which arguments are reported as ignored,
// and when help or version text is asked for. The field defaults here are the settings expected of
// an empty command line, so a case names only what its arguments change. Scan puts a program name
// in front and runs ScanArguments, and one parameterised test compares the settings with the case,
// including those that should have stayed as they were. The number reader beneath the options is
// tested by itself at the end.
struct OptionCase {
  const char* name;
  std::vector<const char*> arguments;  // without the program name
  std::uint32_t colorSet = NoColorSet;
  ULONG frameInterval = 0;
  ULONG alternateLimit = 0xFFFFFFFF;
  // The two format switches are the characters '1' and '0', not numbers or booleans.
  char mjpeg = '1';
  char uncompressed = '1';
  unsigned port = 14225;
  bool http = false;
};

ServerOptions Scan(const std::vector<const char*>& arguments) {
  std::vector<const char*> argv{"lensbox"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return ScanArguments(static_cast<int>(argv.size()), argv.data());
}

// Options are found anywhere inside an argument, but a number ends with its argument: "/p1" "2345"
// gives port 1, which is below 1024 and ignored, not 12345. Numbers wrap at 32 bits before the
// range check, so 4294968320 - 4294967296 = 1024 is accepted as a port. /m and /u each switch the
// other format off and their own back on, so the later one wins. An out-of-range colour or port
// leaves the earlier value in place.
const OptionCase Cases[] = {
    {.name = "nothing", .arguments = {}},
    {.name = "colour_set_1", .arguments = {"/c1"}, .colorSet = 1},
    {.name = "colour_set_3_ignored", .arguments = {"/c3"}},
    {.name = "colour_without_digits_is_0", .arguments = {"/c"}, .colorSet = 0},
    {.name = "larger_colour_keeps_earlier", .arguments = {"/c2", "/c7"}, .colorSet = 2},
    {.name = "upper_case_ignored", .arguments = {"/C1", "/M", "/P2000"}},
    {.name = "minus_ignored", .arguments = {"-c1", "-m", "-p2000"}},
    {.name = "port_1023_ignored", .arguments = {"/p1023"}},
    {.name = "port_65536_ignored", .arguments = {"/p65536"}},
    {.name = "port_1024", .arguments = {"/p1024"}, .port = 1024},
    {.name = "port_65535", .arguments = {"/p65535"}, .port = 65535},
    {.name = "port_without_digits_ignored", .arguments = {"/p", "8080"}},
    {.name = "later_port_wins", .arguments = {"/p8080", "/p9090"}, .port = 9090},
    {.name = "port_wraps_in_32_bits", .arguments = {"/p4294968320"}, .port = 1024},
    {.name = "number_never_spans_arguments", .arguments = {"/p1", "2345"}},
    {.name = "interval_never_spans_arguments", .arguments = {"/f1", "2"}, .frameInterval = 1},
    {.name = "frame_interval_9", .arguments = {"/f9"}, .frameInterval = 9},
    {.name = "alternate_limit_3", .arguments = {"/i3"}, .alternateLimit = 3},
    {.name = "alternate_limit_0", .arguments = {"/i0"}, .alternateLimit = 0},
    {.name = "alternate_without_digits_is_0", .arguments = {"/i"}, .alternateLimit = 0},
    {.name = "alternate_limit_all_bits", .arguments = {"/i4294967295"}},
    {.name = "mjpeg_only", .arguments = {"/m"}, .uncompressed = '0'},
    {.name = "uncompressed_only", .arguments = {"/u"}, .mjpeg = '0'},
    {.name = "u_then_m", .arguments = {"/u", "/m"}, .uncompressed = '0'},
    {.name = "m_then_u", .arguments = {"/m", "/u"}, .mjpeg = '0'},
    {.name = "together_in_one_argument",
     .arguments = {"/m/p8080/c1/f2/i3"},
     .colorSet = 1,
     .frameInterval = 2,
     .alternateLimit = 3,
     .uncompressed = '0',
     .port = 8080},
    {.name = "letter_directly_after_number", .arguments = {"/p8080m"}, .port = 8080},
    {.name = "double_slash", .arguments = {"//m"}, .uncompressed = '0'},
    {.name = "text_around_options",
     .arguments = {"x/c1y", "port/p2000!"},
     .colorSet = 1,
     .port = 2000},
    {.name = "raw_mode_not_an_option", .arguments = {"/x", "/q", "/"}},
    {.name = "http_mode", .arguments = {"/h"}, .http = true},
    {.name = "http_mode_together_with_port",
     .arguments = {"/h/p8080/m"},
     .uncompressed = '0',
     .port = 8080,
     .http = true},
    {.name = "http_upper_case_ignored", .arguments = {"/H", "-h"}},
};

class OptionScan : public testing::TestWithParam<OptionCase> {};

TEST_P(OptionScan, LeavesTheSettings) {
  const OptionCase& c = GetParam();
  const ServerOptions options = Scan(c.arguments);
  EXPECT_EQ(options.colorSetSelector, c.colorSet);
  EXPECT_EQ(options.capture.frameIntervalChoice, c.frameInterval);
  EXPECT_EQ(options.capture.alternateSettingLimit, c.alternateLimit);
  EXPECT_EQ(options.capture.mjpegAllowed, c.mjpeg);
  EXPECT_EQ(options.capture.uncompressedAllowed, c.uncompressed);
  // No option reaches this setting, so it is the same in each case.
  EXPECT_EQ(options.capture.rawPacketMode, '1');
  // The port is kept as two bytes: 8080 is 0x1F90, so the high byte is 31 and the low byte 144.
  EXPECT_EQ(options.portHigh, c.port >> 8);
  EXPECT_EQ(options.portLow, c.port & 0xFF);
  EXPECT_EQ(options.httpMode, c.http);
}

INSTANTIATE_TEST_SUITE_P(Lensbox, OptionScan, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<OptionCase>& param) {
                           return std::string(param.param.name);
                         });

// An argument that holds no option of lensbox's is reported as ignored; one that holds any, even
// with a value out of range, is not.
TEST(IgnoredArguments, AreThoseWithoutAnOption) {
  // "/p99999" counts as an option although its value is refused, and "x/u" because an option may
  // follow other text. "/C1" holds none, since letters are case-sensitive.
  std::vector<const char*> argv{"lensbox", "-p", "8080",   "/m/p8080", "/x", "/p99999",
                                "x/u",     "",   "--port", "/C1",      "/i0"};
  std::vector<const char*> ignored;
  const ServerOptions options = ScanArguments(static_cast<int>(argv.size()), argv.data(), &ignored);
  // Converted to strings so that the texts are compared, not the pointers. The order is that of
  // the command line.
  EXPECT_EQ(std::vector<std::string>(ignored.begin(), ignored.end()),
            (std::vector<std::string>{"-p", "8080", "/x", "", "--port", "/C1"}));
  // "/m" had set this to '0' and the later "x/u" set it back.
  EXPECT_EQ(options.capture.uncompressedAllowed, '1');  // the options still count
  // The refused 99999 leaves the earlier 8080 standing.
  EXPECT_EQ(options.portHigh << 8 | options.portLow, 8080);
}

// Only a whole argument counts, so "-help" and "--helpme" ask for nothing, and "/h" is the HTTP
// mode, not help.
TEST(InformationRequests, HelpAndVersionAnywhereOnTheLine) {
  struct Case {
    std::vector<const char*> arguments;
    const char* startsWith;  // nullptr: the server runs
  } cases[] = {
      {{}, nullptr},
      {{"/m", "/p8080"}, nullptr},
      {{"--help"}, "Usage: lensbox "},
      {{"/m", "-h"}, "Usage: lensbox "},
      {{"--version"}, "lensbox (camtools) "},
      {{"/h", "-help", "--helpme", "help"}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"lensbox"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const char* text = InformationRequested(static_cast<int>(argv.size()), argv.data());
    if (c.startsWith == nullptr) {
      EXPECT_EQ(text, nullptr) << argv.size();
    } else {
      ASSERT_NE(text, nullptr) << c.startsWith;
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test.
      EXPECT_EQ(std::string(text).rfind(c.startsWith, 0), 0u) << text;
    }
  }
}

TEST(DecimalNumber, StopsAtTheFirstNonDigit) {
  const char text[] = "p12a3";
  ULONG value = 99;
  // Reading starts behind the option letter, so text points at the 'p' and the result at the 'a',
  // where the scan can go on. The 3 after it is not part of the number.
  EXPECT_EQ(ReadDecimalNumber(text, &value), text + 3);
  EXPECT_EQ(value, 12u);
  const char none[] = "c/m";
  // Without digits the result points at the slash, so a following "/m" is still found, and the
  // value becomes 0 instead of keeping the 12 from before. This is why a bare "/c" selects colour
  // set 0.
  EXPECT_EQ(ReadDecimalNumber(none, &value), none + 1);
  EXPECT_EQ(value, 0u);
}

}  // namespace
