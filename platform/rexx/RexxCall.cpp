// RexxStart of Regina, run in a process of its own per call, behind the fixed-width interface of
// RexxCall.h.
//
// Processes: the program; the launcher, forked by RexxStartHelper while the program has one
// thread, leader of a process group of its own and holding no descriptor of the program's but
// its socket to it; the helper, forked by the launcher whenever the program asks for one (at the
// first call, and again when the helper before it has ended), which takes the program's
// requests over a socket pair the launcher hands over; and per call a procedure process, forked
// by the helper, which runs RexxStart and writes its report into a pipe to the helper, which
// forwards it, its text cut at RexxResultLimit. Every fork happens in a single-threaded process.
//
// All of them, and every command a procedure starts (also one left running in the background),
// stay in the launcher's process group. RexxAbortCommand kills that group; when the program goes
// away without it (its end of the launcher's socket closes), the launcher kills the group
// itself. The launcher reaps the helpers; the program keeps the launcher unreaped until it has
// killed the group, so that the group's number cannot be taken by another process meanwhile.
#include "RexxCall.h"

#include <fcntl.h>
#include <poll.h>
#include <rexxsaa.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Sys.h"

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

// What the launcher answers to a request for a helper; the program's end of the new helper's
// socket pair comes with it (SCM_RIGHTS) when `pid` is positive.
struct Launched {
  std::int32_t previousPid;     // the helper before it, 0 when there was none
  std::int32_t previousStatus;  // its wait status
  std::int32_t pid;             // the new helper, -1 when it could not be started
};

constexpr char RequestHelper = 'h';

// The program's side. The launcher's process id is also its group's.
std::mutex helperLock;
int launcherSocket = -1;         // guarded by helperLock; -1 before the start or once it ended
std::atomic<pid_t> launcher{0};  // 0 before the start or once the group has been killed
int helperSocket = -1;           // guarded by helperLock; -1 when there is no helper
pid_t helperPid = 0;             // guarded by helperLock
std::string notice;              // guarded by helperLock; see RexxTakeNotice
bool launcherEndTold = false;    // guarded by helperLock
std::atomic<bool> aborted{false};

// A socket is written with MSG_NOSIGNAL, so a helper or program that went away is a failed
// write, never SIGPIPE; the procedure's pipe with write().
bool WriteAll(int fd, const void* data, std::size_t size, bool socket = true) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size != 0) {
    const ssize_t n = socket ? sys::Send(fd, p, size, MSG_NOSIGNAL) : sys::Write(fd, p, size);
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
    const ssize_t n = sys::Read(fd, p, size);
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
  pthread_sigmask(SIG_SETMASK, &none, nullptr);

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
    if (sys::Poll(fds, 2, -1) < 0) return false;
    if (fds[1].revents != 0) return false;  // the program sends nothing while it waits: gone
    const ssize_t n = sys::Read(in, chunk, sizeof chunk);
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

// The helper: one request at a time, each run in a procedure process of its own. When the
// program goes away meanwhile, the procedure is killed and the helper ends (the launcher kills
// what the procedure started).
[[noreturn]] void HelperMain(int program) {
  for (;;) {
    std::string directory, procedure, environment;
    std::uint8_t hasEnvironment = 0;
    if (!ReadString(program, directory) || !ReadString(program, procedure) ||
        !ReadAll(program, &hasEnvironment, 1) || !ReadString(program, environment))
      _exit(0);
    Report report{RexxNotRun, 0, 0, 0, 0};
    std::vector<char> text;
    int out[2];
    const pid_t child = sys::Pipe(out, O_CLOEXEC) == 0 ? sys::Fork() : -2;
    if (child == 0) {
      sys::Close(program);
      sys::Close(out[0]);
      RunProcedure(directory, procedure, environment, hasEnvironment, out[1]);
    }
    if (child == -1) {
      sys::Close(out[0]);
      sys::Close(out[1]);
    }
    if (child > 0) {
      sys::Close(out[1]);
      const bool programThere = CollectReport(out[0], program, report, text);
      sys::Close(out[0]);
      if (!programThere) kill(child, SIGKILL);
      (void)sys::WaitPid(child, nullptr, 0);
      if (!programThere) _exit(0);
    }
    if (!WriteAll(program, &report, sizeof report) ||
        (report.length != 0 && !WriteAll(program, text.data(), text.size())))
      _exit(0);
  }
}

// Closes every descriptor from `first` on.
void CloseDescriptorsFrom(int first) {
  if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  std::vector<int> open;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (fd >= first) open.push_back(fd);
  }
  for (int fd : open) sys::Close(fd);
}

// Sends the answer, with `fd` when it is not -1.
bool SendLaunched(int program, const Launched& answer, int fd) {
  iovec part{const_cast<Launched*>(&answer), sizeof answer};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  return sys::SendMsg(program, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof answer);
}

// The launcher: starts helpers on request and reaps them as they end. It holds only its socket
// to the program (moved to descriptor 3) and the standard descriptors, so a helper, a procedure
// and the commands it runs inherit nothing else of the program's.
[[noreturn]] void LauncherMain(int program) {
  setpgid(0, 0);
  for (int s : StopSignals) signal(s, SIG_IGN);  // the program decides when the group ends
  signal(SIGPIPE, SIG_IGN);
  if (program != 3) {
    if (dup2(program, 3) < 0) _exit(1);
    program = 3;
  }
  CloseDescriptorsFrom(4);
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  pthread_sigmask(SIG_SETMASK, &children, nullptr);
  const int childEnded = signalfd(-1, &children, SFD_CLOEXEC);

  pid_t helper = 0;
  bool helperEnded = false;
  int helperStatus = 0;
  auto reap = [&](int options) {
    int status = 0;
    pid_t pid = 0;
    while ((pid = sys::WaitPid(-1, &status, options)) > 0) {
      if (pid == helper) {
        helperEnded = true;
        helperStatus = status;
        if (options == 0) return;
      }
    }
  };
  for (;;) {
    pollfd fds[2] = {{program, POLLIN, 0}, {childEnded, POLLIN, 0}};
    if (sys::Poll(fds, childEnded >= 0 ? 2 : 1, -1) < 0) break;
    if (childEnded >= 0 && fds[1].revents != 0) {
      signalfd_siginfo info[8];
      (void)!sys::Read(childEnded, info, sizeof info);
    }
    reap(WNOHANG);
    if (fds[0].revents == 0) continue;
    char request = 0;
    const ssize_t n = sys::Read(program, &request, 1);
    if (n <= 0 || request != RequestHelper) break;
    Launched answer{helper, 0, -1};
    if (helper > 0) {
      // The program asks again only when it found this one gone; make sure it is.
      if (!helperEnded) {
        kill(helper, SIGKILL);
        reap(0);
      }
      answer.previousStatus = helperStatus;
    }
    helper = 0;
    helperEnded = false;
    int pair[2];
    if (sys::SocketPair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      const pid_t child = sys::Fork();
      if (child == 0) {
        sys::Close(program);
        if (childEnded >= 0) sys::Close(childEnded);
        sys::Close(pair[0]);
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        HelperMain(pair[1]);
      }
      sys::Close(pair[1]);
      if (child > 0) {
        helper = child;
        answer.pid = child;
      }
      const bool sent = SendLaunched(program, answer, child > 0 ? pair[0] : -1);
      sys::Close(pair[0]);
      if (!sent) break;
    } else if (!SendLaunched(program, answer, -1)) {
      break;
    }
  }
  // The program has gone: nothing started for it may outlive it.
  kill(0, SIGKILL);
  _exit(0);
}

// What the wait status of an ended process says, for the notice.
std::string Ending(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

// Program side, helperLock held: the helper has gone (or there was none yet). Asks the launcher
// for a new one and notes what became of the old one. False when no helper could be started.
bool ReplaceHelper() {
  if (helperSocket >= 0) sys::Close(helperSocket);
  helperSocket = -1;
  const pid_t previous = helperPid;
  helperPid = 0;
  if (launcherSocket < 0) return false;
  Launched answer{0, 0, -1};
  int fd = -1;
  bool answered = WriteAll(launcherSocket, &RequestHelper, 1);
  if (answered) {
    iovec part{&answer, sizeof answer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = sys::RecvMsg(launcherSocket, &message, MSG_CMSG_CLOEXEC);
    answered = n == static_cast<ssize_t>(sizeof answer);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header))
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
        std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  }
  if (aborted.load(std::memory_order_acquire)) {
    if (fd >= 0) sys::Close(fd);
    return false;
  }
  if (!answered) {
    if (fd >= 0) sys::Close(fd);
    sys::Close(launcherSocket);
    launcherSocket = -1;
    if (!launcherEndTold) {
      launcherEndTold = true;
      notice += "The REXX launcher (process " + std::to_string(launcher.load()) +
                ") has ended: no procedure can be run any more.\n";
    }
    return false;
  }
  if (previous > 0) {
    notice += "The REXX helper (process " + std::to_string(previous) + ") ended, " +
              Ending(answer.previousStatus) +
              (fd >= 0 ? "; a new one was started.\n" : "; no new one could be started.\n");
  }
  if (fd < 0) return false;
  helperSocket = fd;
  helperPid = answer.pid;
  return true;
}

// Program side, helperLock held: whether the helper has ended while it was idle (it never sends
// anything unasked, so anything to read is the end of its socket).
bool HelperGone() {
  pollfd p{helperSocket, POLLIN, 0};
  return sys::Poll(&p, 1, 0) != 0;
}

}  // namespace

bool RexxStartHelper() {
  std::lock_guard lock(helperLock);
  if (launcherSocket >= 0 || launcher.load(std::memory_order_acquire) != 0) return true;
  if (aborted.load(std::memory_order_acquire)) return false;
  int pair[2];
  if (sys::SocketPair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  const pid_t child = sys::Fork();
  if (child < 0) {
    sys::Close(pair[0]);
    sys::Close(pair[1]);
    return false;
  }
  if (child == 0) {
    sys::Close(pair[0]);
    LauncherMain(pair[1]);
  }
  setpgid(child, child);  // also here, so the group exists before anything is sent to it
  sys::Close(pair[1]);
  launcherSocket = pair[0];
  launcher.store(child, std::memory_order_release);
  return true;
}

std::int32_t RexxRunCommand(const char* procedure, const char* environment, RexxResult& result,
                            std::int16_t& returnCode) {
  result = RexxResult{};
  returnCode = 0;
  if (aborted.load(std::memory_order_acquire) || !RexxStartHelper()) return RexxNotRun;
  std::lock_guard lock(helperLock);
  if ((helperSocket < 0 || HelperGone()) && !ReplaceHelper()) return RexxNotRun;
  const int fd = helperSocket;
  // The helper ended during the call: the procedure did not run to its end.
  auto lost = [] {
    ReplaceHelper();
    return RexxNotRun;
  };
  // The procedure runs in the caller's current directory, wherever the helper started.
  std::vector<char> directory(4096);
  if (getcwd(directory.data(), directory.size()) == nullptr) return RexxNotRun;
  const std::uint8_t hasEnvironment = environment != nullptr ? 1 : 0;
  if (!WriteString(fd, directory.data()) || !WriteString(fd, procedure) ||
      !WriteAll(fd, &hasEnvironment, 1) ||
      !WriteString(fd, environment != nullptr ? environment : ""))
    return lost();
  // A report the call cannot take leaves the rest of it unread: the helper is given up (it ends
  // once its socket closes) and the next call gets a new one.
  auto drop = [] {
    sys::Close(helperSocket);
    helperSocket = -1;
    helperPid = 0;
    return RexxNotRun;
  };
  Report report{};
  if (!ReadAll(fd, &report, sizeof report)) return lost();
  if (report.length > RexxResultLimit) return drop();
  char* text = nullptr;
  if (report.hasResult != 0) {
    text = static_cast<char*>(std::malloc(report.length + 1));
    if (text == nullptr) return drop();
    if (!ReadAll(fd, text, report.length)) {
      std::free(text);
      return lost();
    }
    text[report.length] = '\0';
  }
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

std::string RexxTakeNotice() {
  std::lock_guard lock(helperLock);
  std::string taken = std::move(notice);
  notice.clear();
  return taken;
}

void RexxAbortCommand() {
  aborted.store(true, std::memory_order_release);
  // Only one caller kills and reaps: the group's number is free again once the launcher is.
  const pid_t group = launcher.exchange(0, std::memory_order_acq_rel);
  if (group <= 0) return;
  kill(-group, SIGKILL);
  (void)sys::WaitPid(group, nullptr, 0);
}

std::uint32_t RexxReleaseMemory(char* pointer) {
  std::free(pointer);
  return 0;
}
