// Files: the create/replace flags and the deny-read-write lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "Dos.h"

namespace {

constexpr ULONG CreateOrReplace = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
constexpr ULONG ExclusiveWrite =
    OPEN_FLAGS_SEQUENTIAL | OPEN_FLAGS_NOINHERIT | OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_WRITEONLY;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("dosfile-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "out.bin").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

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
  EXPECT_EQ(Content(), "holder's picture") << "the conflicting open truncated the file";

  ASSERT_EQ(DosClose(holder), NO_ERROR);
  ASSERT_EQ(Open(second, action, CreateOrReplace, ExclusiveWrite), NO_ERROR)
      << "the lock goes with the holder's close";
  DosClose(second);
}

TEST_F(FileTest, ConsoleHandleAndBadHandles) {
  ULONG written = 0;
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
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(Write(static_cast<HFILE>(fds[1]), text), NO_ERROR);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got.size(), text.size());
}

}  // namespace
