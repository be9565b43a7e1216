// The log lines of one connection on standard error, each with the peer's address; the
// verbose ones only with --verbose.
#pragma once

#include <string>

namespace camsim {

class SessionLog {
 public:
  SessionLog(std::string peer, bool verbose) : peer_(std::move(peer)), verbose_(verbose) {}

  void Log(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Verbose(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

 private:
  std::string peer_;
  bool verbose_;
};

}  // namespace camsim
