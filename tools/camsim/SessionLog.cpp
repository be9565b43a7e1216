// A session's log lines on standard error (SessionLog.h).
#include "SessionLog.h"

#include <cstdarg>
#include <cstdio>

namespace camsim {
namespace {

constexpr std::size_t LineSize = 512;  // longer lines are cut

// The format attribute lets the compiler check that fmt comes from a checked caller.
__attribute__((format(printf, 2, 0))) void Write(const std::string& peer, const char* fmt,
                                                 va_list ap) {
  char text[LineSize];
  std::vsnprintf(text, sizeof text, fmt, ap);
  std::fprintf(stderr, "camsim: %s: %s\n", peer.c_str(), text);
}

}  // namespace

void SessionLog::Log(const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  Write(peer_, fmt, ap);
  va_end(ap);
}

void SessionLog::Verbose(const char* fmt, ...) const {
  if (!verbose_) return;
  va_list ap;
  va_start(ap, fmt);
  Write(peer_, fmt, ap);
  va_end(ap);
}

}  // namespace camsim
