// Subkey range sets: the full set and its count, positions, and the three
// set operations at the edges of the subkey numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "lumerk_core/core_types/values/dht_value_types.h"

namespace lumerk::dht_value_types_test {
namespace {

using R = ValueSubkeyRangeSet::Range;
constexpr uint32_t kLast = 4294967295u;

ValueSubkeyRangeSet set_of(const std::vector<R>& ranges) {
  ValueSubkeyRangeSet s;
  for (const auto& [first, last] : ranges) s.insert(first, last);
  return s;
}

// Membership of the lowest and the highest 41 numbers, one by one.
void expect_members(const ValueSubkeyRangeSet& s, const std::function<bool(uint32_t)>& member) {
  for (uint32_t n = 0; n <= 40; ++n) EXPECT_EQ(s.contains(n), member(n)) << n;
  for (uint32_t n = kLast - 40; n != 0; ++n) EXPECT_EQ(s.contains(n), member(n)) << n;
}

TEST(ValueSubkeyRangeSet, FullSetCountAndPositions) {
  const auto full = ValueSubkeyRangeSet::full();
  EXPECT_TRUE(full.is_full());
  EXPECT_EQ(full.ranges(), (std::vector<R>{{0, kLast}}));
  EXPECT_EQ(full.len(), uint64_t{1} << 32);
  EXPECT_EQ(full.nth(0), 0u);
  EXPECT_EQ(full.nth(kLast), kLast);
  EXPECT_EQ(full.nth(uint64_t{1} << 32), std::nullopt);
  EXPECT_TRUE(full.contains(0) && full.contains(kLast));

  const auto all_but_last = set_of({{0, kLast - 1}});
  EXPECT_FALSE(all_but_last.is_full());
  EXPECT_EQ(all_but_last.len(), kLast);
  EXPECT_FALSE(set_of({{0, 5}, {7, kLast}}).is_full());
  EXPECT_FALSE(ValueSubkeyRangeSet().is_full());
  EXPECT_EQ(ValueSubkeyRangeSet().len(), 0u);
  EXPECT_EQ(ValueSubkeyRangeSet().nth(0), std::nullopt);
  // The two halves together are the full set again.
  EXPECT_TRUE(set_of({{0, 99}}).union_with(set_of({{100, kLast}})).is_full());

  const auto three = set_of({{2, 4}, {10, 10}, {20, 21}});
  EXPECT_EQ(three.len(), 6u);
  const std::vector<std::optional<uint32_t>> positions = {2, 3, 4, 10, 20, 21, std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < positions.size(); ++i) EXPECT_EQ(three.nth(i), positions[i]) << i;
  EXPECT_EQ(three.nth(uint64_t{1} << 40), std::nullopt);
  expect_members(three, [](uint32_t n) { return (n >= 2 && n <= 4) || n == 10 || n == 20 || n == 21; });
}

TEST(ValueSubkeyRangeSet, UnionIntersectionAndDifference) {
  struct Row {
    const char* name;
    std::vector<R> a, b;
    std::vector<R> united, common, a_without_b;
  };
  const std::vector<Row> rows = {
      {"overlapping", {{1, 5}}, {{3, 9}}, {{1, 9}}, {{3, 5}}, {{1, 2}}},
      {"adjacent", {{1, 5}}, {{6, 9}}, {{1, 9}}, {}, {{1, 5}}},
      {"one apart", {{1, 5}}, {{7, 9}}, {{1, 5}, {7, 9}}, {}, {{1, 5}}},
      {"bridging", {{0, 2}, {8, 10}}, {{3, 7}}, {{0, 10}}, {}, {{0, 2}, {8, 10}}},
      {"empty b", {{0, 0}, {kLast, kLast}}, {}, {{0, 0}, {kLast, kLast}}, {}, {{0, 0}, {kLast, kLast}}},
      {"empty a", {}, {{4, 6}}, {{4, 6}}, {}, {}},
      {"full minus the ends",
       {{0, kLast}},
       {{0, 0}, {kLast, kLast}},
       {{0, kLast}},
       {{0, 0}, {kLast, kLast}},
       {{1, kLast - 1}}},
      {"ends minus the middle",
       {{0, 9}, {kLast - 9, kLast}},
       {{5, kLast - 5}},
       {{0, kLast}},
       {{5, 9}, {kLast - 9, kLast - 5}},
       {{0, 4}, {kLast - 4, kLast}}},
      {"b covers a", {{3, 4}, {8, 9}}, {{0, kLast}}, {{0, kLast}}, {{3, 4}, {8, 9}}, {}},
      {"one b range over two of a",
       {{0, 3}, {6, 9}, {12, 15}},
       {{2, 13}},
       {{0, 15}},
       {{2, 3}, {6, 9}, {12, 13}},
       {{0, 1}, {14, 15}}},
      {"holes at both ends",
       {{0, kLast}},
       {{1, 1}, {kLast - 1, kLast - 1}},
       {{0, kLast}},
       {{1, 1}, {kLast - 1, kLast - 1}},
       {{0, 0}, {2, kLast - 2}, {kLast, kLast}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto a = set_of(row.a);
    const auto b = set_of(row.b);
    EXPECT_EQ(a.union_with(b).ranges(), row.united);
    EXPECT_EQ(b.union_with(a).ranges(), row.united);
    EXPECT_EQ(a.intersection(b).ranges(), row.common);
    EXPECT_EQ(b.intersection(a).ranges(), row.common);
    const auto a_without_b = a.difference(b);
    EXPECT_EQ(a_without_b.ranges(), row.a_without_b);
    // Each member of a is in exactly one of the difference and the intersection.
    EXPECT_EQ(a_without_b.len() + a.intersection(b).len(), a.len());
    EXPECT_EQ(a_without_b.intersection(b).len(), 0u);
    EXPECT_EQ(a.union_with(b).len(), a.len() + b.len() - a.intersection(b).len());
    // The operands stay as they were.
    EXPECT_EQ(a, set_of(row.a));
    expect_members(a_without_b, [&](uint32_t n) { return a.contains(n) && !b.contains(n); });
    expect_members(a.union_with(b), [&](uint32_t n) { return a.contains(n) || b.contains(n); });
  }
}

}  // namespace
}  // namespace lumerk::dht_value_types_test
