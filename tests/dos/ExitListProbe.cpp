// A child process for the exit-list tests. It registers two routines that append a line to the
// file named by argv[2] (order, then reason) and then, by argv[1]:
//   normal  returns from main;
//   wait    says "ready" on standard output and sleeps for ever, until a signal stops it;
//   slow    like wait, but the first routine says "in routine" and then waits for a byte on
//           standard input before it finishes, so that the test can send more signals meanwhile;
//   slow-normal  returns from main, with the first routine as in slow.
//   busy-normal  returns from main while two threads keep calling DosExitList; once the first
//           routine runs, a third keeps sending SIGTERM to the process.
//   exit-process  starts a worker that a function-local static object owns (as the USB layer
//           owns its event thread), then ends by DosExit(EXIT_PROCESS, 6); the first routine
//           stops and joins the worker, as an exit routine closes the camera.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "Dos.h"

namespace {

const char* logPath = nullptr;
bool slow = false;
bool busy = false;
bool worker = false;

// A thread owned by a static object made after the routines were added: exit() would destroy
// it before the routines run, with its thread unjoined.
class Worker {
 public:
  static Worker& Instance() {
    static Worker instance;
    return instance;
  }
  void Start() {
    thread_ = std::thread([this] {
      while (!stop_.load()) std::this_thread::yield();
    });
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Unlisted(ULONG) {}

// Takes the exit list's lock over and over, up to and through the destruction of static objects.
void KeepUsingTheList() {
  for (;;) DosExitList(EXLST_REMOVE, Unlisted);
}

void KeepSignalling() {
  for (;;) {
    kill(getpid(), SIGTERM);
    std::this_thread::yield();
  }
}

void Append(const std::string& line) {
  int fd = open(logPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  ULONG written;
  DosWrite(static_cast<HFILE>(fd), line.data(), static_cast<ULONG>(line.size()), &written);
  close(fd);
}

void Say(const char* text) {
  ULONG written;
  DosWrite(HFILE_STDOUT, text, static_cast<ULONG>(std::strlen(text)), &written);
}

void First(ULONG reason) {
  if (slow) {
    Say("in routine\n");
    char byte;
    (void)!read(0, &byte, 1);
  }
  if (busy) std::thread(KeepSignalling).detach();
  if (worker) Worker::Instance().Stop();
  Append("first " + std::to_string(reason) + "\n");
  DosExitList(EXLST_EXIT, nullptr);
}

void Second(ULONG reason) {
  Append("second " + std::to_string(reason) + "\n");
  DosExitList(EXLST_EXIT, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  logPath = argv[2];
  std::string mode = argv[1];
  slow = mode == "slow" || mode == "slow-normal";
  busy = mode == "busy-normal";
  worker = mode == "exit-process";
  // Added in reverse: the order code decides, not the order of adding.
  if (DosExitList(EXLST_ADD | (2 << 8), Second) != NO_ERROR) return 3;
  if (DosExitList(EXLST_ADD | (1 << 8), First) != NO_ERROR) return 3;
  if (busy) {
    for (int i = 0; i < 2; ++i) std::thread(KeepUsingTheList).detach();
    return 0;
  }
  if (worker) {
    Worker::Instance().Start();
    DosExit(EXIT_PROCESS, 6);
  }
  if (mode == "normal" || mode == "slow-normal") {
    if (slow) Say("ready\n");
    return 0;
  }
  Say("ready\n");
  DosSleep(SEM_INDEFINITE_WAIT);
  return 4;
}
