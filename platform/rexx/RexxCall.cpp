// RexxStart of Regina, run in a process of its own per call, behind the fixed-width interface of
// RexxCall.h.
//
// Processes: the program; the helper, forked by RexxStartHelper, which takes requests over a
// socket pair; and per call a procedure process, forked by the helper (which is single-threaded,
// so the fork is safe), leader of its own process group, which runs RexxStart and writes its
// report into a pipe to the helper. The helper forwards the procedure's process id at once (so
// that the program can kill its group) and then the report, its text cut at RexxResultLimit.
// When the program goes away (its end of the socket closes), the helper kills the procedure's
// group and ends.
#include "RexxCall.h"

#include <fcntl.h>
#include <poll.h>
#include <rexxsaa.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The report of one call, from the procedure process to the helper and from the helper to the
// program; `length` bytes of result text follow it.
struct Report {
  std::int32_t rc;
  std::int16_t returnCode;
  std::uint8_t hasResult;
  std::uint8_t cut;
  std::uint64_t length;
};

std::mutex helperLock;
int helperSocket = -1;  // the program's end; -1 before the start or after a failure
std::atomic<pid_t> runningGroup{0};
std::atomic<bool> aborted{false};

// A socket is written with MSG_NOSIGNAL, so a helper or program that went away is a failed
// write, never SIGPIPE; the procedure's pipe with write().
bool WriteAll(int fd, const void* data, std::size_t size, bool socket = true) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size != 0) {
    const ssize_t n = socket ? send(fd, p, size, MSG_NOSIGNAL) : write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// False at the end of the stream or on an error.
bool ReadAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size != 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteString(int fd, const std::string& text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  return WriteAll(fd, &size, sizeof size) && WriteAll(fd, text.data(), text.size());
}

bool ReadString(int fd, std::string& text) {
  std::uint32_t size = 0;
  if (!ReadAll(fd, &size, sizeof size) || size > 4096) return false;
  text.assign(size, '\0');
  return ReadAll(fd, text.data(), size);
}

// The procedure process: the interpreter with the signal dispositions of a fresh program.
[[noreturn]] void RunProcedure(const std::string& directory, const std::string& procedure,
                               const std::string& environment, std::uint8_t hasEnvironment,
                               int out) {
  if (chdir(directory.c_str()) != 0) {
    const Report report{RexxNotRun, 0, 0, 0, 0};
    WriteAll(out, &report, sizeof report, false);
    _exit(0);
  }
  for (int s : StopSignals) signal(s, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // An argument with no pointer reaches the procedure as omitted: ARG(1,'O') is 1.
  RXSTRING argument{};
  RXSTRING answer{};
  SHORT code = 0;
  const APIRET rc =
      RexxStart(1, &argument, procedure.c_str(), nullptr,
                hasEnvironment ? environment.c_str() : nullptr, RXCOMMAND, nullptr, &code, &answer);
  Report report{static_cast<std::int32_t>(static_cast<LONG>(rc)), code,
                static_cast<std::uint8_t>(answer.strptr != nullptr), 0,
                answer.strptr != nullptr ? answer.strlength : 0};
  if (WriteAll(out, &report, sizeof report, false) && report.length != 0)
    WriteAll(out, answer.strptr, report.length, false);
  _exit(0);
}

// Reads the procedure's report from `in` while watching the program's socket. The text is kept
// up to the limit (backed off to a UTF-8 character boundary) and the rest read and dropped.
// False when the program went away meanwhile.
bool CollectReport(int in, int program, Report& report, std::vector<char>& text) {
  report = Report{RexxNotRun, 0, 0, 0, 0};
  std::vector<char> bytes;
  char chunk[16384];
  for (;;) {
    pollfd fds[2] = {{in, POLLIN, 0}, {program, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;  // the program sends nothing while it waits: gone
    const ssize_t n = read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The report, the text up to the limit and a few bytes beyond for the boundary.
    constexpr std::size_t room = sizeof(Report) + RexxResultLimit + 4;
    const std::size_t keep =
        bytes.size() < room ? std::min(room - bytes.size(), static_cast<std::size_t>(n)) : 0;
    bytes.insert(bytes.end(), chunk, chunk + keep);
  }
  if (bytes.size() < sizeof report) return true;  // the procedure died before its report
  std::memcpy(&report, bytes.data(), sizeof report);
  const std::size_t available = bytes.size() - sizeof report;
  std::size_t length = std::min<std::size_t>(report.length, available);
  if (report.length > RexxResultLimit) {
    length = std::min(length, RexxResultLimit);
    // Do not split a UTF-8 sequence: back off over continuation bytes at the cut.
    for (int i = 0; i < 3 && length > 0 && length < available &&
                    (static_cast<unsigned char>(bytes[sizeof report + length]) & 0xC0) == 0x80;
         ++i)
      --length;
    report.cut = 1;
  } else if (length < report.length) {
    report = Report{RexxNotRun, 0, 0, 0, 0};  // cut off in the middle: no result
    return true;
  }
  report.length = length;
  text.assign(bytes.begin() + sizeof report,
              bytes.begin() + static_cast<std::ptrdiff_t>(sizeof report + length));
  return true;
}

[[noreturn]] void HelperMain(int program) {
  for (int s : StopSignals) signal(s, SIG_IGN);  // the program decides when a procedure ends
  signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (;;) {
    std::string directory, procedure, environment;
    std::uint8_t hasEnvironment = 0;
    if (!ReadString(program, directory) || !ReadString(program, procedure) ||
        !ReadAll(program, &hasEnvironment, 1) || !ReadString(program, environment))
      _exit(0);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) _exit(1);
    const pid_t child = fork();
    if (child == 0) {
      setpgid(0, 0);
      close(program);
      close(out[0]);
      RunProcedure(directory, procedure, environment, hasEnvironment, out[1]);
    }
    close(out[1]);
    if (child > 0) setpgid(child, child);  // also here, so the group exists before the kill
    const pid_t group = child > 0 ? child : 0;
    if (!WriteAll(program, &group, sizeof group)) _exit(0);
    Report report{RexxNotRun, 0, 0, 0, 0};
    std::vector<char> text;
    const bool programThere = child > 0 ? CollectReport(out[0], program, report, text) : true;
    close(out[0]);
    if (child > 0) {
      if (!programThere) kill(-child, SIGKILL);
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (!programThere) _exit(0);
    if (!WriteAll(program, &report, sizeof report) ||
        (report.length != 0 && !WriteAll(program, text.data(), text.size())))
      _exit(0);
  }
}

}  // namespace

bool RexxStartHelper() {
  std::lock_guard lock(helperLock);
  if (helperSocket >= 0) return true;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  const pid_t helper = fork();
  if (helper < 0) {
    close(pair[0]);
    close(pair[1]);
    return false;
  }
  if (helper == 0) {
    close(pair[0]);
    HelperMain(pair[1]);
  }
  close(pair[1]);
  helperSocket = pair[0];
  return true;
}

std::int32_t RexxRunCommand(const char* procedure, const char* environment, RexxResult& result,
                            std::int16_t& returnCode) {
  result = RexxResult{};
  returnCode = 0;
  if (aborted.load(std::memory_order_acquire) || !RexxStartHelper()) return RexxNotRun;
  std::lock_guard lock(helperLock);
  const int fd = helperSocket;
  if (fd < 0) return RexxNotRun;
  auto fail = [fd] {
    close(fd);
    helperSocket = -1;
    runningGroup.store(0, std::memory_order_release);
    return RexxNotRun;
  };
  // The procedure runs in the caller's current directory, wherever the helper started.
  std::vector<char> directory(4096);
  if (getcwd(directory.data(), directory.size()) == nullptr) return RexxNotRun;
  const std::uint8_t hasEnvironment = environment != nullptr ? 1 : 0;
  pid_t group = 0;
  if (!WriteString(fd, directory.data()) || !WriteString(fd, procedure) ||
      !WriteAll(fd, &hasEnvironment, 1) ||
      !WriteString(fd, environment != nullptr ? environment : "") ||
      !ReadAll(fd, &group, sizeof group))
    return fail();
  runningGroup.store(group, std::memory_order_release);
  // An abort that came before the group was known.
  if (aborted.load(std::memory_order_acquire) && group > 0) kill(-group, SIGKILL);
  Report report{};
  if (!ReadAll(fd, &report, sizeof report) || report.length > RexxResultLimit) return fail();
  char* text = nullptr;
  if (report.hasResult != 0) {
    text = static_cast<char*>(std::malloc(report.length + 1));
    if (text == nullptr) return fail();
    if (!ReadAll(fd, text, report.length)) {
      std::free(text);
      return fail();
    }
    text[report.length] = '\0';
  }
  runningGroup.store(0, std::memory_order_release);
  if (aborted.load(std::memory_order_acquire)) {
    std::free(text);
    return RexxNotRun;
  }
  result.pointer = text;
  result.length = text != nullptr ? report.length : 0;
  result.cut = report.cut != 0;
  returnCode = report.returnCode;
  return report.rc;
}

void RexxAbortCommand() {
  aborted.store(true, std::memory_order_release);
  const pid_t group = runningGroup.load(std::memory_order_acquire);
  if (group > 0) kill(-group, SIGKILL);
}

std::uint32_t RexxReleaseMemory(char* pointer) {
  std::free(pointer);
  return 0;
}
