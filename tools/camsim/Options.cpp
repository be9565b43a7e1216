// camsim's command line (Options.h), read with getopt_long by the main thread before anything
// else runs.
#include "Options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "Controls.h"

namespace camsim {
namespace {

constexpr const char* UsageText =
    "Usage: camsim [OPTION]...\n"
    "A virtual USB Video Class camera exported over USB/IP.\n"
    "\n"
    "  -l, --listen=HOST:PORT      address to listen on (default 127.0.0.1:3240);\n"
    "                              port 0 picks a free port\n"
    "  -F, --formats=LIST          formats of the built-in camera and their order,\n"
    "                              from yuyv and mjpeg (default yuyv,mjpeg)\n"
    "  -s, --sizes=WxH[,WxH...]    frame sizes every format of the built-in camera offers,\n"
    "                              in this order (default 640x480,320x240,160x120)\n"
    "  -d, --descriptors=FILE      raw device report (device descriptor followed by the\n"
    "                              configuration block) replacing the built-in camera\n"
    "      --descriptors-as-is     serve the --descriptors file byte for byte even when it\n"
    "                              is not a well-formed camera; stream what it allows\n"
    "  -f, --frames=FILE[,FILE...] pictures to stream, cycled: a JPEG file is sent as an\n"
    "                              MJPEG frame, any other file as a YUYV frame of the size\n"
    "                              in its name (NAME.WxH.yuyv) or of the offered size whose\n"
    "                              W x H x 2 bytes it has, while that size is committed\n"
    "  -r, --fps=N                 frames per second, overriding the committed interval\n"
    "  -q, --quality=N             JPEG quality of the test pattern, 1..100 (default 85)\n"
    "  -v, --verbose               log every request on standard error\n"
    "\n"
    "Fault injection (N: every N-th frame of a session, counted from 1):\n"
    "      --fault-err=N           one payload of the frame has the ERR bit set\n"
    "      --fault-no-eoi=N        MJPEG frame without its end-of-image marker\n"
    "      --fault-no-app0=N       MJPEG frame without its JFIF APP0 segment\n"
    "      --fault-header-length=N payloads with a 2-byte header instead of 12 bytes\n"
    "      --fault-failed-packet=N one packet of the frame fails (-EPROTO, no data)\n"
    "      --fault-pts-change=N    the presentation time changes in mid-frame\n"
    "      --fault-stall=N         stop completing isochronous transfers after N frames\n"
    "      --drop-after=N          close the connection after N frames\n"
    "      --fault-control-stall=NAME[,NAME...]\n"
    "                              stall every request of these controls (brightness,\n"
    "                              contrast, ..., pan_tilt_absolute) though announced\n"
    "\n"
    "  -h, --help                  show this help and exit\n"
    "      --version               show the version and exit\n"
    "\n"
    "Once listening, camsim prints \"camsim: listening on HOST:PORT\" on standard output.\n"
    "SIGINT and SIGTERM stop it.\n";

enum LongOnly {
  FaultErr = 1000,
  FaultNoEoi,
  FaultNoApp0,
  FaultHeaderLength,
  FaultFailedPacket,
  FaultPtsChange,
  FaultStall,
  DropAfter,
  FaultControlStall,
  DescriptorsAsIs,
  Version,
};

// Bounds of the numbers options take.
constexpr std::uint32_t MaxPeriod = 1000000000;  // fault periods and frame counts
constexpr std::uint32_t MaxFps = 10000;
constexpr std::uint32_t MaxQuality = 100;
constexpr std::uint32_t MaxPort = 65535;

// Accepts a decimal number from min to max and writes out only on success. A leading sign is
// refused because strtoull would take "-1" and wrap it to the largest 64-bit value.
bool ParseNumber(const char* text, std::uint32_t min, std::uint32_t max, std::uint32_t& out) {
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // errno catches numbers too large for 64 bits, and the end test catches trailing text such as
  // "30fps". Since max is 32 bits wide, the cast below loses nothing.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// Splits HOST:PORT and changes out only when both parts are valid. An empty host is refused, so
// listening on all interfaces must be asked for by address.
bool ParseListen(std::string_view text, Options& out) {
  // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:3240"
  // splits into "[::1]" and "3240", and the brackets are then removed.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  std::uint32_t port = 0;
  const std::string portText(text.substr(colon + 1));
  if (!ParseNumber(portText.c_str(), 0, MaxPort, port)) return false;
  out.host = std::string(host);
  // The port is kept as text, the form getaddrinfo takes; the number was parsed just to check it.
  out.port = portText;
  return true;
}

// Reads the list in the user's order. It starts by clearing out, so a given list replaces the
// defaults and a second --formats replaces the first.
bool ParseFormats(std::string_view text, std::vector<FormatKind>& out) {
  out.clear();
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    FormatKind kind;
    if (name == "yuyv" || name == "yuy2") {
      kind = FormatKind::Uncompressed;
    } else if (name == "mjpeg" || name == "mjpg") {
      kind = FormatKind::Mjpeg;
    } else {
      return false;
    }
    // Compares kinds rather than names, so "yuyv,yuy2" is refused as a repeat although the
    // spellings differ.
    for (FormatKind k : out)
      if (k == kind) return false;
    out.push_back(kind);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    // Text that runs out right after a comma means a trailing comma, as in "yuyv,", which is an
    // error. An empty list skips the loop and fails at the last line.
    if (text.empty()) return false;
  }
  return !out.empty();
}

// A list of frame sizes WxH, each once: widths even (YUYV carries pixels in pairs), sides up to
// MaxFrameSide, at most MaxFramesPerFormat of them.
bool ParseSizes(std::string_view text, std::vector<FrameSize>& out) {
  out.clear();
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string item(text.substr(0, comma));
    const std::size_t x = item.find('x');
    if (x == std::string::npos) return false;
    std::uint32_t width = 0, height = 0;
    if (!ParseNumber(item.substr(0, x).c_str(), 2, MaxFrameSide, width) ||
        !ParseNumber(item.substr(x + 1).c_str(), 1, MaxFrameSide, height) || width % 2 != 0)
      return false;
    const FrameSize size{static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    for (FrameSize s : out)
      if (s == size) return false;
    out.push_back(size);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out.size() <= MaxFramesPerFormat;
}

// Keeps empty parts, so "a,,b" gives "a", "" and "b", and an empty text gives one empty part. The
// caller can then report a missing name instead of passing over it.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> parts;
  while (true) {
    const std::size_t comma = text.find(',');
    parts.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return parts;
}

}  // namespace

ParseResult ParseOptions(int argc, char** argv, Options& out) {
  static const option LongOptions[] = {
      {"listen", required_argument, nullptr, 'l'},
      {"formats", required_argument, nullptr, 'F'},
      {"sizes", required_argument, nullptr, 's'},
      {"descriptors", required_argument, nullptr, 'd'},
      {"descriptors-as-is", no_argument, nullptr, DescriptorsAsIs},
      {"frames", required_argument, nullptr, 'f'},
      {"fps", required_argument, nullptr, 'r'},
      {"quality", required_argument, nullptr, 'q'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, Version},
      {"fault-err", required_argument, nullptr, FaultErr},
      {"fault-no-eoi", required_argument, nullptr, FaultNoEoi},
      {"fault-no-app0", required_argument, nullptr, FaultNoApp0},
      {"fault-header-length", required_argument, nullptr, FaultHeaderLength},
      {"fault-failed-packet", required_argument, nullptr, FaultFailedPacket},
      {"fault-pts-change", required_argument, nullptr, FaultPtsChange},
      {"fault-stall", required_argument, nullptr, FaultStall},
      {"drop-after", required_argument, nullptr, DropAfter},
      {"fault-control-stall", required_argument, nullptr, FaultControlStall},
      {nullptr, 0, nullptr, 0},
  };
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "camsim: %s\nTry 'camsim --help' for more information.\n", what.c_str());
    return ParseResult::ExitUsage;
  };
  optind = 1;
  opterr = 0;
  int c;
  // getopt keeps its place in globals; the command line is read once, before any thread starts.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  while ((c = getopt_long(argc, argv, ":l:F:s:d:f:r:q:vh", LongOptions, nullptr)) != -1) {
    const std::string arg = optarg ? optarg : "";
    std::uint32_t n = 0;
    auto period = [&](std::uint32_t& field) {
      if (!ParseNumber(optarg, 1, MaxPeriod, field)) return false;
      return true;
    };
    switch (c) {
      case 'l':
        if (!ParseListen(arg, out)) return fail("bad --listen '" + arg + "' (HOST:PORT)");
        break;
      case 'F':
        if (!ParseFormats(arg, out.formats))
          return fail("bad --formats '" + arg + "' (a list of yuyv and mjpeg, each once)");
        out.formatsGiven = true;
        break;
      case 's':
        if (!ParseSizes(arg, out.sizes))
          return fail("bad --sizes '" + arg +
                      "' (a list of WxH, each once, W even, sides up to 4096, at most 255)");
        out.sizesGiven = true;
        break;
      case 'd':
        out.descriptorsFile = arg;
        break;
      case DescriptorsAsIs:
        out.descriptorsAsIs = true;
        break;
      case 'f':
        for (auto& f : SplitList(arg)) {
          if (f.empty()) return fail("empty file name in --frames '" + arg + "'");
          out.frameFiles.push_back(f);
        }
        break;
      case 'r':
        if (!ParseNumber(optarg, 1, MaxFps, out.fps)) return fail("bad --fps '" + arg + "'");
        break;
      case 'q':
        if (!ParseNumber(optarg, 1, MaxQuality, n)) return fail("bad --quality '" + arg + "'");
        out.quality = static_cast<int>(n);
        break;
      case 'v':
        out.verbose = true;
        break;
      case 'h':
        std::fputs(UsageText, stdout);
        return ParseResult::ExitOk;
      case Version:
        std::puts("camsim 0.1");
        return ParseResult::ExitOk;
      case FaultErr:
        if (!period(out.faults.errEvery)) return fail("bad --fault-err '" + arg + "'");
        break;
      case FaultNoEoi:
        if (!period(out.faults.noEoiEvery)) return fail("bad --fault-no-eoi '" + arg + "'");
        break;
      case FaultNoApp0:
        if (!period(out.faults.noApp0Every)) return fail("bad --fault-no-app0 '" + arg + "'");
        break;
      case FaultHeaderLength:
        if (!period(out.faults.headerLengthEvery))
          return fail("bad --fault-header-length '" + arg + "'");
        break;
      case FaultFailedPacket:
        if (!period(out.faults.failedPacketEvery))
          return fail("bad --fault-failed-packet '" + arg + "'");
        break;
      case FaultPtsChange:
        if (!period(out.faults.ptsChangeEvery)) return fail("bad --fault-pts-change '" + arg + "'");
        break;
      case FaultStall:
        if (!ParseNumber(optarg, 0, MaxPeriod, n)) return fail("bad --fault-stall '" + arg + "'");
        out.faults.stallAfter = n;
        break;
      case DropAfter:
        if (!ParseNumber(optarg, 1, MaxPeriod, n)) return fail("bad --drop-after '" + arg + "'");
        out.faults.dropAfter = n;
        break;
      case FaultControlStall:
        for (std::size_t at = 0; at <= arg.size();) {
          const std::size_t comma = std::min(arg.find(',', at), arg.size());
          const std::string name = arg.substr(at, comma - at);
          const std::size_t index = ControlIndex(name);
          if (index == SimulatedControls().size()) {
            std::string what = "bad --fault-control-stall '";
            what.append(arg).append("': no control '").append(name).append("'");
            return fail(what);
          }
          out.faults.stalledControls.push_back(index);
          at = comma + 1;
        }
        break;
      case ':':
        return fail(std::string("option '") + argv[optind - 1] + "' needs an argument");
      default:
        return fail(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  if (optind < argc) return fail(std::string("unexpected argument '") + argv[optind] + "'");
  if (out.formatsGiven && !out.descriptorsFile.empty())
    return fail("--formats applies to the built-in camera; it cannot be used with --descriptors");
  if (out.sizesGiven && !out.descriptorsFile.empty())
    return fail("--sizes applies to the built-in camera; it cannot be used with --descriptors");
  if (out.descriptorsAsIs && out.descriptorsFile.empty())
    return fail("--descriptors-as-is needs a report from --descriptors");
  return ParseResult::Run;
}

}  // namespace camsim
