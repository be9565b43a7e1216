// Event semaphores that count posts, on a mutex and a condition variable each.
//
// The semaphores live in a fixed table that is never freed, not even by exit(). A handle is the
// table index plus one in its low byte and the slot's generation above it; closing bumps the
// generation, so a stale handle (closed, or never made) is recognised and answers
// ERROR_INVALID_HANDLE, and a waiter woken by the close sees the change and leaves with the same
// code. The mutex gives post the ordering of a release and wait/reset that of an acquire.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Dos.h"
#include "Immortal.h"

namespace {

constexpr ULONG TableSize = 255;
constexpr ULONG MaxPosts = 0xFFFF;

struct EventSem {
  std::mutex mutex;
  std::condition_variable posted;
  ULONG generation = 1;  // guarded by mutex
  bool open = false;     // guarded by mutex
  ULONG postCount = 0;   // guarded by mutex
};

struct SemTable {
  EventSem sem[TableSize];
  std::mutex allocation;  // serialises the search for a free slot
};
SemTable& Table() { return Immortal<SemTable>(); }

HEV MakeHandle(ULONG index, ULONG generation) { return (generation << 8) | (index + 1); }

// Locks the semaphore that a handle names, or returns nullptr for a stale or unknown handle.
EventSem* Lookup(HEV hev, std::unique_lock<std::mutex>& lock) {
  ULONG index = (hev & 0xFF);
  if (index == 0 || index > TableSize) return nullptr;
  EventSem& sem = Table().sem[index - 1];
  lock = std::unique_lock(sem.mutex);
  if (!sem.open || sem.generation != (hev >> 8)) {
    lock.unlock();
    return nullptr;
  }
  return &sem;
}

}  // namespace

APIRET DosCreateEventSem(PSZ name, PHEV phev, ULONG /*attributes*/, BOOL32 initiallyPosted) {
  if (phev == nullptr) return ERROR_INVALID_PARAMETER;
  if (name != nullptr && name[0] != '\0') return ERROR_INVALID_PARAMETER;  // unnamed only
  SemTable& table = Table();
  std::lock_guard guard(table.allocation);
  for (ULONG i = 0; i < TableSize; ++i) {
    EventSem& sem = table.sem[i];
    std::lock_guard lock(sem.mutex);
    if (sem.open) continue;
    sem.open = true;
    sem.postCount = initiallyPosted ? 1 : 0;
    *phev = MakeHandle(i, sem.generation);
    return NO_ERROR;
  }
  return ERROR_TOO_MANY_SEMAPHORES;
}

APIRET DosPostEventSem(HEV hev) {
  std::unique_lock<std::mutex> lock;
  EventSem* sem = Lookup(hev, lock);
  if (sem == nullptr) return ERROR_INVALID_HANDLE;
  if (sem->postCount == MaxPosts) return ERROR_TOO_MANY_POSTS;
  bool wasPosted = sem->postCount > 0;
  ++sem->postCount;
  sem->posted.notify_all();
  return wasPosted ? ERROR_ALREADY_POSTED : NO_ERROR;
}

APIRET DosResetEventSem(HEV hev, PULONG postCount) {
  if (postCount == nullptr) return ERROR_INVALID_PARAMETER;
  std::unique_lock<std::mutex> lock;
  EventSem* sem = Lookup(hev, lock);
  if (sem == nullptr) return ERROR_INVALID_HANDLE;
  *postCount = sem->postCount;
  if (sem->postCount == 0) return ERROR_ALREADY_RESET;
  sem->postCount = 0;
  return NO_ERROR;
}

APIRET DosWaitEventSem(HEV hev, ULONG timeoutMs) {
  std::unique_lock<std::mutex> lock;
  EventSem* sem = Lookup(hev, lock);
  if (sem == nullptr) return ERROR_INVALID_HANDLE;
  const ULONG generation = sem->generation;
  auto ready = [&] { return sem->generation != generation || sem->postCount > 0; };
  if (timeoutMs == SEM_INDEFINITE_WAIT) {
    sem->posted.wait(lock, ready);
  } else if (!sem->posted.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return ERROR_TIMEOUT;
  }
  return sem->generation != generation ? ERROR_INVALID_HANDLE : NO_ERROR;
}

APIRET DosCloseEventSem(HEV hev) {
  std::unique_lock<std::mutex> lock;
  EventSem* sem = Lookup(hev, lock);
  if (sem == nullptr) return ERROR_INVALID_HANDLE;
  sem->open = false;
  sem->postCount = 0;
  sem->generation = (sem->generation + 1) & 0xFFFFFF;
  if (sem->generation == 0) sem->generation = 1;
  sem->posted.notify_all();
  return NO_ERROR;
}
