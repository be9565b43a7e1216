// camsim's command line: GNU-style long options, parsed once by the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Descriptors.h"

namespace camsim {

// Faults that can be injected into the stream. A period N applies the fault to frames N, 2N,
// 3N, ... of a session (counted from 1); 0 leaves it off.
struct Faults {
  std::uint32_t errEvery = 0;           // one payload of the frame has ERR set
  std::uint32_t noEoiEvery = 0;         // MJPEG frame sent without its end-of-image marker
  std::uint32_t noApp0Every = 0;        // MJPEG frame sent without its JFIF APP0 segment
  std::uint32_t headerLengthEvery = 0;  // payloads carry a 2-byte header instead of 12 bytes
  std::uint32_t failedPacketEvery = 0;  // one packet of the frame fails (-EPROTO, no data)
  std::uint32_t ptsChangeEvery = 0;     // the presentation time changes in the middle of the frame
  std::optional<std::uint32_t> stallAfter;  // stop completing iso transfers after N frames
  std::optional<std::uint32_t> dropAfter;   // close the connection after N frames
  // Controls (indexes of SimulatedControls) whose every request is stalled; SIGUSR1 leaves them.
  std::vector<std::size_t> stalledControls;
};

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "3240";
  std::vector<FormatKind> formats = {FormatKind::Uncompressed, FormatKind::Mjpeg};
  bool formatsGiven = false;
  // Frame sizes of the built-in camera, offered in this order by every format (--sizes).
  std::vector<FrameSize> sizes = BuiltinFrameSizes();
  bool sizesGiven = false;
  std::string descriptorsFile;
  // The report is served byte for byte even where it is not a well-formed camera (see
  // ReportChecks::AsIs); requests it does not describe are accepted where a host would need them.
  bool descriptorsAsIs = false;
  std::vector<std::string> frameFiles;
  std::uint32_t fps = 0;  // 0: the committed frame interval sets the pace
  int quality = 85;
  Faults faults;
  bool verbose = false;
};

enum class ParseResult { Run, ExitOk, ExitUsage };

// Parses argv; prints --help / --version text or an error to the given streams.
ParseResult ParseOptions(int argc, char** argv, Options& out);

}  // namespace camsim
