// The exit list: routines that run once when the process ends, whether it exits normally or is
// stopped with SIGINT, SIGTERM or SIGHUP.
//
// The signals are never handled asynchronously: adding the first routine blocks them and starts
// a thread that takes them with sigwait(), so the routines run on an ordinary thread and may
// use locks, semaphores and the console. Normal exit reaches them through atexit(), and
// DosExit(EXIT_PROCESS) runs them on its own thread before the process ends without destroying
// static objects (README.md, "Ending"). Whoever comes second waits for the first run to finish
// instead of running the routines again.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Dos.h"
#include "EndProcess.h"
#include "Immortal.h"

namespace {

constexpr std::size_t MaxRoutines = 16;

struct Entry {
  ULONG order;
  PFNEXITLIST routine;
};

// Immortal: the signal thread, and any thread that adds or removes a routine, may still use the
// lock and the condition variable while exit() destroys static objects.
struct ExitList {
  std::mutex mutex;
  std::condition_variable done;
  Entry entries[MaxRoutines];  // guarded by mutex
  std::size_t entryCount = 0;  // guarded by mutex
  bool installed = false;      // guarded by mutex
  bool running = false;        // guarded by mutex
  bool finished = false;       // guarded by mutex
  pthread_t runner{};          // guarded by mutex; valid while running
};
ExitList& List() { return Immortal<ExitList>(); }

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Runs the routines unless they already ran or are running. Returns true when this call ran
// them; a second caller on another thread waits until the first run has finished.
bool RunList(ULONG reason) {
  ExitList& list = List();
  Entry toRun[MaxRoutines];
  std::size_t count;
  {
    std::unique_lock lock(list.mutex);
    if (list.running || list.finished) {
      if (!list.finished && !pthread_equal(list.runner, pthread_self()))
        list.done.wait(lock, [&] { return list.finished; });
      return false;
    }
    list.running = true;
    list.runner = pthread_self();
    count = list.entryCount;
    std::copy(list.entries, list.entries + count, toRun);
  }
  std::stable_sort(toRun, toRun + count,
                   [](const Entry& a, const Entry& b) { return a.order < b.order; });
  for (std::size_t i = 0; i < count; ++i) toRun[i].routine(reason);
  std::lock_guard lock(list.mutex);
  list.finished = true;
  list.done.notify_all();
  return true;
}

void RunAtExit() { RunList(TC_EXIT); }

void* SignalWaiter(void*) {
  sigset_t set = StopSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (RunList(TC_KILLPROCESS)) {
      std::fflush(nullptr);
      _exit(0);
    }
    // The list already ran (or is running) for a normal exit, which ends the process itself.
    for (;;) pause();
  }
}

APIRET Install() {
  sigset_t set = StopSignals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return ERROR_INVALID_PARAMETER;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, SignalWaiter, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) return ERROR_NOT_ENOUGH_MEMORY;
  std::atexit(RunAtExit);
  return NO_ERROR;
}

}  // namespace

void EndProcess(ULONG status) {
  RunList(TC_EXIT);
  std::fflush(nullptr);
  _exit(static_cast<int>(status));
}

APIRET DosExitList(ULONG ordercode, PFNEXITLIST routine) {
  const ULONG function = ordercode & 0xFF;
  if (function == EXLST_EXIT) return NO_ERROR;
  if (routine == nullptr) return ERROR_INVALID_PARAMETER;
  ExitList& list = List();
  std::lock_guard lock(list.mutex);
  if (list.running || list.finished) return ERROR_INVALID_PARAMETER;
  if (function == EXLST_ADD) {
    if (list.entryCount == MaxRoutines) return ERROR_NOT_ENOUGH_MEMORY;
    if (!list.installed) {
      if (APIRET rc = Install(); rc != NO_ERROR) return rc;
      list.installed = true;
    }
    list.entries[list.entryCount++] = Entry{(ordercode >> 8) & 0xFF, routine};
    return NO_ERROR;
  }
  if (function == EXLST_REMOVE) {
    Entry* const first = list.entries;
    Entry* const last = list.entries + list.entryCount;
    Entry* end = std::remove_if(first, last, [&](const Entry& e) { return e.routine == routine; });
    if (end == last) return ERROR_INVALID_PARAMETER;
    list.entryCount = static_cast<std::size_t>(end - first);
    return NO_ERROR;
  }
  return ERROR_INVALID_PARAMETER;
}
