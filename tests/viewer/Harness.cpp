// The child processes of the viewer's end-to-end tests (Harness.h): started with pipes and a
// working directory, read with a deadline on every wait, and stopped with the test.
#include "Harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "ChildProcess.h"

namespace harness {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Child::Child(const std::string& name, const std::vector<std::string>& argv,
             const std::vector<std::string>& env, const fs::path& dir)
    : name_(name), dir_(dir) {
  // O_CLOEXEC keeps these pipe ends out of other programs this process starts. An inherited write
  // end would hold off end of file on the pipe.
  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    throw std::runtime_error("pipe");
  }
  const fs::path errPath = dir / (name + ".err");
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  try {
    // This check sits inside the try so that a failed open also closes both pipes. The destructor
    // does not run for an object whose constructor throws.
    if (err < 0) throw std::runtime_error("cannot create " + errPath.string());
    testsupport::ChildSetup setup;
    setup.env = env;
    setup.dir = dir;
    setup.stdinFd = inPipe[0];
    setup.stdoutFd = outPipe[1];
    setup.stderrFd = err;
    pid_ = testsupport::StartChild(argv, setup);
  } catch (...) {
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], err})
      if (fd >= 0) close(fd);
    throw;
  }
  // The child has its own copies of these three. If this process kept the write end of the child's
  // stdout, read would never report end of file after the child ends.
  close(err);
  close(inPipe[0]);
  close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
}

// Once a child has been reaped its process id may be given to another process, so only an unreaped
// child is killed and waited for.
Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

// Lines already in buffer_ are returned before the clock is looked at, so even a zero timeout
// yields a buffered line.
std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      seen_.push_back(line);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    // Covers an expired poll and an interrupted one alike: the next round works out the time left
    // and gives up there if none remains.
    if (n <= 0) continue;
    char chunk[4096];
    ssize_t got = read(out_, chunk, sizeof chunk);
    // Text without a closing newline stays in buffer_ at end of file and is not returned as a
    // line.
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

// One deadline covers all the lines read, so a child that keeps printing cannot stretch the wait.
// Lines that do not match are used up here and remain only in seen_.
std::optional<std::string> Child::WaitFor(const std::string& prefix,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<std::string> line = ReadLine(left);
    if (!line) return std::nullopt;
    // With start position 0, rfind can match only at the beginning of the line.
    if (line->rfind(prefix, 0) == 0) return line;
  }
}

void Child::Send(const std::string& line) {
  std::string text = line + "\n";
  ssize_t ignored = write(in_, text.data(), text.size());
  (void)ignored;
}

void Child::Kill(int signal) {
  // After Wait has reaped the child, the id may belong to an unrelated process, so no signal is
  // sent.
  if (!reaped_) kill(pid_, signal);
}

int Child::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  // waitpid has no time-out: a pidfd would do, but polling its exit in small steps keeps this
  // simple and still ends the moment the child does.
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      return -1;
    }
    // This poll is both the pause between two checks and a drain: a child blocked on a full stdout
    // pipe could not exit. What is read goes to buffer_, where ReadLine still finds it.
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char chunk[4096];
      ssize_t got = read(out_, chunk, sizeof chunk);
      if (got > 0) buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Child::Stderr() const {
  std::ifstream in(dir_ / (name_ + ".err"));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Camsim::Camsim(const std::vector<std::string>& options, const fs::path& dir, int port)
    : CamsimProcess(CAMSIM_PATH, options, port, dir / "camsim.err") {}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/camshow-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

pid_t PidFromFifo(const fs::path& path, std::chrono::milliseconds timeout) {
  // Without O_NONBLOCK, opening a FIFO for reading blocks until a writer opens it, and the timeout
  // would not apply.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return 0;
  std::string text;
  const auto deadline = Clock::now() + timeout;
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  // atoi gives 0 for empty text, which is the result for no id received.
  return static_cast<pid_t>(std::atoi(text.c_str()));
}

bool Ends(pid_t pid, std::chrono::milliseconds timeout) {
  // A pidfd becomes readable when its process terminates and needs no parent relation, unlike
  // waitpid. ESRCH means the process is already gone and counts as ended; another failure to open
  // counts as not ended.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool ended = poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  close(fd);
  return ended;
}

std::vector<unsigned char> ReadFile(const fs::path& path) {
  // A file that cannot be opened gives an empty vector, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace harness
