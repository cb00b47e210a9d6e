// Route allocation over a real routing table: the latency cull and the
// permutation walk as tables, the hop-order search's uniqueness, address
// block, node-id, reachability and relay rules, and allocate_route's
// refusals, records, event and log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "lumerk_core/routing_table/route_spec_store/tests/allocation_fixture.h"
#include "lumerk_tools/log.h"

namespace lumerk::route_allocation_test {
namespace {

using namespace lumerk::testing;
using namespace lumerk::testing::allocation;

std::string error_text(const APIResult<AllocatedRoute>& r) { return r ? "ok" : r.error().to_string(); }

// --- pinned tables ---

TEST(RouteAllocationTables, LatencyCullCounts) {
  const std::vector<std::pair<std::size_t, std::size_t>> table = {{0, 0}, {5, 0}, {10, 1}, {11, 2}, {20, 3}, {100, 19}};
  for (const auto& [n, cull] : table) EXPECT_EQ(route_allocation::latency_cull_count(n), cull) << n;
}

TEST(RouteAllocationTables, HeapsMethodVisitsEveryTailOnceInItsOrder) {
  struct Case {
    std::size_t start, hops;
    std::vector<std::vector<std::size_t>> orders;
  };
  const std::vector<Case> cases = {
      {3, 1, {{3}}},
      {2, 2, {{2, 3}}},
      {0, 3, {{0, 1, 2}, {0, 2, 1}}},
      {0, 4, {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2}, {0, 1, 3, 2}, {0, 2, 3, 1}, {0, 3, 2, 1}}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::size_t>> seen;
    auto refused = hop_order::walk_hop_orders(c.start, c.hops, [&](const std::vector<std::size_t>& order) {
      seen.push_back(order);
      return std::optional<SequenceOrderingSet>{};
    });
    EXPECT_FALSE(refused);
    EXPECT_EQ(seen, c.orders) << c.hops;
  }
  {
    SCOPED_TRACE("five hops: 24 distinct tails, first hop fixed, stops at the first accepted");
    std::set<std::vector<std::size_t>> tails;
    std::size_t calls = 0;
    std::vector<std::size_t> last;
    auto found = hop_order::walk_hop_orders(0, 5, [&](const std::vector<std::size_t>& order) {
      EXPECT_EQ(order[0], 0u);
      tails.insert(order);
      last = order;
      ++calls;
      return calls == 24 ? std::optional(SequenceOrderingSet{SequenceOrdering::Ordered}) : std::nullopt;
    });
    EXPECT_EQ(tails.size(), 24u);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->hops, last);
    EXPECT_EQ(found->orderings, SequenceOrderingSet{SequenceOrdering::Ordered});
    EXPECT_EQ(calls, 24u);
  }
}

TEST(RouteAllocationTables, LatencyCullDropsTheSlowestAndThoseWithoutFigures) {
  AllocationFixture f;
  std::vector<PeerSpec> specs;
  for (uint32_t n = 1; n <= 10; ++n)
    specs.push_back(
        {n, {v4(n)}, {}, {kRout, kRlay}, n == 4 ? std::nullopt : std::optional<TimestampDuration>(n * 1000)});
  f.add(specs);
  std::vector<uint32_t> order = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto kept = f.snapshots(order);
  route_allocation::latency_cull(kept, 2);
  std::vector<uint32_t> kept_numbers;
  for (const auto& s : kept)
    kept_numbers.push_back(f.number_of.at(s->node_ids.typed_group_get(kCryptoKindLMK0).value()));
  EXPECT_EQ(kept_numbers, (std::vector<uint32_t>{1, 2, 3, 5, 6, 7, 8, 9, 10}))
      << "the one without latency goes, the others keep their order";

  auto ten = f.snapshots(order);
  route_allocation::latency_cull(ten, 10);
  EXPECT_EQ(ten.size(), 10u) << "never below the hop count";
}

// --- the hop-order search over a real table ---

TEST(HopOrderSearch, NoTwoHopsInOneBlockUnlessOnlyRelaxed) {
  AllocationFixture f;
  f.add({{1, {v6(1, 1)}}, {2, {v6(1, 2)}}, {3, {v6(2, 1)}}});
  EXPECT_EQ(f.search({1, 2, 3}, 2), (std::vector<uint32_t>{2, 3})) << "the /56 pair is skipped at the strict level";
  EXPECT_EQ(f.search({1, 2}, 2), (std::vector<uint32_t>{1, 2})) << "and taken once the blocks are relaxed";
  {
    SCOPED_TRACE("a hop's relay counts with its block");
    AllocationFixture g;
    g.add({{1, {v4(1)}}, {2, {v4(2)}, {relay({v4(1)}, {seeded_id(77)})}}, {3, {v4(3)}}});
    EXPECT_EQ(g.search({1, 2, 3}, 2), (std::vector<uint32_t>{2, 3}));
  }
}

TEST(HopOrderSearch, NoNodeIsTwoHopsOrRelaysOrSharesARelayAtAnyLevel) {
  struct Case {
    const char* what;
    std::vector<RelayInfo> relays_of_2;
    std::vector<RelayInfo> relays_of_1;
  };
  const std::vector<Case> cases = {
      {"the second relays through the first", {relay({v4(50)}, {peer_id(1)})}, {}},
      {"both share a relay", {relay({v4(50)}, {seeded_id(88)})}, {relay({v4(51)}, {seeded_id(88)})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AllocationFixture f;
    f.add({{1, {v4(1)}, c.relays_of_1}, {2, {v4(2)}, c.relays_of_2}});
    EXPECT_FALSE(f.search({1, 2}, 2));
  }
}

TEST(HopOrderSearch, ACachedHopSequenceIsAvoidedUntilTheLastLevel) {
  AllocationFixture f;
  f.add_plain(3);
  auto first = f.allocate(f.request(2));
  ASSERT_TRUE(first) << error_text(first);
  const std::vector<uint32_t> hops = f.hops_of(first->id);
  EXPECT_EQ(f.search({hops[0], hops[1]}, 2), hops) << "only window: level 2 takes it";
  const uint32_t third = 6 - hops[0] - hops[1];
  EXPECT_EQ(f.search({hops[0], hops[1], third}, 2), (std::vector<uint32_t>{hops[1], third}));
}

TEST(HopOrderSearch, ReachabilityIsCheckedPerDirection) {
  AllocationFixture f;
  f.add_plain(2);
  // Peer 1 cannot reach peer 2; everything else reaches.
  f.domain->reach = [&f](const SharedPeerInfo& a, const SharedPeerInfo& b, Sequencing) {
    return !(f.number(a) == 1 && f.number(b) == 2);
  };
  EXPECT_FALSE(f.search({1, 2}, 2, {Direction::Outbound}, nullptr, Sequencing::PreferOrdered));
  EXPECT_FALSE(f.search({1, 2}, 2, {Direction::Inbound, Direction::Outbound}));
  f.domain->queries.clear();
  EXPECT_EQ(f.search({1, 2}, 2, {Direction::Inbound}), (std::vector<uint32_t>{1, 2}));
  ASSERT_GE(f.domain->queries.size(), 2u);
  EXPECT_EQ(f.number(f.domain->queries[0].a), 0u) << "inbound starts at (own, last hop)";
  EXPECT_EQ(f.number(f.domain->queries[0].b), 2u);
  for (const auto& q : f.domain->queries) EXPECT_FALSE(f.number(q.a) == 1 && f.number(q.b) == 2);

  f.domain->queries.clear();
  SequenceOrderingSet orderings;
  EXPECT_EQ(f.search({2, 1}, 2, {}, &orderings), (std::vector<uint32_t>{2, 1}));
  EXPECT_TRUE(f.domain->queries.empty()) << "no direction, no query";
}

TEST(HopOrderSearch, AChainReachableInNoOrderingIsRefusedAndTheWalkGoesOn) {
  AllocationFixture f;
  f.add_plain(4);
  // Peer 1 is reached only unordered, peer 2 only ordered: a chain that
  // goes to both ends with no ordering (the base queries prefer ordered
  // and always pass).
  f.domain->reach = [&f](const SharedPeerInfo&, const SharedPeerInfo& b, Sequencing s) {
    if (f.number(b) == 1 && s == Sequencing::EnsureOrdered) return false;
    if (f.number(b) == 2 && s == Sequencing::PreferUnordered) return false;
    return true;
  };
  SequenceOrderingSet orderings;
  EXPECT_EQ(f.search({1, 2, 3, 4}, 2, {Direction::Outbound}, &orderings, Sequencing::PreferOrdered),
            (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(orderings, SequenceOrderingSet{SequenceOrdering::Ordered});
  EXPECT_FALSE(f.search({1, 2}, 2, {Direction::Outbound}, nullptr, Sequencing::PreferOrdered));
}

TEST(HopOrderSearch, RelayLevelsRelaxFromEveryHopToNone) {
  AllocationFixture f;
  f.add_plain(3);
  // Only peer 3 can relay.
  f.domain->relay_ok = [&f](const BucketEntrySnapshot& e) {
    return f.number_of.at(e.node_ids.typed_group_get(kCryptoKindLMK0).value()) == 3;
  };
  EXPECT_EQ(f.search({1, 3, 2}, 2), (std::vector<uint32_t>{1, 3})) << "the last hop relays";
  EXPECT_EQ(f.search({1, 2}, 2), (std::vector<uint32_t>{1, 2})) << "no hop relays: the last level";
}

// --- allocate_route ---

TEST(RouteAllocation, AllocatesOverFortyPeersWithDistinctBlocksAndNodes) {
  AllocationFixture f;
  std::vector<PeerSpec> specs;
  for (uint32_t n = 1; n <= 40; ++n) {
    PeerSpec s{n, {n % 2 ? v4(n) : v6(n / 4, n)}};
    if (n % 5 == 0) s.relays = {relay({v4(100 + n)}, {peer_id(n - 1)})};
    specs.push_back(s);
  }
  f.add(specs);
  for (std::size_t hops : {1u, 2u, 3u, 4u}) {
    auto r = f.allocate(f.request(hops));
    ASSERT_TRUE(r) << error_text(r);
    const std::vector<uint32_t> numbers = f.hops_of(r->id);
    ASSERT_EQ(numbers.size(), hops);
    std::unordered_set<Address> blocks;
    std::set<NodeId> ids;
    for (uint32_t n : numbers) {
      const PeerSpec& s = specs[n - 1];
      for (const Address& block : node(s.details).ip_blocks(56))
        EXPECT_TRUE(blocks.insert(block).second) << "hop " << n;
      EXPECT_TRUE(ids.insert(peer_id(n)).second);
      for (const RelayInfo& rl : s.relays)
        for (const NodeId& id : rl.node_ids()) EXPECT_TRUE(ids.insert(id).second) << "relay of hop " << n;
    }
    EXPECT_EQ(r->keys.size(), 1u);
    ASSERT_FALSE(f.events.empty());
    EXPECT_EQ(f.events.back().allocated, std::vector<RouteId>{r->id});
    EXPECT_TRUE(f.events.back().released.empty());
    const auto info = f.store->allocated_route_info(r->id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->orderings, (SequenceOrderingSet{SequenceOrdering::Unordered, SequenceOrdering::Ordered}));
    EXPECT_EQ(f.store->route_id_for_key(r->keys[0]), r->id);
  }
}

TEST(RouteAllocation, ASecondRouteAvoidsTheFirstsSequenceAndPeers) {
  AllocationFixture f;
  f.add_plain(4);
  auto first = f.allocate(f.request(2));
  ASSERT_TRUE(first) << error_text(first);
  {
    SCOPED_TRACE("only sets of the same hop count rank a peer down");
    const auto used = f.hops_of(first->id);
    uint32_t unused = 1;
    while (std::count(used.begin(), used.end(), unused)) ++unused;
    const auto pair = f.snapshots({used[0], unused});
    f.store->with_cache([&](const RouteSpecStoreCache& cache) {
      const SharedPeerInfo own = f.table.own_peer_info->public_internet;
      auto same = route_allocation::candidate_compare(cache, own, Stability::LowLatency, 2, raw_timestamp());
      EXPECT_TRUE(same(pair[1], pair[0]));
      EXPECT_FALSE(same(pair[0], pair[1]));
      auto other = route_allocation::candidate_compare(cache, own, Stability::LowLatency, 1, raw_timestamp());
      EXPECT_FALSE(other(pair[1], pair[0]));
      EXPECT_FALSE(other(pair[0], pair[1]));
    });
  }
  auto second = f.allocate(f.request(2));
  ASSERT_TRUE(second) << error_text(second);
  const auto a = f.hops_of(first->id);
  const auto b = f.hops_of(second->id);
  EXPECT_NE(a, b);
  for (uint32_t n : b) EXPECT_EQ(std::count(a.begin(), a.end(), n), 0) << "unused peers rank first";
}

// A node through which a route of ours failed its test ranks after every
// other candidate for ten minutes, whatever its other keys say (here the
// fastest peer, and one no route uses), and is still a hop when nothing
// else is left.
TEST(RouteAllocation, AHopWhoseRouteFailedItsTestRanksLastForTenMinutes) {
  AllocationFixture f;
  f.add({{1, {v4(1)}, {}, {kRout, kRlay}, 1'000}, {2, {v4(2)}}, {3, {v4(3)}}});
  const auto ref = [&](uint32_t n) { return f.table.rt->lookup_node_ref(peer_id(n)).value().value(); };
  RouteAllocationRequest fastest = f.request(1);
  fastest.stability = Stability::LowLatency;
  // The hop of a new one-hop route, released again so that no count of
  // used nodes is left behind.
  const auto hop_of_new_route = [&](const RouteAllocationRequest& r) -> uint32_t {
    const APIResult<AllocatedRoute> got = f.allocate(r);
    if (!got) {
      ADD_FAILURE() << error_text(got);
      return 0;
    }
    const uint32_t hop = f.hops_of(got->id).at(0);
    EXPECT_TRUE(f.store->release_allocated_route(got->id));
    return hop;
  };
  ASSERT_EQ(hop_of_new_route(fastest), 1u);

  // A two-hop route over peers 1 and 3 failed its test: both are blamed.
  f.store->record_route_test_failure({ref(1), ref(3)}, raw_timestamp());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hop_of_new_route(fastest), 2u);
  {
    SCOPED_TRACE("a failed node ranks after one that a route uses");
    const RouteId over_2 = f.add_route_set({2});
    const auto pair = f.snapshots({1, 2});
    f.store->with_cache([&](const RouteSpecStoreCache& cache) {
      auto compare = route_allocation::candidate_compare(cache, f.table.own_peer_info->public_internet,
                                                         Stability::LowLatency, 1, raw_timestamp());
      EXPECT_TRUE(compare(pair[1], pair[0]));
      EXPECT_FALSE(compare(pair[0], pair[1]));
    });
    EXPECT_TRUE(f.store->release_allocated_route(over_2));
  }
  {
    SCOPED_TRACE("with no other candidate the failed node is still used");
    RouteAllocationRequest only_failed = fastest;
    only_failed.avoid_nodes = {peer_id(2)};
    EXPECT_EQ(hop_of_new_route(only_failed), 1u);
  }

  // Ten minutes on, less a microsecond, it still ranks last; then it is
  // back in front.
  f.table.clock->advance_us(kRouteHopFailureMemoryUs - 1);
  EXPECT_EQ(hop_of_new_route(fastest), 2u);
  f.table.clock->advance_us(1);
  EXPECT_EQ(hop_of_new_route(fastest), 1u);
}

// The memory of failed hops is bounded: the oldest failure makes room, a
// newer failure of a node moves its time on, and what is ten minutes old is
// forgotten when the next failure comes.
TEST(RouteAllocationTables, FailedHopsAreBoundedAndExpire) {
  RouteHopFailures failures;
  const Timestamp t0 = 1'700'000'000'000'000;
  const auto ids = [](uint32_t from, uint32_t count) {
    std::vector<NodeId> out;
    for (uint32_t n = from; n < from + count; ++n) out.push_back(peer_id(n));
    return out;
  };
  const auto failed = [&](uint32_t n, Timestamp now) {
    return failures.failed_recently(NodeIdGroup::typed_group_from_value(peer_id(n)), now);
  };
  for (uint32_t n = 0; n < kRouteHopFailureCapacity; ++n) failures.record({peer_id(n)}, t0 + n);
  failures.record({peer_id(0)}, t0 + kRouteHopFailureCapacity);
  failures.record(ids(1000, 1), t0 + kRouteHopFailureCapacity + 1);
  EXPECT_EQ(failures.size(), kRouteHopFailureCapacity);
  EXPECT_TRUE(failed(0, t0 + 1'000));
  EXPECT_FALSE(failed(1, t0 + 1'000));
  EXPECT_TRUE(failed(2, t0 + 1'000));
  EXPECT_TRUE(failed(1000, t0 + 1'000));
  // A time set back counts the failure as just now.
  EXPECT_TRUE(failed(1000, t0));
  const Timestamp later = t0 + kRouteHopFailureCapacity + 1 + kRouteHopFailureMemoryUs;
  EXPECT_FALSE(failed(1000, later));
  EXPECT_TRUE(failed(1000, later - 1));
  failures.record(ids(2000, 2), later);
  EXPECT_EQ(failures.size(), 2u);
}

TEST(RouteAllocation, FilteredPeersAreNeverHops) {
  AllocationFixture f;
  f.add({{1, {v4(1)}},
         {2, {v4(2)}, {}, {kRout, kRlay}, 10'000, true},    // local network peer info
         {3, {v4(3)}, {}, {kRlay}},                         // no ROUT
         {4, {udp("198.51.100.1:6000")}},                   // our address
         {5, {v4(5)}},                                      // to avoid
         {6, {v4(6)}, {relay({v4(60)}, {seeded_id(66)})}},  // relay to avoid
         {7, {v4(7)}},                                      // our relay
         {8, {v4(8)}}});
  f.domain->relays = {NodeIdGroup::typed_group_from_value(peer_id(7))};
  std::set<uint32_t> used;
  for (int i = 0; i < 6; ++i) {
    RouteAllocationRequest r = f.request(1);
    r.avoid_nodes = {peer_id(5), seeded_id(66)};
    auto got = f.allocate(r);
    ASSERT_TRUE(got) << error_text(got);
    for (uint32_t n : f.hops_of(got->id)) used.insert(n);
  }
  EXPECT_EQ(used, (std::set<uint32_t>{1, 8}));
}

TEST(RouteAllocation, RefusalsKeepTheirTextsAndChangeNothing) {
  struct Case {
    const char* what;
    std::function<void(AllocationFixture&, RouteAllocationRequest&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no hop", [](auto&, auto& r) { r.hop_count = 0; }, "Not allocating route less than one hop in length"},
      {"above the maximum", [](auto&, auto& r) { r.hop_count = 5; },
       "Not allocating route longer than max route hop count"},
      {"no kinds", [](auto&, auto& r) { r.crypto_kinds.clear(); }, "No crypto kinds provided"},
      {"no published peer info", [](auto& f, auto&) { f.table.own_peer_info->public_internet = nullptr; },
       "unable to allocate route until we have a valid PublicInternet network class"},
      {"three peers, four hops", [](auto&, auto& r) { r.hop_count = 4; },
       "not enough nodes to construct route at this time"},
      {"a kind twice",
       [](auto&, auto& r) {
         r.crypto_kinds = {kCryptoKindLMK0, kCryptoKindLMK0};
       },
       "not enough nodes to construct route at this time"},
      {"no order", [](auto& f, auto&) { f.domain->reach = [](auto&, auto&, Sequencing) { return false; }; },
       "unable to find any route at this time"},
      {"no direction", [](auto&, auto& r) { r.directions = {}; }, "directions is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AllocationFixture f;
    f.add_plain(3);
    RouteAllocationRequest r = f.request(2);
    c.setup(f, r);
    log::ScopedCapture capture;
    auto got = f.allocate(r);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << got.error().to_string();
    EXPECT_TRUE(f.events.empty());
    EXPECT_TRUE(f.store->with_cache([](const RouteSpecStoreCache& cache) { return cache.empty(); }));
    if (std::string(c.what) == "three peers, four hops") {
      bool logged = false;
      for (const auto& rec : capture.sink().matching(log::Level::Debug, "rtab"))
        logged = logged || rec.message == "not enough nodes to construct route at this time: (3/4)";
      EXPECT_TRUE(logged);
    }
  }
}

TEST(RouteAllocation, AKindWithoutACryptoSystemIsRefusedAfterTheFilter) {
  AllocationFixture f;
  f.add({{1, {v4(1)}, {}, {kRout, kRlay}, 10'000, false, {other_kind_id(1)}},
         {2, {v4(2)}, {}, {kRout, kRlay}, 10'000, false, {other_kind_id(2)}}});
  RouteAllocationRequest r = f.request(2);
  r.crypto_kinds = {kCryptoKindLMK0, kKindBefore};
  auto got = f.allocate(r);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().to_string().find("no crypto system for crypto kind"), std::string::npos)
      << got.error().to_string();
  EXPECT_TRUE(f.events.empty());
}

TEST(RouteAllocation, InboundRoutesStopAtFourHopsOutboundOnesMayHaveFive) {
  AllocationFixture f;
  f.max_hops = 5;
  f.add_plain(6);
  auto inbound = f.allocate(f.request(5));
  ASSERT_FALSE(inbound);
  EXPECT_NE(inbound.error().to_string().find("Not allocating route longer than max route hop count"),
            std::string::npos);
  auto private_only = f.allocate(f.request(5, {Direction::Inbound}));
  EXPECT_FALSE(private_only);
  auto outbound = f.allocate(f.request(5, {Direction::Outbound}));
  ASSERT_TRUE(outbound) << error_text(outbound);
  EXPECT_EQ(f.hops_of(outbound->id).size(), 5u);
}

TEST(RouteAllocation, TheLogLinesCarryNoSecretAndARefusedEventStillAllocates) {
  AllocationFixture f;
  f.add_plain(3);
  f.refuse_event = "bus closed";
  log::ScopedCapture capture;
  auto got = f.allocate(f.request(2));
  ASSERT_TRUE(got) << error_text(got);
  const auto info = f.store->allocated_route_info(got->id);
  ASSERT_TRUE(info);
  const std::string bare = info->secret_keys.at(0).value().secret_text();
  bool allocated_line = false;
  for (const auto& rec : capture.sink().records()) {
    EXPECT_EQ(rec.message.find(bare), std::string::npos) << rec.message;
    if (rec.message.rfind("Allocated route: id=" + got->id.to_string() + "\n    RouteSetSpecDetail", 0) == 0) {
      allocated_line = true;
      EXPECT_NE(rec.message.find("\n    keys=[" + got->keys[0].to_string() + "]"), std::string::npos);
    }
  }
  EXPECT_TRUE(allocated_line);
  bool warned = false;
  for (const auto& rec : capture.sink().matching(log::Level::Warn, "rtab"))
    warned = warned || rec.message == "failed to post RouteAllocationEvent: bus closed";
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace lumerk::route_allocation_test
