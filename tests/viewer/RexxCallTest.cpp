// The interpreter binding against Regina itself: results, the omitted argument, the shell
// environment, a missing procedure, the process's signal handlers kept, long results cut, and
// an abort that ends a procedure and its commands.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "RexxCall.h"

namespace {

namespace fs = std::filesystem;

class RexxCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rexx-call-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  static void Write(const char* name, const std::string& text) { std::ofstream(name) << text; }

  // Runs ./t.cmd; the result is released afterwards.
  struct Run {
    std::int32_t rc;
    bool hasResult;
    std::string result;
  };
  static Run RunScript(const char* name = "./t.cmd") {
    RexxResult result;
    std::int16_t returnCode = 0;
    Run run{RexxRunCommand(name, "SYSTEM", result, returnCode), result.pointer != nullptr, {}};
    if (result.pointer != nullptr) {
      run.result.assign(result.pointer, result.length);
      EXPECT_EQ(RexxReleaseMemory(result.pointer), 0u);
    }
    return run;
  }

  fs::path dir_, old_;
};

TEST_F(RexxCallTest, Results) {
  struct Case {
    const char* body;
    bool hasResult;
    const char* result;
  } cases[] = {
      {"return 'hello there'", true, "hello there"},
      {"return ''", true, ""},
      {"exit", false, ""},
      {"return 6 * 7", true, "42"},
  };
  for (const Case& c : cases) {
    Write("t.cmd", std::string("/* */\n") + c.body + "\n");
    Run run = RunScript();
    EXPECT_EQ(run.rc, 0) << c.body;
    EXPECT_EQ(run.hasResult, c.hasResult) << c.body;
    EXPECT_EQ(run.result, c.result) << c.body;
  }
}

TEST_F(RexxCallTest, OneArgumentWithoutValue) {
  Write("t.cmd", "/* */\nreturn arg(1,'O') arg(1,'E') length(arg(1))\n");
  EXPECT_EQ(RunScript().result, "1 0 0");
}

// Also on later calls: an interpreter instance that has run once no longer reaches the shell.
TEST_F(RexxCallTest, CommandsReachTheShellOnEveryCall) {
  Write("t.cmd", "/* */\n'echo from-shell > shell.txt'\nreturn rc\n");
  for (int call = 0; call < 3; ++call) {
    fs::remove("shell.txt");
    Run run = RunScript();
    EXPECT_EQ(run.result, "0") << "call " << call;
    std::ifstream in("shell.txt");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "from-shell") << "call " << call;
  }
}

TEST_F(RexxCallTest, ScriptCanReadFilesNextToIt) {
  Write("data.txt", "first line\n");
  Write("t.cmd", "/* */\nreturn linein('data.txt')\n");
  EXPECT_EQ(RunScript().result, "first line");
}

TEST_F(RexxCallTest, MissingAndBrokenProcedures) {
  Run missing = RunScript("./absent.cmd");
  EXPECT_NE(missing.rc, 0);
  EXPECT_FALSE(missing.hasResult);
  Write("t.cmd", "/* */\nsay 'unterminated\n");
  Run broken = RunScript();
  EXPECT_NE(broken.rc, 0);
  EXPECT_FALSE(broken.hasResult);
}

// Regina installs handlers of its own for these signals; the process must keep its own.
void Marker(int) {}

TEST_F(RexxCallTest, KeepsSignalHandlers) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction mine {};
  mine.sa_handler = Marker;
  sigemptyset(&mine.sa_mask);
  struct sigaction before[3];
  for (int i = 0; i < 3; ++i) sigaction(signals[i], &mine, &before[i]);
  Write("t.cmd", "/* */\nreturn 'x'\n");
  RunScript();
  RunScript();
  for (int i = 0; i < 3; ++i) {
    struct sigaction now {};
    sigaction(signals[i], nullptr, &now);
    EXPECT_EQ(now.sa_handler, &Marker) << "signal " << signals[i];
    sigaction(signals[i], &before[i], nullptr);
  }
}

// The result is kept whole up to the limit; a longer one is cut there, never inside a UTF-8
// character, and marked as cut.
TEST_F(RexxCallTest, LongResultsAreCutAtTheLimit) {
  struct Case {
    const char* name;
    std::size_t characters;
    const char* character;  // as UTF-8
    std::size_t length;     // expected
    bool cut;
  } cases[] = {
      {"at the limit", RexxResultLimit, "a", RexxResultLimit, false},
      {"one byte beyond", RexxResultLimit + 1, "a", RexxResultLimit, true},
      // 3-byte characters: 21,845 of them fill 65,535 bytes; the next one would be split.
      {"snowmen", 30000, "\xE2\x98\x83", 65535, true},
      {"a megabyte", 1 << 20, "x", RexxResultLimit, true},
  };
  for (const Case& c : cases) {
    Write("t.cmd", std::string("/* */\nreturn copies('") + c.character + "', " +
                       std::to_string(c.characters) + ")\n");
    RexxResult result;
    std::int16_t returnCode = 0;
    ASSERT_EQ(RexxRunCommand("./t.cmd", "SYSTEM", result, returnCode), 0) << c.name;
    ASSERT_NE(result.pointer, nullptr) << c.name;
    EXPECT_EQ(result.length, c.length) << c.name;
    EXPECT_EQ(result.cut, c.cut) << c.name;
    const std::string unit(c.character);
    std::string expected;
    while (expected.size() < result.length) expected += unit;
    EXPECT_EQ(std::string(result.pointer, result.length), expected) << c.name;
    RexxReleaseMemory(result.pointer);
  }
}

// Last in this file: an abort is for good. A procedure that does not return is ended at once,
// with the command it is running (here a shell that told its process id and sleeps).
TEST_F(RexxCallTest, AbortEndsAProcedureAndItsCommands) {
  ASSERT_EQ(mkfifo("ready", 0600), 0);
  Write("t.cmd", "/* */\n'echo $$ > ready; exec sleep 30'\ndo forever; nop; end\n");
  std::int32_t rc = 0;
  std::thread caller([&] {
    RexxResult result;
    std::int16_t returnCode = 0;
    rc = RexxRunCommand("./t.cmd", "SYSTEM", result, returnCode);
  });
  pid_t shell = 0;
  {
    std::ifstream ready("ready");  // opens once the command has it open for writing
    ready >> shell;
  }
  ASSERT_GT(shell, 0);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, shell, 0));
  ASSERT_GE(pidfd, 0);
  RexxAbortCommand();
  caller.join();
  EXPECT_EQ(rc, RexxNotRun);
  pollfd ended{pidfd, POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, 30000), 1) << "the command outlived the abort";
  close(pidfd);
  RexxResult later;
  std::int16_t returnCode = 0;
  EXPECT_EQ(RexxRunCommand("./t.cmd", "SYSTEM", later, returnCode), RexxNotRun);
}

}  // namespace
