// The generic selection: the filters asked of the node itself and every
// entry, the transform on the kept list before the sort, and the cut.
#include <gtest/gtest.h>

#include "lumerk_core/routing_table/node_refs/get_nodes.h"
#include "lumerk_core/routing_table/tests/selection_fixture.h"

namespace lumerk::get_nodes_sort_and_filter_test {
namespace {

using namespace lumerk::testing;

TEST(GetNodesSortAndFilter, FiltersThenTransformsThenSortsThenCuts) {
  SelectionFixture f;
  f.make({{seeded_id(1), Want::Reliable, {RoutingDomain::PublicInternet}, true, {}, 30},
          {seeded_id(2), Want::Reliable, {RoutingDomain::PublicInternet}, true, {}, 10},
          {seeded_id(3), Want::Reliable, {RoutingDomain::PublicInternet}, true, {}, 20},
          {seeded_id(4), Want::Reliable, {RoutingDomain::PublicInternet}, true, {}, 40}});
  const auto entries = f.rt->get_entries_with_min_state(raw_timestamp(), BucketEntryState::Unreliable);
  const NodeId own = f.own_id();
  std::vector<NodeId> asked;
  get_nodes::EntryFilters filters;
  filters.push_back([&](const get_nodes::Snapshot& s, Timestamp) {
    asked.push_back(snapshot_id(s, own));
    return !s || snapshot_id(s, own) != seeded_id(4);
  });
  std::vector<NodeId> transformed;
  auto drop_own = [&](std::vector<get_nodes::Snapshot>& kept) {
    for (const auto& s : kept) transformed.push_back(snapshot_id(s, own));
    std::erase(kept, nullptr);
  };
  auto faster = [](const get_nodes::Snapshot& a, const get_nodes::Snapshot& b) {
    return a->peer_stats.latency->tm90 < b->peer_stats.latency->tm90;
  };
  const auto out = get_nodes::find_peers_with_sort_and_filter(*entries, filters, drop_own, faster, 2);
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked.front(), own) << "the node itself first";
  ASSERT_EQ(transformed.size(), 4u) << "the transform sees what the filters kept, before the sort";
  EXPECT_EQ(transformed.front(), own);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(snapshot_id(out[0], own), seeded_id(2));
  EXPECT_EQ(snapshot_id(out[1], own), seeded_id(3));
}

}  // namespace
}  // namespace lumerk::get_nodes_sort_and_filter_test
