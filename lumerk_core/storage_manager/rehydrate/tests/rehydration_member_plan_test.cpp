// One member's plan in a transaction set's rehydration: every row of the
// comparison of local and network sequence numbers, with and without
// enough nodes, and the plans a mixed member yields.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/rehydrate/rehydration_member_plan.h"

namespace lumerk::rehydration_member_plan_test {
namespace {

using Seq = std::optional<ValueSeqNum>;
constexpr Seq kNone = std::nullopt;

// Node counts per subkey; a subkey without one fails the count, so a
// count asked where the table needs none shows as an error.
struct Counts {
  std::map<uint32_t, uint64_t> by_subkey;
  mutable std::vector<std::pair<uint32_t, ValueSeqNum>> asked;

  SubkeyNodeCount fn() const {
    return [this](uint32_t subkey, ValueSeqNum seq) -> APIResult<uint64_t> {
      asked.emplace_back(subkey, seq);
      const auto it = by_subkey.find(subkey);
      if (it == by_subkey.end()) return err(LumerkAPIError::generic("record not in transaction"));
      return it->second;
    };
  }
};

ValueSubkeyRangeSet range(uint32_t first, uint32_t last) {
  ValueSubkeyRangeSet s;
  s.insert(first, last);
  return s;
}

TEST(RehydrationMemberPlanTable, EachRowOfTheComparison) {
  struct Row {
    const char* name;
    Seq local;
    Seq network;
    std::optional<uint64_t> nodes;  // the node count, when the row asks it
    uint64_t consensus;
    bool push;
    bool newer;
  };
  const std::vector<Row> rows{
      {"both absent", kNone, kNone, {}, 3, false, false},
      {"local only", 4, kNone, {}, 3, true, false},
      {"network only", kNone, 4, {}, 3, false, true},
      {"network newer", 4, 5, {}, 3, false, true},
      {"network older", 5, 4, {}, 3, true, false},
      {"network older across the sign bit", 0x80000001u, 0x7fffffffu, {}, 3, true, false},
      {"network newer across the sign bit", 0x7fffffffu, 0x80000001u, {}, 3, false, true},
      {"equal, two nodes below a consensus of three", 5, 5, 2, 3, true, false},
      {"equal, three nodes at a consensus of three", 5, 5, 3, 3, false, false},
      {"equal, more nodes than the consensus", 5, 5, 9, 3, false, false},
      {"equal, no node at a consensus of zero", 5, 5, 0, 0, false, false},
      {"equal, a consensus beyond 32 bits", 5, 5, 0xffffffffu, 0x100000000u, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Counts counts;
    if (row.nodes) counts.by_subkey[7] = *row.nodes;
    const APIResult<MemberSubkeyPlan> plan =
        plan_member_subkeys(ValueSubkeyRangeSet::single(7), {row.local}, {row.network}, row.consensus, counts.fn());
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(plan->push, row.push ? std::vector<uint32_t>{7} : std::vector<uint32_t>{});
    EXPECT_EQ(plan->network_newer, row.newer);
    // Only an equal pair asks for the node count, with the local number.
    if (row.nodes)
      EXPECT_EQ(counts.asked, (std::vector<std::pair<uint32_t, ValueSeqNum>>{{7, *row.local}}));
    else
      EXPECT_TRUE(counts.asked.empty());
  }
}

TEST(RehydrationMemberPlanTable, MixedMembersYieldTheirPlans) {
  struct Case {
    const char* name;
    ValueSubkeyRangeSet subkeys;
    std::vector<Seq> local;
    std::vector<Seq> network;
    std::map<uint32_t, uint64_t> nodes;
    MemberSubkeyPlan expected;
  };
  ValueSubkeyRangeSet gapped = range(0, 1);
  gapped.insert(5, 6);
  const std::vector<Case> cases{
      // A newer subkey in the middle does not end the walk.
      {"newer in the middle", range(0, 3), {1, 2, 3, 4}, {kNone, 9, 3, 4}, {{2, 1}, {3, 5}}, {{0, 2}, true}},
      // Positions follow the set's members, not the subkey numbers.
      {"gapped subkeys", gapped, {kNone, 3, 2, 2}, {kNone, 1, 2, kNone}, {{5, 4}}, {{1, 6}, false}},
      {"nothing to do", range(0, 1), {kNone, 2}, {kNone, 2}, {{1, 3}}, {{}, false}},
      {"no subkeys", ValueSubkeyRangeSet{}, {}, {}, {}, {{}, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counts counts{c.nodes, {}};
    const APIResult<MemberSubkeyPlan> plan = plan_member_subkeys(c.subkeys, c.local, c.network, 3, counts.fn());
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(*plan, c.expected);
  }
}

TEST(RehydrationMemberPlanTable, ErrorsDecideNothing) {
  Counts counts;
  // The node count's error as it is.
  const APIResult<MemberSubkeyPlan> failed = plan_member_subkeys(range(0, 1), {1, 2}, {0, 2}, 3, counts.fn());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), LumerkAPIError::generic("record not in transaction").to_string());
  // Lists shorter than the subkeys, on either side.
  const std::string mismatch = LumerkAPIError::internal("member inspection lists do not match its subkeys").to_string();
  for (const auto& [local, network] :
       std::vector<std::pair<std::vector<Seq>, std::vector<Seq>>>{{{1}, {1, 1}}, {{1, 1}, {1}}, {{}, {}}}) {
    const APIResult<MemberSubkeyPlan> short_lists = plan_member_subkeys(range(0, 1), local, network, 3, counts.fn());
    ASSERT_FALSE(short_lists);
    EXPECT_EQ(short_lists.error().to_string(), mismatch);
  }
  EXPECT_EQ(counts.asked.size(), 1u);
}

}  // namespace
}  // namespace lumerk::rehydration_member_plan_test
