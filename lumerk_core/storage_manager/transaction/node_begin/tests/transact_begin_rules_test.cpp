// The begin fanout's rules worked out without the network: when it is
// done, how long a routed question may take, and how the accepting nodes'
// sequence numbers merge.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/storage_manager/transaction/node_begin/outbound_transact_begin.h"

namespace lumerk::transact_begin_rules_test {
namespace {

constexpr std::optional<ValueSeqNum> kNo = std::nullopt;

SafetySelection safe_hops(uint64_t hops) {
  return SafetySelection::safe(SafetySpec{std::nullopt, hops, Stability::Reliable, Sequencing::PreferOrdered});
}

NodeId node_id(uint8_t n) { return NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, n))); }

// `count` routing-table nodes with ids 1, 2, ... as consensus nodes.
FanoutResult consensus_of(const std::shared_ptr<RoutingTable>& table, FanoutResultKind kind, std::size_t count) {
  FanoutResult r;
  r.kind = kind;
  for (std::size_t i = 0; i < count; ++i)
    r.consensus_nodes.emplace_back(table, testing::TableFixture::add_to(*table, node_id(uint8_t(i + 1))));
  return r;
}

TEST(TransactBeginRules, DoneThresholdIsRequiredPlusHalfRoundedUp) {
  const std::pair<std::size_t, std::size_t> rows[] = {{1, 2}, {2, 3}, {3, 5}, {4, 6}, {5, 8}, {10, 15}};
  for (const auto& [n, threshold] : rows) EXPECT_EQ(transact_begin_done_threshold(n), threshold) << "n=" << n;
}

TEST(TransactBeginRules, DoneCheckByKindAndConsensusCount) {
  auto result = [](FanoutResultKind kind, std::size_t consensus) {
    return consensus_of(testing::TableFixture::make_table(), kind, consensus);
  };
  using K = FanoutResultKind;
  using V = FanoutVerdict;
  struct Row {
    K kind;
    std::size_t consensus;
    std::size_t required;
    V verdict;
  };
  const Row rows[] = {
      {K::Incomplete, 0, 1, V::NotDone},           {K::Incomplete, 9, 1, V::NotDone},
      {K::Timeout, 0, 3, V::DoneStopLanes},        {K::Exhausted, 1, 3, V::DoneStopLanes},
      {K::Consensus, 1, 1, V::DoneLetLanesFinish}, {K::Consensus, 2, 1, V::DoneStopLanes},
      {K::Consensus, 4, 3, V::DoneLetLanesFinish}, {K::Consensus, 5, 3, V::DoneStopLanes},
      {K::Consensus, 7, 5, V::DoneLetLanesFinish}, {K::Consensus, 8, 5, V::DoneStopLanes},
  };
  for (const Row& row : rows)
    EXPECT_EQ(transact_begin_check_done(result(row.kind, row.consensus), row.required), row.verdict)
        << to_string(row.kind) << " consensus=" << row.consensus << " n=" << row.required;
}

TEST(TransactBeginRules, ConsensusWaitIsThreeTimesTheNthFastestConsensusNode) {
  const uint64_t cap = uint64_t{internal_config().network.rpc.timeout_ms} * 1000;
  const std::shared_ptr<RoutingTable> table = testing::TableFixture::make_table();
  // Node 4 is a consensus node without a recorded time; node 9 has one but
  // is no consensus node.
  const FanoutResult result = consensus_of(table, FanoutResultKind::Consensus, 4);
  struct Row {
    const char* name;
    std::vector<std::pair<uint8_t, uint64_t>> latencies;
    std::size_t required;
    uint64_t wait;
  };
  const Row rows[] = {
      {"nothing recorded", {}, 2, 0},
      {"the second fastest", {{1, 100}, {2, 300}, {3, 200}, {9, 1}}, 2, 600},
      {"fewer recorded than required", {{1, 100}, {2, 300}, {3, 200}}, 5, 900},
      {"the fastest alone", {{2, 300}}, 1, 900},
      {"cut to the RPC time-out", {{1, cap}}, 1, cap},
      {"saturating before the cut", {{1, std::numeric_limits<uint64_t>::max() / 3 + 1}}, 1, cap},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto context = std::make_shared<OutboundTransactBeginContext>();
    for (const auto& [n, us] : row.latencies) context->node_begin_latencies->times[node_id(n)] = us;
    EXPECT_EQ(transact_begin_consensus_wait(context, row.required, kCryptoKindLMK0)(result), row.wait);
  }
}

TEST(TransactBeginRules, RoutedQuestionAllowanceGrowsWithHopsBeyondTwo) {
  EXPECT_EQ(transact_begin_route_allowance_us(SafetySelection::unsafe()), 0u);
  const std::pair<uint64_t, uint64_t> rows[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1'000'000}, {5, 3'000'000}};
  for (const auto& [hops, allowance] : rows)
    EXPECT_EQ(transact_begin_route_allowance_us(safe_hops(hops)), allowance) << "h=" << hops;
  EXPECT_EQ(transact_begin_route_allowance_us(safe_hops(std::numeric_limits<uint64_t>::max())),
            std::numeric_limits<uint64_t>::max());
}

TEST(TransactBeginRules, SeqsMergeKeepsTheNewestNumberPerSubkey) {
  struct Row {
    const char* name;
    SeqList merged;
    SeqList answer;
    SeqList after;
  };
  const Row rows[] = {
      {"the first answer is taken whole", {}, {2, kNo, 7}, {2, kNo, 7}},
      {"newer numbers win", {3, kNo, 1}, {2, 5, kNo}, {3, 5, 1}},
      {"in the other order too", {2, 5, kNo}, {3, kNo, 1}, {3, 5, 1}},
      {"a longer answer adds nothing past the end", {1, 1}, {2, 2, 2}, {2, 2}},
      {"a shorter answer changes only its part", {1, 1, 1}, {kNo, 4}, {1, 4, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SeqList merged = row.merged;
    merge_transact_begin_seqs(merged, row.answer);
    EXPECT_EQ(merged, row.after);
  }
}

}  // namespace
}  // namespace lumerk::transact_begin_rules_test
