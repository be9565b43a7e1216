// The address the service listens on, as the command line names it: every IPv4 address unless
// /a or --address gives an IPv4 or IPv6 literal; "::" is every address of both, on one IPv6
// socket that takes IPv4 clients as well (IPV6_V6ONLY off).
//
// Main thread, before the service starts.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string_view>

struct ListenAddress {
  int family = AF_INET;         // AF_INET or AF_INET6
  std::uint8_t bytes[16] = {};  // network order (IPv4 in the first four); all zero: any address
};

// An IPv4 literal (192.0.2.7) or an IPv6 literal (::1, 2001:db8::7, also in brackets as in a
// URL: [::1]), the whole of `text`. False, leaving `address` alone, for anything else: names,
// ports, zone indices and the short IPv4 forms (127.1) are not addresses here.
bool ParseListenAddress(std::string_view text, ListenAddress& address);

// The socket address of `address` with `port`, for bind(2); returns its length.
socklen_t MakeSocketAddress(const ListenAddress& address, std::uint16_t port,
                            sockaddr_storage& socketAddress);
