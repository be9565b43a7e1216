// A TCP port that nobody listens on right now, for a test server or a child process told which
// port to take.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace free_port_detail {

inline bool Bindable(unsigned port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);  // as the services bind
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool free = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(s);
  return free;
}

}  // namespace free_port_detail

// Chosen below the kernel's ephemeral range, as tests/server/lensbox_e2e.py's free_port does: a
// port from that range (what binding port 0 gives) may become the source port of any other
// test's outgoing connection before the server binds it ("bind: Address already in use").
inline unsigned FreePort() {
  unsigned ephemeralLow = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  if (ephemeralLow > 12000) {
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<unsigned> pick(10000, ephemeralLow - 1);
    for (int attempt = 0; attempt < 1000; ++attempt)
      if (const unsigned port = pick(random); free_port_detail::Bindable(port)) return port;
  }
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}
