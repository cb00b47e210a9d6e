#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "lumerk_tools/async_mutex.h"
#include "lumerk_tools/async_rw_lock.h"
#include "lumerk_tools/async_semaphore.h"
#include "lumerk_tools/async_weighted_semaphore.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::async_locks_test {
namespace {

// Lets the other tasks of a one-thread runtime run until they are suspended.
Awaitable<void> settle() {
  for (int i = 0; i < 20; ++i) co_await yield_now();
}

// A task's outcome of a lock attempt that may be given up: in the stress
// tests every fifth attempt gets a deadline of 0 or 1 ms, which races the
// hand-off of the lock against the cancellation of the wait.
template <class G>
Awaitable<std::optional<G>> maybe_abandoned(Awaitable<G> op, unsigned i) {
  if (i % 5 != 0) co_return co_await std::move(op);
  auto r = co_await timeout(i % 2, std::move(op));
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

constexpr unsigned kTasks = 48;
constexpr unsigned kRounds = 150;

class LockStress : public ::testing::Test {
 protected:
  Runtime rt{4};
};

struct MutexShared {
  AsyncMutex<uint64_t> mutex{uint64_t{0}};
  std::atomic<int> inside{0};
  std::atomic<uint64_t> acquired{0};
};

template <class G>
Awaitable<void> mutex_section(MutexShared* s, std::optional<G> g) {
  if (!g) co_return;
  EXPECT_EQ(s->inside.fetch_add(1), 0);
  ++**g;  // plain increment: only the holder touches it
  co_await yield_now();
  s->inside.fetch_sub(1);
  s->acquired.fetch_add(1);
}

Awaitable<void> mutex_worker(MutexShared* s, unsigned t) {
  for (unsigned i = 0; i < kRounds; ++i) {
    if (i % 2)
      co_await mutex_section(s, co_await maybe_abandoned(s->mutex.lock_owned(), t + i));
    else
      co_await mutex_section(s, co_await maybe_abandoned(s->mutex.lock(), t + i));
  }
}

TEST_F(LockStress, MutexExcludesAndLosesNoWakeUp) {
  MutexShared s;
  rt.block_on([](MutexShared* s) -> Awaitable<void> {
    std::vector<MustJoinHandle<void>> tasks;
    for (unsigned t = 0; t < kTasks; ++t) tasks.push_back(spawn("mutex stress", mutex_worker(s, t)));
    for (auto& h : tasks) co_await h.join();
    // Every waiter that stayed got the mutex: it is free now.
    auto g = co_await timeout(10'000, s->mutex.lock());
    EXPECT_TRUE(g.has_value());
    if (g) EXPECT_EQ(**g, s->acquired.load());
  }(&s));
  EXPECT_GT(s.acquired.load(), kTasks * kRounds / 2);
}

struct RwShared {
  AsyncRwLock<uint64_t> lock{uint64_t{0}};
  std::atomic<int> readers{0}, writers{0}, max_readers{0};
};

template <class G>
Awaitable<void> write_section(RwShared* s, std::optional<G> g) {
  if (!g) co_return;
  EXPECT_EQ(s->writers.fetch_add(1), 0);
  EXPECT_EQ(s->readers.load(), 0);
  ++**g;
  co_await yield_now();
  s->writers.fetch_sub(1);
}

template <class G>
Awaitable<void> read_section(RwShared* s, std::optional<G> g) {
  if (!g) co_return;
  int now = s->readers.fetch_add(1) + 1;
  int seen = s->max_readers.load();
  while (now > seen && !s->max_readers.compare_exchange_weak(seen, now)) {
  }
  EXPECT_EQ(s->writers.load(), 0);
  co_await yield_now();
  s->readers.fetch_sub(1);
}

Awaitable<void> rw_worker(RwShared* s, unsigned t) {
  for (unsigned i = 0; i < kRounds; ++i) {
    const unsigned k = t + i;
    if (k % 4 == 0) {
      if (i % 2)
        co_await write_section(s, co_await maybe_abandoned(s->lock.write_owned(), k));
      else
        co_await write_section(s, co_await maybe_abandoned(s->lock.write(), k));
    } else {
      if (i % 2)
        co_await read_section(s, co_await maybe_abandoned(s->lock.read_owned(), k + 1));
      else
        co_await read_section(s, co_await maybe_abandoned(s->lock.read(), k + 1));
    }
  }
}

TEST_F(LockStress, RwLockKeepsWritersAloneAndReadersTogether) {
  RwShared s;
  rt.block_on([](RwShared* s) -> Awaitable<void> {
    std::vector<MustJoinHandle<void>> tasks;
    for (unsigned t = 0; t < kTasks; ++t) tasks.push_back(spawn("rw stress", rw_worker(s, t)));
    for (auto& h : tasks) co_await h.join();
    auto g = co_await timeout(10'000, s->lock.write());
    EXPECT_TRUE(g.has_value());
  }(&s));
  EXPECT_GT(s.max_readers.load(), 1);
}

struct SemShared {
  AsyncSemaphore sem{3};
  AsyncWeightedSemaphore weighted{10};
  std::atomic<int> permits{0};
  std::atomic<uint64_t> units{0};
};

Awaitable<void> sem_worker(SemShared* s, unsigned t) {
  for (unsigned i = 0; i < kRounds; ++i) {
    if (t % 2 == 0) {
      auto p = co_await maybe_abandoned(s->sem.acquire(), t + i);
      if (!p) continue;
      EXPECT_LE(s->permits.fetch_add(1) + 1, 3);
      co_await yield_now();
      s->permits.fetch_sub(1);
    } else {
      const uint64_t n = (t * 7 + i) % 14;  // up to 13: some exceed the budget
      auto g = co_await maybe_abandoned(s->weighted.acquire(n), t + i);
      if (!g) continue;
      uint64_t now = s->units.fetch_add(n) + n;
      // Within the budget, or a single oversized holder alone (zero units
      // are always admitted).
      EXPECT_TRUE(now <= 10 || now == n || n == 0) << now << " " << n;
      co_await yield_now();
      s->units.fetch_sub(n);
    }
  }
}

// A release races a waiter joining the list on another thread, and nothing
// else touches the budget until that waiter has its unit: a release that
// skipped a joining waiter would leave it asleep with the unit free.
TEST_F(LockStress, WeightedReleaseNeverMissesAJoiningWaiter) {
  AsyncWeightedSemaphore budget{1};
  rt.block_on([](AsyncWeightedSemaphore budget) -> Awaitable<void> {
    for (unsigned i = 0; i < 8000; ++i) {
      auto held = budget.try_acquire(1);
      auto waiter = spawn("unit waiter",
                          [](AsyncWeightedSemaphore b) -> Awaitable<void> { auto g = co_await b.acquire(1); }(budget));
      // A varying head start moves the release across the waiter's checks.
      std::atomic<unsigned> spin{0};
      while (spin.fetch_add(1, std::memory_order_relaxed) < (i % 97) * 8) {
      }
      held.reset();
      auto joined = co_await timeout(5000, waiter.join());
      if (!joined) {
        ADD_FAILURE() << "round " << i << ": a waiter was left asleep with the unit free";
        budget.atomic_fetch_max_notify(2);  // wakes it, so the task can end
        co_await waiter.join();
        break;
      }
    }
  }(budget));
  EXPECT_EQ(budget.used(), 0u);
}

TEST_F(LockStress, SemaphoresNeverOverAdmit) {
  SemShared s;
  rt.block_on([](SemShared* s) -> Awaitable<void> {
    std::vector<MustJoinHandle<void>> tasks;
    for (unsigned t = 0; t < kTasks; ++t) tasks.push_back(spawn("semaphore stress", sem_worker(s, t)));
    for (auto& h : tasks) co_await h.join();
  }(&s));
  EXPECT_EQ(s.sem.available_permits(), 3u);
  EXPECT_EQ(s.weighted.used(), 0u);
}

class LockTest : public ::testing::Test {
 protected:
  Runtime rt{1};
};

TEST_F(LockTest, MutexServesWaitersInOrderAndSkipsAbandonedOnes) {
  rt.block_on([]() -> Awaitable<void> {
    AsyncMutex<std::vector<int>> mutex;
    auto held = co_await mutex.lock();
    std::vector<MustJoinHandle<void>> tasks;
    StopSource give_up;
    for (int k = 0; k < 4; ++k) {
      tasks.push_back(spawn("waiter", [](AsyncMutex<std::vector<int>> m, int k, StopToken t) -> Awaitable<void> {
        if (k == 1) {
          auto r = co_await until_stopped(m.lock(), t);
          EXPECT_FALSE(r.has_value());
          co_return;
        }
        auto g = co_await m.lock();
        g->push_back(k);
      }(mutex, k, give_up.token())));
      co_await settle();
    }
    give_up.fire();
    co_await settle();
    held->push_back(-1);
    { auto released = std::move(held); }
    for (auto& h : tasks) co_await h.join();
    auto g = co_await mutex.lock();
    EXPECT_EQ(*g, (std::vector<int>{-1, 0, 2, 3}));
  }());
}

TEST_F(LockTest, OwnedMutexGuardOutlivesItsHandleInAnotherTask) {
  rt.block_on([]() -> Awaitable<void> {
    std::optional<AsyncMutex<int>> mutex(std::in_place, 5);
    AsyncMutex<int> other_handle = *mutex;  // shares the state
    auto guard = co_await mutex->lock_owned();
    mutex.reset();
    StopSource release;
    auto holder = spawn("holder", [](AsyncMutexOwnedGuard<int> g, StopToken t) -> Awaitable<void> {
      *g = 6;
      co_await t.wait();
    }(std::move(guard), release.token()));
    co_await settle();
    auto early = co_await timeout(0, other_handle.lock());
    EXPECT_FALSE(early.has_value());
    release.fire();
    co_await holder.join();
    auto g = co_await other_handle.lock();
    EXPECT_EQ(*g, 6);
  }());
}

TEST_F(LockTest, WaitingWriterBlocksNewReaders) {
  rt.block_on([]() -> Awaitable<void> {
    AsyncRwLock<std::vector<std::string>> lock;
    auto first_reader = co_await lock.read();
    EXPECT_FALSE(lock.try_write().has_value());
    auto writer = spawn("writer", [](AsyncRwLock<std::vector<std::string>> l) -> Awaitable<void> {
      auto g = co_await l.write();
      g->push_back("writer");
    }(lock));
    co_await settle();
    // The writer waits for the reader: try_read fails, a new read waits.
    EXPECT_FALSE(lock.try_read().has_value());
    EXPECT_FALSE(lock.try_write().has_value());
    auto reader = spawn("reader", [](AsyncRwLock<std::vector<std::string>> l) -> Awaitable<void> {
      auto g = co_await l.read();
      EXPECT_EQ(*g, std::vector<std::string>{"writer"});
    }(lock));
    co_await settle();
    { auto gone = std::move(first_reader); }
    co_await writer.join();
    co_await reader.join();
    EXPECT_TRUE(lock.try_read().has_value());
    EXPECT_TRUE(lock.try_write().has_value());
  }());
}

TEST_F(LockTest, AbandonedWriterLetsTheReadersItHeldBackIn) {
  rt.block_on([]() -> Awaitable<void> {
    AsyncRwLock<> lock;
    auto first_reader = co_await lock.read_owned();
    StopSource give_up;
    auto writer = spawn("writer", [](AsyncRwLock<> l, StopToken t) -> Awaitable<void> {
      auto r = co_await until_stopped(l.write_owned(), t);
      EXPECT_FALSE(r.has_value());
    }(lock, give_up.token()));
    co_await settle();
    auto reader = spawn("reader", [](AsyncRwLock<> l) -> Awaitable<void> { (void)co_await l.read(); }(lock));
    co_await settle();
    EXPECT_FALSE(reader.is_finished());
    give_up.fire();
    co_await writer.join();
    co_await reader.join();  // in while the first reader still holds
    EXPECT_TRUE(lock.try_read().has_value());
  }());
}

TEST(WeightedSemaphore, AdmissionRule) {
  struct Case {
    uint64_t max, held, ask;
    bool admitted;
  } cases[] = {
      {10, 0, 25, true},  // nothing held: an oversized request runs alone
      {10, 4, 6, true},
      {10, 4, 7, false},
      {10, 0, 10, true},
      {10, 25, 0, true},                      // zero units always
      {UINT64_MAX, UINT64_MAX - 1, 5, true},  // saturates instead of wrapping
  };
  for (const auto& c : cases) {
    AsyncWeightedSemaphore sem(c.max);
    auto held = sem.try_acquire(c.held);
    ASSERT_TRUE(held.has_value());
    auto g = sem.try_acquire(c.ask);
    EXPECT_EQ(g.has_value(), c.admitted) << c.max << " " << c.held << " " << c.ask;
    if (g) EXPECT_EQ(g->units(), c.ask);
  }
  AsyncWeightedSemaphore sem(10);
  {
    auto big = sem.try_acquire(25);
    EXPECT_FALSE(sem.try_acquire(1).has_value());
    EXPECT_EQ(sem.used(), 25u);
  }
  EXPECT_EQ(sem.used(), 0u);
}

TEST_F(LockTest, SemaphoreTryAcquireTakesOnlyAFreePermit) {
  rt.block_on([]() -> Awaitable<void> {
    AsyncSemaphore sem(1);
    auto first = sem.try_acquire();
    EXPECT_TRUE(first.has_value());
    EXPECT_EQ(sem.available_permits(), 0u);
    EXPECT_FALSE(sem.try_acquire().has_value());
    // A waiter queued for the permit gets it when it comes back; a probe
    // made meanwhile finds none.
    auto waiter = spawn("acquire", [](AsyncSemaphore s) -> Awaitable<void> { auto p = co_await s.acquire(); }(sem));
    co_await settle();
    first.reset();
    EXPECT_FALSE(sem.try_acquire().has_value());
    co_await waiter.join();
    EXPECT_EQ(sem.available_permits(), 1u);
    EXPECT_TRUE(sem.try_acquire().has_value());
    EXPECT_EQ(sem.available_permits(), 1u);
  }());
}

TEST_F(LockTest, WeightedAcquireWakesOnReleaseAndOnRaisedBudget) {
  rt.block_on([]() -> Awaitable<void> {
    for (bool by_raise : {false, true}) {
      AsyncWeightedSemaphore sem(10);
      auto eight = sem.try_acquire(8);
      auto waiter = spawn("acquire 5", [](AsyncWeightedSemaphore s) -> Awaitable<uint64_t> {
        auto g = co_await s.acquire(5);
        co_return g.units();
      }(sem));
      co_await settle();
      EXPECT_EQ(sem.atomic_fetch_max_notify(9), 10u);  // not above max: nothing changes
      EXPECT_EQ(sem.max(), 10u);
      co_await settle();
      EXPECT_FALSE(waiter.is_finished());
      if (by_raise) {
        EXPECT_EQ(sem.atomic_fetch_max_notify(13), 10u);
        EXPECT_EQ(sem.max(), 13u);
      } else {
        eight.reset();
      }
      EXPECT_EQ(co_await waiter.join(), 5u);
    }
  }());
}

// A release on a worker hands the mutex to its waiter on that worker: the
// waiter resumes once the releasing handler returns, not on another worker
// woken for it while the releaser still runs. A release on a thread outside
// the runtime resumes the waiter all the same.
TEST(MutexHandOff, WaiterResumesAfterTheReleasingHandlerAndAfterAForeignRelease) {
  Runtime rt{2};
  rt.block_on([]() -> Awaitable<void> {
    AsyncMutex<int> mutex(0);
    std::atomic<int> resumed{0};
    const auto waiter = [](AsyncMutex<int> m, std::atomic<int>* resumed) -> Awaitable<void> {
      auto g = co_await m.lock();
      ++*g;
      resumed->fetch_add(1);
    };
    auto held = co_await mutex.lock_owned();
    auto first = spawn("waiter", waiter(mutex, &resumed));
    co_await sleep(50);  // queued behind the holder
    { auto released = std::move(held); }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    bool early = false;
    while (std::chrono::steady_clock::now() < until) early = early || resumed.load() != 0;
    EXPECT_FALSE(early) << "the waiter ran on another worker while the releaser still ran";
    auto joining = timeout(10'000, first.join());
    auto joined = co_await std::move(joining);
    EXPECT_TRUE(joined.has_value());
    EXPECT_EQ(resumed.load(), 1);

    held = co_await mutex.lock_owned();
    auto second = spawn("waiter", waiter(mutex, &resumed));
    co_await sleep(50);
    std::thread([g = std::move(held)]() mutable { auto released = std::move(g); }).join();
    joining = timeout(10'000, second.join());
    joined = co_await std::move(joining);
    EXPECT_TRUE(joined.has_value());
    auto g = co_await mutex.lock();
    EXPECT_EQ(*g, 2);
  }());
}

}  // namespace
}  // namespace lumerk::async_locks_test
