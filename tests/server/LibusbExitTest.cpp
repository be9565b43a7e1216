// lensbox on the libusb backend (over the fake libusb, lensbox_on_fake_libusb) when its service
// cannot have its port: the exit routine stops the stream and the event thread of the backend
// and says "stopped.", and the program ends with the status of the cause, in both services.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace {

constexpr int WaitMs = 60000;  // wide: a loaded machine under a sanitizer

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

TEST(LibusbExit, PortTakenEndsWithItsStatusAfterTheExitRoutine) {
  // The port, held by a listener of this test.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = "/p" + std::to_string(ntohs(address.sin_port));

  struct Case {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {{"raw service", {port}}, {"HTTP service", {"/h", port}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::filesystem::path errPath = std::filesystem::temp_directory_path() /
                                          ("libusb-exit-" + std::to_string(getpid()) + ".err");
    std::FILE* err = std::fopen(errPath.c_str(), "w");
    ASSERT_NE(err, nullptr);
    testsupport::ChildSetup setup;
    setup.stdoutFd = out[1];
    setup.stderrFd = fileno(err);
    setup.env = {"USBCALLS_REMOTE="};
    std::vector<std::string> argv{LENSBOX_ON_FAKE_LIBUSB};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const pid_t pid = testsupport::StartChild(argv, setup);
    close(out[1]);
    std::fclose(err);
    const std::vector<std::string> lines = Lines(ReadAll(out[0]));
    close(out[0]);
    const int status = testsupport::WaitChild(pid, WaitMs);
    std::ifstream errIn(errPath);
    const std::string errText{std::istreambuf_iterator<char>(errIn),
                              std::istreambuf_iterator<char>()};
    std::filesystem::remove(errPath);

    EXPECT_EQ(status, 6) << "standard error: " << errText;
    EXPECT_EQ(errText.find("terminate"), std::string::npos) << errText;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "started.");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "bind: Address already in use"), lines.end());
    // The stream had begun or not; either way it was stopped in order, and "stopped." is last.
    EXPECT_EQ(lines.back(), "stopped.");
    if (std::find(lines.begin(), lines.end(), "[open isochronous]") != lines.end()) {
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[lines.size() - 2], "[close isochronous]");
    }
  }
  close(holder);
}

}  // namespace
