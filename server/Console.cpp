// lensbox's console lines (Console.h): each text cut to fit, ended with CR LF and written with a
// single DosWrite from a buffer of the calling thread's own.
#include "Console.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "CommandLine.h"

// Sends lensbox's messages two ways: CR LF lines on standard output through DosWrite, and
// service-log lines on standard error through cli::StderrLine. SocketErrorReport joins its parts
// and leaves the line end to ConsoleLine, while ErrorCodeLine writes what FormatErrorCodeLine laid
// out. ServingLine and BindFailureLine both get their address from SocketAddressText. Each
// function works in local buffers, so a call depends on no earlier one.
void ConsoleLine(std::string_view text) {
  char line[MaxConsoleText + 2];
  const std::size_t length = text.size() < MaxConsoleText ? text.size() : MaxConsoleText;
  std::memcpy(line, text.data(), length);
  line[length] = '\r';
  line[length + 1] = '\n';
  ULONG written;
  DosWrite(HFILE_STDOUT, line, static_cast<ULONG>(length + 2), &written);
}

// The array reference holds callers to exactly 12 bytes. No NUL ends the line, so it has to be
// written by its size.
void FormatErrorCodeLine(ULONG code, char (&line)[12]) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  line[0] = '[';
  // The shift falls from 28 to 0 in steps of 4, highest digit first: 0x1A becomes [0000001A].
  for (int i = 0; i < 8; ++i) line[1 + i] = Digits[(code >> (28 - 4 * i)) & 0xF];
  line[9] = ']';
  line[10] = '\r';
  line[11] = '\n';
}

void ErrorCodeLine(ULONG code) {
  char line[12];  // one per call: several threads write these lines
  FormatErrorCodeLine(code, line);
  ULONG written;
  DosWrite(HFILE_STDOUT, line, sizeof line, &written);
}

void SocketErrorReport(const char* call, int error) {
  char text[MaxConsoleText];
  // The GNU strerror_r returns the text, in `text` or in a static string; either is safe to
  // read from several threads, unlike strerror().
  const char* reason = strerror_r(error, text, sizeof text);
  char line[MaxConsoleText];
  std::size_t length = 0;
  for (const char* part : {call, ": ", reason}) {
    const std::size_t n = std::strlen(part);
    // Takes only what still fits: with 250 bytes used, a part of 10 gives 4, and once the buffer
    // is full later parts give 0.
    const std::size_t take = n < sizeof line - length ? n : sizeof line - length;
    std::memcpy(line + length, part, take);
    length += take;
  }
  ConsoleLine(std::string_view(line, length));
}

std::string SocketAddressText(const sockaddr* address, socklen_t length) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  // The length is checked before the cast, so a truncated address is never read as a whole
  // sockaddr_in.
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  // Brackets keep the colons of an IPv6 address apart from the port. Another family, or an address
  // too short for its own, ends here as "[?]:0".
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

void ServingLine(int listener, bool http) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // Asking the socket gives the address really in use, so a listener bound to port 0 shows the
  // port the system chose.
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == -1) return;
  const std::string where = SocketAddressText(reinterpret_cast<sockaddr*>(&address), length);
  cli::StderrLine("lensbox", cli::Priority::Notice,
                  http ? "serving HTTP on http://" + where + "/" : "serving pictures on " + where);
}

void BindFailureLine(const sockaddr* address, socklen_t length, int error) {
  char text[MaxConsoleText];
  const char* reason = strerror_r(error, text, sizeof text);
  cli::StderrLine("lensbox", cli::Priority::Error,
                  "cannot bind " + SocketAddressText(address, length) + ": " + reason);
}

void WaitingForCameraLine() {
  const char* remote = std::getenv("USBCALLS_REMOTE");
  // A variable that is set but empty counts as unset.
  const std::string servers = remote != nullptr && *remote != '\0'
                                  ? "now " + std::string(remote)
                                  : "unset: only cameras on this machine";
  cli::StderrLine("lensbox", cli::Priority::Warning,
                  "no camera after 3 s, still waiting: check that one is plugged in (lsusb), that "
                  "the udev rule (camtools-udev) and group video let this user open it, and "
                  "USBCALLS_REMOTE (" +
                      servers + ")");
}
