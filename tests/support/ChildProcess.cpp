#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) merged.emplace_back(*e);
  for (const std::string& e : extra) {
    const std::string key = e.substr(0, e.find('=') + 1);
    const bool appends = key.size() > 9 && key.compare(key.size() - 9, 9, "_OPTIONS=") == 0;
    bool found = false;
    for (std::string& existing : merged) {
      if (existing.rfind(key, 0) != 0) continue;
      existing = appends ? existing + ":" + e.substr(key.size()) : e;
      found = true;
    }
    if (!found) merged.push_back(e);
  }
  return merged;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the child between fork and exec only async-signal-safe calls are made. A failure is
// written to the report pipe as an errno value and ends the child.
[[noreturn]] void FailChild(int report) {
  const int error = errno;
  ssize_t ignored = write(report, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

[[noreturn]] void ExecChild(pid_t parent, char* const* argv, char* const* envp, const char* dir,
                            const ChildSetup& setup, int report) {
  auto fail = [report] { FailChild(report); };
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  // The parent may have ended before the request above took hold.
  if (getppid() != parent) _exit(127);
  const int fds[3] = {setup.stdinFd, setup.stdoutFd, setup.stderrFd};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] < 0) continue;
    if (fds[target] == target) {
      // dup2 onto itself would leave close-on-exec set.
      if (fcntl(target, F_SETFD, 0) != 0) fail();
    } else if (dup2(fds[target], target) < 0) {
      fail();
    }
  }
  if (dir != nullptr && chdir(dir) != 0) fail();
  // The signal mask and dispositions of a test runner are not the program's.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  execve(argv[0], argv, envp);
  FailChild(report);
}

}  // namespace

pid_t StartChild(const std::vector<std::string>& argv, const ChildSetup& setup) {
  if (argv.empty()) throw std::runtime_error("StartChild: no program");
  std::vector<std::string> args = argv;
  std::vector<std::string> env = MergedEnvironment(setup.env);
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  const std::string dir = setup.dir.string();
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2: " + std::string(strerror(errno)));
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    ExecChild(parent, argp.data(), envp.data(), dir.empty() ? nullptr : dir.c_str(), setup,
              report[1]);
  }
  const int forkError = errno;
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    throw std::runtime_error("fork: " + std::string(strerror(forkError)));
  }
  // The report pipe closes on a successful exec; otherwise it carries the reason.
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    waitpid(pid, nullptr, 0);
    throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(error));
  }
  return pid;
}

int WaitChild(pid_t pid, int timeoutMs) {
  // A pidfd becomes readable when the child ends: a wait with a time-out and no polling.
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = true;
  if (pidFd >= 0) {
    pollfd p{pidFd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    ended = ready > 0;
    close(pidFd);
  }
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
