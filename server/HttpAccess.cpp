// The Host, origin and peer rules of the HTTP mode (HttpAccess.h).
#include "HttpAccess.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

// Converts only ASCII A-Z, whatever the locale; other bytes pass unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Equal lengths first: the loop indexes b by the size of a.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// True for empty text too, so HostOf accepts an authority with no port or with a bare final colon.
bool AllDigits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// An address as 16 bytes, IPv4 mapped into IPv6 (RFC 4291 section 2.5.5.2), so that a
// dual-stack listener's mapped addresses compare equal to the plain IPv4 ones.
struct Address16 {
  unsigned char bytes[16];
};

Address16 Mapped(const in_addr& v4) {
  Address16 a{};
  a.bytes[10] = a.bytes[11] = 0xFF;
  std::memcpy(a.bytes + 12, &v4, 4);
  return a;
}

// Returns false for a family other than IPv4 and IPv6 and leaves `out` as it was, so callers test
// the result before they use the address.
bool AddressOf(const sockaddr_storage& socket, Address16& out) {
  if (socket.ss_family == AF_INET) {
    out = Mapped(reinterpret_cast<const sockaddr_in&>(socket).sin_addr);
    return true;
  }
  if (socket.ss_family == AF_INET6) {
    std::memcpy(out.bytes, &reinterpret_cast<const sockaddr_in6&>(socket).sin6_addr, 16);
    return true;
  }
  return false;
}

bool IsLoopback(const Address16& a) {
  static constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a.bytes, mappedPrefix, 12) == 0) return a.bytes[12] == 127;
  static constexpr unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.bytes, one, 16) == 0;
}

bool IsWildcard(const Address16& a) {
  static constexpr unsigned char mappedAny[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr unsigned char any[16] = {};
  return std::memcmp(a.bytes, any, 16) == 0 || std::memcmp(a.bytes, mappedAny, 16) == 0;
}

// The host of an authority without its port; false when the authority is malformed.
bool HostOf(std::string_view authority, std::string_view& host, bool& bracketed) {
  bracketed = !authority.empty() && authority.front() == '[';
  std::string_view port;
  if (bracketed) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080" close is 4, so the host is "::1", the rest ":8080" and the port "8080".
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      // A second colon means an IPv6 address without brackets, where host and port cannot be told
      // apart.
      if (port.find(':') != std::string_view::npos) return false;
    }
  }
  return AllDigits(port);
}

}  // namespace

bool AuthorityAllowed(std::string_view authority, bool sawAuthority,
                      const HttpAccessSettings& settings, const sockaddr_storage& local,
                      bool listenerTakesLocalhost) {
  if (!sawAuthority) return true;
  std::string_view host;
  bool bracketed = false;
  if (!HostOf(authority, host, bracketed) || host.empty()) return false;
  // A literal address: IPv6 only in brackets (RFC 3986 section 3.2.2).
  const std::string literal(host);
  Address16 named{};
  in_addr v4{};
  const bool isLiteral = bracketed ? inet_pton(AF_INET6, literal.c_str(), named.bytes) == 1
                                   : inet_pton(AF_INET, literal.c_str(), &v4) == 1;
  // Brackets hold nothing but an IPv6 address, so their content never reaches the name
  // comparisons.
  if (bracketed && !isLiteral) return false;
  if (isLiteral) {
    if (!bracketed) named = Mapped(v4);
    Address16 own{};
    return AddressOf(local, own) && std::memcmp(named.bytes, own.bytes, 16) == 0;
  }
  if (host.back() == '.') host.remove_suffix(1);
  if (listenerTakesLocalhost && EqualsIgnoringCase(host, "localhost")) return true;
  // A Host of "." is empty once its dot is gone and would equal an unset hostName.
  if (!settings.hostName.empty()) {
    if (EqualsIgnoringCase(host, settings.hostName)) return true;
    if (host.size() == settings.hostName.size() + 6 && host.ends_with(".local") &&
        EqualsIgnoringCase(host.substr(0, settings.hostName.size()), settings.hostName))
      return true;
  }
  for (const std::string& allowed : settings.allowedHosts) {
    std::string_view name = allowed;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (EqualsIgnoringCase(host, name)) return true;
  }
  return false;
}

// The wildcard counts because a listener on every address also takes connections to the loopback
// ones.
bool TakesLocalhost(const sockaddr_storage& listener) {
  Address16 own{};
  return AddressOf(listener, own) && (IsLoopback(own) || IsWildcard(own));
}

const std::string* AllowedOrigin(std::string_view origin, const HttpAccessSettings& settings) {
  for (const std::string& allowed : settings.allowedOrigins)
    if (EqualsIgnoringCase(origin, allowed)) return &allowed;
  return nullptr;
}

bool IsOrigin(std::string_view text) {
  if (text.size() > 200) return false;
  std::string_view rest;
  if (text.starts_with("http://"))
    rest = text.substr(7);
  else if (text.starts_with("https://"))
    rest = text.substr(8);
  else
    return false;
  std::string_view host;
  bool bracketed = false;
  if (!HostOf(rest, host, bracketed) || host.empty()) return false;
  for (char c : rest)
    if (c == '/' || c == '?' || c == '#' || c == '@' || static_cast<unsigned char>(c) <= ' ' ||
        static_cast<unsigned char>(c) >= 0x7F)
      return false;
  return true;
}

bool FromLoopback(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  // A peer that cannot be determined counts as not loopback, so ServeControls does not take it for
  // a local client.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  Address16 a{};
  return AddressOf(peer, a) && IsLoopback(a);
}
