// USBCALLS_REMOTE's list of USB/IP servers: host:port entries, IPv6 addresses in brackets.
#include <cstdlib>

#include "UsbipClient.h"

namespace usbip {

namespace {

// The port of a host:port entry: 1 to 65535, in decimal.
constexpr std::size_t MaxPortDigits = 5;
constexpr unsigned MaxPort = 65535;

// Five digits at most keep the value at 99999 or less, so the sum cannot overflow before the range
// check. Signs and blanks are refused, leading zeros accepted: "00080" is 80. *port is written
// only on success.
bool ParsePort(const std::string& text, std::uint16_t* port) {
  if (text.empty() || text.size() > MaxPortDigits) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > MaxPort) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

std::string Trim(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t");
  // Text of blanks alone becomes empty, which ParseServerList skips.
  if (first == std::string::npos) return {};
  std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<Server> ConfiguredServers() {
  const char* text = std::getenv("USBCALLS_REMOTE");
  return text == nullptr ? std::vector<Server>{} : ParseServerList(text);
}

std::vector<Server> ParseServerList(const std::string& text) {
  std::vector<Server> servers;
  std::size_t at = 0;
  // The last entry ends at text.size(), which puts at one past it and stops the loop. Empty text
  // gives one empty entry and so no servers.
  while (at <= text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::string entry = Trim(text.substr(at, comma - at));
    at = comma + 1;
    if (entry.empty()) continue;
    Server server;
    std::string portText;
    if (entry.front() == '[') {
      std::size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      server.host = entry.substr(1, close - 1);
      std::string rest = entry.substr(close + 1);
      if (!rest.empty()) {
        // Only a port may follow the bracket: "[::1]:3241" passes, "[::1]3241" is left out.
        if (rest.front() != ':') continue;
        portText = rest.substr(1);
      }
    } else {
      std::size_t colon = entry.rfind(':');
      if (colon != std::string::npos && entry.find(':') != colon) continue;  // bare IPv6
      // Without a colon the count is npos, so the whole entry is the host.
      server.host = entry.substr(0, colon);
      if (colon != std::string::npos) portText = entry.substr(colon + 1);
    }
    if (server.host.empty()) continue;
    // With no port text, server.port keeps its default of 3240.
    if (!portText.empty() && !ParsePort(portText, &server.port)) continue;
    // A colon with nothing after it, as in "host:", is malformed rather than a missing port.
    if (portText.empty() && entry.back() == ':') continue;
    servers.push_back(server);
  }
  return servers;
}

}  // namespace usbip
