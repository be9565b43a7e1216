// Threads, priorities and sleeping on POSIX threads.
//
// Thread ids index a fixed table of started threads so that DosWaitThread can join them; a
// thread that is never waited for simply ends with the process.
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "Dos.h"

namespace {

// The threads call into libraries (the window system, the REXX interpreter, the USB backends,
// the sanitizer runtimes) that are not written for the few kilobytes the programs ask for:
// every thread gets at least the usual 8 MiB of address space (committed only as it is used).
constexpr std::size_t MinimumStack = 8 * 1024 * 1024;
constexpr ULONG MaxThreads = 256;

struct ThreadEntry {
  pthread_t thread{};
  bool joinable = false;  // guarded by threadsMutex
};

std::mutex threadsMutex;
ThreadEntry threads[MaxThreads];
ULONG nextId = 1;  // guarded by threadsMutex; id 0 means "the calling thread"

struct StartBlock {
  PFNTHREAD function;
  ULONG param;
};

void* Trampoline(void* raw) {
  StartBlock block = *static_cast<StartBlock*>(raw);
  delete static_cast<StartBlock*>(raw);
  block.function(block.param);
  return nullptr;
}

std::size_t RoundedStack(ULONG wanted) {
  long page = sysconf(_SC_PAGESIZE);
  std::size_t pageSize = page > 0 ? static_cast<std::size_t>(page) : 4096;
  std::size_t size =
      std::max<std::size_t>({wanted, MinimumStack, static_cast<std::size_t>(PTHREAD_STACK_MIN)});
  return (size + pageSize - 1) / pageSize * pageSize;
}

}  // namespace

APIRET DosCreateThread(PTID ptid, PFNTHREAD function, ULONG param, ULONG flags, ULONG stackSize) {
  if (ptid == nullptr || function == nullptr) return ERROR_INVALID_PARAMETER;
  if ((flags & CREATE_SUSPENDED) != 0) return ERROR_INVALID_PARAMETER;  // never needed here
  std::lock_guard lock(threadsMutex);
  ULONG id = 0;
  for (ULONG n = 0; n < MaxThreads - 1; ++n) {
    ULONG candidate = (nextId + n - 1) % (MaxThreads - 1) + 1;
    if (!threads[candidate].joinable) {
      id = candidate;
      break;
    }
  }
  if (id == 0) return ERROR_NOT_ENOUGH_MEMORY;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, RoundedStack(stackSize));
  auto* block = new StartBlock{function, param};
  int rc = pthread_create(&threads[id].thread, &attr, Trampoline, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete block;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  threads[id].joinable = true;
  nextId = id % (MaxThreads - 1) + 1;
  *ptid = id;
  return NO_ERROR;
}

APIRET DosWaitThread(PTID ptid, ULONG /*option*/) {
  if (ptid == nullptr) return ERROR_INVALID_PARAMETER;
  pthread_t thread;
  {
    std::lock_guard lock(threadsMutex);
    ULONG id = *ptid;
    if (id == 0 || id >= MaxThreads || !threads[id].joinable) return ERROR_INVALID_THREADID;
    thread = threads[id].thread;
    threads[id].joinable = false;
  }
  if (pthread_equal(thread, pthread_self())) return ERROR_INVALID_THREADID;
  pthread_join(thread, nullptr);
  return NO_ERROR;
}

APIRET DosSetPriority(ULONG scope, ULONG priorityClass, LONG delta, ULONG id) {
  if (scope != PRTYS_THREAD || id != 0) return NO_ERROR;  // only the calling thread is asked for
  if (priorityClass != PRTYC_TIMECRITICAL) return NO_ERROR;
  // Round-robin real-time scheduling, its level growing with the delta (-31..31 → 1..32).
  // Without the privilege for it the thread keeps its normal priority: pictures still come.
  int low = sched_get_priority_min(SCHED_RR);
  int high = sched_get_priority_max(SCHED_RR);
  sched_param param{};
  param.sched_priority = std::clamp(low + (std::clamp(delta, -31, 31) + 31) / 2, low, high);
  (void)pthread_setschedparam(pthread_self(), SCHED_RR, &param);
  return NO_ERROR;
}

APIRET DosSleep(ULONG ms) {
  if (ms == SEM_INDEFINITE_WAIT) {
    for (;;) pause();
  }
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return NO_ERROR;
}

void DosExit(ULONG action, ULONG result) {
  if (action == EXIT_PROCESS) std::exit(static_cast<int>(result));
  pthread_exit(nullptr);
}
