#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "lumerk_tools/async_tag_lock.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/manual_clock.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::async_tag_lock_test {
namespace {

using Table = AsyncTagLockTable<std::string>;
using Guard = AsyncTagLockGuard<std::string>;

Awaitable<void> settle() {
  for (int i = 0; i < 20; ++i) co_await yield_now();
}

class TagLockTest : public ::testing::Test {
 protected:
  Runtime rt{1};
};

TEST_F(TagLockTest, SameTagWaitsOtherTagsDoNotAndEntriesGoAway) {
  rt.block_on([]() -> Awaitable<void> {
    Table table;
    auto first = co_await table.lock_tag("10.0.0.1:5150");
    auto other = co_await timeout(0, table.lock_tag("10.0.0.2:5150"));  // a different tag: at once
    EXPECT_TRUE(other.has_value());
    other = err(TimeoutError{});
    auto second =
        spawn("second", [](Table t) -> Awaitable<Guard> { co_return co_await t.lock_tag("10.0.0.1:5150"); }(table));
    co_await settle();
    EXPECT_FALSE(second.is_finished());
    EXPECT_EQ(table.len(), 1u);
    { auto gone = std::move(first); }
    auto g2 = co_await second.join();
    EXPECT_EQ(g2.tag(), "10.0.0.1:5150");
    EXPECT_EQ(table.len(), 1u);
    {
      // Copies share the hold: the tag is free only when the last goes.
      Guard copy = g2;
      { auto gone = std::move(g2); }
      EXPECT_FALSE((co_await timeout(0, table.lock_tag("10.0.0.1:5150"))).has_value());
      EXPECT_EQ(table.len(), 1u);
    }
    EXPECT_TRUE(table.is_empty());
    auto again = co_await timeout(0, table.lock_tag("10.0.0.1:5150"));
    EXPECT_TRUE(again.has_value());
  }());
}

// Waits on held tags that all time out take their registrations back: once
// the holders are gone the table is empty.
TEST_F(TagLockTest, TenThousandTimedOutWaitsLeaveNothingBehind) {
  testing::ScopedManualClock clock;
  clock->set_auto_advance(true);
  rt.block_on([]() -> Awaitable<void> {
    AsyncTagLockTable<uint32_t> table;
    constexpr uint32_t kTags = 10'000;
    std::vector<AsyncTagLockGuard<uint32_t>> holders;
    holders.reserve(kTags);
    for (uint32_t t = 0; t < kTags; ++t) holders.push_back(co_await table.lock_tag(t));
    uint32_t timed_out = 0;
    for (uint32_t t = 0; t < kTags; ++t) {
      auto r = co_await timeout(5, table.lock_tag(t));
      if (!r) ++timed_out;
    }
    EXPECT_EQ(timed_out, kTags);
    EXPECT_EQ(table.len(), kTags);
    holders.clear();
    EXPECT_TRUE(table.is_empty());
  }());
}

struct TagShared {
  AsyncTagLockTable<int> table;
  std::array<std::atomic<int>, 4> inside{};
  std::atomic<int> taken{0};
};

Awaitable<void> tag_worker(TagShared* s, unsigned t) {
  for (unsigned i = 0; i < 150; ++i) {
    const int tag = static_cast<int>((t + i) % 4);
    std::optional<AsyncTagLockGuard<int>> g;
    if ((t + i) % 5 == 0) {
      auto r = co_await timeout(i % 2, s->table.lock_tag(tag));
      if (r) g.emplace(std::move(*r));
    } else {
      g.emplace(co_await s->table.lock_tag(tag));
    }
    if (!g) continue;
    EXPECT_EQ(s->inside[tag].fetch_add(1), 0);
    co_await yield_now();
    s->inside[tag].fetch_sub(1);
    s->taken.fetch_add(1);
  }
}

TEST(TagLockStress, OneHolderPerTagAndAnEmptyTableAtTheEnd) {
  Runtime rt{4};
  TagShared s;
  rt.block_on([](TagShared* s) -> Awaitable<void> {
    std::vector<MustJoinHandle<void>> tasks;
    for (unsigned t = 0; t < 48; ++t) tasks.push_back(spawn("tag stress", tag_worker(s, t)));
    for (auto& h : tasks) co_await h.join();
  }(&s));
  EXPECT_GT(s.taken.load(), 48 * 150 / 2);
  EXPECT_TRUE(s.table.is_empty());
}

}  // namespace
}  // namespace lumerk::async_tag_lock_test
