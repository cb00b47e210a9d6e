// The bounded size counter: staging, commits in and out of range, the
// 64-bit edges, the refused second access and the log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "lumerk_core/storage_manager/record_store/record_store_inner/limited_size.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

LimitedSize counter(uint64_t initial, std::optional<uint64_t> limit = std::nullopt) {
  auto c = LimitedSize::create("key-1", "total_storage_space", limit, initial);
  EXPECT_TRUE(c);
  return std::move(*c);
}

LimitedSizeGuard open(const LimitedSize& c) {
  auto g = c.modify();
  EXPECT_TRUE(g) << g.error().to_string();
  return std::move(*g);
}

std::vector<std::string> lines(const log::CaptureSink& sink, log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : sink.matching(level, "stor")) {
    EXPECT_NE(r.field("__LUMERK_LOG_KEY"), nullptr);
    if (r.field("__LUMERK_LOG_KEY")) EXPECT_EQ(*r.field("__LUMERK_LOG_KEY"), "key-1");
    out.push_back(r.message);
  }
  return out;
}

TEST(LimitedSize, StagedStepsCommitOnlyInRange) {
  log::ScopedCapture capture;
  {
    // 10 - 15 + 7 -> 2, crossing zero on the way.
    auto c = counter(10, 100);
    auto g = open(c);
    EXPECT_EQ(g.sub(15).value(), 5u);
    EXPECT_FALSE(g.is_within_limit());
    EXPECT_EQ(g.add(7).value(), 2u);
    EXPECT_EQ(std::move(g).commit().value(), 2u);
    EXPECT_EQ(c.get().value(), 2u);
    EXPECT_EQ(lines(capture.sink(), log::Level::Trace),
              std::vector<std::string>{"Commit LimitedSize(total_storage_space): 10 => 2"});
  }
  capture->clear();
  {
    // 10 - 15 -> BelowZero(-5); the counter stays 10.
    auto c = counter(10);
    auto g = open(c);
    ASSERT_TRUE(g.sub(15));
    auto r = std::move(g).commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), LimitError::below_zero(5));
    EXPECT_EQ(r.error().to_string(), "BelowZero(-5)");
    EXPECT_EQ(c.get().value(), 10u);
    EXPECT_EQ(
        lines(capture.sink(), log::Level::Debug),
        std::vector<std::string>{"Commit under zero failed, rolled back LimitedSize(total_storage_space): -5 < 0"});
    // The finished guard logged nothing more on release.
    EXPECT_TRUE(lines(capture.sink(), log::Level::Trace).empty());
  }
  capture->clear();
  {
    // Limit 100: 100 commits, 101 does not.
    auto c = counter(0, 100);
    auto g = open(c);
    g.set(100);
    EXPECT_TRUE(g.is_within_limit());
    EXPECT_EQ(std::move(g).commit().value(), 100u);
    auto h = open(c);
    ASSERT_TRUE(h.add(1));
    auto r = std::move(h).commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), LimitError::over_limit(101, 100));
    EXPECT_EQ(r.error().to_string(), "OverLimit(101>100)");
    EXPECT_EQ(c.get().value(), 100u);
    EXPECT_EQ(
        lines(capture.sink(), log::Level::Debug),
        std::vector<std::string>{"Commit over limit failed, rolled back LimitedSize(total_storage_space): 101 > 100"});
  }
  {
    // No limit: any positive value is within it.
    auto c = counter(0);
    auto g = open(c);
    g.set(kMax);
    EXPECT_TRUE(g.is_within_limit());
    EXPECT_EQ(std::move(g).commit().value(), kMax);
  }
}

TEST(LimitedSize, SixtyFourBitEdgesAndZero) {
  {
    auto c = counter(0);
    auto g = open(c);
    g.set(kMax);
    auto r = g.add(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StagingError::overflow(kMax, 1));
    EXPECT_EQ(r.error().to_string(), "Overflow(current=18446744073709551615,added=1)");
    // Unchanged and still committable.
    EXPECT_EQ(std::move(g).commit().value(), kMax);
  }
  {
    auto c = counter(0);
    auto g = open(c);
    ASSERT_EQ(g.sub(kMax).value(), kMax);  // -(2^64 - 1)
    auto r = g.sub(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StagingError::underflow(kMax, 1));
    EXPECT_EQ(r.error().to_string(), "Underflow(current=18446744073709551615,removed=1)");
    EXPECT_EQ(g.add(kMax).value(), 0u);  // back to positive zero
    EXPECT_TRUE(g.is_within_limit());
  }
  // +5 -5 and -5 +5 both give positive zero, which commits.
  for (bool down_first : {false, true}) {
    SCOPED_TRACE(down_first);
    auto c = counter(0, 0);
    auto g = open(c);
    if (down_first) {
      ASSERT_EQ(g.sub(5).value(), 5u);
      ASSERT_EQ(g.add(5).value(), 0u);
    } else {
      ASSERT_EQ(g.add(5).value(), 5u);
      ASSERT_EQ(g.sub(5).value(), 0u);
    }
    EXPECT_TRUE(g.check_limit());
    EXPECT_EQ(std::move(g).commit().value(), 0u);
  }
}

TEST(LimitedSize, SecondAccessIsRefusedWhileAGuardIsOpen) {
  auto c = counter(10);
  auto g = open(c);
  ASSERT_TRUE(g.add(5));
  auto second = c.modify();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(),
            "ConcurrentAccess(Concurrent attempt to modify LimitedSize(total_storage_space))");
  auto read = c.get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(),
            "ConcurrentAccess(Concurrent attempt to access LimitedSize(total_storage_space))");
  // The open guard is untouched and still commits; then the counter is free.
  EXPECT_EQ(std::move(g).commit().value(), 15u);
  EXPECT_EQ(c.get().value(), 15u);
  EXPECT_TRUE(c.modify());
}

TEST(LimitedSize, CheckLimitLeavesTheGuardOpen) {
  auto c = counter(90, 100);
  auto g = open(c);
  ASSERT_TRUE(g.add(20));
  auto over = g.check_limit();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), LimitError::over_limit(110, 100));
  ASSERT_EQ(g.sub(30).value(), 80u);
  EXPECT_TRUE(g.check_limit());
  ASSERT_TRUE(g.sub(100));
  EXPECT_EQ(g.check_limit().error(), LimitError::below_zero(20));
  ASSERT_TRUE(g.add(100));
  EXPECT_FALSE(c.get());  // still held
  EXPECT_EQ(std::move(g).commit().value(), 80u);
}

TEST(LimitedSize, RollbackAndReleaseLogWhatTheyDrop) {
  log::ScopedCapture capture;
  auto c = counter(10);
  {
    auto g = open(c);
    ASSERT_TRUE(g.sub(15));
    std::move(g).rollback();
  }
  {
    auto g = open(c);
    ASSERT_TRUE(g.sub(15));
  }  // released unfinished
  EXPECT_EQ(lines(capture.sink(), log::Level::Trace),
            (std::vector<std::string>{"Rollback LimitedSize(total_storage_space): 10 (drop -5)",
                                      "Drop of uncommitted LimitedSize(total_storage_space): 10 (drop 5)"}));
  EXPECT_EQ(c.get().value(), 10u);
}

TEST(LimitedSize, CreationAboveTheLimitFails) {
  auto c = LimitedSize::create("key-1", "subkey_cache_total_size", 5, 6);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), LimitError::over_limit(6, 5));
}

TEST(LimitedSize, GuardMovesAndUseAfterCommitIsFatal) {
  auto c = counter(3, 50);
  auto g = open(c);
  LimitedSizeGuard moved = std::move(g);
  ASSERT_TRUE(moved.add(4));
  EXPECT_EQ(
      moved.debug_text(),
      "LimitedSizeGuard { unlocked_inner: LimitedSizeUnlockedInner { description: \"total_storage_space\", "
      "opt_limit: Some(50) }, inner: LimitedSizeInner { value: 3 }, uncommitted_value: Some(7), positive: true }");
  EXPECT_EQ(std::move(moved).commit().value(), 7u);
  EXPECT_THROW((void)moved.add(1), FatalFault);
  EXPECT_THROW((void)moved.is_within_limit(), FatalFault);
  EXPECT_THROW((void)std::move(moved).commit(), FatalFault);
  EXPECT_THROW(moved.set(1), FatalFault);
  EXPECT_THROW((void)g.sub(1), FatalFault);  // the moved-from guard holds nothing
  EXPECT_EQ(c.get().value(), 7u);
}

// Run under ThreadSanitizer too: the lock is one compare-and-exchange.
TEST(LimitedSize, RacingModifiesGiveExactlyOneGuard) {
  for (int round = 0; round < 200; ++round) {
    auto c = counter(0);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> won{0};
    std::atomic<int> refused{0};
    std::vector<std::optional<LimitedSizeGuard>> held(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        auto g = c.modify();
        if (g) {
          won.fetch_add(1);
          held[t].emplace(std::move(*g));
        } else {
          EXPECT_EQ(g.error().to_string(),
                    "ConcurrentAccess(Concurrent attempt to modify LimitedSize(total_storage_space))");
          refused.fetch_add(1);
        }
      });
    }
    while (ready.load() < 2) std::this_thread::yield();
    go.store(true);
    for (auto& t : threads) t.join();
    ASSERT_EQ(won.load(), 1);
    ASSERT_EQ(refused.load(), 1);
    for (auto& h : held)
      if (h) {
        ASSERT_TRUE(h->add(1));
        EXPECT_EQ(std::move(*h).commit().value(), 1u);
      }
    EXPECT_EQ(c.get().value(), 1u);
  }
}

}  // namespace
}  // namespace lumerk
