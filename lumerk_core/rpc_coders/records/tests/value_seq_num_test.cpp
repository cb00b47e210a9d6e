// The order of optional sequence numbers and the successor of each.
#include <gtest/gtest.h>

#include <compare>
#include <optional>
#include <vector>

#include "lumerk_core/core_types/values/value_seq_num.h"

namespace lumerk::value_seq_num_test {
namespace {

using Seq = std::optional<ValueSeqNum>;

TEST(ValueSeqNum, AbsentOrdersFirstAndEachHasItsSuccessor) {
  struct Row {
    Seq seq;
    std::optional<ValueSeqNum> next;  // nothing: "max seq reached"
  };
  // In ascending order.
  const std::vector<Row> rows = {
      {std::nullopt, 0},
      {0, 1},
      {1, 2},
      {4294967294u, std::nullopt},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    for (std::size_t j = 0; j < rows.size(); ++j) EXPECT_EQ(compare_seqs(rows[i].seq, rows[j].seq), i <=> j) << j;
    const auto next = next_seq(rows[i].seq);
    if (rows[i].next) {
      ASSERT_TRUE(next) << next.error().to_string();
      EXPECT_EQ(*next, *rows[i].next);
      // The successor orders above its predecessor.
      EXPECT_EQ(compare_seqs(rows[i].seq, *next), std::strong_ordering::less);
    } else {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error(), LumerkAPIError::generic("max seq reached"));
    }
  }
}

}  // namespace
}  // namespace lumerk::value_seq_num_test
