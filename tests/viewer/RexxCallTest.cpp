// The interpreter binding against Regina itself: results, the omitted argument, the shell
// environment, a missing procedure, the process's signal handlers kept, long results cut, a
// helper process that dies (replaced, reaped, told once), the descriptors a procedure inherits,
// and an abort that ends a procedure and every command a procedure started.
#include <fcntl.h>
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
#include <vector>

#include "InjectedFaults.h"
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

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when there is no such process.
char StateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t name = text.rfind(')');
  return name == std::string::npos || name + 2 >= text.size() ? 0 : text[name + 2];
}

// A procedure that answers 'ran' and writes the process id of the helper that runs it into
// helper.txt: the interpreter runs a command in a process of its own, the shell's parent, whose
// parent is the interpreter's process, whose parent is the helper.
constexpr const char* TellingHelper =
    "/* */\n'p=$(awk ''{print $4}'' /proc/$PPID/stat); awk ''{print $4}'' /proc/$p/stat"
    " > helper.txt'\nreturn 'ran'\n";

pid_t HelperOfTheLastRun() {
  std::ifstream in("helper.txt");
  pid_t helper = 0;
  in >> helper;
  return helper;
}

// Kills process `pid` with SIGKILL and waits until it has died (not necessarily been reaped).
void KillAndWait(pid_t pid) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  pollfd ended{pidfd, POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, 60000), 1) << "process " << pid << " did not die";
  close(pidfd);
}

// A helper that was killed is reaped, the next call runs its procedure in a new one, and what
// happened is told once. Three times over: no zombie is left of any of them.
TEST_F(RexxCallTest, AKilledHelperIsReplacedReapedAndToldOnce) {
  Write("t.cmd", TellingHelper);
  ASSERT_EQ(RunScript().result, "ran");
  RexxTakeNotice();
  for (int round = 0; round < 3; ++round) {
    const pid_t helper = HelperOfTheLastRun();
    ASSERT_GT(helper, 0) << "round " << round;
    KillAndWait(helper);
    Run run = RunScript();
    EXPECT_EQ(run.rc, 0) << "round " << round;
    EXPECT_EQ(run.result, "ran") << "round " << round;
    EXPECT_EQ(RexxTakeNotice(), "The REXX helper (process " + std::to_string(helper) +
                                    ") ended, killed by signal 9; a new one was started.\n")
        << "round " << round;
    EXPECT_EQ(RexxTakeNotice(), "") << "round " << round;
    EXPECT_NE(StateOf(helper), 'Z') << "the killed helper was not reaped, round " << round;
    EXPECT_NE(HelperOfTheLastRun(), helper) << "round " << round;
  }
}

// The helpers, and so the procedures and their commands, inherit no descriptor of the program:
// not one the program had when the binding started, nor one opened since (a new helper is
// started by the launcher, not forked from the program).
// A request that cannot be sent to the helper (a send failure, injected) is not run; the
// helper is given up and the next call runs in a new one, which the notice tells.
TEST_F(RexxCallTest, ARequestThatCannotBeSentIsNotRunAndTheNextCallRunsInANewHelper) {
  Write("t.cmd", "/* */\nreturn 6 * 7\n");
  ASSERT_EQ(RunScript().rc, 0);
  RexxTakeNotice();
  {
    InjectedFaults faults({{sys::Call::Send, sys::Fault{EPIPE}, 0, 1}});
    EXPECT_EQ(RunScript().rc, RexxNotRun);
    EXPECT_EQ(faults.Injected(), 1);
  }
  const Run next = RunScript();
  EXPECT_EQ(next.rc, 0);
  EXPECT_EQ(next.result, "42");
  EXPECT_NE(RexxTakeNotice().find("; a new one was started."), std::string::npos);
}

TEST_F(RexxCallTest, ProceduresInheritNoDescriptorOfTheProgram) {
  const int opened = open("marker", O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC: inheritable
  ASSERT_GE(opened, 0);
  Write("t.cmd", TellingHelper);
  ASSERT_EQ(RunScript().result, "ran");
  KillAndWait(HelperOfTheLastRun());
  // What the interpreter's process (the parent of the shell's parent) holds open, one target a
  // line.
  Write("t.cmd",
        "/* */\n'p=$(awk ''{print $4}'' /proc/$PPID/stat);"
        " for f in /proc/$p/fd/*; do readlink $f; done > fds.txt'\nreturn rc\n");
  EXPECT_EQ(RunScript().result, "0");
  RexxTakeNotice();
  close(opened);
  std::ifstream in("fds.txt");
  std::string targets((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(targets.empty());
  EXPECT_EQ(targets.find((dir_ / "marker").string()), std::string::npos) << targets;
  EXPECT_EQ(targets.find("socket:"), std::string::npos) << targets;
}

// Last in this file: an abort is for good. A procedure that does not return is ended at once,
// with the command it is running (here a shell that told its process id and sleeps).
// So is a command that an earlier procedure left running in the background when it returned.
TEST_F(RexxCallTest, AbortEndsAProcedureAndItsCommands) {
  ASSERT_EQ(mkfifo("background", 0600), 0);
  Write("b.cmd", "/* */\n'sleep 311 & echo $! > background'\nreturn 'x'\n");
  pid_t background = 0;
  std::thread starter([&] { EXPECT_EQ(RunScript("./b.cmd").result, "x"); });
  {
    std::ifstream ready("background");
    ready >> background;
  }
  starter.join();
  ASSERT_GT(background, 0);
  const int backgroundfd = static_cast<int>(syscall(SYS_pidfd_open, background, 0));
  ASSERT_GE(backgroundfd, 0);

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
  pollfd backgroundEnded{backgroundfd, POLLIN, 0};
  EXPECT_EQ(poll(&backgroundEnded, 1, 30000), 1) << "the background command outlived the abort";
  close(backgroundfd);
  RexxResult later;
  std::int16_t returnCode = 0;
  EXPECT_EQ(RexxRunCommand("./t.cmd", "SYSTEM", later, returnCode), RexxNotRun);
}

}  // namespace
