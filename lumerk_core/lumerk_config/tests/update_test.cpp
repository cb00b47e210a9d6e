// The update kinds keep their fixed numbers, and subkey sets stay ordered
// and merged.
#include <gtest/gtest.h>

#include "lumerk_core/lumerk_config/update.h"

namespace lumerk::update_test {
namespace {

TEST(LumerkUpdate, KindIsFixedByThePayload) {
  using K = LumerkUpdate::Kind;
  const std::vector<std::pair<LumerkUpdate, K>> cases = {
      {LumerkUpdate{log::Record{}}, K::Log},
      {LumerkUpdate{ReceivedAppMessage{}}, K::AppMessage},
      {LumerkUpdate{ReceivedAppCall{}}, K::AppCall},
      {LumerkUpdate{LumerkStateAttachment{}}, K::AttachmentChange},
      {LumerkUpdate{LumerkStateNetwork{}}, K::NetworkSnapshot},
      {LumerkUpdate{LumerkStateConfig{}}, K::Configuration},
      {LumerkUpdate{DeadRouteReport{}}, K::DeadRoutes},
      {LumerkUpdate{ValueChangeReport{
           RecordKey(kCryptoKindLMK0, BareRecordKey{BareOpaqueRecordKey(std::vector<uint8_t>(32)), {}}),
           ValueSubkeyRangeSet::single(0), 0, std::nullopt}},
       K::ValueChanged},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].first.kind(), cases[i].second);
    EXPECT_EQ(static_cast<std::size_t>(cases[i].second), i);
  }
  EXPECT_EQ(static_cast<int>(AttachmentState::Detaching), 7);
  const LumerkStateNetwork not_started;
  EXPECT_FALSE(not_started.started);
  EXPECT_TRUE(not_started.peers.empty());
}

TEST(ValueSubkeyRangeSet, InsertKeepsRangesOrderedAndMerged) {
  using R = ValueSubkeyRangeSet::Range;
  struct Case {
    std::vector<R> inserts;
    std::vector<R> ranges;
  };
  for (const Case& c : {
           Case{{{5, 7}}, {{5, 7}}}, Case{{{5, 7}, {1, 2}}, {{1, 2}, {5, 7}}},
           Case{{{5, 7}, {8, 9}}, {{5, 9}}},  // adjacent
           Case{{{5, 7}, {3, 4}}, {{3, 7}}},  // adjacent below
           Case{{{1, 2}, {6, 7}, {2, 6}}, {{1, 7}}}, Case{{{1, 1}, {3, 3}, {5, 5}}, {{1, 1}, {3, 3}, {5, 5}}},
           Case{{{0, 0}, {4294967295u, 4294967295u}}, {{0, 0}, {4294967295u, 4294967295u}}},
           Case{{{0, 4294967295u}, {7, 9}}, {{0, 4294967295u}}}, Case{{{9, 3}}, {}},  // first after last: nothing
       }) {
    ValueSubkeyRangeSet s;
    for (const auto& [a, b] : c.inserts) s.insert(a, b);
    EXPECT_EQ(s.ranges(), c.ranges);
  }
  auto one = ValueSubkeyRangeSet::single(4);
  EXPECT_TRUE(one.contains(4));
  EXPECT_FALSE(one.contains(5));
}

}  // namespace
}  // namespace lumerk::update_test
