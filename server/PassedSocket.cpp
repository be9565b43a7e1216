// The receiving side of socket activation (LISTEN_PID, LISTEN_FDS, descriptors from 3 on).
#include "PassedSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Sys.h"

namespace {

// Parses both variables and removes them before any check, then probes descriptor 3, so each
// refusal returns -1 with the environment already cleared.
constexpr int FirstPassedDescriptor = 3;

// A decimal number of at most nine digits, the whole of `text`; -1 otherwise.
long ParseCount(const char* text) {
  // Nine digits reach at most 999999999, which fits even a 32-bit long, so the sum below cannot
  // overflow.
  if (text == nullptr || *text == '\0' || std::strlen(text) > 9) return -1;
  long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
  }
  return value;
}

int SocketOption(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, option, &value, &length) == -1) return -1;
  return value;
}

}  // namespace

std::size_t TakePassedListeningSockets(int* sockets, std::size_t most) {
  const long pid = ParseCount(std::getenv("LISTEN_PID"));
  const long count = ParseCount(std::getenv("LISTEN_FDS"));
  // Taken once at start, while no other thread reads the environment; unset so that no later
  // reader takes the descriptors as its own.
  unsetenv("LISTEN_PID");      // NOLINT(concurrency-mt-unsafe)
  unsetenv("LISTEN_FDS");      // NOLINT(concurrency-mt-unsafe)
  unsetenv("LISTEN_FDNAMES");  // NOLINT(concurrency-mt-unsafe)
  if (pid != static_cast<long>(getpid()) || count < 1) return 0;

  std::size_t taken = 0;
  for (long k = 0; k < count && taken < most; ++k) {
    const int fd = FirstPassedDescriptor + static_cast<int>(k);
    const int domain = SocketOption(fd, SO_DOMAIN);
    if (SocketOption(fd, SO_TYPE) != SOCK_STREAM || SocketOption(fd, SO_ACCEPTCONN) != 1 ||
        (domain != AF_INET && domain != AF_INET6))
      continue;
    const int flags = sys::Fcntl(fd, F_GETFD);
    if (flags == -1 || sys::Fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) continue;
    sockets[taken++] = fd;
  }
  return taken;
}
