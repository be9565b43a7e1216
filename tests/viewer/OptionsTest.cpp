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

// The three char fields hold the characters '0' and '1', not numbers. rawPacketMode runs the other
// way from what its name suggests: '1' is the default and '0' means /x or --raw was given. Rows
// that expect Run leave the last field out.
struct ScanCase {
  const char* name;
  std::vector<const char*> args;  // without the program name
  std::uint32_t selector;
  ULONG frameIntervalChoice;
  ULONG alternateSettingLimit;
  char mjpegAllowed;
  char uncompressedAllowed;
  char rawPacketMode;
  cli::Outcome outcome = cli::Outcome::Run;  // not Run: the settings do not matter
};

// Puts a program name in front, as main would receive it. No null pointer ends this array, so the
// reader has to go by the count.
ViewerCommandLine Read(const std::vector<const char*>& arguments) {
  std::vector<const char*> argv{"camshow"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return ReadViewerCommandLine(static_cast<int>(argv.size()), argv.data());
}

// All 32 bits set, so "/i4294967295" gives the same value as no limit option at all.
constexpr ULONG NoLimit = 0xFFFFFFFF;

// Slash options are lenient: one letter counts directly after the slash, digits directly after the
// letter, and a colour set other than 0, 1 or 2 keeps the earlier choice, so "/c1/c7" stays 1.
// Their numbers wrap at 32 bits: 4294967301 - 4294967296 = 5. Long options are strict, and a
// missing, unwanted or too large value is a usage error. When two options set the same thing the
// later one wins, whichever form it has. In rows that do not expect Run the settings are only
// fillers.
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
    // The long options, alone and beside the slash options.
    {"long colors", {"--colors", "1"}, 1, 0, NoLimit, '1', '1', '1'},
    {"long colors 0 after c2", {"/c2", "--colors=0"}, 0, 0, NoLimit, '1', '1', '1'},
    {"long interval and limit",
     {"--interval=3", "--alt-setting", "2"},
     NoColorSet,
     3,
     2,
     '1',
     '1',
     '1'},
    {"long flags", {"--yuyv", "--raw"}, NoColorSet, 0, NoLimit, '0', '1', '0'},
    {"long mjpeg after u", {"/u", "--mjpeg"}, NoColorSet, 0, NoLimit, '1', '0', '1'},
    {"slash after long wins", {"--interval", "9", "/f4"}, NoColorSet, 4, NoLimit, '1', '1', '1'},
    {"colors 3",
     {"--colors", "3"},
     NoColorSet,
     0,
     NoLimit,
     '1',
     '1',
     '1',
     cli::Outcome::UsageError},
    {"colors missing",
     {"--colors"},
     NoColorSet,
     0,
     NoLimit,
     '1',
     '1',
     '1',
     cli::Outcome::UsageError},
    {"limit wraps no more",
     {"--alt-setting=4294967296"},
     NoColorSet,
     0,
     NoLimit,
     '1',
     '1',
     '1',
     cli::Outcome::UsageError},
    {"raw with value",
     {"--raw=1"},
     NoColorSet,
     0,
     NoLimit,
     '1',
     '1',
     '1',
     cli::Outcome::UsageError},
    {"help", {"/x", "--help"}, NoColorSet, 0, NoLimit, '1', '1', '1', cli::Outcome::Help},
    {"short help", {"-h"}, NoColorSet, 0, NoLimit, '1', '1', '1', cli::Outcome::Help},
    {"version", {"--version"}, NoColorSet, 0, NoLimit, '1', '1', '1', cli::Outcome::Version},
    {"short version", {"-V"}, NoColorSet, 0, NoLimit, '1', '1', '1', cli::Outcome::Version},
};

// Turns the free text of a case into a legal test name, for example "i wraps at 2^32" into
// "i_wraps_at_2_32". The results must stay unique within the suite, so a new case has to differ in
// more than its punctuation.
std::string CaseName(const ::testing::TestParamInfo<ScanCase>& param) {
  std::string name;
  for (const char* p = param.param.name; *p != '\0'; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, SetsOptions) {
  const ScanCase& c = GetParam();
  const ViewerCommandLine line = Read(c.args);
  // Stops the case on a wrong outcome, since comparing settings after that would only add
  // misleading failures.
  ASSERT_EQ(line.outcome, c.outcome);
  if (c.outcome != cli::Outcome::Run) return;
  const CaptureOptions& options = line.options;
  EXPECT_EQ(line.colorSelector, c.selector);
  EXPECT_EQ(options.frameIntervalChoice, c.frameIntervalChoice);
  EXPECT_EQ(options.alternateSettingLimit, c.alternateSettingLimit);
  EXPECT_EQ(options.mjpegAllowed, c.mjpegAllowed);
  EXPECT_EQ(options.uncompressedAllowed, c.uncompressedAllowed);
  EXPECT_EQ(options.rawPacketMode, c.rawPacketMode);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanTest, ::testing::ValuesIn(ScanCases), CaseName);

// An argument that holds no option of camshow's is ignored, one that begins with "-" and is not
// camshow's is left to Qt (a usage error when Qt leaves it too); neither ends the reading.
TEST(CommandLine, LeavesForeignArgumentsToQt) {
  // "/c9" appears in neither list below: it is a known option whose number changes nothing.
  // "abc/x" is also absent, because the /x inside it counts. "--m" is not taken as short for
  // --mjpeg, and "offscreen" is listed by itself, since the reader does not pair it with
  // "-platform".
  const ViewerCommandLine line =
      Read({"-x", "/p8080", "abc/x", "snapshot", "/c9", "--m", "-platform", "offscreen", "--port"});
  EXPECT_EQ(line.outcome, cli::Outcome::Run);
  // Copying into strings makes the comparison go by text, whatever type the lists hold. The order
  // of the arguments is checked as well.
  EXPECT_EQ(std::vector<std::string>(line.ignored.begin(), line.ignored.end()),
            (std::vector<std::string>{"/p8080", "snapshot", "offscreen"}));
  EXPECT_EQ(std::vector<std::string>(line.notOurs.begin(), line.notOurs.end()),
            (std::vector<std::string>{"-x", "--m", "-platform", "--port"}));
  EXPECT_EQ(line.options.rawPacketMode, '0');  // the options still count
  EXPECT_TRUE(line.notes.empty());
}

// The frame size, as /s and as --size; /x right behind a size is still raw packet mode.
TEST(CommandLine, FrameSize) {
  struct Case {
    std::vector<const char*> args;
    ULONG width, height;
    // Tells a size that was asked for from the default: 320 x 240 with no option has false here.
    bool given;
    char rawPacketMode;
    cli::Outcome outcome;
  };
  // A bare "/s" after "/s640x480" replaces the size with 0 x 0 and still counts as given. The x
  // between the numbers belongs to the size; only the one after a further slash in "/s1280x720/x"
  // switches the raw packet mode. The long form refuses a size with one number or with three.
  const Case cases[] = {
      {{}, 320, 240, false, '1', cli::Outcome::Run},
      {{"/s640x480"}, 640, 480, true, '1', cli::Outcome::Run},
      {{"/s1280x720/x"}, 1280, 720, true, '0', cli::Outcome::Run},
      {{"/s640x480", "/s"}, 0, 0, true, '1', cli::Outcome::Run},
      {{"--size=1920x1080"}, 1920, 1080, true, '1', cli::Outcome::Run},
      {{"--size", "640"}, 0, 0, false, '1', cli::Outcome::UsageError},
      {{"--size", "640x480x2"}, 0, 0, false, '1', cli::Outcome::UsageError},
  };
  for (const Case& c : cases) {
    const ViewerCommandLine line = Read(c.args);
    // Only the first argument labels a failure, so the two "--size" rows look alike in the output,
    // as do the two that begin with "/s640x480".
    const std::string args = c.args.empty() ? "(none)" : c.args[0];
    ASSERT_EQ(line.outcome, c.outcome) << args;
    // For a usage error the sizes in the table are fillers and are not compared.
    if (c.outcome != cli::Outcome::Run) continue;
    EXPECT_EQ(line.options.frameWidth, c.width) << args;
    EXPECT_EQ(line.options.frameHeight, c.height) << args;
    EXPECT_EQ(line.options.frameSizeGiven, c.given) << args;
    EXPECT_EQ(line.options.rawPacketMode, c.rawPacketMode) << args;
  }
}

TEST(CommandLine, MalformedValueIsTheErrorLine) {
  const ViewerCommandLine line = Read({"--colors=7"});
  ASSERT_EQ(line.outcome, cli::Outcome::UsageError);
  // An assertion rather than an expectation, because the next lines index the first note and must
  // not run on an empty list.
  ASSERT_EQ(line.notes.size(), 1u);
  EXPECT_EQ(line.notes[0].priority, cli::Priority::Error);
  EXPECT_EQ(line.notes[0].text, "option '--colors' takes a colour set 0, 1 or 2, not '7'");
}

// The option pairs are searched for with their exact spacing, so realigning the columns of the
// usage text means changing them here too. Of the version text only the beginning is compared,
// which leaves the rest free to change.
TEST(CommandLine, UsageListsBothFormsAndVersionNamesTheProgram) {
  const std::string usage = CamShowUsage;
  EXPECT_EQ(usage.rfind("Usage: camshow ", 0), 0u);
  for (const char* pair :
       {"/c<n>  --colors N", "/f<n>  --interval N", "/i<n>  --alt-setting N", "/m     --mjpeg",
        "/u     --yuyv", "/s<w>x<h>  --size WxH", "/x     --raw", "-h, --help", "-V, --version"})
    EXPECT_NE(usage.find(pair), std::string::npos) << pair;
  EXPECT_EQ(std::string(CamShowVersion).rfind("camshow (camtools) ", 0), 0u);
}

TEST(StringTable, TextsAsShown) {
  // The position in this array is the string's id, so the order has to follow the ids and a text
  // inserted in the middle shifts the later ones.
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
                            "MJPEG Frames without APP0!",
                            "No Frame of that Size! The camera offers:",
                            "Frame Size not shown, at most 1920 x 1088:"};
  // A string added to the program without its text here fails to compile, which also keeps the
  // loop below inside the array.
  static_assert(std::size(expected) == StringCount);
  for (ULONG id = 0; id < StringCount; ++id) {
    char buffer[MessageTextSize];
    // The result is the length without the terminator, as the comparison with strlen shows.
    ULONG n = WinLoadString(id, sizeof buffer, buffer);
    EXPECT_STREQ(buffer, expected[id]);
    EXPECT_EQ(n, std::strlen(expected[id]));
  }
  // Filled with x so that a missing terminator would show. An id one past the last gives 0; a
  // limit of 4 leaves room for three characters and the terminator, so "CamShow 0!0" becomes "Cam"
  // with a result of 3.
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(WinLoadString(StringCount, sizeof buffer, buffer), 0u);
  EXPECT_EQ(WinLoadString(IDS_TITLE, sizeof buffer, buffer), 3u);  // truncated to the limit
  EXPECT_STREQ(buffer, "Cam");
}

// The code is printed as eight upper-case hexadecimal digits padded with zeros: 640 is 2 * 256 + 8
// * 16, hence 00000280. 0xDEADBEEF has its top bit set and checks that the value is not treated as
// negative or cut short.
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
    // The fill makes a text that was left unterminated, or only partly written, differ from the
    // expected one.
    std::memset(message.text, '#', sizeof message.text);
    ComposeErrorText(message, c.code, c.id);
    EXPECT_STREQ(message.text, c.text);
  }
  // The plain form has no bracketed code in front, for messages without an error number.
  MessageText plain;
  ComposePlainText(plain, IDS_OPEN_ERROR);
  EXPECT_STREQ(plain.text, "Device Driver Open error!");
  MessageText twoLines;
  std::memset(twoLines.text, '#', sizeof twoLines.text);
  // The two ids are given in the order of the lines, joined by a single newline with none at the
  // end.
  ComposeTwoLines(twoLines, IDS_NO_PICTURE, IDS_NO_APP0);
  EXPECT_STREQ(twoLines.text, "No Picture for 5 Seconds!\nMJPEG Frames without APP0!");
}

}  // namespace
