// The TXT answer cache on its own: the five-minute lifetime, empty answers,
// the saturating expiry and the least-recently-used eviction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/bootstrap/txt_lookup_cache.h"

namespace lumerk::txt_lookup_cache_test {
namespace {

using ::testing::ElementsAre;

constexpr Timestamp kT0 = 1'000'000'000;

TEST(TxtLookupCache, FreshUntilTheLifetimeHasPassed) {
  TxtLookupCache cache;
  cache.store("a.test", {"one", "two"}, kT0);
  EXPECT_THAT(cache.lookup("a.test", kT0).value(), ElementsAre("one", "two"));
  EXPECT_TRUE(cache.lookup("a.test", kT0 + kTxtLookupCacheLifetime - 1).has_value());
  EXPECT_FALSE(cache.lookup("a.test", kT0 + kTxtLookupCacheLifetime).has_value());
  // The expired entry stays, and an empty answer does not replace it.
  cache.store("a.test", {}, kT0 + kTxtLookupCacheLifetime);
  ASSERT_NE(cache.peek("a.test"), nullptr);
  EXPECT_EQ(*cache.peek("a.test"), (TxtLookupEntry{kT0 + kTxtLookupCacheLifetime, {"one", "two"}}));
  // A new answer does.
  cache.store("a.test", {"three"}, kT0 + kTxtLookupCacheLifetime);
  EXPECT_THAT(cache.lookup("a.test", kT0 + kTxtLookupCacheLifetime).value(), ElementsAre("three"));
  // Names are kept as asked: no case folding, no trailing-dot handling.
  EXPECT_FALSE(cache.lookup("A.test", kT0).has_value());
  EXPECT_FALSE(cache.lookup("a.test.", kT0).has_value());
  // An empty answer for a new name is not kept either.
  cache.store("empty.test", {}, kT0);
  EXPECT_EQ(cache.peek("empty.test"), nullptr);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(TxtLookupCache, ExpiryStopsAtTheLargestTime) {
  TxtLookupCache cache;
  constexpr Timestamp kLast = std::numeric_limits<Timestamp>::max();
  cache.store("late.test", {"x"}, kLast - 5);
  EXPECT_EQ(cache.peek("late.test")->expiry, kLast);
  EXPECT_TRUE(cache.lookup("late.test", kLast - 1).has_value());
}

TEST(TxtLookupCache, TheNameBeyondCapacityEvictsTheLeastRecentlyUsed) {
  TxtLookupCache cache;
  auto name = [](std::size_t i) { return "n" + std::to_string(i) + ".test"; };
  for (std::size_t i = 0; i < kTxtLookupCacheCapacity; ++i) cache.store(name(i), {"v"}, kT0);
  ASSERT_EQ(cache.size(), kTxtLookupCacheCapacity);
  // n0 was stored first but has just been read; n1 is expired when read,
  // which still counts as a use. n2 is now the least recently used.
  ASSERT_TRUE(cache.lookup(name(0), kT0).has_value());
  ASSERT_FALSE(cache.lookup(name(1), kT0 + kTxtLookupCacheLifetime).has_value());
  cache.store("new.test", {"v"}, kT0);
  EXPECT_EQ(cache.size(), kTxtLookupCacheCapacity);
  EXPECT_EQ(cache.peek(name(2)), nullptr);
  EXPECT_NE(cache.peek(name(0)), nullptr);
  EXPECT_NE(cache.peek(name(1)), nullptr);
  EXPECT_NE(cache.peek("new.test"), nullptr);
  // Replacing a kept name evicts nothing.
  cache.store(name(3), {"w"}, kT0);
  EXPECT_EQ(cache.size(), kTxtLookupCacheCapacity);
  EXPECT_NE(cache.peek(name(4)), nullptr);
}

}  // namespace
}  // namespace lumerk::txt_lookup_cache_test
