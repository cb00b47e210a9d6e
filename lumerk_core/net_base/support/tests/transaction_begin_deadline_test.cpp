#include <gtest/gtest.h>

#include "lumerk_core/net_base/support/transaction_begin_deadline.h"

namespace lumerk::transaction_begin_deadline_test {
namespace {

constexpr uint64_t kMs = 1000;
constexpr CryptoKind kOther = CryptoKind::from_chars("AAAA");

NodeId node(uint8_t n, CryptoKind kind = kCryptoKindLMK0) {
  std::array<uint8_t, 32> b{};
  b[0] = n;
  return NodeId(kind, BareNodeId(b));
}

NodeIdGroup ids(uint8_t n) { return NodeIdGroup::typed_group_from_value(node(n)); }

std::shared_ptr<TransactBeginAnswerTimes> table(std::initializer_list<std::pair<uint8_t, uint64_t>> entries) {
  auto t = std::make_shared<TransactBeginAnswerTimes>();
  for (const auto& [n, us] : entries) t->times[node(n)] = us;
  return t;
}

TEST(TransactionBeginTimeout, ThreeTimesTheKthAnswerCapped) {
  struct Case {
    std::vector<std::pair<uint8_t, uint64_t>> recorded;
    std::vector<uint8_t> consensus;
    uint64_t expected;
  } cases[] = {
      {{{1, 40 * kMs}, {2, 10 * kMs}, {3, 25 * kMs}, {4, 90 * kMs}}, {1, 2, 3, 4}, 120 * kMs},
      {{{1, 10 * kMs}, {2, 30 * kMs}}, {1, 2, 3}, 90 * kMs},  // node 3 has no entry
      {{{1, 2000 * kMs}}, {1}, 5000 * kMs},                   // 6 s capped at 5 s
      {{{1, UINT64_MAX / 2}}, {1}, 5000 * kMs},               // saturating
      {{}, {1, 2}, 0},
      {{{9, 10 * kMs}}, {1}, 0},  // a recorded node outside the consensus
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<TransactBeginAnswerTimes>();
    for (const auto& [n, us] : c.recorded) t->times[node(n)] = us;
    std::vector<NodeIdGroup> consensus;
    for (uint8_t n : c.consensus) consensus.push_back(ids(n));
    TransactionBeginTimeout f(t, 3, 5000 * kMs, kCryptoKindLMK0);
    EXPECT_EQ(f(consensus), c.expected);
    EXPECT_EQ(f(consensus), c.expected);  // the same again: nothing changed
    EXPECT_EQ(t->times.size(), c.recorded.size());
  }
}

TEST(TransactionBeginTimeout, NodesWithoutAnIdOfTheKindContributeNothing) {
  auto t = table({{1, 10 * kMs}});
  t->times[node(2, kOther)] = 1 * kMs;
  std::vector<NodeIdGroup> consensus = {NodeIdGroup::typed_group_from_value(node(2, kOther)), ids(1)};
  EXPECT_EQ(TransactionBeginTimeout(t, 1, 5000 * kMs, kCryptoKindLMK0)(consensus), 30 * kMs);
  const auto capped = TransactionBeginTimeout::with_rpc_timeout_cap(t, 1, kCryptoKindLMK0);
  EXPECT_EQ(capped.cap_us(), 5000 * kMs);
}

}  // namespace
}  // namespace lumerk::transaction_begin_deadline_test
