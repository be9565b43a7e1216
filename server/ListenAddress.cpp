// The listening address's literal (ListenAddress.h), read with inet_pton, which takes the
// dotted quad and the RFC 4291 text forms only.
#include "ListenAddress.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

bool ParseListenAddress(std::string_view text, ListenAddress& address) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (text.find(':') == std::string_view::npos) return false;  // [192.0.2.7] is no form
  }
  // INET6_ADDRSTRLEN counts the terminator, hence >=. The brackets are gone by now, so "[::1]" is
  // measured as "::1".
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  const std::string literal(text);  // inet_pton wants a terminated string
  // Parsed into a local, so that a failure leaves the caller's address untouched. An IPv4 literal
  // fills four bytes and the other twelve stay zero.
  ListenAddress parsed;
  if (inet_pton(AF_INET, literal.c_str(), parsed.bytes) == 1) {
    parsed.family = AF_INET;
  } else if (inet_pton(AF_INET6, literal.c_str(), parsed.bytes) == 1) {
    parsed.family = AF_INET6;
  } else {
    return false;
  }
  address = parsed;
  return true;
}

socklen_t MakeSocketAddress(const ListenAddress& address, std::uint16_t port,
                            sockaddr_storage& socketAddress) {
  // Zeroed first, so that the fields not set below, such as the IPv6 flow label and scope, are
  // zero.
  socketAddress = sockaddr_storage{};
  if (address.family == AF_INET6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(socketAddress);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    // The address bytes are in network order already and are copied as they are; only the port
    // needs htons.
    std::memcpy(&in6.sin6_addr, address.bytes, sizeof in6.sin6_addr);
    return sizeof in6;
  }
  auto& in = reinterpret_cast<sockaddr_in&>(socketAddress);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  std::memcpy(&in.sin_addr, address.bytes, sizeof in.sin_addr);
  return sizeof in;
}
