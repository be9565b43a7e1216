// camsim as a child process of a test, on 127.0.0.1: started with `--listen 127.0.0.1:PORT`
// and the options given, and ready once it has printed its listening line, from which Port()
// is read. It dies with the test (see ChildProcess.h); the destructor stops it with SIGTERM.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class CamsimProcess {
 public:
  // Generous: the suites run under sanitizers on a loaded machine.
  static constexpr int WaitMs = 60'000;

  // port 0: a free port of camsim's own choosing. stderr goes to `stderrPath` when given (it
  // is kept with the test's other files), else to this process's. Throws std::runtime_error
  // when camsim does not start or ends before it listens.
  CamsimProcess(const std::string& camsimPath, const std::vector<std::string>& options,
                int port = 0, const std::filesystem::path& stderrPath = {});
  ~CamsimProcess();
  CamsimProcess(const CamsimProcess&) = delete;
  CamsimProcess& operator=(const CamsimProcess&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }

  // Sends `signal` and waits for camsim to end: its exit status, or -1 when it ended by a
  // signal or had to be killed after WaitMs. Once stopped, answers the same status again.
  int Stop(int signal);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
  int exitStatus_ = -1;
};

}  // namespace testsupport
