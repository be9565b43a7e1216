// Child processes for the viewer's end-to-end tests: camsim on a free loopback port, the viewer
// (camshow_probe or camshow) against it, each with pipes, a working directory and a time limit
// on every wait; every child dies with the test (tests/support/ChildProcess.h). Nothing here
// sleeps for a fixed time: every wait ends on an event or on its deadline, which fails the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CamsimProcess.h"

namespace harness {

// Generous: the suites run under sanitizers on a loaded machine.
inline constexpr std::chrono::seconds EventTimeout{60};

class Child {
 public:
  // Starts `argv` in `dir` with `env` added to this process's environment. stdin and stdout
  // are pipes; stderr goes to `dir`/<name>.err.
  Child(const std::string& name, const std::vector<std::string>& argv,
        const std::vector<std::string>& env, const std::filesystem::path& dir);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of stdout, or nothing at the deadline or at end of file.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = EventTimeout);
  // Reads lines until one begins with `prefix`; every line read is kept in Seen().
  std::optional<std::string> WaitFor(const std::string& prefix,
                                     std::chrono::milliseconds timeout = EventTimeout);
  const std::vector<std::string>& Seen() const { return seen_; }
  void Send(const std::string& line);

  void Kill(int signal);
  // The exit status (WEXITSTATUS), or -1 when the child did not end by the deadline (it is
  // killed then) or ended by a signal.
  int Wait(std::chrono::milliseconds timeout = EventTimeout);
  pid_t Pid() const { return pid_; }
  std::string Stderr() const;

 private:
  std::string name_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<std::string> seen_;
  bool reaped_ = false;
};

// camsim on 127.0.0.1:port (0: a free one); Port() is the one it listens on. Its stderr is
// kept in `dir`/camsim.err.
class Camsim : public testsupport::CamsimProcess {
 public:
  Camsim(const std::vector<std::string>& options, const std::filesystem::path& dir, int port = 0);
};

// A fresh directory under /tmp, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The process id a script's command writes into the FIFO `path` (made by the caller), or 0 when
// none comes within the time.
pid_t PidFromFifo(const std::filesystem::path& path,
                  std::chrono::milliseconds timeout = EventTimeout);

// Whether process `pid` (not necessarily a child of this one) ends within the time.
bool Ends(pid_t pid, std::chrono::milliseconds timeout = EventTimeout);

std::vector<unsigned char> ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);
void WriteText(const std::filesystem::path& path, const std::string& text);

}  // namespace harness
