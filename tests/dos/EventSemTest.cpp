// Event semaphores: post counting, the tolerated codes, time-outs, close while waiting, stale
// handles, and the memory ordering that the frame ring relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Dos.h"

namespace {

struct Sem {
  HEV hev = 0;
  Sem() { EXPECT_EQ(DosCreateEventSem(nullptr, &hev, 0, 0), NO_ERROR); }
  ~Sem() { DosCloseEventSem(hev); }
};

TEST(EventSem, ResetReturnsThePostsSinceTheLastReset) {
  Sem sem;
  EXPECT_EQ(DosPostEventSem(sem.hev), NO_ERROR);
  EXPECT_EQ(DosPostEventSem(sem.hev), ERROR_ALREADY_POSTED);
  EXPECT_EQ(DosPostEventSem(sem.hev), ERROR_ALREADY_POSTED);
  ULONG count = 0;
  EXPECT_EQ(DosResetEventSem(sem.hev, &count), NO_ERROR);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(DosResetEventSem(sem.hev, &count), ERROR_ALREADY_RESET);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(DosPostEventSem(sem.hev), NO_ERROR) << "a reset semaphore takes a first post again";
}

TEST(EventSem, InitiallyPostedCountsOnePost) {
  HEV hev;
  ASSERT_EQ(DosCreateEventSem(nullptr, &hev, DC_SEM_SHARED, 1), NO_ERROR);
  EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), NO_ERROR);
  ULONG count = 0;
  EXPECT_EQ(DosResetEventSem(hev, &count), NO_ERROR);
  EXPECT_EQ(count, 1u);
  DosCloseEventSem(hev);
}

TEST(EventSem, WaitTimesOutOnlyWhenNothingWasPosted) {
  Sem sem;
  EXPECT_EQ(DosWaitEventSem(sem.hev, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
  EXPECT_EQ(DosWaitEventSem(sem.hev, 30), ERROR_TIMEOUT);
  DosPostEventSem(sem.hev);
  EXPECT_EQ(DosWaitEventSem(sem.hev, 30), NO_ERROR);
  EXPECT_EQ(DosWaitEventSem(sem.hev, SEM_INDEFINITE_WAIT), NO_ERROR) << "wait does not reset";
}

TEST(EventSem, PostWakesABlockedWaiter) {
  Sem sem;
  std::atomic<APIRET> result{0xFFFF};
  std::thread waiter([&] { result = DosWaitEventSem(sem.hev, SEM_INDEFINITE_WAIT); });
  DosPostEventSem(sem.hev);
  waiter.join();
  EXPECT_EQ(result, NO_ERROR);
}

TEST(EventSem, CloseWakesEveryWaiterWithAnError) {
  HEV hev;
  ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, 0), NO_ERROR);
  std::atomic<int> started{0};
  std::vector<APIRET> results(3, NO_ERROR);
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < results.size(); ++i) {
    waiters.emplace_back([&, i] {
      ++started;
      results[i] = DosWaitEventSem(hev, SEM_INDEFINITE_WAIT);
    });
  }
  while (started.load() < 3) std::this_thread::yield();
  // A waiter that has not reached the wait yet finds the handle closed: the same error.
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
  for (auto& t : waiters) t.join();
  for (APIRET r : results) EXPECT_EQ(r, ERROR_INVALID_HANDLE);
}

TEST(EventSem, EveryCallOnAClosedOrUnknownHandleAnswersInvalidHandle) {
  HEV closed;
  ASSERT_EQ(DosCreateEventSem(nullptr, &closed, 0, 0), NO_ERROR);
  ASSERT_EQ(DosCloseEventSem(closed), NO_ERROR);
  // The slot is reused by a new semaphore; the old handle must still be recognised as stale.
  HEV reused;
  ASSERT_EQ(DosCreateEventSem(nullptr, &reused, 0, 0), NO_ERROR);
  for (HEV bad : {closed, HEV{0}, HEV{0xFFFFFFFF}, HEV{0x12345600}}) {
    ULONG count = 7;
    EXPECT_EQ(DosPostEventSem(bad), ERROR_INVALID_HANDLE) << bad;
    EXPECT_EQ(DosResetEventSem(bad, &count), ERROR_INVALID_HANDLE) << bad;
    EXPECT_EQ(DosWaitEventSem(bad, 0), ERROR_INVALID_HANDLE) << bad;
    EXPECT_EQ(DosCloseEventSem(bad), ERROR_INVALID_HANDLE) << bad;
  }
  EXPECT_EQ(DosPostEventSem(reused), NO_ERROR) << "the stale handle must not have touched it";
  ULONG count = 0;
  EXPECT_EQ(DosResetEventSem(reused, &count), NO_ERROR);
  EXPECT_EQ(count, 1u);
  DosCloseEventSem(reused);
}

// Plain (non-atomic) data handed over with post = release and wait/reset = acquire: any
// missing ordering shows as a data race under ThreadSanitizer or as a wrong value.
TEST(EventSem, PostAndResetOrderMemoryBetweenThreads) {
  Sem ready;
  Sem freed;
  constexpr int Rounds = 2000;
  int mailbox = 0;  // written by the producer, read by the consumer, never at the same time
  std::thread producer([&] {
    for (int i = 1; i <= Rounds; ++i) {
      mailbox = i;
      ASSERT_EQ(DosPostEventSem(ready.hev), NO_ERROR);
      ASSERT_EQ(DosWaitEventSem(freed.hev, SEM_INDEFINITE_WAIT), NO_ERROR);
      ULONG n;
      ASSERT_EQ(DosResetEventSem(freed.hev, &n), NO_ERROR);
      ASSERT_EQ(n, 1u);
    }
  });
  for (int i = 1; i <= Rounds; ++i) {
    ASSERT_EQ(DosWaitEventSem(ready.hev, SEM_INDEFINITE_WAIT), NO_ERROR);
    ULONG n;
    ASSERT_EQ(DosResetEventSem(ready.hev, &n), NO_ERROR);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(mailbox, i);
    mailbox = -i;  // the consumer writes too, before it hands the mailbox back
    ASSERT_EQ(DosPostEventSem(freed.hev), NO_ERROR);
  }
  producer.join();
  EXPECT_EQ(mailbox, -Rounds);
}

TEST(Thread, CreateRunsTheFunctionWithItsParameterAndCanBeWaitedFor) {
  static std::atomic<ULONG> seen{0};
  TID tid = 0;
  ASSERT_EQ(DosCreateThread(
                &tid, [](ULONG param) { seen = param; }, 42, STACK_COMMITTED, 8192),
            NO_ERROR);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
  EXPECT_EQ(seen.load(), 42u);
  EXPECT_EQ(DosWaitThread(&tid, DCWW_WAIT), ERROR_INVALID_THREADID) << "joined only once";
}

// An 8 KiB stack is far too small for the libraries the threads call; the size is rounded up.
TEST(Thread, SmallStackRequestsStillGetAUsableStack) {
  static std::atomic<int> sum{0};
  TID tid = 0;
  ASSERT_EQ(DosCreateThread(
                &tid,
                [](ULONG) {
                  volatile char big[256 * 1024];
                  for (std::size_t i = 0; i < sizeof big; i += 4096) big[i] = 1;
                  int s = 0;
                  for (std::size_t i = 0; i < sizeof big; i += 4096) s += big[i];
                  sum = s;
                },
                0, STACK_COMMITTED, 8192),
            NO_ERROR);
  ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
  EXPECT_EQ(sum.load(), 64);
}

TEST(Thread, TimeCriticalPrioritySucceedsWithOrWithoutPrivilege) {
  static std::atomic<APIRET> rc{0xFFFF};
  TID tid = 0;
  ASSERT_EQ(DosCreateThread(
                &tid, [](ULONG) { rc = DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 31, 0); },
                0, STACK_COMMITTED, 8192),
            NO_ERROR);
  ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
  EXPECT_EQ(rc.load(), NO_ERROR);
}

TEST(Thread, DosExitEndsOnlyTheCallingThread) {
  static std::atomic<int> reached{0};
  TID tid = 0;
  ASSERT_EQ(DosCreateThread(
                &tid,
                [](ULONG) {
                  reached = 1;
                  DosExit(EXIT_THREAD, 0);
                },
                0, STACK_COMMITTED, 8192),
            NO_ERROR);
  ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
  EXPECT_EQ(reached.load(), 1);
}

}  // namespace
