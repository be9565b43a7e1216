// The option scan of lensbox. An out-of-range /c, /l, /n or /p value leaves the setting as it
// was; an /a that is no address is a usage error, since serving on another address than the one
// asked for could expose the camera.
#include "Options.h"

#include <string>
#include <string_view>

#include "HttpAccess.h"

// Turns the program's arguments into a ServerCommandLine: settings, notes and an outcome.
// ReadServerCommandLine hands cli::ReadCommandLine the LongOptions table and a callback that
// passes slash arguments to ScanArgument; both forms write into the same ServerOptions, so `/m`
// and `--mjpeg` end in the same fields. Slash values that are refused become notes, while the
// table's functions answer with false. Checks that need the whole command line, such as access
// options without the HTTP mode, wait until every argument has been read.
const char* const LensboxUsage =
    "Usage: lensbox [option]...\n"
    "Serves one JPEG picture of the USB webcam to every TCP client that connects.\n"
    "\n"
    "  /a<addr>  --address ADDR   listen on this IPv4 or IPv6 address only (127.0.0.1, ::1);\n"
    "                             :: for every address of both; without it every IPv4 address\n"
    "  /c<n>     --colors N       colour set of the YUYV conversion: 0 full range, 1 or 2\n"
    "                             BT.601 studio range (luma scale 8/7 or 255/219);\n"
    "                             without it BT.709 studio range\n"
    "  /f<n>     --interval N     frame interval: 0 the camera's default, n its n-th listed\n"
    "                             interval\n"
    "  /h        --http           HTTP mode: GET /snapshot.jpg, /stream (MJPEG over HTTP)\n"
    "                             and / (a page)\n"
    "            --credentials FILE\n"
    "                             with /h: users and their crypt(3) hashes, lines\n"
    "                             user:hash as mkpasswd makes them; every request then\n"
    "                             needs one of them (Basic authentication)\n"
    "            --allow-host NAME\n"
    "                             with /h: requests addressed to NAME are answered too,\n"
    "                             beside this machine's name and addresses (repeatable)\n"
    "            --allow-origin ORIGIN\n"
    "                             with /h: pages of ORIGIN (https://host:port) may read\n"
    "                             the responses (CORS; repeatable)\n"
    "  /i<n>     --alt-setting N  alternate settings are taken in turn until one numbered n\n"
    "                             or more\n"
    "  /l<n>     --per-address N  HTTP mode: connections at once from one client address\n"
    "                             (default 32; more get 503)\n"
    "  /m        --mjpeg          MJPEG only\n"
    "  /n<n>     --max-clients N  HTTP mode: connections at once in all (default 1024)\n"
    "  /u        --yuyv           uncompressed (YUYV) only\n"
    "  /p<port>  --port N         TCP port, 1024 to 65535 (default 14225)\n"
    "  /s<w>x<h> --size WxH       frame size, 320x240 unless given; MJPEG at any size,\n"
    "                             YUYV at 320x240 only\n"
    "            --control NAME=VALUE\n"
    "                             set a camera control (brightness, contrast, ...) after\n"
    "                             every open of the camera; may be repeated\n"
    "            -h, --help       this text\n"
    "            -V, --version    the version\n"
    "\n"
    "A long option's value follows it (--port 8080) or an '=' (--port=8080). An unknown\n"
    "argument that begins with '-' is an error; slash options that are not lensbox's are\n"
    "ignored, and a /p, /l or /n out of range leaves the setting as it was.\n"
    "Cameras on this machine are used; USBCALLS_REMOTE=host:port,... adds USB/IP servers.\n"
    "Ctrl+C or SIGTERM stops the server. See lensbox(1).\n";

// The three pieces are joined at compile time, so CAMTOOLS_VERSION has to expand to a string
// literal.
const char* const LensboxVersion = "lensbox (camtools) " CAMTOOLS_VERSION "\n";

namespace {

using Option = cli::LongOption<ServerOptions>;

// Letters, digits, "-", "_" and dots between them: a DNS name (an address needs no allowing).
bool IsHostName(std::string_view text) {
  // 253 characters is the longest a DNS name can be in text form.
  if (text.empty() || text.size() > 253 || text.front() == '.') return false;
  // A colon fails here, so `camera.example.org:8080` is refused: the name goes without a port.
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
          c == '_' || c == '.'))
      return false;
  return true;
}

// Parses into a local and stores only on success, so a refused value leaves the setting as it was.
// The lower bound is 0 for each caller; `highest` is still accepted.
bool Number(std::string_view text, std::uint32_t highest, ULONG& number) {
  std::uint32_t value = 0;
  if (!cli::ParseNumber(text, 0, highest, value)) return false;
  number = value;
  return true;
}

// Zero is refused as well, since a limit of 0 connections would let nobody in. The bounds match
// the /l and /n case of ScanArgument.
bool ClientCount(std::string_view text, std::uint32_t& count) {
  return cli::ParseNumber(text, 1, HighestClientCount, count);
}

// Shared by the table and the /a error in ScanArgument, so both forms describe the value in the
// same words.
const char* const AddressValue = "an IPv4 or IPv6 address such as 127.0.0.1, ::1 or ::";
// The 65536 is HighestClientCount written out; the two must change together.
const char* const ClientCountValue = "a number of connections from 1 to 65536";

// lensbox's long options, in the order of the usage text.
const Option LongOptions[] = {
    {"address", 0, AddressValue,
     [](ServerOptions& o, std::string_view v) { return ParseListenAddress(v, o.address); }},
    {"colors", 0, "a colour set 0, 1 or 2",
     [](ServerOptions& o, std::string_view v) { return Number(v, 2, o.colorSetSelector); }},
    {"interval", 0, "a frame interval number from 0 to 4294967295",
     [](ServerOptions& o, std::string_view v) {
       // The bound is the full 32-bit range. The slash form has no bound and wraps instead:
       // `/f4294967297` gives 1.
       return Number(v, 0xFFFFFFFF, o.capture.frameIntervalChoice);
     }},
    {"http", 0, nullptr,
     [](ServerOptions& o, std::string_view) {
       o.httpMode = true;
       return true;
     }},
    {"credentials", 0, "the path of a credentials file",
     [](ServerOptions& o, std::string_view v) {
       // Only the path is kept; the file is not opened here. A repeated option replaces the
       // earlier path, unlike the two lists below, which grow.
       o.credentialsFile = std::string(v);
       return !v.empty();
     }},
    {"allow-host", 0, "a host name such as camera.example.org",
     [](ServerOptions& o, std::string_view v) {
       // Checked before it is added, so a refused name never reaches the list.
       if (!IsHostName(v)) return false;
       o.allowedHosts.emplace_back(v);
       return true;
     }},
    {"allow-origin", 0, "an origin such as https://example.org:8443",
     [](ServerOptions& o, std::string_view v) {
       if (!IsOrigin(v)) return false;
       o.allowedOrigins.emplace_back(v);
       return true;
     }},
    {"alt-setting", 0, "an alternate setting limit from 0 to 4294967295",
     [](ServerOptions& o, std::string_view v) {
       return Number(v, 0xFFFFFFFF, o.capture.alternateSettingLimit);
     }},
    {"per-address", 0, ClientCountValue,
     [](ServerOptions& o, std::string_view v) { return ClientCount(v, o.clientsPerAddress); }},
    {"mjpeg", 0, nullptr,
     [](ServerOptions& o, std::string_view) {
       // The flags are the characters '1' and '0', not numbers. Both are set each time, so that of
       // `--mjpeg` and `--yuyv` the later one wins outright.
       o.capture.mjpegAllowed = '1';
       o.capture.uncompressedAllowed = '0';
       return true;
     }},
    {"max-clients", 0, ClientCountValue,
     [](ServerOptions& o, std::string_view v) { return ClientCount(v, o.maxClients); }},
    {"yuyv", 0, nullptr,
     [](ServerOptions& o, std::string_view) {
       o.capture.uncompressedAllowed = '1';
       o.capture.mjpegAllowed = '0';
       return true;
     }},
    {"port", 0, "a port from 1024 to 65535",
     [](ServerOptions& o, std::string_view v) {
       std::uint32_t port = 0;
       if (!cli::ParseNumber(v, LowestPort, HighestPort, port)) return false;
       // Split high byte first: 8080 is 0x1F90, so portHigh becomes 0x1F and portLow 0x90.
       o.portHigh = static_cast<std::uint8_t>(port >> 8);
       o.portLow = static_cast<std::uint8_t>(port & 0xFF);
       return true;
     }},
    {"size", 0, "a frame size WxH such as 640x480",
     [](ServerOptions& o, std::string_view v) { return ReadFrameSizeValue(v, o.capture); }},
    {"control", 0, "NAME=VALUE",
     [](ServerOptions& o, std::string_view v) {
       // A bad NAME=VALUE is no usage error: the option is accepted in any case, and what gathers
       // in controlErrors is turned into notes by ReadServerCommandLine, with the outcome left at
       // Run.
       AddControlOption(v, o.capture.controls, o.capture.controlErrors);
       return true;
     }},
    {"help", 'h', nullptr, nullptr, cli::Outcome::Help},
    {"version", 'V', nullptr, nullptr, cli::Outcome::Version},
};

}  // namespace

// `letter` must point at the option letter itself, not at the terminator, because reading starts
// one character further on. A bare `/f` therefore yields 0 and returns the character behind the f.
const char* ReadDecimalNumber(const char* letter, ULONG* value) {
  ULONG number = 0;
  const char* at = letter + 1;
  while (*at >= '0' && *at <= '9') {
    number = number * 10 + static_cast<ULONG>(*at - '0');  // wraps in 32 bits, as it always did
    ++at;
  }
  *value = number;
  return at;
}

// Walks the argument with one cursor, `at`. Each case leaves it on the first character it has not
// used, or on the letter itself for /h, /m and /u; whatever is not a slash is then skipped. A path
// is read as options too: `/home/me` sets the HTTP mode at `/h`, skips `ome` and chooses MJPEG at
// `/m`.
bool ScanArgument(const char* text, ServerOptions& options, std::vector<cli::Note>* notes) {
  bool held = false;
  const char* at = text;
  while (*at != '\0') {
    if (*at != '/') {
      ++at;
      continue;
    }
    ++at;  // the letter is looked at, not consumed: "//m" still reads /m
    ULONG number = 0;
    // Kept so that a note can quote the option as typed, from its slash to the cursor.
    const char* const slash = at - 1;
    switch (*at) {
      case 'a': {
        // The address runs to the next option or the end of the argument.
        const char* end = at + 1;
        while (*end != '\0' && *end != '/') ++end;
        // For `/a::1/m` the view is the three characters `::1`, and the scan goes on at `/m`.
        const std::string_view value(at + 1, static_cast<std::size_t>(end - at - 1));
        // The parse stands first in the condition, so the address is set even when no notes are
        // wanted. The Error priority is what ReadServerCommandLine looks for.
        if (!ParseListenAddress(value, options.address) && notes != nullptr)
          notes->push_back({cli::Priority::Error, "option '" + std::string(slash, end) +
                                                      "' takes " + AddressValue + ", not '" +
                                                      std::string(value) + "'"});
        at = end;
        break;
      }
      case 'c':
        at = ReadDecimalNumber(at, &number);
        // Goes through a local, because a number that is no colour set must not overwrite the
        // selector.
        ApplyColorSetOption(number, options.colorSetSelector);
        break;
      case 'f':
        at = ReadDecimalNumber(at, &options.capture.frameIntervalChoice);
        break;
      case 'i':
        at = ReadDecimalNumber(at, &options.capture.alternateSettingLimit);
        break;
      case 'l':
      case 'n': {
        // Saved before ReadDecimalNumber moves the cursor off the letter.
        const char letter = *at;
        at = ReadDecimalNumber(at, &number);
        std::uint32_t& count = letter == 'l' ? options.clientsPerAddress : options.maxClients;
        // More than nine digits would wrap in 32 bits and could land in range.
        const bool wrapped = at - slash - 2 > 9;
        // The difference above counts the digits: `/l32` ends 4 characters behind its slash, which
        // makes 2. Nine digits always fit in 32 bits, while the ten of `/l4294967328` would wrap
        // to 32 and pass the range test alone.
        if (number >= 1 && number <= HighestClientCount && !wrapped)
          count = number;
        else if (notes != nullptr)
          notes->push_back({cli::Priority::Warning,
                            "ignored '" + std::string(slash, at) + "': " + ClientCountValue});
        break;
      }
      case 'p': {
        at = ReadDecimalNumber(at, &number);
        // A bare `/p` reads as 0 and so falls below the range.
        if (number >= LowestPort && number <= HighestPort) {
          options.portHigh = static_cast<std::uint8_t>(number >> 8);
          options.portLow = static_cast<std::uint8_t>(number & 0xFF);
        } else if (notes != nullptr) {
          notes->push_back(
              {cli::Priority::Warning, "ignored '" + std::string(slash, at) +
                                           "': the port must be a number from 1024 to 65535"});
        }
        break;
      }
      case 'h':
        options.httpMode = true;
        break;
      case 's':
        at = ScanFrameSizeOption(at + 1, options.capture);
        break;
      case 'm':
        options.capture.mjpegAllowed = '1';
        options.capture.uncompressedAllowed = '0';
        break;
      case 'u':
        options.capture.uncompressedAllowed = '1';
        options.capture.mjpegAllowed = '0';
        break;
      default:
        // Skips `held = true`. The character is not consumed, so a second slash starts an option
        // of its own and a terminator ends the loop.
        continue;
    }
    // Set for refused values too: `/p80` gets its own warning and not a second one for the whole
    // argument.
    held = true;
  }
  return held;
}

ServerCommandLine ReadServerCommandLine(int argc, const char* const* argv) {
  ServerCommandLine line;
  // Set from within the callback, which can report a slash error only through the notes.
  bool slashError = false;
  const cli::ReadResult read = cli::ReadCommandLine(
      LongOptions, argc, argv, line.options,
      [&slashError](const char* text, ServerOptions& options, std::vector<cli::Note>& notes) {
        // The notes may already hold entries from earlier arguments; only those added from here on
        // are examined.
        const std::size_t before = notes.size();
        if (!ScanArgument(text, options, &notes))
          notes.push_back({cli::Priority::Warning, "ignored argument '" + std::string(text) + "'"});
        for (std::size_t k = before; k < notes.size(); ++k)
          slashError = slashError || notes[k].priority == cli::Priority::Error;
      });
  line.outcome = read.outcome;
  line.notes = read.notes;
  // Only Run is replaced, so --help and --version are still answered beside a bad /a.
  if (slashError && line.outcome == cli::Outcome::Run) line.outcome = cli::Outcome::UsageError;
  // Told only when lensbox runs: behind a usage error the error stays the last line.
  if (line.outcome == cli::Outcome::Run)
    for (const std::string& error : line.options.capture.controlErrors)
      line.notes.push_back({cli::Priority::Error, error});
  // Tested after all arguments are in, so `/h` may stand before or behind `--credentials`.
  const ServerOptions& o = line.options;
  // Without the HTTP mode nobody would be asked for a password: refused rather than ignored.
  if (line.outcome == cli::Outcome::Run && !o.httpMode &&
      (!o.credentialsFile.empty() || !o.allowedHosts.empty() || !o.allowedOrigins.empty())) {
    // Comes after the control errors were added, so the usage error is still the last note.
    line.outcome = cli::Outcome::UsageError;
    line.notes.push_back(
        {cli::Priority::Error, "--credentials, --allow-host and --allow-origin need /h (--http)"});
  }
  return line;
}
