/*
 * Starts camsim as a child on the loopback address and holds its constructor back until the child
 * says it is listening. The constructor gives StartChild the write end of a pipe as stdout, reads
 * the other end until a whole listening line has come, and takes the port from that line. Stop
 * ends and reaps the child through WaitChild; the destructor and the failure paths after a
 * successful start all go through it.
 */
#include "CamsimProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "ChildProcess.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
constexpr char ListeningLine[] = "camsim: listening on ";

}  // namespace

CamsimProcess::CamsimProcess(const std::string& camsimPath, const std::vector<std::string>& options,
                             int port, const std::filesystem::path& stderrPath) {
  std::vector<std::string> argv = {camsimPath, "--listen", "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), options.begin(), options.end());
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 for camsim");
  int err = -1;
  if (!stderrPath.empty()) {
    err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0) {
      close(out[0]);
      close(out[1]);
      throw std::runtime_error("cannot create " + stderrPath.string());
    }
  }
  try {
    ChildSetup setup;
    setup.stdoutFd = out[1];
    setup.stderrFd = err;
    pid_ = StartChild(argv, setup);
  } catch (...) {
    close(out[0]);
    close(out[1]);
    if (err >= 0) close(err);
    throw;
  }
  // With the parent's copy of the write end closed, read answers 0 once camsim ends, instead of
  // blocking until the deadline.
  close(out[1]);
  if (err >= 0) close(err);
  out_ = out[0];

  std::string text;
  const auto deadline = Clock::now() + std::chrono::milliseconds(WaitMs);
  for (;;) {
    const std::size_t at = text.find(ListeningLine);
    const std::size_t end = at == std::string::npos ? at : text.find('\n', at);
    if (end != std::string::npos) {
      const std::string line = text.substr(at, end - at);
      const int number = std::atoi(line.substr(line.rfind(':') + 1).c_str());
      if (number > 0 && number < 65536) port_ = static_cast<std::uint16_t>(number);
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{out_, POLLIN, 0};
    const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    char chunk[256];
    const ssize_t got = ready > 0 ? read(out_, chunk, sizeof chunk) : 0;
    if (got <= 0) {
      // The destructor does not run for a constructor that throws, so the child is reaped and the
      // pipe closed here.
      Stop(SIGKILL);
      throw std::runtime_error(ready > 0 ? "camsim ended before listening: " + text
                                         : "camsim printed no listening line: " + text);
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  if (port_ == 0) {
    Stop(SIGKILL);
    throw std::runtime_error("camsim's listening line has no port: " + text);
  }
}

CamsimProcess::~CamsimProcess() { Stop(SIGTERM); }

int CamsimProcess::Stop(int signal) {
  // Keeps kill away from pid -1, which would signal every process this one may signal, and makes
  // the destructor harmless after an explicit Stop.
  if (pid_ <= 0) return exitStatus_;
  kill(pid_, signal);
  exitStatus_ = WaitChild(pid_, WaitMs);
  pid_ = -1;
  close(out_);
  out_ = -1;
  return exitStatus_;
}

}  // namespace testsupport
