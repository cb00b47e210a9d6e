// Route tests on ten whole cores: the testing destinations of a route set
// over a real routing table, the loopback preparation and its errors, the
// loopback tests (built, queued, passed, and failed over a cut hop), the
// remote route tests and their results, and the out-of-band test of a
// safety route whose answer was lost. The cores' own private route
// management stays idle, so only the tests here touch the routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/route_allocation_support.h"
#include "lumerk_core/network_manager/network/sim/tests/route_world.h"
#include "lumerk_core/routing_table/route_spec_store/route_tests.h"
#include "lumerk_core/rpc_processor/route_store_rpc/route_test_services.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/route_allocation_domain.h"
#include "lumerk_core/rpc_processor/ping_status_caller.h"
#include "lumerk_tools/log.h"

namespace lumerk::sim::route_tests_sim_test {
namespace {

using testing::kRouteNoRelay;
using testing::kRouteReceiver;
using testing::kRouteSender;
using testing::RouteWorld;
using testing::RouteWorldOptions;
using testing::SimCore;

constexpr std::size_t kCores = 10;

RouteWorldOptions ten_cores() {
  RouteWorldOptions options;
  options.core_count = kCores;
  options.adjust_routing_domain_hooks = [](RoutingDomainControllerHooks& hooks) {
    hooks.private_route_management = testing::idle_tick_routine();
  };
  return options;
}

using testing::allocation_context;

// A route set the application asked for (not automatic), for both
// directions, under the store's allocation lock.
Awaitable<APIResult<AllocatedRoute>> allocate(const SimCore& core, std::size_t hop_count,
                                              std::vector<NodeId> avoid = {}) {
  RouteAllocationRequest request;
  request.crypto_kinds = {kCryptoKindLMK0};
  request.stability = Stability::Reliable;
  request.sequencing = Sequencing::PreferUnordered;
  request.hop_count = hop_count;
  request.directions = DirectionSet{Direction::Inbound, Direction::Outbound};
  request.automatic = false;
  request.avoid_nodes = std::move(avoid);
  return testing::allocate_locked(core, std::move(request));
}

// The core's real services, with the assembly, the reading of results and
// the online state replaced where a test says so.
class ScriptedServices final : public RouteTestServices {
 public:
  explicit ScriptedServices(std::shared_ptr<RouteTestServices> inner) : inner_(std::move(inner)) {}

  Awaitable<APIResult<SharedPrivateRoute>> assemble_private_route(PublicKey key) override {
    ++assemblies;
    if (assembly_error) co_return err(*assembly_error);
    auto assembling = inner_->assemble_private_route(std::move(key));
    co_return co_await std::move(assembling);
  }
  RouteTestOutcome read_status_result(const PingStatusResult& result) const override {
    return outcome ? *outcome : inner_->read_status_result(result);
  }
  bool public_internet_offline() const override { return offline ? *offline : inner_->public_internet_offline(); }
  std::shared_ptr<const RouteAllocationDomain> public_internet_domain() const override {
    return inner_->public_internet_domain();
  }

  std::optional<LumerkAPIError> assembly_error;
  std::optional<RouteTestOutcome> outcome;
  std::optional<bool> offline;
  int assemblies = 0;

 private:
  std::shared_ptr<RouteTestServices> inner_;
};

std::shared_ptr<ScriptedServices> script(const SimCore& core) {
  const ComponentDirectoryHandle& directory = core.context().component_directory();
  auto scripted = std::make_shared<ScriptedServices>(directory->lookup<RouteTestServices>());
  directory->register_component<RouteTestServices>(scripted);
  return scripted;
}

// The public internet, except that the last hop reaches no node with the
// refused id.
class RefusingDomain final : public RouteAllocationDomain {
 public:
  RefusingDomain(std::shared_ptr<const RouteAllocationDomain> inner, NodeId refused)
      : inner_(std::move(inner)), refused_(std::move(refused)) {}
  std::vector<NodeIdGroup> relay_node_ids() const override { return inner_->relay_node_ids(); }
  bool has_contact_method(const SharedPeerInfo& a, const SharedPeerInfo& b, Sequencing sequencing) const override {
    const auto& ids = b->node_ids();
    if (std::find(ids.begin(), ids.end(), refused_) != ids.end()) return false;
    return inner_->has_contact_method(a, b, sequencing);
  }
  RelayCandidateTest relay_candidate_test() const override { return inner_->relay_candidate_test(); }

 private:
  std::shared_ptr<const RouteAllocationDomain> inner_;
  NodeId refused_;
};

std::vector<std::string> messages_starting(log::ScopedCapture& capture, std::string_view prefix) {
  std::vector<std::string> out;
  for (const log::Record& r : capture->records())
    if (r.message.starts_with(prefix)) out.push_back(r.message);
  return out;
}

const RouteOrderingStats* ordering_stats(const SharedAllocatedRouteInfo& info, SequenceOrdering o) {
  return info->stats.read([&](const RouteStats& s) -> const RouteOrderingStats* { return s.ordering_stats(o); });
}

std::optional<Timestamp> last_tested(const SharedAllocatedRouteInfo& info, SequenceOrdering o) {
  return info->stats.read([&](const RouteStats& s) -> std::optional<Timestamp> {
    const RouteOrderingStats* e = s.ordering_stats(o);
    return e ? e->last_tested_ts : std::nullopt;
  });
}

std::optional<Timestamp> last_seen(const SharedAllocatedRouteInfo& info, SequenceOrdering o) {
  return info->stats.read([&](const RouteStats& s) -> std::optional<Timestamp> {
    const RouteOrderingStats* e = s.ordering_stats(o);
    return e ? e->last_seen_ts : std::nullopt;
  });
}

uint32_t messages_sent_over(const NodeRef& node, const TransportKey& key) {
  const BucketEntrySnapshot snap = BucketEntrySnapshot::of(node, raw_timestamp());
  auto it = snap.per_transport_stats.find(key);
  return it == snap.per_transport_stats.end() ? 0 : it->second.messages_sent;
}

class RouteTestsOnSim : public ::testing::Test {
 protected:
  RouteWorld world{ten_cores()};
  SimCore& receiver() { return world.core(kRouteReceiver); }
  std::shared_ptr<RoutingTable> table() { return receiver().routing_table(); }
  std::shared_ptr<RouteSpecStore> store() { return table()->route_spec_store(); }
  std::size_t index_of(const NodeRef& node) { return world.index_of(node.best_node_id()); }
  bool hop_failed(const NodeRef& node) {
    return store()->with_cache([&](const RouteSpecStoreCache& cache) {
      return cache.hop_failures().failed_recently(node.node_ids(), raw_timestamp());
    });
  }
  std::size_t failed_hop_count() {
    return store()->with_cache([](const RouteSpecStoreCache& cache) { return cache.hop_failures().size(); });
  }
  AllocatedRoute fresh_route(std::size_t hops) {
    APIResult<AllocatedRoute> made = world.cores.run(allocate(receiver(), hops));
    if (!made) throw std::runtime_error("no route allocated: " + made.error().to_string());
    return *made;
  }
};

// The eligibility rules over the receiver's real routing table: the node
// itself, the route's hops, the core without "ROUT" and a core the last hop
// cannot reach never come back; the rest do, each once.
TEST_F(RouteTestsOnSim, TestingDestinationsFollowTheEligibilityRules) {
  ASSERT_TRUE(world.ready);
  const RouteId& id = world.route_id();
  const std::vector<std::size_t> hops = world.private_hops();
  ASSERT_EQ(hops.size(), 3u);
  std::size_t unreachable = kCores;
  for (std::size_t i = 0; i < kCores && unreachable == kCores; ++i)
    if (i != kRouteReceiver && i != kRouteNoRelay && std::find(hops.begin(), hops.end(), i) == hops.end())
      unreachable = i;
  RouteAllocationContext context = allocation_context(receiver());
  context.domain = std::make_shared<RefusingDomain>(context.domain, world.core(unreachable).node_id());

  const std::vector<Destination> all = store()->route_get_testing_destinations(context, id, 100);
  std::set<std::size_t> returned;
  for (const Destination& d : all) {
    ASSERT_TRUE(d.as_direct());
    const std::size_t at = index_of(d.as_direct()->node.node_ref());
    EXPECT_TRUE(returned.insert(at).second) << "core " << at << " came back twice";
  }
  for (std::size_t i = 0; i < kCores; ++i) {
    std::string why = "eligible";
    if (i == kRouteReceiver)
      why = "the node itself";
    else if (std::find(hops.begin(), hops.end(), i) != hops.end())
      why = "a hop of the route";
    else if (i == kRouteNoRelay)
      why = "no ROUT capability";
    else if (i == unreachable)
      why = "unreachable from the last hop";
    SCOPED_TRACE("core " + std::to_string(i) + ": " + why);
    EXPECT_EQ(returned.count(i) == 1, why == "eligible");
  }

  // Each destination is sent to through the route itself, one hop asked.
  for (const Destination& d : all) {
    const Destination::Direct& direct = *d.as_direct();
    EXPECT_EQ(direct.node.filter().routing_domain_set, RoutingDomainSet{RoutingDomain::PublicInternet});
    EXPECT_EQ(direct.node.sequencing(), Sequencing::PreferUnordered);
    const SafetySpec* spec = direct.safety_selection.safety_spec();
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->preferred_route, std::optional<RouteId>(id));
    EXPECT_EQ(spec->hop_count, 1u);
    EXPECT_EQ(spec->sequencing, Sequencing::PreferOrdered);
    EXPECT_EQ(spec->stability, Stability::Reliable);
  }
}

// With every candidate reachable, one destination a call walks every
// eligible core before one comes again; at most the count asked come back;
// a count of 0 and an unknown route touch nothing.
TEST_F(RouteTestsOnSim, TestingDestinationsRotateOverTheCandidates) {
  ASSERT_TRUE(world.ready);
  const RouteId& id = world.route_id();
  const RouteAllocationContext context = allocation_context(receiver());
  const std::size_t n = kCores - 1 - 3 - 1;  // less the node, its three hops and the core without ROUT
  std::vector<std::size_t> order;
  for (std::size_t call = 0; call < n + 1; ++call) {
    const std::vector<Destination> one = store()->route_get_testing_destinations(context, id, 1);
    ASSERT_EQ(one.size(), 1u);
    order.push_back(index_of(one[0].as_direct()->node.node_ref()));
  }
  EXPECT_EQ(std::set<std::size_t>(order.begin(), order.begin() + n).size(), n) << "a core came again too early";
  EXPECT_EQ(order[n], order[0]);
  EXPECT_EQ(store()->route_get_testing_destinations(context, id, kRouteTestDestinationCount).size(), 3u);

  const uint64_t cursor = store()->testing_destination_cursor();
  log::ScopedCapture capture;
  EXPECT_TRUE(store()->route_get_testing_destinations(context, id, 0).empty());
  const RouteId unknown(kCryptoKindLMK0, BareRouteId(std::vector<uint8_t>(32, 0x5a)));
  EXPECT_TRUE(store()->route_get_testing_destinations(context, unknown, 3).empty());
  EXPECT_EQ(store()->testing_destination_cursor(), cursor);
  EXPECT_EQ(messages_starting(capture, "route_get_testing_destinations:"),
            std::vector<std::string>{"route_get_testing_destinations: route_id " + unknown.to_string() + " not found"});
}

// The route set for testing, and the preparation of its loopback: every
// assembly outcome and what it leaves of the route.
TEST_F(RouteTestsOnSim, LoopbackPreparationHandlesEachAssemblyOutcome) {
  ASSERT_TRUE(world.ready);
  const std::optional<AllocatedRouteView> view = store()->get_allocated_route_view(world.route_id());
  ASSERT_TRUE(view);
  const SharedAllocatedRouteInfo info = world.route_info();
  EXPECT_EQ(view->first_key, info->public_keys.front());
  EXPECT_EQ(view->orderings, info->orderings);
  ASSERT_EQ(view->hop_node_refs.size(), info->hop_node_refs.size());
  for (std::size_t h = 0; h < view->hop_node_refs.size(); ++h)
    EXPECT_TRUE(view->hop_node_refs[h].same_entry(info->hop_node_refs[h]));
  EXPECT_FALSE(store()->get_allocated_route_view(RouteId(kCryptoKindLMK0, BareRouteId(std::vector<uint8_t>(32, 1)))));

  // Success: the set's first key, its private route and its hop count.
  const std::optional<RouteLoopback> ok =
      world.cores.run(table()->prepare_route_loopback(store(), RouteTestRequest{world.route_id(), view->orderings}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->public_key, view->first_key);
  EXPECT_EQ(ok->hop_count, 3u);
  ASSERT_TRUE(ok->private_route);

  struct Case {
    const char* name;
    LumerkAPIError error;
    std::string line;  // the id is put in front; empty: no line
    bool released;
  };
  const std::vector<Case> cases = {
      {"not yet published", LumerkAPIError::try_again("unable to assemble route until we have published peerinfo"), "",
       false},
      {"key gone", LumerkAPIError::invalid_target("route key does not exist"), " is dead (invalid target), releasing",
       true},
      {"other error", LumerkAPIError::internal("route id does not exist"), "", false},
  };
  const std::shared_ptr<ScriptedServices> scripted = script(receiver());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AllocatedRoute route = fresh_route(2);
    scripted->assembly_error = c.error;
    log::ScopedCapture capture;
    const std::optional<RouteLoopback> none = world.cores.run(
        table()->prepare_route_loopback(store(), RouteTestRequest{route.id, SequenceOrderingSet::all()}));
    EXPECT_FALSE(none);
    std::vector<std::string> lines = messages_starting(capture, "Route " + route.id.to_string());
    for (const std::string& l : messages_starting(capture, "Error assembling route ")) lines.push_back(l);
    std::vector<std::string> expected;
    if (c.released) expected.push_back("Route " + route.id.to_string() + c.line);
    if (std::string(c.name) == "other error")
      expected.push_back("Error assembling route " + route.id.to_string() + ": " + c.error.to_string());
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(store()->allocated_route_info(route.id) == nullptr, c.released);
  }
  // A set the store does not hold is not assembled at all.
  scripted->assembly_error.reset();
  const int before = scripted->assemblies;
  EXPECT_FALSE(world.cores.run(table()->prepare_route_loopback(
      store(), RouteTestRequest{RouteId(kCryptoKindLMK0, BareRouteId(std::vector<uint8_t>(32, 2))), {}})));
  EXPECT_EQ(scripted->assemblies, before);
}

// The periodic tests of one set: one loopback per ordering, Unordered with
// PreferUnordered and Ordered with EnsureOrdered, the orderings recorded as
// tested (not due again before 10 s), and, once run, passed.
TEST_F(RouteTestsOnSim, LoopbackTestsAreBuiltRecordedAndPass) {
  ASSERT_TRUE(world.ready);
  const AllocatedRoute route = fresh_route(2);
  const SharedAllocatedRouteInfo info = store()->allocated_route_info(route.id);
  ASSERT_TRUE(info);
  const SequenceOrderingSet both{SequenceOrdering::Unordered, SequenceOrdering::Ordered};
  const Timestamp cur_ts = raw_timestamp();
  std::vector<PingValidation> tests =
      world.cores.run(table()->build_allocated_route_tests(store(), RouteTestRequest{route.id, both}, cur_ts, 0));
  ASSERT_EQ(tests.size(), 2u);
  const Sequencing expected[] = {Sequencing::PreferUnordered, Sequencing::EnsureOrdered};
  for (uint64_t i = 0; i < 2; ++i) {
    const PingValidation& v = tests[i];
    EXPECT_EQ(v.kind, PingValidationKind::RouteTest);
    EXPECT_EQ(v.priority, kOwnRouteTestPriority);
    EXPECT_EQ(v.key, (PingValidationKey{RouteTestSubject{route.id, i}}));
    const Destination::PrivateRoute* p = v.destination.as_private_route();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->private_route->public_key, route.keys.front());
    const SafetySpec* spec = p->safety_selection.safety_spec();
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->preferred_route, std::optional<RouteId>(route.id));
    EXPECT_EQ(spec->hop_count, 2u);
    EXPECT_EQ(spec->sequencing, expected[i]);
    EXPECT_EQ(spec->stability, Stability::Reliable);
  }
  for (SequenceOrdering o : kSequenceOrderings) EXPECT_EQ(last_tested(info, o), std::optional<Timestamp>(cur_ts));
  info->stats.read([&](const RouteStats& s) {
    EXPECT_TRUE(s.orderings_needing_test(both, cur_ts + kRouteTestIntervalUs - 1).empty());
    EXPECT_EQ(s.orderings_needing_test(both, cur_ts + kRouteTestIntervalUs), both);
  });

  // Queued, the loopbacks come back over the route: a passed test in each
  // of the set's own orderings.
  table()->enqueue_ping_validations("RouteTest", std::move(tests));
  const auto passed = [&] {
    for (SequenceOrdering o : kSequenceOrderings)
      if (info->orderings.contains(o) && !last_seen(info, o)) return false;
    return true;
  };
  EXPECT_TRUE(world.cores.run_until(passed, 60'000, 100));
  for (SequenceOrdering o : kSequenceOrderings)
    if (info->orderings.contains(o)) {
      const RouteOrderingStats* e = ordering_stats(info, o);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->failed_to_send, 0u);
      EXPECT_EQ(e->failed_tests, 0u);
    }
}

// A hop cut off: the next loopback tests time out, the set is marked dead
// and released, reported to the application (it is not automatic), and
// its hops' statistics are charged with the transport; while the node is
// offline a time-out changes nothing.
TEST_F(RouteTestsOnSim, ACutHopFailsTheLoopbackAndReleasesTheSet) {
  ASSERT_TRUE(world.ready);
  const AllocatedRoute route = fresh_route(2);
  const SharedAllocatedRouteInfo info = store()->allocated_route_info(route.id);
  ASSERT_TRUE(info);
  const std::vector<NodeRef> hops = info->hop_node_refs;

  // Offline, a time-out is ignored: nothing recorded, nothing released.
  {
    const std::shared_ptr<ScriptedServices> scripted = script(receiver());
    scripted->offline = true;
    // No core here speaks WS: only a charge can count a message over it.
    const TransportKey ws6{ProtocolType::WS, AddressType::IPV6};
    scripted->outcome = RouteTestOutcome{RouteTestOutcome::Kind::TimedOut, {}, ws6};
    const uint32_t sent = messages_sent_over(hops[0], ws6);
    log::ScopedCapture capture;
    table()->process_route_loopback_result(
        RouteLoopbackTest{hops, route.keys.front(), route.id, SequenceOrdering::Unordered}, PingStatusResult{});
    EXPECT_TRUE(messages_starting(capture, "Route loopback").empty());
    const RouteOrderingStats* e = ordering_stats(info, SequenceOrdering::Unordered);
    EXPECT_TRUE(!e || e->failed_tests == 0);
    EXPECT_EQ(messages_sent_over(hops[0], ws6), sent);
    EXPECT_TRUE(store()->allocated_route_info(route.id));
    EXPECT_EQ(failed_hop_count(), 0u);

    // Online, an RPC error or an unsent question only logs; a time-out
    // fails the test, remembers every hop as failed (route allocation ranks
    // them last) and charges every hop with the transport recorded.
    scripted->offline = false;
    const AllocatedRoute scratch = fresh_route(2);
    const SharedAllocatedRouteInfo scratch_info = store()->allocated_route_info(scratch.id);
    const std::vector<NodeRef> scratch_hops = scratch_info->hop_node_refs;
    const std::string what = scratch.id.to_string() + " (uno";
    struct Case {
      RouteTestOutcome outcome;
      std::string line;
      uint64_t failed;
    };
    const std::vector<Case> cases = {
        {{RouteTestOutcome::Kind::RpcError, "boom", std::nullopt},
         "Deferring route loopback failure (RPC error): " + what + ") - boom",
         0},
        {{RouteTestOutcome::Kind::NotSent, "NoConnection(x)", std::nullopt},
         "Route loopback not sent: " + what + ") - NoConnection(x)",
         0},
        {{RouteTestOutcome::Kind::TimedOut, {}, std::nullopt},
         "Route loopback FAILED with no transport recorded: " + what + ")",
         1},
        {{RouteTestOutcome::Kind::TimedOut, {}, ws6}, "Route loopback FAILED: " + what + " via WS/IPV6)", 2},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      scripted->outcome = c.outcome;
      std::vector<uint32_t> hop_sent;
      for (const NodeRef& hop : scratch_hops) hop_sent.push_back(messages_sent_over(hop, ws6));
      log::ScopedCapture lines;
      table()->process_route_loopback_result(
          RouteLoopbackTest{scratch_hops, scratch.keys.front(), scratch.id, SequenceOrdering::Unordered},
          PingStatusResult{});
      EXPECT_EQ(messages_starting(lines, "Route loopback"),
                c.line.starts_with("Route") ? std::vector<std::string>{c.line} : std::vector<std::string>{});
      EXPECT_EQ(messages_starting(lines, "Deferring"),
                c.line.starts_with("Deferring") ? std::vector<std::string>{c.line} : std::vector<std::string>{});
      const RouteOrderingStats* e = ordering_stats(scratch_info, SequenceOrdering::Unordered);
      EXPECT_EQ(e ? e->failed_tests : 0u, c.failed);
      for (std::size_t h = 0; h < scratch_hops.size(); ++h) {
        EXPECT_EQ(messages_sent_over(scratch_hops[h], ws6), hop_sent[h] + (c.outcome.transport ? 1 : 0));
        EXPECT_EQ(hop_failed(scratch_hops[h]), c.failed != 0) << "hop " << h;
      }
    }
    // Online again with the real reading of results.
    receiver().context().component_directory()->register_component<RouteTestServices>(
        core_route_test_services(receiver().context().downgrade()));
  }

  // Every link of the middle hop's host cut both ways.
  const std::size_t cut = index_of(hops.back());
  for (std::size_t j = 0; j < kCores; ++j)
    if (j != cut) {
      world.cores.net().cut(world.core(cut).host(), world.core(j).host());
      world.cores.net().cut(world.core(j).host(), world.core(cut).host());
    }
  std::map<std::size_t, std::map<TransportKey, uint32_t>> before;
  for (std::size_t h = 0; h < hops.size(); ++h)
    for (const auto& [key, stats] : BucketEntrySnapshot::of(hops[h], raw_timestamp()).per_transport_stats)
      before[h][key] = stats.messages_sent;
  log::ScopedCapture capture;
  world.cores.run(table()->build_route_tests({route.id}, raw_timestamp(), 0));
  EXPECT_TRUE(world.cores.run_until([&] { return store()->allocated_route_info(route.id) == nullptr; }, 120'000, 100));
  EXPECT_TRUE(info->dead.load());
  const std::vector<std::string> failed = messages_starting(capture, "Route loopback FAILED: " + route.id.to_string());
  EXPECT_FALSE(failed.empty());
  // Each line names the transport, and each hop counts one more message
  // over it per failed test.
  std::map<TransportKey, uint32_t> failures;
  for (SequenceOrdering o : kSequenceOrderings)
    if (info->orderings.contains(o)) {
      const RouteOrderingStats* e = ordering_stats(info, o);
      ASSERT_TRUE(e);
      EXPECT_GE(e->failed_tests, 1u);
    }
  for (const std::string& line : failed)
    for (ProtocolType p : {ProtocolType::UDP, ProtocolType::TCP})
      for (AddressType a : {AddressType::IPV4, AddressType::IPV6})
        if (line.ends_with("via " + std::string(to_string(p)) + "/" + std::string(to_string(a)) + ")"))
          ++failures[TransportKey{p, a}];
  for (std::size_t h = 0; h < hops.size(); ++h)
    for (const auto& [key, count] : failures) EXPECT_GE(messages_sent_over(hops[h], key), before[h][key] + count);

  store()->report_dead_routes();
  std::lock_guard lock(world.dead_reports->first);
  bool reported = false;
  for (const auto& [at, report] : world.dead_reports->second)
    if (at == kRouteReceiver)
      reported |= std::find(report.released_route_ids.begin(), report.released_route_ids.end(), route.id) !=
                  report.released_route_ids.end();
  EXPECT_TRUE(reported);
}

// The remote route test: built with the priority given for the sender's
// imported copy of the receiver's route; an RPC error only logs; a
// time-out while offline changes nothing; one while online releases it.
TEST_F(RouteTestsOnSim, RemoteRouteTestResults) {
  ASSERT_TRUE(world.ready);
  SimCore& sender = world.core(kRouteSender);
  const std::shared_ptr<RoutingTable> sender_table = sender.routing_table();
  APIResult<RouteId> imported = world.route_store(kRouteSender)->import_remote_private_route(world.route);
  ASSERT_TRUE(imported) << imported.error().to_string();
  const RouteId rid = *imported;

  std::optional<PingValidation> test = sender_table->build_remote_route_test(rid, kRemoteRouteTestPriority);
  ASSERT_TRUE(test);
  EXPECT_EQ(test->priority, kRemoteRouteTestPriority);
  EXPECT_EQ(test->kind, PingValidationKind::RouteTest);
  EXPECT_EQ(test->key, (PingValidationKey{RouteTestSubject{rid, 0}}));
  const Destination::PrivateRoute* p = test->destination.as_private_route();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->private_route, world.route);
  const SafetySpec* spec = p->safety_selection.safety_spec();
  ASSERT_TRUE(spec);
  EXPECT_FALSE(spec->preferred_route);
  EXPECT_EQ(spec->hop_count, sender_table->route_spec_store()->hop_counts().default_route_hop_count);
  EXPECT_EQ(spec->sequencing, Sequencing::PreferOrdered);
  // Built, the test waits 10 s before the route management's walk asks for
  // the next one.
  const Timestamp built = sender_table->route_spec_store()->now();
  const auto listed = [&](Timestamp at) {
    const std::vector<RouteId> due = sender_table->route_spec_store()->remote_routes_to_test(at);
    return std::find(due.begin(), due.end(), rid) != due.end();
  };
  EXPECT_FALSE(listed(built));
  EXPECT_FALSE(listed(built + 9'999'999));
  EXPECT_TRUE(listed(built + 10'000'000));
  EXPECT_FALSE(sender_table->build_remote_route_test(RouteId(kCryptoKindLMK0, BareRouteId(std::vector<uint8_t>(32, 3))),
                                                     kRemoteRouteTestPriority));

  const std::shared_ptr<ScriptedServices> scripted = script(sender);
  log::ScopedCapture capture;
  const PingStatusResult rpc_error{std::make_shared<const RPCResult<StatusOutcome>>(err(RPCError::internal("boom")))};
  scripted->outcome.reset();
  sender_table->process_remote_route_test_result(rid, rpc_error);
  EXPECT_EQ(messages_starting(capture, "Remote route test"),
            std::vector<std::string>{"Remote route test error: " + rid.to_string() + " - " +
                                     RPCError::internal("boom").to_string()});
  EXPECT_TRUE(sender_table->route_spec_store()->is_remote_route(rid));

  scripted->outcome = RouteTestOutcome{RouteTestOutcome::Kind::TimedOut, {}, std::nullopt};
  scripted->offline = true;
  sender_table->process_remote_route_test_result(rid, PingStatusResult{});
  EXPECT_TRUE(sender_table->route_spec_store()->is_remote_route(rid));
  scripted->offline = false;
  sender_table->process_remote_route_test_result(rid, PingStatusResult{});
  EXPECT_FALSE(sender_table->route_spec_store()->is_remote_route(rid));
  EXPECT_EQ(messages_starting(capture, "Remote route test failed"),
            std::vector<std::string>{"Remote route test failed (no response): " + rid.to_string()});
}

// The lost-answer targets of each ordering a route has stats for.
using LostAnswerTargets = std::map<SequenceOrdering, decltype(RouteOrderingStats::lost_answer_targets)>;
LostAnswerTargets lost_answer_targets_of(const RouteStats& stats) {
  LostAnswerTargets out;
  for (SequenceOrdering o : kSequenceOrderings)
    if (const RouteOrderingStats* e = stats.ordering_stats(o)) out.emplace(o, e->lost_answer_targets);
  return out;
}

// A question over the sender's safety route to the receiver's private
// route, whose answer never comes (the receiver is cut off): the safety
// route and the remote route are each charged once in the flow's ordering,
// and the safety route is tested at once.
TEST_F(RouteTestsOnSim, ALostRoutedAnswerChargesTheRoutesAndTestsTheSafetyRoute) {
  ASSERT_TRUE(world.ready);
  SimCore& sender = world.core(kRouteSender);
  const std::shared_ptr<RouteSpecStore> sender_store = sender.routing_table()->route_spec_store();
  // Clear of the receiver and of its route's hops, so the question gets as
  // far as the receiver's route and the route asked for is the one used.
  std::vector<NodeId> avoid{receiver().node_id()};
  for (std::size_t h : world.private_hops()) avoid.push_back(world.core(h).node_id());
  APIResult<AllocatedRoute> safety = world.cores.run(allocate(sender, 2, avoid));
  ASSERT_TRUE(safety) << safety.error().to_string();
  const SharedAllocatedRouteInfo info = sender_store->allocated_route_info(safety->id);
  ASSERT_TRUE(info);
  for (std::size_t j = 0; j < kCores; ++j)
    if (j != kRouteReceiver) {
      world.cores.net().cut(receiver().host(), world.core(j).host());
      world.cores.net().cut(world.core(j).host(), receiver().host());
    }
  // The receiver's route, imported as the application would.
  APIResult<RouteId> rid = world.route_store(kRouteSender)->import_remote_private_route(world.route);
  ASSERT_TRUE(rid) << rid.error().to_string();
  log::ScopedCapture capture;
  const Destination dest = Destination::private_route(
      world.route, SafetySelection::safe(SafetySpec{safety->id, 2, Stability::Reliable, Sequencing::PreferOrdered}));
  // Both routes' stats as the call left them, read on the runtime before
  // anything else runs there: the safety route's test, scheduled at once,
  // passes over hops that are not cut and clears its lost answers.
  struct AtReturn {
    std::optional<RPCResult<StatusOutcome>> outcome;
    LostAnswerTargets safety;
    std::optional<LostAnswerTargets> remote;
  };
  const AtReturn at_return =
      world.cores.run([](std::shared_ptr<RPCProcessor> rpc, Destination to, SharedAllocatedRouteInfo route,
                         std::shared_ptr<RouteSpecStore> store, RouteId remote_id) -> Awaitable<AtReturn> {
        AtReturn r;
        r.outcome = co_await rpc->rpc_call_status(std::move(to));
        route->stats.read([&](const RouteStats& s) { r.safety = lost_answer_targets_of(s); });
        const SharedRemotePrivateRouteInfo remote = store->with_cache(
            [&](const RouteSpecStoreCache& c) { return c.peek_remote_route(raw_timestamp(), remote_id); });
        if (remote) remote->stats.read([&](const RouteStats& s) { r.remote = lost_answer_targets_of(s); });
        co_return r;
      }(sender.rpc(), dest, info, sender_store, *rid));
  const RPCResult<StatusOutcome>& outcome = *at_return.outcome;
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(outcome->as_failed()) << outcome->to_string();
  const std::optional<TransportKey> transport = outcome->as_failed()->send_data_result.transport_type();
  ASSERT_TRUE(transport);
  const SequenceOrdering ordering = transport->sequence_ordering();

  EXPECT_EQ(messages_starting(capture, "scheduling out-of-band route test for "),
            std::vector<std::string>{"scheduling out-of-band route test for " + safety->id.to_string() +
                                     " after %SR timeout"});
  const PublicKey target = world.route->public_key;
  ASSERT_TRUE(at_return.safety.contains(ordering));
  const auto& safety_lost = at_return.safety.at(ordering);
  EXPECT_EQ(safety_lost.count(target), 1u);
  if (safety_lost.count(target)) EXPECT_EQ(safety_lost.at(target), 1u);
  // The out-of-band test was built (and recorded) for every ordering of the
  // safety route.
  for (SequenceOrdering o : kSequenceOrderings)
    if (info->orderings.contains(o)) EXPECT_TRUE(last_tested(info, o)) << to_string(o);
  ASSERT_TRUE(at_return.remote);
  ASSERT_TRUE(at_return.remote->contains(ordering));
  EXPECT_EQ(at_return.remote->at(ordering).size(), 1u);
}

}  // namespace
}  // namespace lumerk::sim::route_tests_sim_test
