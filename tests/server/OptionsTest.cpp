// The command line of lensbox, as tables: each case is an argument vector and the settings it
// must leave, or the request or usage error it makes; the slash options and the long options
// side by side.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Options.h"

namespace {

// Runs argument vectors through ReadServerCommandLine and compares what comes back: the outcome,
// the settings and the notes. Each table row goes through Read, which puts a program name in
// front, and a row names only what differs from the defaults below, so the defaults are checked as
// well. The tables pin down two manners of reading: a slash option with a number out of range is
// passed over and the earlier setting stays, while a long option with a bad value ends in a usage
// error. A bad address is a usage error in both forms. The last tests check the usage and version
// texts and the number reader by itself.
struct OptionCase {
  const char* name;
  // Each element is one argument, and a number ends with its argument: /p1 followed by 2345 does
  // not make port 12345 but leaves the default.
  std::vector<const char*> arguments;  // without the program name
  // Stays NoColorSet when /c is absent or its number is refused, as with /c3. A refused number
  // also keeps an earlier choice: /c2 and then /c7 leaves 2. Without digits, /c counts as 0.
  std::uint32_t colorSet = NoColorSet;
  ULONG frameInterval = 0;
  // All bits set is the default. A bare /i is not the same as leaving it out, for it sets the
  // limit to 0.
  ULONG alternateLimit = 0xFFFFFFFF;
  // These two hold the characters '0' and '1', not numbers. Each of /m and /u turns the other
  // format off and its own back on, so the later one wins: /u and then /m leaves mjpeg '1' and
  // uncompressed '0'.
  char mjpeg = '1';
  char uncompressed = '1';
  // /p is read in 32 bits before its range is checked: 4294968320 is 2^32 + 1024 and so gives port
  // 1024. The long --port refuses the same number.
  unsigned port = 14225;
  bool http = false;
  // /s takes a missing number as 0, so /s640 gives 640 by 0, while --size wants both numbers, each
  // from 1 to 65535.
  ULONG width = 320, height = 240;
  // True after any /s, even one that leaves 0 by 0.
  bool sizeGiven = false;
  const char* address = "0.0.0.0";  // as inet_ntop writes it; "[...]" for IPv6
  // Unlike /p, the two limits do not wrap: /n4294967297 would become 1, a valid limit, but is
  // ignored and 1024 stays. The accepted range of both is 1 to 65536.
  std::uint32_t maxClients = 1024;
  std::uint32_t perAddress = 32;
  cli::Outcome outcome = cli::Outcome::Run;  // not Run: the settings do not matter
};

// Turns the binary address back into text, so that a row can state it readably and different
// spellings of one address compare equal: ::1 given with or without brackets reads [::1] here.
std::string AddressText(const ListenAddress& address) {
  // INET6_ADDRSTRLEN has room for either family and the closing zero. The empty start keeps the
  // text defined if inet_ntop refuses the family.
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(address.family, address.bytes, text, sizeof text);
  return address.family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
}

// Builds the argument vector as main would receive it, with the program name first, since the
// reader is given a count that includes it. No null pointer follows the last argument here, so the
// count alone marks the end. The array of pointers is gone after the return, so the result must
// not refer to it; the strings themselves belong to the caller's row.
ServerCommandLine Read(const std::vector<const char*>& arguments) {
  std::vector<const char*> argv{"lensbox"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return ReadServerCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Designated initializers must follow the order of the members in OptionCase, so a new member has
// to be named at the matching place in each row that sets it. Members left out take their
// defaults.
const OptionCase Cases[] = {
    {.name = "nothing", .arguments = {}},
    {.name = "colour_set_1", .arguments = {"/c1"}, .colorSet = 1},
    {.name = "colour_set_3_ignored", .arguments = {"/c3"}},
    {.name = "colour_without_digits_is_0", .arguments = {"/c"}, .colorSet = 0},
    {.name = "larger_colour_keeps_earlier", .arguments = {"/c2", "/c7"}, .colorSet = 2},
    {.name = "upper_case_ignored", .arguments = {"/C1", "/M", "/P2000"}},
    {.name = "minus_is_no_slash_option",
     .arguments = {"-c1", "-m", "-p2000"},
     .outcome = cli::Outcome::UsageError},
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
    {.name = "http_upper_case_ignored", .arguments = {"/H"}},
    {.name = "size", .arguments = {"/s640x480"}, .width = 640, .height = 480, .sizeGiven = true},
    {.name = "size_among_others",
     .arguments = {"/m/s1280x720/p8080"},
     .uncompressed = '0',
     .port = 8080,
     .width = 1280,
     .height = 720,
     .sizeGiven = true},
    {.name = "later_size_wins",
     .arguments = {"/s640x480", "/s1920x1080"},
     .width = 1920,
     .height = 1080,
     .sizeGiven = true},
    {.name = "size_missing_numbers_are_0",
     .arguments = {"/s", "640x480"},
     .width = 0,
     .height = 0,
     .sizeGiven = true},
    {.name = "size_without_height",
     .arguments = {"/s640"},
     .width = 640,
     .height = 0,
     .sizeGiven = true},
    {.name = "size_never_spans_arguments",
     .arguments = {"/s640x", "480"},
     .width = 640,
     .height = 0,
     .sizeGiven = true},
    {.name = "size_upper_case_ignored", .arguments = {"/S640x480"}},
    // The listening address: IPv4 and IPv6 literals, up to the next option or the end.
    {.name = "address_ipv4_loopback", .arguments = {"/a127.0.0.1"}, .address = "127.0.0.1"},
    {.name = "address_ipv6_loopback", .arguments = {"/a::1"}, .address = "[::1]"},
    {.name = "address_both_stacks", .arguments = {"/a::"}, .address = "[::]"},
    {.name = "address_ipv6_in_brackets",
     .arguments = {"/a[2001:db8::7]"},
     .address = "[2001:db8::7]"},
    {.name = "address_then_options",
     .arguments = {"/a192.0.2.7/h/p8080"},
     .port = 8080,
     .http = true,
     .address = "192.0.2.7"},
    {.name = "later_address_wins", .arguments = {"/a::1", "/a127.0.0.1"}, .address = "127.0.0.1"},
    {.name = "long_address", .arguments = {"--address", "::1"}, .address = "[::1]"},
    {.name = "long_address_with_equals",
     .arguments = {"--address=10.1.2.3"},
     .address = "10.1.2.3"},
    {.name = "address_empty", .arguments = {"/a"}, .outcome = cli::Outcome::UsageError},
    {.name = "address_short_ipv4_form",
     .arguments = {"/a127.1"},
     .outcome = cli::Outcome::UsageError},
    {.name = "address_a_name", .arguments = {"/alocalhost"}, .outcome = cli::Outcome::UsageError},
    {.name = "address_with_port",
     .arguments = {"/a127.0.0.1:80"},
     .outcome = cli::Outcome::UsageError},
    {.name = "address_ipv4_in_brackets",
     .arguments = {"/a[127.0.0.1]"},
     .outcome = cli::Outcome::UsageError},
    {.name = "address_with_zone",
     .arguments = {"--address=fe80::1%lo"},
     .outcome = cli::Outcome::UsageError},
    {.name = "long_address_missing",
     .arguments = {"--address"},
     .outcome = cli::Outcome::UsageError},
    {.name = "bad_address_after_good_run",
     .arguments = {"/a::1", "/a::g"},
     .outcome = cli::Outcome::UsageError},
    // The limits of the HTTP mode.
    {.name = "max_clients", .arguments = {"/n4000"}, .maxClients = 4000},
    {.name = "per_address", .arguments = {"/l1"}, .perAddress = 1},
    {.name = "limits_together",
     .arguments = {"/h/n65536/l100"},
     .http = true,
     .maxClients = 65536,
     .perAddress = 100},
    {.name = "max_clients_0_ignored", .arguments = {"/n0"}},
    {.name = "per_address_65537_ignored", .arguments = {"/l65537"}},
    {.name = "limit_without_digits_ignored", .arguments = {"/n", "/l"}},
    {.name = "limit_does_not_wrap", .arguments = {"/n4294967297"}},
    {.name = "long_limits",
     .arguments = {"--max-clients", "2", "--per-address=1"},
     .maxClients = 2,
     .perAddress = 1},
    {.name = "long_max_clients_0",
     .arguments = {"--max-clients=0"},
     .outcome = cli::Outcome::UsageError},
    {.name = "long_per_address_too_large",
     .arguments = {"--per-address", "65537"},
     .outcome = cli::Outcome::UsageError},
    // The long options, alone and beside the slash options.
    {.name = "long_port", .arguments = {"--port", "8080"}, .port = 8080},
    {.name = "long_port_with_equals", .arguments = {"--port=1024"}, .port = 1024},
    {.name = "long_port_65535", .arguments = {"--port=65535"}, .port = 65535},
    {.name = "long_flags", .arguments = {"--http", "--mjpeg"}, .uncompressed = '0', .http = true},
    {.name = "long_yuyv_after_slash_m", .arguments = {"/m", "--yuyv"}, .mjpeg = '0'},
    {.name = "long_size",
     .arguments = {"--size", "1280x720"},
     .width = 1280,
     .height = 720,
     .sizeGiven = true},
    {.name = "long_size_after_slash_size",
     .arguments = {"/s640x480", "--size=65535x1"},
     .width = 65535,
     .height = 1,
     .sizeGiven = true},
    {.name = "size_without_height_refused",
     .arguments = {"--size=640"},
     .outcome = cli::Outcome::UsageError},
    {.name = "size_zero_refused",
     .arguments = {"--size=0x480"},
     .outcome = cli::Outcome::UsageError},
    {.name = "size_too_large_refused",
     .arguments = {"--size", "65536x480"},
     .outcome = cli::Outcome::UsageError},
    {.name = "size_with_trailing_text_refused",
     .arguments = {"--size", "640x480p"},
     .outcome = cli::Outcome::UsageError},
    {.name = "size_with_sign_refused",
     .arguments = {"--size", "+640x480"},
     .outcome = cli::Outcome::UsageError},
    {.name = "long_numbers",
     .arguments = {"--colors", "2", "--interval=7", "--alt-setting", "0"},
     .colorSet = 2,
     .frameInterval = 7,
     .alternateLimit = 0},
    {.name = "long_interval_all_bits",
     .arguments = {"--interval=4294967295"},
     .frameInterval = 0xFFFFFFFF},
    {.name = "later_of_slash_and_long_port_wins",
     .arguments = {"--port", "8080", "/p9090", "/p80"},
     .port = 9090},
    {.name = "long_value_may_look_like_a_slash_option",
     .arguments = {"--port", "/p9090"},
     .outcome = cli::Outcome::UsageError},
    {.name = "port_below_range",
     .arguments = {"--port", "1023"},
     .outcome = cli::Outcome::UsageError},
    {.name = "port_above_range",
     .arguments = {"--port=65536"},
     .outcome = cli::Outcome::UsageError},
    {.name = "port_not_a_number",
     .arguments = {"--port", "80a"},
     .outcome = cli::Outcome::UsageError},
    {.name = "port_with_sign", .arguments = {"--port=+8080"}, .outcome = cli::Outcome::UsageError},
    {.name = "port_empty", .arguments = {"--port="}, .outcome = cli::Outcome::UsageError},
    {.name = "port_missing", .arguments = {"/m", "--port"}, .outcome = cli::Outcome::UsageError},
    {.name = "port_does_not_wrap",
     .arguments = {"--port=4294968320"},
     .outcome = cli::Outcome::UsageError},
    {.name = "interval_does_not_wrap",
     .arguments = {"--interval", "4294967296"},
     .outcome = cli::Outcome::UsageError},
    {.name = "colors_3", .arguments = {"--colors=3"}, .outcome = cli::Outcome::UsageError},
    {.name = "flag_with_value", .arguments = {"--http=1"}, .outcome = cli::Outcome::UsageError},
    {.name = "short_port", .arguments = {"-p8080"}, .outcome = cli::Outcome::UsageError},
    {.name = "long_port_glued", .arguments = {"--port8080"}, .outcome = cli::Outcome::UsageError},
    {.name = "abbreviation", .arguments = {"--por", "8080"}, .outcome = cli::Outcome::UsageError},
    {.name = "viewer_option", .arguments = {"--raw"}, .outcome = cli::Outcome::UsageError},
    {.name = "upper_case_long", .arguments = {"--HTTP"}, .outcome = cli::Outcome::UsageError},
    {.name = "lone_minus", .arguments = {"-"}, .outcome = cli::Outcome::UsageError},
    {.name = "double_minus", .arguments = {"--"}, .outcome = cli::Outcome::UsageError},
    {.name = "help", .arguments = {"/m", "--help"}, .outcome = cli::Outcome::Help},
    {.name = "short_help", .arguments = {"-h"}, .outcome = cli::Outcome::Help},
    {.name = "version", .arguments = {"--version", "--bogus"}, .outcome = cli::Outcome::Version},
    {.name = "short_version", .arguments = {"-V"}, .outcome = cli::Outcome::Version},
    {.name = "error_before_help",
     .arguments = {"--bogus", "--help"},
     .outcome = cli::Outcome::UsageError},
    {.name = "help_takes_no_value",
     .arguments = {"--help=all"},
     .outcome = cli::Outcome::UsageError},
};

// Carries nothing but the parameter type; each row gets a fixture object of its own.
class OptionScan : public testing::TestWithParam<OptionCase> {};

// One row per run: first the outcome, then each setting against the row, including those the row
// left at their defaults. That way an option that disturbs a setting it should not touch fails
// too.
TEST_P(OptionScan, LeavesTheSettings) {
  const OptionCase& c = GetParam();
  const ServerCommandLine line = Read(c.arguments);
  // Stops here on a mismatch, since the settings of a command line that was not accepted would
  // only add misleading failures.
  ASSERT_EQ(line.outcome, c.outcome);
  // For help, version and usage errors only the outcome is compared, so whatever such a row says
  // of settings goes unchecked.
  if (c.outcome != cli::Outcome::Run) return;
  const ServerOptions& options = line.options;
  EXPECT_EQ(options.colorSetSelector, c.colorSet);
  EXPECT_EQ(options.capture.frameIntervalChoice, c.frameInterval);
  EXPECT_EQ(options.capture.alternateSettingLimit, c.alternateLimit);
  EXPECT_EQ(options.capture.mjpegAllowed, c.mjpeg);
  EXPECT_EQ(options.capture.uncompressedAllowed, c.uncompressed);
  // No row has a column for this one: it must be '1' after every accepted command line, /x and /q
  // included.
  EXPECT_EQ(options.capture.rawPacketMode, '1');
  // The port is kept as two bytes. The default 14225 is 55 * 256 + 145, so the high byte is 55 and
  // the low byte 145; 1024 gives 4 and 0.
  EXPECT_EQ(options.portHigh, c.port >> 8);
  EXPECT_EQ(options.portLow, c.port & 0xFF);
  EXPECT_EQ(options.httpMode, c.http);
  EXPECT_EQ(options.capture.frameWidth, c.width);
  EXPECT_EQ(options.capture.frameHeight, c.height);
  EXPECT_EQ(options.capture.frameSizeGiven, c.sizeGiven);
  // The brackets AddressText adds make the family part of the comparison.
  EXPECT_EQ(AddressText(options.address), c.address);
  EXPECT_EQ(options.maxClients, c.maxClients);
  EXPECT_EQ(options.clientsPerAddress, c.perAddress);
}

INSTANTIATE_TEST_SUITE_P(Lensbox, OptionScan, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<OptionCase>& param) {
                           // The row's name becomes the end of the test's name, as in
                           // Lensbox/OptionScan.LeavesTheSettings/port_1024. GoogleTest therefore
                           // needs it to be unique in the table and made of letters, digits and
                           // underscores only.
                           return std::string(param.param.name);
                         });

// The HTTP mode's access options: long forms only, the lists growing with each repetition,
// malformed values refused, and none of them without /h, where nothing would ask for a password.
TEST(AccessOptions, CollectOrRefuse) {
  // Rows are filled by position, so the order of the members matters. In the second row
  // --allow-host stands before --http and is still accepted: whether the HTTP mode is on is judged
  // over the whole command line, not at the moment the option is met. An allowed host is refused
  // with a port, whereas an origin needs its scheme, may have a port and must not end in a slash.
  struct Case {
    // At least two arguments in each row, because the failure message below prints the second.
    std::vector<const char*> arguments;
    cli::Outcome outcome;
    std::string credentials;
    // In the order given on the command line, as the vectors are compared element by element.
    std::vector<std::string> hosts, origins;
  } cases[] = {
      {{"/h", "--credentials", "/etc/credstore/lensbox-credentials"},
       cli::Outcome::Run,
       "/etc/credstore/lensbox-credentials",
       {},
       {}},
      {{"--allow-host=cam.example.org", "--http", "--allow-host", "cam", "--allow-origin",
        "https://app.example:8443", "--allow-origin=http://[::1]:3000"},
       cli::Outcome::Run,
       "",
       {"cam.example.org", "cam"},
       {"https://app.example:8443", "http://[::1]:3000"}},
      {{"/h", "--credentials="}, cli::Outcome::UsageError, "", {}, {}},
      {{"/h", "--allow-host", "cam.example.org:80"}, cli::Outcome::UsageError, "", {}, {}},
      {{"/h", "--allow-host", ".example.org"}, cli::Outcome::UsageError, "", {}, {}},
      {{"/h", "--allow-origin", "app.example"}, cli::Outcome::UsageError, "", {}, {}},
      {{"/h", "--allow-origin", "https://app.example/"}, cli::Outcome::UsageError, "", {}, {}},
      {{"--credentials", "users"}, cli::Outcome::UsageError, "", {}, {}},
      {{"/m", "--allow-host", "cam"}, cli::Outcome::UsageError, "", {}, {}},
      {{"--allow-origin", "https://app.example"}, cli::Outcome::UsageError, "", {}, {}},
  };
  for (const Case& c : cases) {
    const ServerCommandLine line = Read(c.arguments);
    EXPECT_EQ(line.outcome, c.outcome) << c.arguments[1];
    // Goes on to the next row instead of returning, so the rows after a refused one are still
    // checked.
    if (c.outcome != cli::Outcome::Run) continue;
    EXPECT_EQ(line.options.credentialsFile, c.credentials);
    EXPECT_EQ(line.options.allowedHosts, c.hosts);
    EXPECT_EQ(line.options.allowedOrigins, c.origins);
  }
}

// The lines for standard error: an argument that holds no option of lensbox's is reported as
// ignored, one that holds any is not; a /p out of range is named, with the text it was given;
// a usage error is the last line, at error priority.
TEST(CommandLineNotes, NameWhatWasIgnoredOrWrong) {
  // An empty list of lines means that nothing may be reported: /p4294968320 wraps to 1024 and is
  // thus in range. The text quoted for a slash option covers its letter and digits only, so /pabc
  // is named as '/p', and /p99999 is picked out of /m/p99999/u. A usage error ends the reading:
  // after -p8080 the argument /y gets no line, though /x before it does.
  struct Case {
    std::vector<const char*> arguments;
    // The priority is 4 for something ignored and 3 for a usage error.
    std::vector<std::string> lines;  // "<priority> text"
  } cases[] = {
      {{"/m/p8080", "8080", "/x", "", "/C1", "/i0", "x/u"},
       {"4 ignored argument '8080'", "4 ignored argument '/x'", "4 ignored argument ''",
        "4 ignored argument '/C1'"}},
      {{"/p80", "/m/p99999/u", "/pabc", "/p"},
       {"4 ignored '/p80': the port must be a number from 1024 to 65535",
        "4 ignored '/p99999': the port must be a number from 1024 to 65535",
        "4 ignored '/p': the port must be a number from 1024 to 65535",
        "4 ignored '/p': the port must be a number from 1024 to 65535"}},
      {{"/p4294968320", "/p1024", "--port", "2000"}, {}},
      {{"/x", "-p8080", "/y"}, {"4 ignored argument '/x'", "3 unknown option '-p8080'"}},
      {{"--port=80"}, {"3 option '--port' takes a port from 1024 to 65535, not '80'"}},
      {{"--interval", "-1"},
       {"3 option '--interval' takes a frame interval number from 0 to 4294967295, not '-1'"}},
      {{"--alt-setting"},
       {"3 option '--alt-setting' needs a value: an alternate setting limit from 0 to "
        "4294967295"}},
      {{"--mjpeg=yes"}, {"3 option '--mjpeg' takes no value"}},
      {{"--credentials", "users"},
       {"3 --credentials, --allow-host and --allow-origin need /h (--http)"}},
      {{"/h", "--allow-origin=*"},
       {"3 option '--allow-origin' takes an origin such as https://example.org:8443, not '*'"}},
      {{"/n0", "/m/l99999"},
       {"4 ignored '/n0': a number of connections from 1 to 65536",
        "4 ignored '/l99999': a number of connections from 1 to 65536"}},
      {{"/h/alocalhost/p8080"},
       {"3 option '/alocalhost' takes an IPv4 or IPv6 address such as 127.0.0.1, ::1 or ::, not "
        "'localhost'"}},
      {{"--address", "::1:"},
       {"3 option '--address' takes an IPv4 or IPv6 address such as 127.0.0.1, ::1 or ::, not "
        "'::1:'"}},
  };
  for (const Case& c : cases) {
    // The loop below runs over a data member of the temporary that Read returns, which keeps the
    // whole result alive until the loop ends. Going through a function call on that temporary
    // instead would not.
    std::vector<std::string> lines;
    for (const cli::Note& note : Read(c.arguments).notes)
      lines.push_back(std::to_string(static_cast<int>(note.priority)) + " " + note.text);
    // The whole lists are compared, so a missing, extra or reordered note fails. The message
    // prints the first argument, so a row here must not be without arguments.
    EXPECT_EQ(lines, c.lines) << c.arguments.size() << " arguments, the first " << c.arguments[0];
  }
}

TEST(CommandLineTexts, UsageListsBothFormsAndVersionNamesTheProgram) {
  const std::string usage = LensboxUsage;
  // Searching backwards from position 0 can match only at 0, which makes this a test of the
  // beginning of the text.
  EXPECT_EQ(usage.rfind("Usage: lensbox ", 0), 0u);
  // The blanks inside each pair count: the search is for the exact text, so a change to the column
  // width of the usage text has to be made here too.
  for (const char* pair :
       {"/c<n>     --colors N", "/f<n>     --interval N", "/h        --http",
        "/i<n>     --alt-setting N", "/m        --mjpeg", "/u        --yuyv", "/p<port>  --port N",
        "/s<w>x<h> --size WxH", "/a<addr>  --address ADDR", "/l<n>     --per-address N",
        "/n<n>     --max-clients N", "-h, --help", "-V, --version"})
    EXPECT_NE(usage.find(pair), std::string::npos) << pair;
  // Only the beginning is compared, so a new version number does not break the test.
  EXPECT_EQ(std::string(LensboxVersion).rfind("lensbox (camtools) ", 0), 0u);
}

// The reader skips the first character, the option letter, without looking at it, and returns the
// place where the digits end. For "p12a3" it takes 1 and 2, giving 1 * 10 + 2 = 12, and stops at
// the 'a' at index 3; the later 3 is not read.
TEST(DecimalNumber, StopsAtTheFirstNonDigit) {
  const char text[] = "p12a3";
  // Starts at a value that neither call yields, so that a result left unwritten would show.
  ULONG value = 99;
  EXPECT_EQ(ReadDecimalNumber(text, &value), text + 3);
  EXPECT_EQ(value, 12u);
  // With no digit after the letter the returned pointer is at the slash, so a scan can go on there
  // and still find /m.
  const char none[] = "c/m";
  EXPECT_EQ(ReadDecimalNumber(none, &value), none + 1);
  // The value is set to 0 rather than left at 12, which is what makes a bare /c or /i count as 0.
  EXPECT_EQ(value, 0u);
}

}  // namespace
