// RexxStart and RexxFreeMemory of Regina, behind the fixed-width interface of RexxCall.h.
#include "RexxCall.h"

#include <rexxsaa.h>
#include <signal.h>

#include <array>
#include <thread>

namespace {

constexpr std::array<int, 3> KeptSignals = {SIGINT, SIGTERM, SIGHUP};

// The handlers the process had before the interpreter ran, restored when it returns.
class SavedSignalHandlers {
 public:
  SavedSignalHandlers() {
    for (std::size_t i = 0; i < KeptSignals.size(); ++i) {
      sigaction(KeptSignals[i], nullptr, &saved_[i]);
    }
  }
  ~SavedSignalHandlers() {
    for (std::size_t i = 0; i < KeptSignals.size(); ++i) {
      sigaction(KeptSignals[i], &saved_[i], nullptr);
    }
  }
  SavedSignalHandlers(const SavedSignalHandlers&) = delete;
  SavedSignalHandlers& operator=(const SavedSignalHandlers&) = delete;

 private:
  std::array<struct sigaction, KeptSignals.size()> saved_{};
};

}  // namespace

std::int32_t RexxRunCommand(const char* procedure, const char* environment, RexxResult& result,
                            std::int16_t& returnCode) {
  // An argument with no pointer reaches the procedure as omitted: ARG(1,'O') is 1.
  RXSTRING argument{};
  argument.strlength = 0;
  argument.strptr = nullptr;

  RXSTRING answer{};
  answer.strlength = result.length;
  answer.strptr = result.pointer;

  SHORT code = 0;
  APIRET rc = 0;
  {
    SavedSignalHandlers keep;
    // Regina keeps an interpreter instance per thread, and in an instance that has run once the
    // initial environment no longer reaches the shell (every command answers RC 30). A thread
    // of its own per call gives every procedure a fresh instance; the caller waits for it, so
    // the interpreter still runs for one caller at a time.
    std::thread run([&] {
      rc = RexxStart(1, &argument, procedure, nullptr, environment, RXCOMMAND, nullptr, &code,
                     &answer);
    });
    run.join();
  }
  result.length = answer.strlength;
  result.pointer = answer.strptr;
  returnCode = code;
  return static_cast<std::int32_t>(static_cast<LONG>(rc));
}

std::uint32_t RexxReleaseMemory(char* pointer) {
  return static_cast<std::uint32_t>(RexxFreeMemory(pointer));
}
