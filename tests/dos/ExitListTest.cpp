// The exit list runs its routines exactly once, in order, on normal exit and on each of the
// stop signals, also when more signals arrive while it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ChildProcess.h"

namespace {

// Runs a separate probe program through its exit paths and checks the log its routines leave
// behind. Each test starts the child in one mode, with its standard input and output on pipes and
// the log's path as an argument. The child's output tells the test when a signal may be sent, and
// Release lets a routine that is being held go on. Wait must come before the log is read, because
// only then has the child finished writing. The fixture gives each test its own log file.
class Probe {
 public:
  Probe(const std::string& mode, const std::string& log) {
    int out[2], in[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    testsupport::ChildSetup setup;
    setup.stdinFd = in[0];
    setup.stdoutFd = out[1];
    pid_ = testsupport::StartChild({EXIT_LIST_PROBE, mode, log}, setup);
    // The parent's copy of the write end has to go: while it stays open, read would never report
    // the end of output and WaitFor would block for good on a child that has died.
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Probe() {
    close(out_);
    close(in_);
  }

  // Reads standard output until `text` has appeared (blocking: the child either says it or
  // ends, which closes the pipe).
  bool WaitFor(const std::string& text) {
    // Searching everything collected so far finds a text that arrives split over two reads.
    // Nothing is dropped, so a text already seen is found again at once.
    while (seen_.find(text) == std::string::npos) {
      char buf[256];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void Signal(int sig) const { kill(pid_, sig); }
  void Release() const { EXPECT_EQ(write(in_, "xx", 2), 2); }
  int Wait() const {
    int status = 0;
    waitpid(pid_, &status, 0);
    return status;
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1, in_ = -1;
  std::string seen_;
};

class ExitListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter separates the tests of one process and the process number separates test
    // programs running at the same time.
    static int run = 0;
    log_ = (std::filesystem::temp_directory_path() /
            ("exitlist-" + std::to_string(getpid()) + "-" + std::to_string(++run)))
               .string();
    std::filesystem::remove(log_);
  }
  void TearDown() override { std::filesystem::remove(log_); }
  std::string Log() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string log_;
};

TEST_F(ExitListTest, NormalExitRunsTheRoutinesOnceInOrder) {
  Probe probe("normal", log_);
  int status = probe.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Log(), "first 0\nsecond 0\n");
}

class ExitListSignalTest : public ExitListTest, public ::testing::WithParamInterface<int> {};

TEST_P(ExitListSignalTest, EachStopSignalRunsTheRoutinesOnceAndEndsTheProcess) {
  Probe probe("wait", log_);
  // A signal sent before the child announces itself could meet the default action and kill it.
  ASSERT_TRUE(probe.WaitFor("ready\n"));
  probe.Signal(GetParam());
  int status = probe.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "the process was killed by the signal instead";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The log shows 3 for an exit caused by a signal and 0 for a normal one.
  EXPECT_EQ(Log(), "first 3\nsecond 3\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, ExitListSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& tc) { return std::string(sigabbrev_np(tc.param)); });

TEST_F(ExitListTest, SignalsDuringTheRunDoNotRunTheRoutinesAgain) {
  Probe probe("slow", log_);
  ASSERT_TRUE(probe.WaitFor("ready\n"));
  probe.Signal(SIGINT);
  ASSERT_TRUE(probe.WaitFor("in routine\n"));
  // All three go out before Release, after the first routine has reported that it is running.
  probe.Signal(SIGINT);
  probe.Signal(SIGTERM);
  probe.Signal(SIGHUP);
  probe.Release();
  int status = probe.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(Log(), "first 3\nsecond 3\n");
}

TEST_F(ExitListTest, AStopSignalDuringANormalExitDoesNotRunTheRoutinesAgain) {
  Probe probe("slow-normal", log_);
  ASSERT_TRUE(probe.WaitFor("in routine\n"));
  probe.Signal(SIGTERM);
  probe.Release();
  int status = probe.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The late SIGTERM must not change the reason already being handed out: the second routine still
  // gets 0, not 3.
  EXPECT_EQ(Log(), "first 0\nsecond 0\n");
}

// A program that ends itself while a thread of a static object runs: the routines run to their
// end (they join that thread), and the process ends with the status it asked for, not with an
// abort from destroying the object first.
TEST_F(ExitListTest, ExitProcessRunsTheRoutinesBeforeAnythingIsDestroyed) {
  Probe probe("exit-process", log_);
  int status = probe.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 6);
  EXPECT_EQ(Log(), "first 0\nsecond 0\n");
}

TEST_F(ExitListTest, ThreadsUsingTheListWhileTheProcessExitsNeitherHangNorRepeatIt) {
  Probe probe("busy-normal", log_);
  int status = probe.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Log(), "first 0\nsecond 0\n");
}

}  // namespace
