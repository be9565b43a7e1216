// Starting a program from a test so that it cannot outlive the test: the child asks the kernel
// for SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG), so a test killed by
// CTest's time-out, a crash or an assertion leaves no camsim, viewer or X server behind. Start
// children from the test's own thread: one started from a helper thread dies with that thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct ChildSetup {
  // Entries NAME=value replace this process's NAME; for NAME ending in _OPTIONS (the sanitizer
  // options) the value is appended to the one this process has, after a ':'.
  std::vector<std::string> env;
  std::filesystem::path dir;  // working directory; empty: this process's
  // Descriptors that become the child's 0, 1 and 2; -1 keeps this process's own.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
};

// Starts argv[0] (a path) with the arguments argv; throws std::runtime_error when the program
// cannot be started (the reason from exec included). The caller reaps the child.
pid_t StartChild(const std::vector<std::string>& argv, const ChildSetup& setup = {});

// Waits up to timeoutMs for the child to end and reaps it; kills it with SIGKILL first when it
// has not ended by then. Answers the exit status (WEXITSTATUS), or -1 when it was killed or
// ended by a signal.
int WaitChild(pid_t pid, int timeoutMs);

}  // namespace testsupport
