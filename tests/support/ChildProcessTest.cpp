// The child-process helper that every harness uses: a child dies with the process that started
// it, even one killed outright; a program that cannot start is reported, with the reason; the
// environment reaches the child merged; a wait with a time-out ends a child that hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ChildProcess.h"

namespace {

using testsupport::ChildSetup;
using testsupport::StartChild;
using testsupport::WaitChild;

constexpr int WaitMs = 60'000;

// True once the process has ended (a zombie counts: it runs no more).
bool Ends(pid_t pid, int timeoutMs) {
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidFd < 0) return true;  // already gone and reaped
  pollfd p{pidFd, POLLIN, 0};
  const bool ended = poll(&p, 1, timeoutMs) > 0;
  close(pidFd);
  return ended;
}

// Everything a child prints on stdout, read to the end.
std::string Output(const std::vector<std::string>& argv, ChildSetup setup = {}) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  setup.stdoutFd = out[1];
  const pid_t pid = StartChild(argv, setup);
  close(out[1]);
  std::string text;
  char chunk[256];
  ssize_t got;
  while ((got = read(out[0], chunk, sizeof chunk)) > 0)
    text.append(chunk, static_cast<size_t>(got));
  close(out[0]);
  EXPECT_EQ(WaitChild(pid, WaitMs), 0);
  return text;
}

TEST(ChildProcess, ChildDiesWithAStarterKilledOutright) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  // A stand-in for a test program: it starts a long child, says its pid and waits to be killed
  // as CTest's time-out would kill it, with no chance to clean up.
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    const pid_t child = StartChild({"/bin/sleep", "600"});
    ssize_t ignored = write(report[1], &child, sizeof child);
    (void)ignored;
    pause();
    _exit(0);
  }
  close(report[1]);
  pid_t child = -1;
  ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(report[0]);
  ASSERT_FALSE(Ends(child, 0)) << "the child is running before its starter dies";
  kill(starter, SIGKILL);
  EXPECT_EQ(WaitChild(starter, WaitMs), -1);
  EXPECT_TRUE(Ends(child, WaitMs)) << "sleep outlived the process that started it";
  kill(child, SIGKILL);  // only when the above failed: leave nothing behind
}

TEST(ChildProcess, ProgramThatCannotStartIsReportedWithTheReason) {
  try {
    StartChild({"/nonexistent/camsim"});
    FAIL() << "no error for a missing program";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/camsim: No such file"), std::string::npos)
        << e.what();
  }
}

TEST(ChildProcess, EnvironmentReplacesOrAppendsToSanitizerOptions) {
  ASSERT_EQ(setenv("CHILDTEST_PLAIN", "old", 1), 0);
  ASSERT_EQ(setenv("CHILDTEST_OPTIONS", "a=1", 1), 0);
  ChildSetup setup;
  setup.env = {"CHILDTEST_PLAIN=new", "CHILDTEST_OPTIONS=b=2", "CHILDTEST_ADDED=yes"};
  EXPECT_EQ(
      Output({"/bin/sh", "-c", "echo \"$CHILDTEST_PLAIN $CHILDTEST_OPTIONS $CHILDTEST_ADDED\""},
             setup),
      "new a=1:b=2 yes\n");
  unsetenv("CHILDTEST_PLAIN");
  unsetenv("CHILDTEST_OPTIONS");
}

TEST(ChildProcess, RunsInTheDirectoryGiven) {
  ChildSetup setup;
  setup.dir = "/";
  EXPECT_EQ(Output({"/bin/pwd"}, setup), "/\n");
}

TEST(ChildProcess, WaitEndsAChildThatHangsAndSaysSo) {
  const pid_t pid = StartChild({"/bin/sleep", "600"});
  EXPECT_EQ(WaitChild(pid, 100), -1);
  EXPECT_TRUE(Ends(pid, 0)) << "the hanging child still runs";
}

TEST(ChildProcess, WaitAnswersTheExitStatus) {
  EXPECT_EQ(WaitChild(StartChild({"/bin/sh", "-c", "exit 3"}), WaitMs), 3);
}

}  // namespace
