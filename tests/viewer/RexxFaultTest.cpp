// The interpreter binding's start under injected failures of its system calls: a fork or a
// socket pair that fails leaves nothing behind and a later start works; a procedure whose pipe
// cannot be made in the helper is reported not run and the helper runs the next one.
//
// A program of its own: the launcher is started once per process, and this test needs a
// process that has not started it yet, and leaves its injector's copies in every process the
// launcher forks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "InjectedFaults.h"
#include "RexxCall.h"

namespace {

namespace fs = std::filesystem;
using sys::Call;
using sys::Fault;

class RexxFaultTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rexx-fault-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_ = fs::current_path();
    fs::current_path(dir_);
    std::ofstream("t.cmd") << "/* */\nreturn 6 * 7\n";
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  // Runs ./t.cmd: its rc, and the result when it has one.
  static std::int32_t Run(std::string& answer) {
    RexxResult result;
    std::int16_t returnCode = 0;
    const std::int32_t rc = RexxRunCommand("./t.cmd", "SYSTEM", result, returnCode);
    answer.assign(result.pointer != nullptr ? result.pointer : "", result.length);
    if (result.pointer != nullptr) {
      EXPECT_EQ(RexxReleaseMemory(result.pointer), 0u);
    }
    return rc;
  }

  static std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
  }

  fs::path dir_, old_;
};

// The injector is installed before the launcher exists, so the launcher and the helpers it
// forks inherit it (each its own copy, with the counts of the moment it was forked).
TEST_F(RexxFaultTest, FailedForkSocketPairAndPipeCostOnlyThatAttempt) {
  InjectedFaults faults({{Call::SocketPair, Fault{EMFILE}, 0, 1},
                         {Call::Fork, Fault{EAGAIN}, 0, 1},
                         {Call::Pipe, Fault{EMFILE}, 0, 1}});
  const std::size_t before = OpenDescriptors();
  EXPECT_FALSE(RexxStartHelper());  // no socket pair
  EXPECT_FALSE(RexxStartHelper());  // no fork
  EXPECT_EQ(OpenDescriptors(), before) << "a failed start left descriptors open";
  EXPECT_EQ(faults.Injected(), 2);
  ASSERT_TRUE(RexxStartHelper());
  std::string answer;
  EXPECT_EQ(Run(answer), RexxNotRun);  // the helper could make no pipe for the procedure
  EXPECT_EQ(answer, "");
  EXPECT_EQ(Run(answer), 0);  // the same helper runs the next one
  EXPECT_EQ(answer, "42");
  EXPECT_EQ(RexxTakeNotice(), "");
}

}  // namespace
