// Event semaphores that count posts, on a mutex and a condition variable each.
//
// The semaphores live in a fixed handle table that is never freed, not even by exit(). Closing
// a semaphore makes its handle stale (HandleTable.h), so a closed or never made handle answers
// ERROR_INVALID_HANDLE, and a waiter woken by the close sees the generation change and leaves
// with the same code. The mutex gives post the ordering of a release and wait/reset that of an
// acquire.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Dos.h"
#include "HandleTable.h"
#include "Immortal.h"

namespace {

constexpr std::size_t TableSize = 255;
constexpr ULONG MaxPosts = 0xFFFF;

struct EventSem {
  std::mutex mutex;  // guards postCount and the slot's generation and open flag
  std::condition_variable posted;
  ULONG postCount = 0;
};
using SemTable = HandleTable<EventSem, TableSize>;
using SemSlot = SemTable::Slot;

struct Semaphores {
  SemTable table;
  std::mutex allocation;  // serialises the search for a free slot
};
Semaphores& State() { return Immortal<Semaphores>(); }

// Locks the semaphore that a handle names, or returns nullptr for a stale or unknown handle.
SemSlot* Lookup(HEV hev, std::unique_lock<std::mutex>& lock) {
  SemSlot* slot = State().table.SlotOf(hev);
  if (slot == nullptr) return nullptr;
  lock = std::unique_lock(slot->value.mutex);
  if (!SemTable::Names(*slot, hev)) {
    lock.unlock();
    return nullptr;
  }
  return slot;
}

}  // namespace

APIRET DosCreateEventSem(PSZ name, PHEV phev, ULONG /*attributes*/, BOOL32 initiallyPosted) {
  if (phev == nullptr) return ERROR_INVALID_PARAMETER;
  if (name != nullptr && name[0] != '\0') return ERROR_INVALID_PARAMETER;  // unnamed only
  Semaphores& state = State();
  std::lock_guard guard(state.allocation);
  for (SemSlot& slot : state.table.Slots()) {
    std::lock_guard lock(slot.value.mutex);
    if (slot.open) continue;
    slot.value.postCount = initiallyPosted ? 1 : 0;
    *phev = state.table.Open(slot);
    return NO_ERROR;
  }
  return ERROR_TOO_MANY_SEMAPHORES;
}

APIRET DosPostEventSem(HEV hev) {
  std::unique_lock<std::mutex> lock;
  SemSlot* slot = Lookup(hev, lock);
  if (slot == nullptr) return ERROR_INVALID_HANDLE;
  EventSem& sem = slot->value;
  if (sem.postCount == MaxPosts) return ERROR_TOO_MANY_POSTS;
  bool wasPosted = sem.postCount > 0;
  ++sem.postCount;
  // Woken after the unlock, a waiter finds the mutex free instead of blocking on it at once
  // (two more system calls and a context switch per post otherwise). The slot outlives any
  // close (the table is never freed), so a close in between costs at most a spurious wake-up,
  // which the waiter's predicate absorbs.
  lock.unlock();
  sem.posted.notify_all();
  return wasPosted ? ERROR_ALREADY_POSTED : NO_ERROR;
}

APIRET DosResetEventSem(HEV hev, PULONG postCount) {
  if (postCount == nullptr) return ERROR_INVALID_PARAMETER;
  std::unique_lock<std::mutex> lock;
  SemSlot* slot = Lookup(hev, lock);
  if (slot == nullptr) return ERROR_INVALID_HANDLE;
  EventSem& sem = slot->value;
  *postCount = sem.postCount;
  if (sem.postCount == 0) return ERROR_ALREADY_RESET;
  sem.postCount = 0;
  return NO_ERROR;
}

APIRET DosWaitEventSem(HEV hev, ULONG timeoutMs) {
  std::unique_lock<std::mutex> lock;
  SemSlot* slot = Lookup(hev, lock);
  if (slot == nullptr) return ERROR_INVALID_HANDLE;
  EventSem& sem = slot->value;
  const std::uint32_t generation = slot->generation;
  auto ready = [&] { return slot->generation != generation || sem.postCount > 0; };
  if (timeoutMs == SEM_INDEFINITE_WAIT) {
    sem.posted.wait(lock, ready);
  } else if (!sem.posted.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return ERROR_TIMEOUT;
  }
  return slot->generation != generation ? ERROR_INVALID_HANDLE : NO_ERROR;
}

APIRET DosCloseEventSem(HEV hev) {
  std::unique_lock<std::mutex> lock;
  SemSlot* slot = Lookup(hev, lock);
  if (slot == nullptr) return ERROR_INVALID_HANDLE;
  slot->value.postCount = 0;
  SemTable::Close(*slot);
  slot->value.posted.notify_all();
  return NO_ERROR;
}
