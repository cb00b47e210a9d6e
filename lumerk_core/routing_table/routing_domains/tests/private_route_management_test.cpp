// Private route management over a real route store of routes registered
// on a real routing table's entries, with real statistics: the store's
// classification, expiry, keepalive and remote walks and counts, one run
// of the task with the routing table's tests, queue and allocation stood
// in for, and the public internet controller's readiness count.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lumerk_core/routing_table/routing_domains/public_internet/controller/private_route_management.h"
#include "lumerk_core/routing_table/routing_domains/tests/controller_fixture.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::testing::private_route_management_test {
namespace {

constexpr Timestamp kT0 = 2'000'000'000'000;
constexpr SequenceOrdering kU = SequenceOrdering::Unordered;
constexpr SequenceOrdering kO = SequenceOrdering::Ordered;
const SequenceOrderingSet kBothOrderings{kU, kO};

PublicKey managed_key(uint32_t n) {
  std::vector<uint8_t> bytes(32, 0x11);
  bytes[0] = static_cast<uint8_t>(n >> 8);
  bytes[1] = static_cast<uint8_t>(n);
  return PublicKey(kCryptoKindLMK0, BarePublicKey(bytes));
}

// Route sets registered in a store over a table's four hop entries, the
// store's clock and its dead-route reports in the test's hand.
struct ManagedRoutes {
  explicit ManagedRoutes(std::shared_ptr<RoutingTable> rt_in, RouteHopCounts hop_counts = {4, 1},
                         std::shared_ptr<RouteSpecStore> given = nullptr)
      : rt(std::move(rt_in)) {
    for (uint8_t i = 0; i < 4; ++i) {
      hops.push_back(id_near_own(1, static_cast<uint8_t>(0x80 >> i)));
      TableFixture::add_to(*rt, hops.back());
    }
    if (given) {
      store = std::move(given);
      return;
    }
    RouteSpecStoreOutlets outlets;
    outlets.now = [this] { return clock.load(); };
    outlets.report_dead_routes = [this](std::vector<RouteId> released, std::vector<RouteId> dropped) {
      std::lock_guard lock(mutex);
      reports.emplace_back(std::move(released), std::move(dropped));
    };
    store = std::make_shared<RouteSpecStore>("test-key", std::move(outlets), hop_counts);
  }

  RouteId add(std::size_t hop_count, bool automatic, bool published = false,
              SequenceOrderingSet orderings = kBothOrderings) {
    const PublicKey key = managed_key(next_key++);
    std::vector<NodeId> ids(hops.begin(), hops.begin() + static_cast<std::ptrdiff_t>(hop_count));
    std::vector<NodeRef> refs;
    for (const NodeId& id : ids) refs.push_back(rt->lookup_node_ref(id).value().value());
    RouteSpecDetailMap routes;
    routes.emplace(key, RouteSpecDetail{SecretKey(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 7))), ids});
    const RouteId id = route_id_for_keys({key}).value();
    EXPECT_TRUE(store->add_allocated_route(
        id,
        RouteSetSpecDetail::create(std::move(routes), DirectionSet{Direction::Inbound, Direction::Outbound},
                                   Stability::Reliable, orderings, automatic)
            .value(),
        std::move(refs)));
    keys.insert_or_assign(id, key);
    if (published) EXPECT_TRUE(store->set_route_published(id, true));
    return id;
  }
  SharedAllocatedRouteInfo info(const RouteId& id) const { return store->allocated_route_info(id); }
  bool present(const RouteId& id) const { return info(id) != nullptr; }
  void stats(const RouteId& id, const std::function<void(RouteStats&)>& f) const { info(id)->stats.write(f); }
  // Seen over in Unordered at `ts` (Ordered never), with this latency.
  void answered(const RouteId& id, Timestamp ts, TimestampDuration latency = 0) const {
    stats(id, [&](RouteStats& s) {
      s.record_test_passed(kU, ts);
      if (latency) s.record_latency(latency);
    });
  }
  void healthy(const RouteId& id, Timestamp ts) const {
    stats(id, [&](RouteStats& s) {
      s.record_test_passed(kU, ts);
      s.record_test_passed(kO, ts);
    });
  }
  std::vector<std::pair<std::vector<RouteId>, std::vector<RouteId>>> taken_reports() {
    std::lock_guard lock(mutex);
    return std::exchange(reports, {});
  }

  std::shared_ptr<RoutingTable> rt;
  std::vector<NodeId> hops;
  std::shared_ptr<RouteSpecStore> store;
  std::atomic<Timestamp> clock{kT0};
  std::map<RouteId, PublicKey> keys;
  uint32_t next_key = 1;
  std::mutex mutex;
  std::vector<std::pair<std::vector<RouteId>, std::vector<RouteId>>> reports;
};

RouteId remote_route_id(uint32_t n) { return route_id_for_keys({managed_key(0x8000 + n)}).value(); }
void add_remote(RouteSpecStore& store, uint32_t n, Timestamp last_used) {
  store.add_remote_route(last_used, remote_route_id(n), {RemoteRouteEntry{managed_key(0x8000 + n), nullptr}});
}

std::vector<std::string> rtab_debug_lines(log::ScopedCapture& capture, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& r : capture.sink().matching(log::Level::Debug, "rtab"))
    if (r.message.starts_with(prefix)) out.push_back(r.message);
  return out;
}

template <class F>
auto run_on_runtime(F&& f) {
  Runtime rt{1};
  return rt.block_on(f());
}

TEST(PrivateRouteManagementWalks, ClassificationOfEveryKindOfRoute) {
  TableFixture table;
  ManagedRoutes m(table.rt);
  const Timestamp now = kT0;
  const Timestamp stale = now - 31'000'000;
  const struct Row {
    const char* what;
    std::size_t hops;
    bool automatic;
    bool published;
    int stats;  // 0 none, 1 healthy, 2 answered but stale
    bool dead;
    int list;  // -1 none, 0 must test, 1 short, 2 long, 3 expired
  } rows[] = {
      {"healthy", 1, true, true, 1, false, -1},
      {"stale published", 1, false, true, 2, false, 0},
      {"never answered, other hop count", 3, true, false, 0, false, 0},
      {"never answered, application's", 1, false, false, 0, false, 0},
      {"answered stale, application's", 1, false, false, 2, false, -1},
      {"answered stale, short class", 1, true, false, 2, false, 1},
      {"answered stale, long class", 2, true, false, 2, false, 2},
      {"answered stale, other hop count", 3, true, false, 2, false, 3},
      {"dead, unused", 2, true, false, 1, true, 3},
  };
  std::map<RouteId, const Row*> row_of;
  for (const Row& row : rows) {
    const RouteId id = m.add(row.hops, row.automatic, row.published);
    if (row.stats == 1) m.healthy(id, now - 1'000'000);
    if (row.stats == 2) m.answered(id, stale, 500);
    if (row.dead) m.info(id)->dead = true;
    row_of[id] = &row;
  }
  // A dead route in use: left alone until its guard drops.
  const RouteId in_use = m.add(1, true);
  std::optional<AllocatedRouteUse> guard = m.store->acquire_allocated_route_use(m.keys.at(in_use));
  ASSERT_TRUE(guard);
  m.info(in_use)->dead = true;

  const RouteTestLists lists = m.store->classify_allocated_routes(now);
  EXPECT_EQ(lists.first_hop_count, 1u);
  EXPECT_EQ(lists.second_hop_count, 2u);
  std::map<RouteId, int> found;
  for (const RouteId& id : lists.must_test) found[id] = 0;
  for (const auto& [id, latency] : lists.first_hop_count_routes) found[id] = 1;
  for (const auto& [id, latency] : lists.second_hop_count_routes) found[id] = 2;
  for (const RouteId& id : lists.expired) found[id] = 3;
  for (const auto& [id, row] : row_of) {
    const auto it = found.find(id);
    EXPECT_EQ(it == found.end() ? -1 : it->second, row->list) << row->what;
  }
  EXPECT_FALSE(found.contains(in_use));
  ASSERT_EQ(lists.first_hop_count_routes.size(), 1u);
  EXPECT_EQ(lists.first_hop_count_routes[0].second, 500u);

  // Selection releases the expired ones and keeps the dead route in use;
  // its guard's end releases it.
  log::ScopedCapture capture;
  const std::vector<RouteId> test = m.store->expire_and_select_routes_to_test(now);
  EXPECT_EQ(test.size(), 5u);
  for (const auto& [id, row] : row_of) EXPECT_EQ(m.present(id), row->list != 3) << row->what;
  EXPECT_EQ(rtab_debug_lines(capture, "Expired route: ").size(), 2u);
  EXPECT_TRUE(m.present(in_use));
  (void)m.store->expire_and_select_routes_to_test(now);
  EXPECT_TRUE(m.present(in_use));
  guard.reset();
  EXPECT_FALSE(m.present(in_use));
}

TEST(PrivateRouteManagementWalks, SixStaleRoutesOfAClassKeepTheFourFastest) {
  TableFixture table;
  ManagedRoutes m(table.rt);
  // Latency 0 is "not measured": it ranks behind every measured route.
  const TimestampDuration latencies[] = {300, 0, 100, 600, 200, 400};
  std::map<TimestampDuration, RouteId> by_latency;
  for (TimestampDuration latency : latencies) {
    const RouteId id = m.add(1, true);
    m.answered(id, kT0 - 40'000'000, latency);
    by_latency.emplace(latency, id);
  }
  // Two stale long-class routes come after the short ones; a published
  // stale route comes first.
  const RouteId long_a = m.add(2, true);
  m.answered(long_a, kT0 - 40'000'000, 50);
  const RouteId published = m.add(2, true, true);
  m.answered(published, kT0 - 40'000'000, 10);

  log::ScopedCapture capture;
  const std::vector<RouteId> test = m.store->expire_and_select_routes_to_test(kT0);
  const std::vector<RouteId> want = {published,          by_latency.at(100), by_latency.at(200),
                                     by_latency.at(300), by_latency.at(400), long_a};
  EXPECT_EQ(test, want);
  EXPECT_FALSE(m.present(by_latency.at(600)));
  EXPECT_FALSE(m.present(by_latency.at(0)));
  for (TimestampDuration kept : {100, 200, 300, 400}) EXPECT_TRUE(m.present(by_latency.at(kept)));
  EXPECT_EQ(rtab_debug_lines(capture, "Expired route: "),
            (std::vector<std::string>{"Expired route: " + by_latency.at(600).to_string(),
                                      "Expired route: " + by_latency.at(0).to_string()}));
}

TEST(PrivateRouteManagementWalks, KeepaliveDueTenSecondsAfterTheLastTest) {
  TableFixture table;
  ManagedRoutes m(table.rt);
  const RouteId both = m.add(1, true);
  m.stats(both, [](RouteStats& s) {
    s.record_tested(SequenceOrderingSet{kU}, kT0 - 10'000'000);
    s.record_tested(SequenceOrderingSet{kO}, kT0 - 9'999'999);
  });
  const RouteId fresh = m.add(1, true);
  m.stats(fresh, [](RouteStats& s) { s.record_tested(kBothOrderings, kT0 - 9'999'999); });
  const RouteId untested = m.add(2, false, false, SequenceOrderingSet{kO});
  const RouteId dead = m.add(2, true);
  m.info(dead)->dead = true;

  const std::vector<RouteKeepaliveCandidate> due = m.store->keepalive_candidates(kT0);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].id, both);
  EXPECT_EQ(due[0].orderings, SequenceOrderingSet{kU});
  EXPECT_EQ(due[1].id, untested);
  EXPECT_EQ(due[1].orderings, SequenceOrderingSet{kO});
}

TEST(PrivateRouteManagementWalks, RemoteRoutesUsedWithinThreeHundredSecondsAreTested) {
  TableFixture table;
  ManagedRoutes m(table.rt);
  const Timestamp walk = kT0 + 1'000'000;
  m.clock = walk;
  add_remote(*m.store, 1, walk - 299'999'999);
  add_remote(*m.store, 2, walk - 300'000'000);
  add_remote(*m.store, 3, walk - 5'000'000);  // reliable in both orderings
  add_remote(*m.store, 4, walk - 5'000'000);  // reliable in Unordered only
  add_remote(*m.store, 5, walk - 5'000'000);  // its last test began 9.999999 s before
  add_remote(*m.store, 6, walk - 5'000'000);  // its last test began 10 s before
  const auto remote_stats = [&](uint32_t n, const std::function<void(RouteStats&)>& f) {
    m.store->with_remote_route_stats_mut(walk, managed_key(0x8000 + n), [&](RouteStats& s) -> APIResult<void> {
      f(s);
      return {};
    });
  };
  remote_stats(3, [](RouteStats& s) {
    s.record_test_passed(kU, kT0 - 1'000'000);
    s.record_test_passed(kO, kT0 - 1'000'000);
  });
  remote_stats(4, [](RouteStats& s) { s.record_test_passed(kU, kT0 - 1'000'000); });
  // A remote route's test answers over one ordering only, so it cannot
  // make the route reliable in both: the tests wait 10 s for each other.
  remote_stats(5, [](RouteStats& s) { s.record_tested(SequenceOrderingSet{kU, kO}, kT0 - 9'999'999); });
  remote_stats(6, [](RouteStats& s) { s.record_tested(SequenceOrderingSet{kU, kO}, kT0 - 10'000'000); });
  const auto last_used = [&](uint32_t n) {
    return m.store->with_cache([&](const RouteSpecStoreCache& c) {
      Timestamp out = 0;
      c.for_each_route([](const RouteId&, const AllocatedRouteInfo&) {},
                       [&](const RouteId& id, const RemotePrivateRouteInfo& info) {
                         if (id == remote_route_id(n)) out = info.last_used_ts.load();
                       });
      return out;
    });
  };

  const std::vector<RouteId> test = m.store->remote_routes_to_test(kT0);
  EXPECT_EQ(test, (std::vector<RouteId>{remote_route_id(1), remote_route_id(4), remote_route_id(6)}));
  // The walk's look-up made the walk time the last use of the live ones;
  // the one used 300 s before was neither tested nor touched.
  EXPECT_EQ(last_used(1), walk);
  EXPECT_EQ(last_used(3), walk);
  EXPECT_EQ(last_used(2), walk - 300'000'000);
}

TEST(PrivateRouteManagementWalks, ClassCounts) {
  TableFixture table;
  ManagedRoutes m(table.rt);
  const RouteId a = m.add(1, true);
  const RouteId b = m.add(1, true, true);  // published: not towards the target
  const RouteId c = m.add(2, true);        // dead still counts
  const RouteId d = m.add(2, false);       // the application's
  const RouteId e = m.add(3, true);        // neither class
  m.info(c)->dead = true;
  EXPECT_EQ(m.store->count_unpublished_automatic_routes(), (RouteClassCounts{1, 1}));
  EXPECT_EQ(m.store->count_answered_automatic_routes(), (RouteClassCounts{0, 0}));
  for (const RouteId& id : {a, b, c, d, e}) m.answered(id, kT0 - 3'600'000'000);
  // Answered at any age, published and dead ones too.
  EXPECT_EQ(m.store->count_answered_automatic_routes(), (RouteClassCounts{2, 1}));
}

TEST(PrivateRouteManagementWalks, HopClasses) {
  EXPECT_EQ(RouteHopClasses::of({4, 1}).long_hop_count, 2u);
  EXPECT_EQ(RouteHopClasses::of({4, 3}).long_hop_count, 4u);
  EXPECT_EQ(RouteHopClasses::of({5, 3}).long_hop_count, 4u);  // the inbound cap
  EXPECT_EQ(RouteHopClasses::of({5, 5}).long_hop_count, 5u);
  EXPECT_TRUE(RouteHopClasses::of({2, 2}).single());
  EXPECT_FALSE(RouteHopClasses::of({4, 2}).single());
  // Readiness: two answered in each class; in the one class when single.
  EXPECT_FALSE(enough_safety_routes({1, 2}, {1, 1}));
  EXPECT_FALSE(enough_safety_routes({1, 2}, {3, 1}));
  EXPECT_TRUE(enough_safety_routes({1, 2}, {2, 2}));
  EXPECT_FALSE(enough_safety_routes({2, 2}, {1, 0}));
  EXPECT_TRUE(enough_safety_routes({2, 2}, {2, 0}));
}

// What one run asked of the routing table and the allocation.
struct RunRecorder {
  std::mutex mutex;
  std::vector<std::pair<std::vector<RouteId>, uint64_t>> test_batches;
  std::vector<RouteKeepaliveCandidate> keepalive_requests;
  std::vector<std::pair<std::string, std::size_t>> queued;
  std::vector<RouteAllocationRequest> allocations;
  bool lock_free_during_allocation = false;
};

// Parts over `m`: allocations register a route of the requested hop count
// unless `refuse` answers an error for them; each keepalive request makes
// one check per ordering.
PrivateRouteManagementParts recording_parts(ManagedRoutes& m, RunRecorder& r,
                                            std::function<std::optional<LumerkAPIError>()> refuse = {}) {
  PrivateRouteManagementParts parts;
  parts.store = m.store;
  parts.build_route_tests = [&r](std::vector<RouteId> routes, Timestamp, uint64_t priority) -> Awaitable<void> {
    std::lock_guard lock(r.mutex);
    r.test_batches.emplace_back(std::move(routes), priority);
    co_return;
  };
  parts.build_keepalive_checks = [&m, &r](RouteKeepaliveCandidate route, Timestamp,
                                          uint64_t) -> Awaitable<std::vector<PingValidation>> {
    std::vector<PingValidation> checks;
    for (int i = 0; i < std::popcount(route.orderings.bits()); ++i)
      checks.push_back(
          PingValidation{Destination::direct(FilteredNodeRef(m.rt->lookup_node_ref(m.hops[0]).value().value())),
                         PingValidationKey{RouteTestSubject{route.id, static_cast<uint64_t>(i)}},
                         0,
                         {},
                         PingValidationKind::RouteTest});
    std::lock_guard lock(r.mutex);
    r.keepalive_requests.push_back(route);
    co_return checks;
  };
  parts.enqueue_ping_validations = [&r](std::string_view name, std::vector<PingValidation> checks) {
    std::lock_guard lock(r.mutex);
    r.queued.emplace_back(std::string(name), checks.size());
  };
  parts.allocate_route = [&m, &r, refuse](RouteAllocationRequest request) -> Awaitable<APIResult<AllocatedRoute>> {
    {
      std::lock_guard lock(r.mutex);
      r.allocations.push_back(request);
      if (m.store->operation_lock().try_lock()) r.lock_free_during_allocation = true;
    }
    if (refuse)
      if (std::optional<LumerkAPIError> e = refuse()) co_return err(std::move(*e));
    const RouteId id = m.add(request.hop_count, request.automatic);
    co_return AllocatedRoute{{m.keys.at(id)}, id};
  };
  return parts;
}

TEST(PrivateRouteManagementRun, AnEmptyStoreGetsFourRoutesPerClassTestedInterleaved) {
  TableFixture table;
  ManagedRoutes m(table.rt);
  RunRecorder r;
  const PrivateRouteManagementParts parts = recording_parts(m, r);
  const Result<void, ErrorReport> ran = run_on_runtime([&] { return run_private_route_management(parts, kT0); });
  ASSERT_TRUE(ran) << ran.error().to_string();
  ASSERT_EQ(r.allocations.size(), 8u);
  EXPECT_FALSE(r.lock_free_during_allocation);
  for (std::size_t i = 0; i < 8; ++i) {
    const RouteAllocationRequest& q = r.allocations[i];
    EXPECT_EQ(q.hop_count, i < 4 ? 1u : 2u);
    EXPECT_EQ(q.crypto_kinds, std::vector<CryptoKind>{kCryptoKindLMK0});
    EXPECT_EQ(q.stability, Stability::Reliable);
    EXPECT_EQ(q.sequencing, Sequencing::PreferOrdered);
    EXPECT_EQ(q.directions, (DirectionSet{Direction::Inbound, Direction::Outbound}));
    EXPECT_TRUE(q.avoid_nodes.empty());
    EXPECT_TRUE(q.automatic);
  }
  ASSERT_EQ(r.test_batches.size(), 1u);
  const std::vector<RouteId>& batch = r.test_batches[0].first;
  ASSERT_EQ(batch.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(m.info(batch[i])->hop_node_refs.size(), i % 2 == 0 ? 1u : 2u);
  EXPECT_EQ(r.test_batches[0].second, kOwnRouteTestPriority);
  EXPECT_TRUE(r.queued.empty());  // nothing existed to keep alive
  EXPECT_EQ(m.store->count_unpublished_automatic_routes(), (RouteClassCounts{4, 4}));

  // The next run has nothing to add; the new routes, never tested, get
  // their keepalives and, never answered, their tests.
  r.allocations.clear();
  r.test_batches.clear();
  ASSERT_TRUE(run_on_runtime([&] { return run_private_route_management(parts, kT0 + 1'000'000); }));
  EXPECT_TRUE(r.allocations.empty());
  ASSERT_EQ(r.test_batches.size(), 1u);
  EXPECT_EQ(r.test_batches[0].first.size(), 8u);
  EXPECT_EQ(r.keepalive_requests.size(), 8u);
  ASSERT_EQ(r.queued.size(), 1u);
  EXPECT_EQ(r.queued[0], (std::pair<std::string, std::size_t>{"RouteKeepalive", 16}));
}

TEST(PrivateRouteManagementRun, RefusedAllocationsStillLeaveTheTestsAndTheReport) {
  for (const bool try_again : {true, false}) {
    SCOPED_TRACE(try_again ? "TryAgain" : "InvalidArgument");
    TableFixture table;
    ManagedRoutes m(table.rt);
    const RouteId stale = m.add(1, false, true);
    m.answered(stale, kT0 - 60'000'000);
    const RouteId dead = m.add(2, false);
    m.info(dead)->dead = true;
    m.clock = kT0;
    add_remote(*m.store, 1, kT0 - 1'000'000);
    RunRecorder r;
    const PrivateRouteManagementParts parts = recording_parts(m, r, [try_again]() -> std::optional<LumerkAPIError> {
      if (try_again) return LumerkAPIError::try_again("not enough nodes to construct route at this time");
      return LumerkAPIError::invalid_argument("Not allocating route longer than max route hop count", "hop_count", 9);
    });
    log::ScopedCapture capture;
    const Result<void, ErrorReport> ran = run_on_runtime([&] { return run_private_route_management(parts, kT0); });
    EXPECT_EQ(bool(ran), try_again);
    // TryAgain: every attempt of both classes is made and logged; another
    // error stops the allocations.
    EXPECT_EQ(r.allocations.size(), try_again ? 8u : 1u);
    EXPECT_EQ(rtab_debug_lines(capture, "Route allocation unavailable: ").size(), try_again ? 8u : 0u);
    if (try_again)
      EXPECT_EQ(rtab_debug_lines(capture, "Route allocation unavailable: ")[0],
                "Route allocation unavailable: not enough nodes to construct route at this time");
    ASSERT_EQ(r.test_batches.size(), 2u);
    EXPECT_EQ(r.test_batches[0], (std::pair<std::vector<RouteId>, uint64_t>{{stale}, kOwnRouteTestPriority}));
    EXPECT_EQ(r.test_batches[1],
              (std::pair<std::vector<RouteId>, uint64_t>{{remote_route_id(1)}, kRemoteRouteTestPriority}));
    const auto reports = m.taken_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, std::vector<RouteId>{dead});
    // No dead routes since: no update.
    ASSERT_EQ(bool(run_on_runtime([&] { return run_private_route_management(parts, kT0 + 1'000'000); })), try_again);
    EXPECT_TRUE(m.taken_reports().empty());
  }
}

TEST(PrivateRouteManagementRun, DefaultEqualToMaximumKeepsOneClass) {
  TableFixture table;
  ManagedRoutes m(table.rt, RouteHopCounts{2, 2});
  RunRecorder r;
  const PrivateRouteManagementParts parts = recording_parts(m, r);
  ASSERT_TRUE(run_on_runtime([&] { return run_private_route_management(parts, kT0); }));
  ASSERT_EQ(r.allocations.size(), 4u);
  for (const RouteAllocationRequest& q : r.allocations) EXPECT_EQ(q.hop_count, 2u);
  r.allocations.clear();
  ASSERT_TRUE(run_on_runtime([&] { return run_private_route_management(parts, kT0 + 1'000'000); }));
  EXPECT_TRUE(r.allocations.empty());
  // Two answered routes of the one class are enough.
  const RouteClassCounts none = m.store->count_answered_automatic_routes();
  EXPECT_FALSE(enough_safety_routes(m.store->route_hop_classes(), none));
  std::vector<RouteId> ids = r.test_batches[0].first;
  m.answered(ids[0], kT0);
  EXPECT_FALSE(enough_safety_routes(m.store->route_hop_classes(), m.store->count_answered_automatic_routes()));
  m.answered(ids[1], kT0);
  EXPECT_TRUE(enough_safety_routes(m.store->route_hop_classes(), m.store->count_answered_automatic_routes()));
}

TEST(PrivateRouteManagementReadiness, PublicInternetCountsTheTablesAnsweredRoutes) {
  ControllerFixture f;
  PublicInternetRoutingDomainController& pi = *f.controllers->public_internet_controller();
  ManagedRoutes m(f.table.rt, {}, f.table.rt->route_spec_store());
  const RouteHopClasses classes = m.store->route_hop_classes();
  std::vector<RouteId> shorts, longs;
  for (int i = 0; i < 3; ++i) shorts.push_back(m.add(classes.short_hop_count, true));
  for (int i = 0; i < 2; ++i) longs.push_back(m.add(classes.long_hop_count, true));
  EXPECT_FALSE(pi.has_enough_safety_routes());
  m.answered(shorts[0], kT0);
  m.answered(longs[0], kT0);
  EXPECT_FALSE(pi.has_enough_safety_routes());  // one in each class
  m.answered(shorts[1], kT0);
  m.answered(shorts[2], kT0);
  EXPECT_FALSE(pi.has_enough_safety_routes());  // three short, one long
  m.answered(longs[1], kT0);
  EXPECT_TRUE(pi.has_enough_safety_routes());
  EXPECT_TRUE(pi.safety_routes_ready());
}

}  // namespace
}  // namespace lumerk::testing::private_route_management_test
