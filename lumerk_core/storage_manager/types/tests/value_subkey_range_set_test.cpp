// Subkey range sets: merging of overlapping and touching ranges, the ends of
// the number space, and the highest end.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "lumerk_core/storage_manager/types/value_subkey_range_set.h"

namespace lumerk {
namespace {

using Ranges = std::vector<ValueSubkeyRangeSet::Range>;

Ranges ranges_of(const ValueSubkeyRangeSet& set) { return Ranges(set.begin(), set.end()); }

TEST(ValueSubkeyRangeSet, InsertMergesOverlappingAndTouchingRanges) {
  constexpr uint32_t kMax = 0xFFFFFFFF;
  struct Row {
    const char* name;
    Ranges inserts;
    Ranges expected;
  };
  const std::vector<Row> rows = {
      {"apart, inserted out of order", {{10, 12}, {1, 3}, {20, 20}}, {{1, 3}, {10, 12}, {20, 20}}},
      {"touching on both sides", {{1, 3}, {7, 9}, {4, 6}}, {{1, 9}}},
      {"overlapping several", {{1, 2}, {5, 6}, {9, 10}, {2, 9}}, {{1, 10}}},
      {"inside an existing range", {{1, 10}, {3, 4}}, {{1, 10}}},
      {"single subkeys one by one", {{5, 5}, {6, 6}, {4, 4}, {8, 8}}, {{4, 6}, {8, 8}}},
      {"the ends of the number space", {{kMax, kMax}, {0, 0}, {kMax - 1, kMax - 1}, {1, 1}}, {{0, 1}, {kMax - 1, kMax}}},
      {"an empty range changes nothing", {{5, 3}}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ValueSubkeyRangeSet set;
    for (const auto& [start, end] : row.inserts) set.insert(start, end);
    EXPECT_EQ(ranges_of(set), row.expected);
    EXPECT_EQ(set.range_count(), row.expected.size());
    EXPECT_EQ(set.last(), row.expected.empty() ? std::nullopt : std::optional(row.expected.back().second));
  }
}

}  // namespace
}  // namespace lumerk
