#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "lumerk_tools/async_keyed_cache.h"
#include "lumerk_tools/future_race_completion.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::keyed_cache_and_race_pool_test {
namespace {

Awaitable<void> settle() {
  for (int i = 0; i < 30; ++i) co_await yield_now();
}

using Cache = AsyncKeyedCache<std::string, int>;

Awaitable<void> put(Cache* c, std::string key, int v) { (void)(co_await c->lock_key(std::move(key))).insert(v); }
Awaitable<std::optional<int>> get(Cache* c, std::string key) { co_return (co_await c->lock_key(std::move(key))).get(); }

TEST(AsyncKeyedCache, LeastRecentlyUsedEviction) {
  Runtime rt{1};
  rt.block_on([]() -> Awaitable<void> {
    {
      Cache c(2);
      co_await put(&c, "A", 1);
      co_await put(&c, "B", 2);
      co_await put(&c, "C", 3);
      EXPECT_EQ(co_await get(&c, "A"), std::nullopt);
      EXPECT_EQ(co_await get(&c, "B"), 2);
      EXPECT_EQ(co_await get(&c, "C"), 3);
    }
    {
      Cache c(2);
      co_await put(&c, "A", 1);
      co_await put(&c, "B", 2);
      EXPECT_EQ(co_await get(&c, "A"), 1);  // A is now the most recent
      co_await put(&c, "C", 3);
      EXPECT_EQ(co_await get(&c, "B"), std::nullopt);
      EXPECT_EQ(co_await get(&c, "A"), 1);
      // Replacing returns the old value and evicts nothing.
      auto g = co_await c.lock_key("C");
      EXPECT_EQ(g.insert(30), 3);
      EXPECT_EQ(c.len(), 2u);
      EXPECT_EQ(g.remove(), 30);
      EXPECT_EQ(g.remove(), std::nullopt);
    }
    {
      Cache c(0);  // every insertion is evicted at once
      co_await put(&c, "A", 1);
      EXPECT_EQ(co_await get(&c, "A"), std::nullopt);
      EXPECT_EQ(c.len(), 0u);
    }
  }());
}

TEST(AsyncKeyedCache, EqualKeysTakeTurnsAndSeeEachOthersValue) {
  Runtime rt{1};
  rt.block_on([]() -> Awaitable<void> {
    Cache c(4);
    auto first = co_await c.lock_key("route");
    auto second = spawn("second", get(&c, "route"));
    auto other = co_await timeout(0, c.lock_key("other"));  // other keys go on
    EXPECT_TRUE(other.has_value());
    co_await settle();
    EXPECT_FALSE(second.is_finished());
    first.insert(7);
    { auto gone = std::move(first); }
    EXPECT_EQ(co_await second.join(), 7);
    // A failed computation: the guard goes without insert, nothing changes.
    { auto g = co_await c.lock_key("failed"); }
    EXPECT_EQ(co_await get(&c, "failed"), std::nullopt);
    EXPECT_EQ(c.len(), 1u);
  }());
}

// A read without the key's lock is served while another task holds the key,
// sees what the holder stores and drops, and counts as a use for eviction.
TEST(AsyncKeyedCache, AnUnlockedReadNeitherWaitsNorLocks) {
  Runtime rt{1};
  rt.block_on([]() -> Awaitable<void> {
    Cache c(2);
    EXPECT_EQ(c.get_unlocked("A"), std::nullopt);
    co_await put(&c, "A", 1);
    co_await put(&c, "B", 2);
    {
      auto held = co_await c.lock_key("A");
      EXPECT_EQ(c.get_unlocked("A"), 1);
      held.insert(10);
      EXPECT_EQ(c.get_unlocked("A"), 10);
      // The unlocked read left the key held: a locker still waits.
      EXPECT_FALSE((co_await timeout(0, c.lock_key("A"))).has_value());
      held.remove();
      EXPECT_EQ(c.get_unlocked("A"), std::nullopt);
      held.insert(11);
    }
    // A is older than B; reading it unlocked makes B the one to go.
    co_await put(&c, "B", 20);
    EXPECT_EQ(c.get_unlocked("A"), 11);
    co_await put(&c, "C", 3);
    EXPECT_EQ(c.get_unlocked("B"), std::nullopt);
    EXPECT_EQ(c.get_unlocked("A"), 11);
  }());
}

Awaitable<int> released_value(StopToken release, int v, std::atomic<int>* started) {
  started->fetch_add(1);
  co_await release.wait();
  co_return v;
}

TEST(FutureRaceCompletionPool, EveryOperationRunsToItsEndAndIsWaitedFor) {
  log::ScopedCapture capture;
  // One thread: settle() lets the spawned wait reach the lock before the
  // late operation starts. With two, the wait could still be on its way, the
  // late operation took its hold first and the wait waited for it for ever.
  Runtime rt{1};
  rt.block_on([]() -> Awaitable<void> {
    FutureRaceCompletionPool pool("rpc_processor_reply_pool");
    co_await pool.wait_for_completion();  // nothing running: at once

    std::atomic<int> started{0};
    StopSource release;
    auto a = pool.run(released_value(release.token(), 1, &started));
    { auto dropped = pool.run(released_value(release.token(), 2, &started)); }  // receiver gone at once
    auto given_up = co_await timeout(0, a.recv());                              // a waiter that gives up
    EXPECT_FALSE(given_up.has_value());
    while (started.load() < 2) co_await yield_now();

    auto waiting = spawn("wait", pool.wait_for_completion());
    co_await settle();
    EXPECT_FALSE(waiting.is_finished());
    // Started after the wait asked for the exclusive hold: not polled before
    // the wait has completed.
    StopSource late_release;
    auto late = pool.run(released_value(late_release.token(), 3, &started));
    co_await settle();
    EXPECT_EQ(started.load(), 2);
    release.fire();
    co_await waiting.join();
    // The output arrived before the wait completed and is received afterwards.
    EXPECT_EQ(co_await a.recv(), (Result<int, ChannelClosedError>(1)));
    while (started.load() < 3) co_await yield_now();
    late_release.fire();
    co_await pool.wait_for_completion();
    EXPECT_EQ(co_await late.recv(), (Result<int, ChannelClosedError>(3)));
  }());
  EXPECT_TRUE(capture->matching(log::Level::Error).empty());
}

}  // namespace
}  // namespace lumerk::keyed_cache_and_race_pool_test
