// Node selection over a real routing table: closest, fastest, fastest for
// address detection, a random fast node and the closest entry per target.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lumerk_core/routing_table/node_refs/get_nodes.h"
#include "lumerk_core/routing_table/tests/selection_fixture.h"
#include "lumerk_tools/log.h"

namespace lumerk::get_nodes_test {
namespace {

using get_nodes::Snapshot;
using testing::EntrySpec;
using testing::seeded_id;
using testing::Want;

const CryptoKind kOtherKind = CryptoKind::from_chars("ABCD");

NodeId other_kind_id(uint32_t seed) { return NodeId(kOtherKind, seeded_id(seed).value()); }

HashDistance distance_of(const NodeId& id, const HashCoordinate& c) {
  return hash_coordinate_distance(id.bytes(), c.bytes());
}

// About 40 entries in every state, some also holding an id of another
// kind, some in the local network only.
std::vector<EntrySpec> mixed_specs() {
  std::vector<EntrySpec> specs;
  const Want wants[] = {Want::Reliable, Want::Unreliable, Want::Initial, Want::Dead, Want::Punished};
  for (uint32_t i = 0; i < 40; ++i) {
    EntrySpec s{seeded_id(i), wants[i % 5]};
    if (i % 3 == 0) s.more_ids = {other_kind_id(100 + i)};
    if (i % 7 == 0) s.domains = {RoutingDomain::LocalNetwork};
    specs.push_back(s);
  }
  return specs;
}

// Reliable candidates first, each part by the distance of its id of `kind`.
void expect_closest_order(const std::vector<Snapshot>& got, CryptoKind kind, const HashCoordinate& target,
                          const NodeId& own) {
  std::optional<HashDistance> previous;
  bool in_reliable_part = true;
  for (const Snapshot& s : got) {
    const bool reliable = s && s->state_reason.state() == BucketEntryState::Reliable;
    if (!reliable && in_reliable_part) {
      in_reliable_part = false;
      previous.reset();
    }
    EXPECT_FALSE(reliable && !in_reliable_part) << "a Reliable entry after a non-Reliable one";
    const NodeId id = s ? s->node_ids.typed_group_get(kind).value() : own;
    const HashDistance d = distance_of(id, target);
    if (previous) EXPECT_LE(*previous, d);
    previous = d;
  }
}

class GetNodesClosest : public ::testing::Test, public testing::SelectionFixture {};

TEST_F(GetNodesClosest, ReliableFirstThenXorOrderWithTheNodeItselfAndAtMostN) {
  const auto made = make(mixed_specs());
  std::map<NodeId, Want> want_of;
  for (const auto& m : made) want_of[m.spec.id] = m.spec.want;
  const HashCoordinate target = hash_coordinate_of(own_id());  // the node itself is the closest point

  log::ScopedCapture capture;
  const auto all = rt->find_closest_nodes(100, target, {}, [](const Snapshot& s) { return s; });
  // Every entry at least Initial, and the node itself.
  std::size_t live = 0;
  for (const auto& m : made) live += m.spec.want <= Want::Initial ? 1 : 0;
  ASSERT_EQ(all.size(), live + 1);
  expect_closest_order(all, kCryptoKindLMK0, target, own_id());
  for (const Snapshot& s : all)
    if (s) EXPECT_LE(want_of.at(testing::snapshot_id(s, own_id())), Want::Initial);
  // The node itself is the closest of all, yet comes after every Reliable
  // entry.
  const auto own_at = std::find(all.begin(), all.end(), nullptr);
  ASSERT_NE(own_at, all.end());
  for (auto it = all.begin(); it != all.end(); ++it)
    if (*it) EXPECT_EQ((*it)->state_reason.state() == BucketEntryState::Reliable, it < own_at);
  const auto lines = capture->matching(log::Level::Trace, "rtab");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().message, ">> find_closest_nodes: node count = " + std::to_string(all.size()));

  // Cut to N keeps the head of the order; zero gives nothing.
  auto id_of = [&](const Snapshot& s) { return testing::snapshot_id(s, own_id()); };
  const auto five = rt->find_closest_nodes(5, target, {}, id_of);
  std::vector<NodeId> head;
  for (std::size_t i = 0; i < 5; ++i) head.push_back(id_of(all[i]));
  EXPECT_EQ(five, head);
  EXPECT_TRUE(rt->find_closest_nodes(0, target, {}, [](const Snapshot& s) { return s; }).empty());
}

TEST_F(GetNodesClosest, TheCryptoKindFilterComesFirst) {
  make(mixed_specs());
  const HashCoordinate target(kOtherKind, BareHashCoordinate(std::vector<uint8_t>(32, 0x11)));
  int asked_without_kind = 0;
  get_nodes::EntryFilters filters;
  filters.push_back([&](const Snapshot& s, Timestamp) {
    if (!s || !s->node_ids.typed_group_contains_kind(kOtherKind)) ++asked_without_kind;
    return true;
  });
  const auto got = rt->find_closest_nodes(100, target, std::move(filters), [](const Snapshot& s) { return s; });
  EXPECT_EQ(asked_without_kind, 0);
  ASSERT_FALSE(got.empty());
  for (const Snapshot& s : got) {
    ASSERT_NE(s, nullptr);  // the node itself only takes part for LMK0
    EXPECT_TRUE(s->node_ids.typed_group_contains_kind(kOtherKind));
  }
  expect_closest_order(got, kOtherKind, target, own_id());
}

TEST_F(GetNodesClosest, AnEmptyTableGivesAtMostTheNodeItself) {
  const HashCoordinate target = hash_coordinate_of(seeded_id(7));
  const auto got = rt->find_closest_nodes(10, target, {}, [](const Snapshot& s) { return s == nullptr; });
  EXPECT_EQ(got, std::vector<bool>{true});
  get_nodes::EntryFilters refuse_self;
  refuse_self.push_back(get_nodes::filter_not_own_node());
  EXPECT_TRUE(rt->find_closest_nodes(10, target, std::move(refuse_self), [](const Snapshot& s) { return s; }).empty());
}

class GetNodesFastest : public ::testing::Test, public testing::SelectionFixture {};

TEST_F(GetNodesFastest, ReliableFirstByAverageLatencyWithoutStatisticsLast) {
  const auto made = make({
      {seeded_id(1), Want::Unreliable, {RoutingDomain::PublicInternet}, true, {}, 10},
      {seeded_id(2), Want::Reliable, {RoutingDomain::PublicInternet}, true, {}, std::nullopt},
      {seeded_id(3), Want::Reliable, {RoutingDomain::PublicInternet}, true, {}, 300},
      {seeded_id(4), Want::Reliable, {RoutingDomain::LocalNetwork}, true, {}, 200},
      {seeded_id(5), Want::Initial, {RoutingDomain::PublicInternet}, true, {}, std::nullopt},
      {seeded_id(6), Want::Dead, {RoutingDomain::PublicInternet}, true, {}, 1},
      {seeded_id(7), Want::Unreliable, {RoutingDomain::PublicInternet}, true, {}, 5},
  });
  int asked_own = 0;
  get_nodes::EntryFilters accept_all;
  accept_all.push_back([&](const Snapshot& s, Timestamp) {
    asked_own += s ? 0 : 1;
    return true;
  });
  const auto ids = rt->find_fastest_nodes(10, std::move(accept_all),
                                          [&](const Snapshot& s) { return testing::snapshot_id(s, own_id()); });
  EXPECT_EQ(asked_own, 0);
  EXPECT_EQ(ids,
            (std::vector<NodeId>{seeded_id(4), seeded_id(3), seeded_id(2), seeded_id(7), seeded_id(1), seeded_id(5)}));
  EXPECT_EQ(rt->find_fastest_nodes(2, {}, [&](const Snapshot& s) { return testing::snapshot_id(s, own_id()); }),
            (std::vector<NodeId>{seeded_id(4), seeded_id(3)}));
}

TEST_F(GetNodesFastest, AddressDetectionTakesTheDomainsEntriesAndRefusesTheLocalNetwork) {
  make({
      {seeded_id(1), Want::Reliable, {RoutingDomain::PublicInternet}, true, {}, 50},
      {seeded_id(2), Want::Reliable, {RoutingDomain::LocalNetwork}, true, {}, 10},
      {seeded_id(3), Want::Unreliable, {RoutingDomain::PublicInternet}, true, {}, 20},
  });
  std::vector<std::string> asked;
  auto recording = [&] {
    get_nodes::EntryFilters f;
    f.push_back([&](const Snapshot& s, Timestamp) {
      // Only entries with a public peer info reach the caller's filter.
      asked.push_back(!s ? "own" : s->domains.contains(RoutingDomain::PublicInternet) ? "public" : "local");
      return true;
    });
    return f;
  };
  const auto refs = rt->find_fastest_nodes_for_address_detection(RoutingDomain::PublicInternet, 10, recording());
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].best_node_id(), seeded_id(1));
  EXPECT_EQ(refs[1].best_node_id(), seeded_id(3));
  EXPECT_EQ(asked, (std::vector<std::string>{"public", "public"}));

  log::ScopedCapture capture;
  asked.clear();
  EXPECT_TRUE(rt->find_fastest_nodes_for_address_detection(RoutingDomain::LocalNetwork, 10, recording()).empty());
  EXPECT_TRUE(asked.empty());
  const auto errors = capture->matching(log::Level::Error, "rtab");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "LocalNetwork is not a valid non-local RoutingDomain");
}

TEST(GetNodesRandomFast, ChoiceCountForPercentiles) {
  struct Case {
    float percentile;
    std::size_t count;
    uint32_t k;
  } cases[] = {{85, 21, 4}, {85, 1, 1}, {100, 50, 1}, {0, 10, 10}, {85, 0, 0}, {150, 10, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(get_nodes::random_fast_node_choices(c.count, c.percentile), c.k) << c.percentile << " " << c.count;
}

class GetNodesRandomFastDraws : public ::testing::Test, public testing::SelectionFixture {};

TEST_F(GetNodesRandomFastDraws, UniformWithinTheBestKAndNeverBeyond) {
  std::vector<EntrySpec> specs;
  // 21 Reliable entries with tm90 latencies 100, 110, ...; the fastest
  // Unreliable one and one without statistics rank below them all.
  for (uint32_t i = 0; i < 21; ++i)
    specs.push_back({seeded_id(i), Want::Reliable, {RoutingDomain::PublicInternet}, true, {}, 100 + 10 * (20 - i)});
  specs.push_back({seeded_id(50), Want::Unreliable, {RoutingDomain::PublicInternet}, true, {}, 1});
  specs.push_back({seeded_id(51), Want::Reliable, {RoutingDomain::PublicInternet}, true, {}, std::nullopt});
  make(specs);
  const auto entries = rt->get_entries_with_min_state(raw_timestamp(), BucketEntryState::Unreliable);
  const get_nodes::EntryFilter all = [](const Snapshot&, Timestamp) { return true; };

  std::mt19937 rng(1234);
  std::function<uint32_t()> draw = [&] { return static_cast<uint32_t>(rng()); };
  std::map<NodeId, int> counts;
  const int kDraws = 4000;
  for (int i = 0; i < kDraws; ++i)
    ++counts[RoutingTable::find_random_fast_node(*entries, all, 85, draw)->best_node_id()];
  // k = 4 of 23: the four fastest Reliable ones (ids 20, 19, 18, 17).
  ASSERT_EQ(counts.size(), 4u);
  for (uint32_t i = 17; i <= 20; ++i) {
    EXPECT_GT(counts[seeded_id(i)], kDraws / 4 - 200) << i;
    EXPECT_LT(counts[seeded_id(i)], kDraws / 4 + 200) << i;
  }

  // Percentile 100: always the first of the order; nothing kept: nothing.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(RoutingTable::find_random_fast_node(*entries, all, 100, draw)->best_node_id(), seeded_id(20));
  EXPECT_FALSE(RoutingTable::find_random_fast_node(
      *entries, [](const Snapshot&, Timestamp) { return false; }, 85));
  const get_nodes::EntryFilter only_one = [](const Snapshot& s, Timestamp) {
    return s->node_ids.typed_group_get(kCryptoKindLMK0) == seeded_id(50);
  };
  EXPECT_EQ(RoutingTable::find_random_fast_node(*entries, only_one, 0)->best_node_id(), seeded_id(50));
}

class GetNodesPerTarget : public ::testing::Test, public testing::SelectionFixture {};

TEST_F(GetNodesPerTarget, ReliableBeatsCloserEarlierWinsTiesAndCapabilitiesFilter) {
  const Capability kDht = Capability::from_chars("DHTV");
  const NodeId target_id = seeded_id(900);
  auto near = [&](uint8_t flip) {
    std::vector<uint8_t> b = target_id.value().to_vec();
    b[31] ^= flip;
    return NodeId(kCryptoKindLMK0, BareNodeId(b));
  };
  const auto made = make({
      {near(0x01), Want::Unreliable, {RoutingDomain::PublicInternet}, true, {kDht}},  // closest, not Reliable
      {near(0x10), Want::Reliable, {RoutingDomain::PublicInternet}, true, {kDht}},
      {near(0x02), Want::Reliable, {RoutingDomain::PublicInternet}, true, {}},    // lacks the capability
      {near(0x04), Want::Reliable, {RoutingDomain::LocalNetwork}, true, {kDht}},  // other domain
  });
  const auto entries = rt->get_entries_with_min_state(raw_timestamp(), BucketEntryState::Initial);
  const HashCoordinate target = hash_coordinate_of(target_id);
  const HashCoordinate far_target = hash_coordinate_of(seeded_id(901));

  const auto got =
      RoutingTable::closest_entry_per_target(RoutingDomain::PublicInternet, {target, far_target}, {kDht}, *entries);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->node_ref().best_node_id(), near(0x10));
  EXPECT_EQ(got[0]->filter(), (NodeRefFilter{RoutingDomainSet{RoutingDomain::PublicInternet}, DialInfoFilter::all()}));
  ASSERT_TRUE(got[1]);  // the only Reliable candidate wins anywhere
  EXPECT_EQ(got[1]->node_ref().best_node_id(), near(0x10));

  // Without the capability the closer Reliable one wins.
  const auto any = RoutingTable::closest_entry_per_target(RoutingDomain::PublicInternet, {target}, {}, *entries);
  EXPECT_EQ(any.at(0)->node_ref().best_node_id(), near(0x02));

  // Two snapshots at the same distance: the earlier of the list is kept.
  EntriesWithMinState twins;
  twins.timestamp = entries->timestamp;
  for (const auto& m : made) {
    if (m.spec.id != near(0x10) && m.spec.id != near(0x01)) continue;
    auto copy = std::make_shared<BucketEntrySnapshot>(BucketEntrySnapshot::of(NodeRef(rt, m.entry), raw_timestamp()));
    copy->node_ids = NodeIdGroup::typed_group_from_value(near(0x20));
    copy->state_reason = BucketEntryStateReason::reliable();
    twins.entries.push_back(copy);
  }
  ASSERT_EQ(twins.entries.size(), 2u);
  const auto tie = RoutingTable::closest_entry_per_target(RoutingDomain::PublicInternet, {target}, {}, twins);
  EXPECT_EQ(tie.at(0)->node_ref().best_node_id(), twins.entries[0]->node_ref.best_node_id());

  EXPECT_TRUE(RoutingTable::closest_entry_per_target(RoutingDomain::PublicInternet, {}, {}, *entries).empty());
  const auto none = RoutingTable::closest_entry_per_target(RoutingDomain::PublicInternet, {target},
                                                           {Capability::from_chars("XXXX")}, *entries);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_FALSE(none[0]);
}

}  // namespace
}  // namespace lumerk::get_nodes_test
