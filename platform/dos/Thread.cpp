// Threads, priorities and sleeping on POSIX threads.
//
// Threads run detached, as the programs never join most of them. Thread ids index a fixed
// table in which each thread marks its end, so that DosWaitThread can wait for one that
// somebody does want to see finished.
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "Dos.h"
#include "EndProcess.h"
#include "Immortal.h"
#include "Sys.h"

namespace {

// The threads call into libraries (the window system, the REXX interpreter, the USB backends,
// the sanitizer runtimes) that are not written for the few kilobytes the programs ask for:
// every thread gets at least the usual 8 MiB of address space (committed only as it is used).
constexpr std::size_t MinimumStack = 8 * 1024 * 1024;
constexpr ULONG MaxThreads = 256;

enum class ThreadState { Free, Running, Ended };

struct ThreadTable {
  std::mutex mutex;
  std::condition_variable ended;
  ThreadState state[MaxThreads] = {};  // guarded by mutex; index 0 unused ("this thread")
  ULONG nextId = 1;                    // guarded by mutex
};
ThreadTable& Table() { return Immortal<ThreadTable>(); }
thread_local ULONG currentId = 0;

struct StartBlock {
  PFNTHREAD function;
  ULONG param;
  ULONG id;
};

void MarkEnded() {
  if (currentId == 0) return;
  ThreadTable& table = Table();
  std::lock_guard lock(table.mutex);
  table.state[currentId] = ThreadState::Ended;
  table.ended.notify_all();
  currentId = 0;
}

void* Trampoline(void* raw) {
  StartBlock block = *static_cast<StartBlock*>(raw);
  delete static_cast<StartBlock*>(raw);
  currentId = block.id;
  block.function(block.param);
  MarkEnded();
  return nullptr;
}

std::size_t RoundedStack(ULONG wanted) {
  long page = sysconf(_SC_PAGESIZE);
  std::size_t pageSize = page > 0 ? static_cast<std::size_t>(page) : 4096;
  std::size_t size =
      std::max<std::size_t>({wanted, MinimumStack, static_cast<std::size_t>(PTHREAD_STACK_MIN)});
  return (size + pageSize - 1) / pageSize * pageSize;
}

// A free entry, else the one that ended longest ago in id order; 0 when all are running.
ULONG TakeId(ThreadTable& table) {
  for (ThreadState wanted : {ThreadState::Free, ThreadState::Ended}) {
    for (ULONG n = 0; n < MaxThreads - 1; ++n) {
      ULONG candidate = (table.nextId + n - 1) % (MaxThreads - 1) + 1;
      if (table.state[candidate] == wanted) return candidate;
    }
  }
  return 0;
}

}  // namespace

APIRET DosCreateThread(PTID ptid, PFNTHREAD function, ULONG param, ULONG flags, ULONG stackSize) {
  if (ptid == nullptr || function == nullptr) return ERROR_INVALID_PARAMETER;
  if ((flags & CREATE_SUSPENDED) != 0) return ERROR_INVALID_PARAMETER;  // never needed here
  ThreadTable& table = Table();
  std::lock_guard lock(table.mutex);
  ULONG id = TakeId(table);
  if (id == 0) return ERROR_NOT_ENOUGH_MEMORY;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, RoundedStack(stackSize));
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* block = new StartBlock{function, param, id};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, Trampoline, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete block;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  table.state[id] = ThreadState::Running;
  table.nextId = id % (MaxThreads - 1) + 1;
  *ptid = id;
  return NO_ERROR;
}

APIRET DosWaitThread(PTID ptid, ULONG /*option*/) {
  if (ptid == nullptr) return ERROR_INVALID_PARAMETER;
  ULONG id = *ptid;
  if (id == 0 || id >= MaxThreads || id == currentId) return ERROR_INVALID_THREADID;
  ThreadTable& table = Table();
  std::unique_lock lock(table.mutex);
  if (table.state[id] == ThreadState::Free) return ERROR_INVALID_THREADID;
  table.ended.wait(lock, [&] { return table.state[id] != ThreadState::Running; });
  table.state[id] = ThreadState::Free;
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
  sys::Sleep(timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L});
  return NO_ERROR;
}

void DosExit(ULONG action, ULONG result) {
  if (action == EXIT_PROCESS) EndProcess(result);
  MarkEnded();
  pthread_exit(nullptr);
}
