// Files: the create/replace flags, the deny-read-write lock, and what the calls make of short
// counts, interruptions and failures of the system calls beneath them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Dos.h"
#include "InjectedFaults.h"

namespace {

// Checks DosOpen, DosWrite and DosClose against real files in a directory made for each test. The
// plain tests cover the open flags, the exclusive lock, bad handles and a pipe. Two parameterised
// suites then repeat a write and a replacing open while InjectedFaults makes chosen system calls
// fail or fall short. Results are read back through ordinary streams, so what the calls report is
// compared with what is really on disk.
constexpr ULONG CreateOrReplace = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
constexpr ULONG ExclusiveWrite =
    OPEN_FLAGS_SEQUENTIAL | OPEN_FLAGS_NOINHERIT | OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_WRITEONLY;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // For a parameterised test the name contains a slash, as in
    // "ReplacesTheFileOrLeavesItAsItWas/LockFails", so the path gains a level and
    // create_directories is needed to make both.
    dir_ = std::filesystem::temp_directory_path() /
           ("dosfile-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "out.bin").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A plain stream does not ask for the lock, so this also works while a handle holds the file
  // exclusively. A missing file reads as empty.
  std::string Content() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void Put(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }
  APIRET Open(HFILE& hf, ULONG& action, ULONG flags, ULONG mode) const {
    return DosOpen(path_.c_str(), &hf, &action, 0, 0, flags, mode, nullptr);
  }
  static APIRET Write(HFILE hf, const std::string& text) {
    ULONG written = 0;
    APIRET rc = DosWrite(hf, text.data(), static_cast<ULONG>(text.size()), &written);
    // Only a successful write is held to the full length. After an error the count is compared
    // with itself, so the caller has just the return code to judge by.
    EXPECT_EQ(written, rc == NO_ERROR ? text.size() : written);
    return rc;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(FileTest, CreateOrReplaceCreatesAMissingFileAndTruncatesAnExistingOne) {
  HFILE hf;
  ULONG action = 0;
  ASSERT_EQ(Open(hf, action, CreateOrReplace, ExclusiveWrite), NO_ERROR);
  EXPECT_EQ(action, FILE_CREATED);
  EXPECT_EQ(Write(hf, "first, longer content"), NO_ERROR);
  EXPECT_EQ(DosClose(hf), NO_ERROR);

  ASSERT_EQ(Open(hf, action, CreateOrReplace, ExclusiveWrite), NO_ERROR);
  EXPECT_EQ(action, FILE_TRUNCATED);
  // The second text is shorter on purpose: without truncation the file would read "second longer
  // content".
  EXPECT_EQ(Write(hf, "second"), NO_ERROR);
  EXPECT_EQ(DosClose(hf), NO_ERROR);
  EXPECT_EQ(Content(), "second");
}

TEST_F(FileTest, FlagsThatForbidCreatingOrOpeningFail) {
  HFILE hf;
  ULONG action = 0;
  EXPECT_NE(
      Open(hf, action, OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS, OPEN_ACCESS_WRITEONLY),
      NO_ERROR);
  // Refusing must also leave no empty file behind.
  EXPECT_FALSE(std::filesystem::exists(path_));

  Put("kept");
  EXPECT_NE(Open(hf, action, OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS,
                 OPEN_ACCESS_WRITEONLY),
            NO_ERROR);
  ASSERT_EQ(Open(hf, action, OPEN_ACTION_OPEN_IF_EXISTS, OPEN_ACCESS_WRITEONLY), NO_ERROR);
  EXPECT_EQ(action, FILE_EXISTED);
  DosClose(hf);
  EXPECT_EQ(Content(), "kept") << "opening without replace must not truncate";
}

TEST_F(FileTest, ASecondExclusiveOpenerFailsAndLeavesTheHoldersContentIntact) {
  HFILE holder;
  ULONG action = 0;
  ASSERT_EQ(Open(holder, action, CreateOrReplace, ExclusiveWrite), NO_ERROR);
  ASSERT_EQ(Write(holder, "holder's picture"), NO_ERROR);

  HFILE second;
  EXPECT_EQ(Open(second, action, CreateOrReplace, ExclusiveWrite), ERROR_SHARING_VIOLATION);
  // The second open asks for replacement, so this holds only if the lock is obtained before
  // anything is truncated.
  EXPECT_EQ(Content(), "holder's picture") << "the conflicting open truncated the file";

  ASSERT_EQ(DosClose(holder), NO_ERROR);
  ASSERT_EQ(Open(second, action, CreateOrReplace, ExclusiveWrite), NO_ERROR)
      << "the lock goes with the holder's close";
  DosClose(second);
}

TEST_F(FileTest, ConsoleHandleAndBadHandles) {
  ULONG written = 0;
  // Writing nothing is a success with a count of 0, not an error.
  EXPECT_EQ(DosWrite(HFILE_STDOUT, "", 0, &written), NO_ERROR);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(DosWrite(HFILE{9999}, "x", 1, &written), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosClose(HFILE{9999}), ERROR_INVALID_HANDLE);
}

TEST_F(FileTest, WriteGoesOutWholeThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string text(200000, 'z');  // more than a pipe buffer: partial writes must be resumed
  std::string got;
  // The reader needs its own thread: once the pipe is full the write blocks until somebody takes
  // bytes out.
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(Write(static_cast<HFILE>(fds[1]), text), NO_ERROR);
  // Closing the write end is what ends the reader's loop, so it has to come before join.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got.size(), text.size());
}

// Writes through the system-call seam: short counts are resumed, interrupted calls made again,
// and a write that fails, or takes nothing, says how much of the file went out.
struct WriteCase {
  const char* name;
  std::vector<InjectedFaults::Rule> rules;
  APIRET rc;
  ULONG written;  // bytes of the ten that reached the file
};

class WriteFaultTest : public FileTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteFaultTest, WritesTheWholeTextOrSaysHowMuchWentOut) {
  const WriteCase& c = GetParam();
  HFILE hf;
  ULONG action = 0;
  ASSERT_EQ(Open(hf, action, CreateOrReplace, ExclusiveWrite), NO_ERROR);
  const std::string text = "0123456789";
  // Starts at a value no case expects, so a DosWrite that fails without setting the count is
  // noticed.
  ULONG written = 99;
  {
    // The faults live only in this block, so the close and the reading back below run without
    // them.
    InjectedFaults faults(c.rules);
    EXPECT_EQ(DosWrite(hf, text.data(), 10, &written), c.rc);
  }
  EXPECT_EQ(written, c.written);
  DosClose(hf);
  // The reported count must match the disk: for a count of 4 the file holds exactly "0123".
  EXPECT_EQ(Content(), text.substr(0, c.written));
}

using sys::Call;
using sys::Fault;

// With three bytes at a time the ten go out as 3, 3, 3 and 1, and the caller sees one complete
// write. In the disk-full case the first call takes 4 bytes and the next fails, so the result is
// an error together with a count of 4. A call that takes 0 bytes without an error must end as a
// write fault too, since repeating it could go on forever.
INSTANTIATE_TEST_SUITE_P(
    Faults, WriteFaultTest,
    ::testing::Values(
        WriteCase{"ThreeBytesAtATime", {{Call::Write, Fault{0, 3}}}, NO_ERROR, 10},
        WriteCase{"Interrupted", {{Call::Write, Fault{EINTR}, 0, 2}}, NO_ERROR, 10},
        WriteCase{"InterruptedBetweenShortCounts",
                  {{Call::Write, Fault{EINTR}, 0, 0, 2}, {Call::Write, Fault{0, 4}}},
                  NO_ERROR,
                  10},
        WriteCase{"DiskFullAfterAPart",
                  {{Call::Write, Fault{0, 4}, 0, 1}, {Call::Write, Fault{ENOSPC}}},
                  ERROR_WRITE_FAULT,
                  4},
        WriteCase{"QuotaAtOnce", {{Call::Write, Fault{EDQUOT}}}, ERROR_WRITE_FAULT, 0},
        WriteCase{"NothingTaken", {{Call::Write, Fault{0, 0}}}, ERROR_WRITE_FAULT, 0}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Replacing an existing file: an interrupted open, lock or truncation is made again; a lock or
// truncation that fails leaves the old content as it was.
struct ReplaceCase {
  const char* name;
  std::vector<InjectedFaults::Rule> rules;
  APIRET rc;
};

class ReplaceFaultTest : public FileTest, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ReplaceFaultTest, ReplacesTheFileOrLeavesItAsItWas) {
  const ReplaceCase& c = GetParam();
  Put("old content");
  // Set in advance because the open may fail, and then no handle is to be used or closed.
  HFILE hf = 0;
  ULONG action = 0;
  APIRET rc;
  {
    InjectedFaults faults(c.rules);
    rc = Open(hf, action, CreateOrReplace, ExclusiveWrite);
  }
  ASSERT_EQ(rc, c.rc);
  if (rc != NO_ERROR) {
    // The old text must survive even though replacement was asked for, whichever step failed.
    EXPECT_EQ(Content(), "old content");
    return;
  }
  EXPECT_EQ(action, FILE_TRUNCATED);
  EXPECT_EQ(Write(hf, "new"), NO_ERROR);
  DosClose(hf);
  EXPECT_EQ(Content(), "new");
}

// A lock call that fails with ENOLCK gives ERROR_OPEN_FAILED, unlike a lock held by another
// opener, which gives ERROR_SHARING_VIOLATION. The interrupted cases must end like an undisturbed
// replacement, with FILE_TRUNCATED and a file that can be written.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReplaceFaultTest,
    ::testing::Values(
        ReplaceCase{"OpenInterrupted", {{Call::Open, Fault{EINTR}, 0, 1}}, NO_ERROR},
        ReplaceCase{"LockInterrupted", {{Call::Flock, Fault{EINTR}, 0, 1}}, NO_ERROR},
        ReplaceCase{"TruncationInterrupted", {{Call::Ftruncate, Fault{EINTR}, 0, 1}}, NO_ERROR},
        ReplaceCase{"LockFails", {{Call::Flock, Fault{ENOLCK}}}, ERROR_OPEN_FAILED},
        ReplaceCase{"TruncationFails", {{Call::Ftruncate, Fault{EIO}}}, ERROR_OPEN_FAILED}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
