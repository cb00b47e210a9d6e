// The node search over a real routing table with scripted find-node
// answers on a manual clock: the first look, a node found through the
// peers it leads to, a missing node at the deadline, a rejecting peer near
// the target that does not end the search, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "lumerk_core/rpc_processor/fanout/node_search.h"
#include "lumerk_core/rpc_processor/fanout/tests/fanout_world.h"

namespace lumerk::node_search_test {
namespace {

using D = FanoutCallDisposition;
using testing::fanout_node_id;
using testing::FanoutWorld;

constexpr uint8_t kTarget = 1;

struct Searched {
  RPCResult<std::optional<NodeRef>> result;
  uint64_t elapsed_us;
};

Searched search(FanoutWorld& w, std::optional<StopToken> stop = StopToken{}, NodeId id = fanout_node_id(kTarget)) {
  const Timestamp start = w.now();
  RPCResult<std::optional<NodeRef>> result =
      w.block_on(search_node(w.table, std::move(id), w.routine(), std::move(stop), NodeSearchSettings::from_config()));
  return {std::move(result), w.now() - start};
}

TEST(NodeSearch, SettingsComeFromTheInternalConfiguration) {
  const NodeSearchSettings s = NodeSearchSettings::from_config();
  EXPECT_EQ(s.seed_count, 20u);
  EXPECT_EQ(s.lane_count, 5u);
  EXPECT_EQ(s.timeout_us, 10'000'000u);
}

TEST(NodeSearch, AKnownEntryWithDialInfoIsReturnedWithoutAQuestion) {
  FanoutWorld w;
  w.add_all(2, 6);
  const NodeRef target = w.add(kTarget);
  Searched s = search(w);
  ASSERT_TRUE(s.result) << s.result.error().to_string();
  ASSERT_TRUE(*s.result);
  EXPECT_TRUE((*s.result)->same_entry(target));
  EXPECT_TRUE(w.asked().empty());
  EXPECT_EQ(s.elapsed_us, 0u);
}

TEST(NodeSearch, ANodeAbsentFromTheTableIsFoundThroughThePeersItLeadsTo) {
  FanoutWorld w;
  w.add_all(20, 26);
  w.script(20, {D::Accepted, {9, 30}, 40});
  w.script(9, {D::Accepted, {kTarget}, 40});
  for (uint8_t r = 21; r <= 26; ++r) w.script(r, {D::Accepted, {}, 2'000});
  Searched s = search(w);
  ASSERT_TRUE(s.result) << s.result.error().to_string();
  ASSERT_TRUE(*s.result) << "found";
  EXPECT_EQ((*s.result)->best_node_id(), fanout_node_id(kTarget));
  EXPECT_LT(s.elapsed_us, 200'000u) << "the search ends once the target is usable";
  EXPECT_EQ(w.running(), 0) << "the other lanes are stopped";
  const std::vector<uint8_t> asked = w.asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 9), 1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), kTarget), 0) << "the target itself is not asked";
}

TEST(NodeSearch, AMissingNodeGivesNoneTenSecondsAfterTheLastAnswer) {
  FanoutWorld w;
  w.add_all(20, 23);
  w.script(22, {D::Accepted, {}, 3'000});
  Searched s = search(w);
  ASSERT_TRUE(s.result) << s.result.error().to_string();
  EXPECT_FALSE(*s.result);
  EXPECT_GE(s.elapsed_us, 13'000'000u);
  EXPECT_LT(s.elapsed_us, 13'050'000u);

  FanoutWorld empty;
  Searched none = search(empty);
  ASSERT_TRUE(none.result);
  EXPECT_FALSE(*none.result);
  EXPECT_GE(none.elapsed_us, 10'000'000u) << "an empty table waits out the time-out";
  EXPECT_LT(none.elapsed_us, 10'050'000u);
}

TEST(NodeSearch, AnUnusableFirstLookIsTheFallback) {
  FanoutWorld w;
  w.add_all(20, 21);
  // Known by id only: no peer info, so no dial info.
  const NodeRef known =
      w.table->register_node_with_id(RoutingDomain::PublicInternet, fanout_node_id(kTarget)).value().node_ref();
  EXPECT_FALSE(node_search_usable(known));
  Searched s = search(w);
  ASSERT_TRUE(s.result) << s.result.error().to_string();
  ASSERT_TRUE(*s.result);
  EXPECT_TRUE((*s.result)->same_entry(known));
  EXPECT_GE(s.elapsed_us, 10'000'000u);
  EXPECT_EQ(w.asked().size(), 2u);
}

// The peer nearest the target cannot be reached (NoConnection: Rejected)
// and answers first; the farther peers asked at the same time still
// answer, and one of them knows the target.
TEST(NodeSearch, ARejectingPeerNearerThanTheTargetsHoldersDoesNotEndTheSearch) {
  FanoutWorld w;
  w.add_all(2, 4);
  w.script(2, {D::Rejected, {}, 10});
  w.script(3, {D::Accepted, {}, 100});
  w.script(4, {D::Accepted, {kTarget}, 100});
  Searched s = search(w);
  ASSERT_TRUE(s.result) << s.result.error().to_string();
  ASSERT_TRUE(*s.result) << "found despite the rejection";
  EXPECT_EQ((*s.result)->best_node_id(), fanout_node_id(kTarget));
  EXPECT_LT(s.elapsed_us, 200'000u);
}

TEST(NodeSearch, RefusalsAndCancellation) {
  FanoutWorld w;
  w.add_all(2, 3);
  for (uint8_t r = 2; r <= 3; ++r) w.script(r, {D::Accepted, {}, 5'000});
  Searched own = search(w, StopToken{}, NodeId(kCryptoKindLMK0, BareNodeId(testing::own_id_bytes())));
  ASSERT_FALSE(own.result);
  EXPECT_EQ(own.result.error().to_string(), "[RPCError: Internal(can't look up own node id in routing table)]");
  Searched shutting_down = search(w, std::nullopt);
  ASSERT_FALSE(shutting_down.result);
  EXPECT_EQ(shutting_down.result.error().to_string(), "[RPCError: Ignore(shutting down)]");
  EXPECT_TRUE(w.asked().empty());

  StopSource owner;
  StopToken token = owner.token();
  owner.fire();
  Searched cancelled = search(w, token);
  ASSERT_FALSE(cancelled.result);
  EXPECT_EQ(cancelled.result.error().to_string(), "[RPCError: Ignore(fanout cancelled)]");
  EXPECT_EQ(w.running(), 0);
}

}  // namespace
}  // namespace lumerk::node_search_test
