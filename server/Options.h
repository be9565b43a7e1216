// The command line of lensbox: "/" and one lower-case letter, some letters with a decimal number
// directly behind them (/c, /f, /i, /l, /n, /p; /s a size, 640x480; /a an address up to the next
// "/" or the argument's end; /h, /m and /u take none). Each argument
// is scanned on its own, so a number never runs from one argument into the next; options may stand
// together in one argument ("/m/p8080"). Anything else is skipped, and a later option overrides an
// earlier one of the same letter. Beside them, the same settings as GNU long options (--port 8080),
// and -h/--help, -V/--version; an argument that begins with "-" must be one of those.
//
// Runs on the main thread before any other thread exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CaptureEngine.h"
#include "ColorCoefficients.h"
#include "CommandLine.h"
#include "Dos.h"
#include "ListenAddress.h"

inline constexpr std::uint8_t DefaultPortHigh = 0x37;  // 14225 = 0x3791
inline constexpr std::uint8_t DefaultPortLow = 0x91;
inline constexpr ULONG LowestPort = 1024;
inline constexpr ULONG HighestPort = 65535;
// The HTTP mode's connections at once, in all and from one client address.
inline constexpr std::uint32_t DefaultMaxClients = 1024;
inline constexpr std::uint32_t DefaultClientsPerAddress = 32;
inline constexpr std::uint32_t HighestClientCount = 65536;

struct ServerOptions {
  std::uint32_t colorSetSelector = NoColorSet;  // /c: 0, 1 or 2; larger numbers are ignored
  CaptureOptions capture;                       // /f, /i, /m, /s, /u (rawPacketMode stays off)
  std::uint8_t portHigh = DefaultPortHigh;      // /p: 1024 to 65535, high byte first
  std::uint8_t portLow = DefaultPortLow;
  bool httpMode = false;  // /h: the port speaks HTTP (HttpService.h) instead of raw pictures
  // The HTTP mode's access (HttpAccess.h), long options only: a path holds slashes, which the
  // slash scan would read as options.
  std::string credentialsFile;                   // --credentials: users and password hashes
  std::vector<std::string> allowedHosts;         // --allow-host, each time one more name
  std::vector<std::string> allowedOrigins;       // --allow-origin, each time one more origin
  ListenAddress address;                         // /a: every IPv4 address unless given
  std::uint32_t maxClients = DefaultMaxClients;  // /n: 1 to HighestClientCount
  std::uint32_t clientsPerAddress = DefaultClientsPerAddress;  // /l: 1 to HighestClientCount
};

// Reads decimal digits behind the option letter at `letter`: value × 10 + digit, in 32 bits,
// 0 when there are none. Returns the first character that is not a digit.
const char* ReadDecimalNumber(const char* letter, ULONG* value);

// Scans one argument of slash options into `options`. Returns whether it held an option letter
// of lensbox's. A /p, /n or /l number out of range leaves the setting as it was and, when
// `notes` is given, adds a warning that says so; an /a that is no address leaves the address
// and adds an error, which makes the command line a usage error.
bool ScanArgument(const char* text, ServerOptions& options,
                  std::vector<cli::Note>* notes = nullptr);

// What the command line asks for: the settings, the lines for standard error (arguments that
// held no option, a /p out of range, the usage error), and whether the server is to run,
// answer --help or --version, or end on a usage error.
struct ServerCommandLine {
  cli::Outcome outcome = cli::Outcome::Run;
  ServerOptions options;
  std::vector<cli::Note> notes;
};
ServerCommandLine ReadServerCommandLine(int argc, const char* const* argv);

extern const char* const LensboxUsage;    // for --help, and behind a usage error
extern const char* const LensboxVersion;  // for --version
