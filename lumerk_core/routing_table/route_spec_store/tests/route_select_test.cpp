// Safety route selection over a real routing table and route store: the
// hop-count checks and the widening as a table, the ranking (fresh before
// stable before fast) with the rotation among equals, what is never chosen,
// the preferred route's few checks, and one allocation shared by requests
// that arrive together.
#include <gtest/gtest.h>

#include <set>

#include "lumerk_core/routing_table/route_spec_store/tests/allocation_fixture.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"

namespace lumerk::route_select_test {
namespace {

using namespace lumerk::testing;
using namespace lumerk::testing::allocation;

constexpr DirectionSet kOutbound{Direction::Outbound};

// Twelve peers, each reachable from every other.
struct SelectFixture : AllocationFixture {
  SelectFixture() { add_plain(12); }

  APIResult<AllocatedRoute> select(SafetySpec spec, bool no_widening = true, std::vector<NodeId> avoid = {},
                                   DirectionSet directions = kOutbound, std::optional<RouteAllocationContext> c = {}) {
    return rt.block_on(store->get_route_for_safety_spec(c ? *c : context(), kCryptoKindLMK0, spec, directions,
                                                        std::move(avoid), no_widening));
  }
  std::size_t hop_count(const RouteId& id) const { return store->allocated_route_info(id)->hop_node_refs.size(); }
};

SafetySpec spec_of(uint64_t hops, Stability stability = Stability::Reliable, std::optional<RouteId> preferred = {}) {
  return SafetySpec{std::move(preferred), hops, stability, Sequencing::PreferOrdered};
}

std::string error_of(const APIResult<AllocatedRoute>& r) { return r ? "chosen" : r.error().to_string(); }

TEST(RouteSelection, HopCountsAreCheckedThenWidened) {
  struct Row {
    std::size_t default_hops, max_hops;
    uint64_t asked;
    bool no_widening;
    std::size_t used;
  };
  const Row rows[] = {
      {1, 4, 1, false, 2}, {1, 4, 2, false, 2}, {1, 4, 3, false, 3}, {1, 4, 4, false, 4}, {2, 4, 1, false, 2},
      {2, 4, 2, false, 4}, {2, 4, 3, false, 4}, {2, 4, 4, false, 4}, {1, 4, 1, true, 1},  {2, 4, 3, true, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "default " << r.default_hops << ", asked " << r.asked
                                      << (r.no_widening ? ", no widening" : ""));
    SelectFixture f;
    f.store = f.make_store({r.max_hops, r.default_hops});
    const APIResult<AllocatedRoute> got = f.select(spec_of(r.asked), r.no_widening);
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(f.hop_count(got->id), r.used);
  }

  // The checks come before the preferred route is looked at; the maximum
  // itself is accepted.
  SelectFixture f;
  const RouteId preferred = f.add_route_set({1, 2});
  EXPECT_EQ(error_of(f.select(spec_of(0, Stability::Reliable, preferred))),
            LumerkAPIError::invalid_argument("safety route hop count is zero", "hop_count", 0).to_string());
  EXPECT_EQ(error_of(f.select(spec_of(5, Stability::Reliable, preferred))),
            LumerkAPIError::invalid_argument("safety route hop count too long", "hop_count", 5).to_string());
  EXPECT_TRUE(f.select(spec_of(4)));
}

TEST(RouteSelection, FreshOutranksStableAndEqualRoutesRotate) {
  SelectFixture f;
  const Timestamp now = raw_timestamp();
  const RouteId stale_reliable = f.add_route_set({1, 2}, Stability::Reliable);
  const RouteId fresh_low_latency = f.add_route_set({3, 4}, Stability::LowLatency);
  f.answered(fresh_low_latency, now);
  const std::size_t before = f.allocations();

  // Freshness decides before stability, every time.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.select(spec_of(2))->id, fresh_low_latency);
  // Answered 30 s ago exactly is still fresh; a microsecond more is not,
  // and the stable route leads again.
  f.answered(fresh_low_latency, now - 30'000'000);
  EXPECT_EQ(f.select(spec_of(2))->id, fresh_low_latency);
  f.answered(fresh_low_latency, now - 30'000'001);
  EXPECT_EQ(f.select(spec_of(2))->id, stale_reliable);

  // Two fresh routes that meet the stability alternate; the others wait.
  const RouteId a = f.add_route_set({5, 6});
  const RouteId b = f.add_route_set({7, 8});
  f.answered(a, now);
  f.answered(b, now);
  std::vector<RouteId> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(f.select(spec_of(2))->id);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
  EXPECT_EQ(seen[1], seen[3]);
  EXPECT_EQ(std::set<RouteId>(seen.begin(), seen.end()), (std::set<RouteId>{a, b}));

  // Nothing was allocated while a route fitted (beside the two sets added).
  EXPECT_EQ(f.allocations(), before + 2);
}

TEST(RouteSelection, WithoutAFreshRouteTheBestStaleOneServes) {
  SelectFixture f;
  const auto with_latency = [&](Stability stability, TimestampDuration latency, std::vector<uint32_t> hops) {
    const RouteId id = f.add_route_set(hops, stability);
    f.store->allocated_route_info(id)->stats.write([&](RouteStats& s) { s.record_latency(latency); });
    return id;
  };
  const RouteId slow_reliable = with_latency(Stability::Reliable, 9'000, {1, 2});
  const RouteId fast_reliable = with_latency(Stability::Reliable, 5'000, {3, 4});
  const RouteId fastest_low_latency = with_latency(Stability::LowLatency, 1'000, {5, 6});
  // Nothing has measured these yet: they come after every measured route.
  const RouteId unmeasured_reliable = f.add_route_set({7, 8}, Stability::Reliable);
  const RouteId unmeasured_low_latency = f.add_route_set({9, 10}, Stability::LowLatency);
  const std::size_t before = f.allocations();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.select(spec_of(2, Stability::Reliable))->id, fast_reliable);
    EXPECT_EQ(f.select(spec_of(2, Stability::LowLatency))->id, fastest_low_latency);
  }
  EXPECT_EQ(f.allocations(), before);

  // With the measured routes gone, an unmeasured one serves.
  for (const RouteId& id : {slow_reliable, fast_reliable, fastest_low_latency})
    EXPECT_TRUE(f.store->release_allocated_route(id));
  EXPECT_EQ(f.select(spec_of(2, Stability::Reliable))->id, unmeasured_reliable);
  const RouteId low_latency_choice = f.select(spec_of(2, Stability::LowLatency))->id;
  EXPECT_TRUE(low_latency_choice == unmeasured_reliable || low_latency_choice == unmeasured_low_latency);
  EXPECT_EQ(f.allocations(), before);
}

TEST(RouteSelection, RoutesThatDoNotFitAreNeverChosen) {
  struct Row {
    const char* what;
    std::function<void(SelectFixture&, const RouteId&)> spoil;
    std::vector<NodeId> avoid;
  };
  const Row rows[] = {
      {"a hop to avoid", [](SelectFixture&, const RouteId&) {}, {peer_id(2)}},
      {"published", [](SelectFixture& f, const RouteId& id) { (void)f.store->set_route_published(id, true); }, {}},
      {"dead", [](SelectFixture& f, const RouteId& id) { f.store->allocated_route_info(id)->dead.store(true); }, {}},
      {"closed by failed sends",
       [](SelectFixture& f, const RouteId& id) {
         f.store->allocated_route_info(id)->stats.write([](RouteStats& s) {
           s.record_send_failed(SequenceOrdering::Unordered);
           s.record_send_failed(SequenceOrdering::Ordered);
         });
       },
       {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SelectFixture f;
    const RouteId spoiled = f.add_route_set({1, 2});
    f.answered(spoiled, raw_timestamp());
    r.spoil(f, spoiled);
    for (int i = 0; i < 3; ++i) {
      const APIResult<AllocatedRoute> got = f.select(spec_of(2), true, r.avoid);
      ASSERT_TRUE(got) << error_of(got);
      EXPECT_NE(got->id, spoiled);
      for (const NodeId& avoided : r.avoid)
        for (const NodeRef& hop : f.store->allocated_route_info(got->id)->hop_node_refs)
          EXPECT_FALSE(hop.has_node_id(avoided.kind(), avoided.value()));
    }
  }

  // An inbound-only set does not serve a safety route; a route allocated
  // for a reply serves both.
  SelectFixture f;
  const RouteId inbound_only = f.add_route_set({1, 2}, Stability::Reliable, DirectionSet{Direction::Inbound});
  const APIResult<AllocatedRoute> safety = f.select(spec_of(2));
  ASSERT_TRUE(safety) << error_of(safety);
  EXPECT_NE(safety->id, inbound_only);
  f.answered(safety->id, raw_timestamp());
  EXPECT_EQ(f.select(spec_of(2), true, {}, DirectionSet{Direction::Inbound})->id, safety->id);
}

TEST(RouteSelection, APreferredRouteNeedsOnlyItsKindAndNoAvoidedHop) {
  SelectFixture f;
  const RouteId three_hops = f.add_route_set({1, 2, 3}, Stability::LowLatency, kOutbound);
  (void)f.store->set_route_published(three_hops, true);
  f.store->allocated_route_info(three_hops)->dead.store(true);
  // Whatever its hop count, flags or directions.
  EXPECT_EQ(f.select(spec_of(1, Stability::Reliable, three_hops), false, {}, DirectionSet{Direction::Inbound})->id,
            three_hops);
  // Through a node to avoid it is passed over without a word.
  const APIResult<AllocatedRoute> other = f.select(spec_of(1, Stability::Reliable, three_hops), true, {peer_id(3)});
  ASSERT_TRUE(other) << error_of(other);
  EXPECT_NE(other->id, three_hops);
  // An unknown preferred route is no error either.
  EXPECT_TRUE(f.select(
      spec_of(1, Stability::Reliable,
              route_id_for_keys({PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 0x31)))}).value())));
}

TEST(RouteSelection, RequestsArrivingTogetherShareOneAllocation) {
  SelectFixture f;
  const std::size_t before = f.allocations();
  const auto requests = [&]() -> Awaitable<std::vector<APIResult<AllocatedRoute>>> {
    // Whoever allocates first finds the others already there.
    std::optional<AsyncMutexGuard<std::monostate>> held = f.store->operation_lock().try_lock();
    std::vector<MustJoinHandle<APIResult<AllocatedRoute>>> tasks;
    for (int i = 0; i < 3; ++i)
      tasks.push_back(spawn(
          "select", f.store->get_route_for_safety_spec(f.context(), kCryptoKindLMK0, spec_of(2), kOutbound, {}, true)));
    for (int i = 0; i < 16; ++i) {
      auto yielding = yield_now();
      co_await std::move(yielding);
    }
    held.reset();
    auto joining = join_all(tasks);
    co_return co_await std::move(joining);
  };
  const std::vector<APIResult<AllocatedRoute>> got = f.rt.block_on(requests());
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(r->id, got[0]->id);
  }
  EXPECT_EQ(f.allocations(), before + 1);
}

TEST(RouteSelection, WhatCannotBeAllocatedIsReturned) {
  AllocationFixture empty;  // no peers at all
  const APIResult<AllocatedRoute> none = empty.rt.block_on(
      empty.store->get_route_for_safety_spec(empty.context(), kCryptoKindLMK0, spec_of(1), kOutbound, {}, true));
  EXPECT_EQ(error_of(none), LumerkAPIError::try_again("not enough nodes to construct route at this time").to_string());
  // Without the allocation's neighbours nothing is allocated, and a route
  // that fits is still found.
  SelectFixture f;
  RouteAllocationContext missing = f.context();
  missing.domain = nullptr;
  EXPECT_EQ(error_of(f.select(spec_of(2), true, {}, kOutbound, missing)),
            LumerkAPIError::not_initialized().to_string());
  const RouteId set = f.add_route_set({1, 2});
  EXPECT_EQ(f.select(spec_of(2), true, {}, kOutbound, missing)->id, set);
}

}  // namespace
}  // namespace lumerk::route_select_test
