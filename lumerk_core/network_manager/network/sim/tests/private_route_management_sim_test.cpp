// Private route management between sixteen whole public cores on the
// simulated network, each left to its own tick once they know each other
// and have published: every core fills both hop-count classes with answered
// routes and its public internet domain becomes ready to operate (one
// readiness event saying so); a core whose route hops are cut while its
// top-ups are held off loses those routes, falls back to needing safety
// routes only once a class holds fewer than two answered ones, and is ready
// again once the hold ends and it is topped up. The
// handlers of every core count the route statements (each hop of a routed
// message) and the direct status questions (pings) they handle, which
// gives the idle traffic of route management against the pings'.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumerk_core/component/core_events.h"
#include "lumerk_core/network_manager/network/sim/tests/rpc_sim_messages.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_table_inner.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/answers/rpc_handlers.h"
#include "lumerk_core/rpc_processor/operations/rpc_status.h"

namespace lumerk::sim::private_route_management_sim_test {
namespace {

using testing::SimCore;
using testing::SimCores;
using Stage = PublicInternetReadinessStage;

constexpr std::size_t kManagedCores = 16;

// What one core's handlers were given.
struct HandledCounts {
  std::atomic<uint64_t> route_statements{0};
  std::atomic<uint64_t> direct_status_questions{0};
  std::atomic<uint64_t> routed_status_questions{0};
};

class CountingHandlers final : public RPCOperationHandlers {
 public:
  CountingHandlers(std::shared_ptr<RPCOperationHandlers> inner, std::shared_ptr<HandledCounts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}

#define LUMERK_MANAGED_SIM_FORWARD(NAME)                        \
  Awaitable<RPCNetworkResult<>> NAME(RPCMessage msg) override { \
    auto handling = inner_->NAME(std::move(msg));               \
    co_return co_await std::move(handling);                     \
  }
  LUMERK_MANAGED_SIM_FORWARD(process_find_node_q)
  LUMERK_MANAGED_SIM_FORWARD(process_app_call_q)
  LUMERK_MANAGED_SIM_FORWARD(process_get_value_q)
  LUMERK_MANAGED_SIM_FORWARD(process_set_value_q)
  LUMERK_MANAGED_SIM_FORWARD(process_watch_value_q)
  LUMERK_MANAGED_SIM_FORWARD(process_inspect_value_q)
  LUMERK_MANAGED_SIM_FORWARD(process_transact_begin_q)
  LUMERK_MANAGED_SIM_FORWARD(process_transact_command_q)
  LUMERK_MANAGED_SIM_FORWARD(process_validate_dial_info)
  LUMERK_MANAGED_SIM_FORWARD(process_value_changed)
  LUMERK_MANAGED_SIM_FORWARD(process_signal)
  LUMERK_MANAGED_SIM_FORWARD(process_return_receipt)
#undef LUMERK_MANAGED_SIM_FORWARD

  Awaitable<RPCNetworkResult<>> process_status_q(RPCMessage msg) override {
    if (std::holds_alternative<RPCMessageHeaderDetailDirect>(msg.header.detail.value))
      ++counts_->direct_status_questions;
    else
      ++counts_->routed_status_questions;
    auto handling = inner_->process_status_q(std::move(msg));
    co_return co_await std::move(handling);
  }
  Awaitable<RPCNetworkResult<>> process_route_statement(RPCMessage msg) override {
    ++counts_->route_statements;
    auto handling = inner_->process_route_statement(std::move(msg));
    co_return co_await std::move(handling);
  }
  RPCNetworkResult<> process_app_message(RPCMessage msg) override {
    return inner_->process_app_message(std::move(msg));
  }

 private:
  std::shared_ptr<RPCOperationHandlers> inner_;
  std::shared_ptr<HandledCounts> counts_;
};

std::shared_ptr<RouteSpecStore> store_of(const SimCore& core) { return core.routing_table()->route_spec_store(); }

Stage stage_of(const SimCore& core) { return core.public_internet()->compute_readiness().outbound; }

RouteClassCounts answered_of(const SimCore& core) { return store_of(core)->count_answered_automatic_routes(); }

bool holds_four_and_four(const SimCore& core) {
  const RouteClassCounts c = answered_of(core);
  return c.short_count >= kManagedRoutesPerClass && c.long_count >= kManagedRoutesPerClass;
}

// Sixteen public cores that know each other and have published, each with
// its handlers counted, its public internet readiness events recorded and
// a switch that holds its route management's allocations off.
struct ManagedWorld {
  SimCores cores{83};
  std::vector<std::shared_ptr<HandledCounts>> counts;
  std::vector<std::shared_ptr<std::atomic<bool>>> allocations_held;
  std::mutex events_mutex;
  std::vector<std::vector<RoutingDomainReadyEvent>> ready_events;
  std::vector<EventBusSubscription> subscriptions;
  const std::size_t size;
  bool ready = false;

  // `size` cores, each configured by `adjust` too.
  explicit ManagedWorld(std::size_t size_in = kManagedCores, std::function<void(LumerkConfig&)> adjust = {})
      : ready_events(size_in), size(size_in) {
    for (std::size_t i = 0; i < size; ++i) {
      auto count = std::make_shared<HandledCounts>();
      counts.push_back(count);
      auto held = std::make_shared<std::atomic<bool>>(false);
      allocations_held.push_back(held);
      testing::SimCoreOptions options;
      options.wrap_rpc_handlers = [count](std::shared_ptr<RPCOperationHandlers> inner) {
        return std::make_shared<CountingHandlers>(std::move(inner), count);
      };
      options.adjust_routing_domain_hooks = [held](RoutingDomainControllerHooks& hooks) {
        hooks.hold_route_allocations = [held] { return held->load(); };
      };
      options.adjust_config = adjust;
      SimCore* core = cores.add_core(options);
      if (!core) return;
      subscriptions.push_back(core->event_bus().subscribe<RoutingDomainReadyEvent>(
          [this, i](std::shared_ptr<const RoutingDomainReadyEvent> e) -> Awaitable<void> {
            if (e->routing_domain == RoutingDomain::PublicInternet) {
              std::lock_guard lock(events_mutex);
              ready_events[i].push_back(*e);
            }
            co_return;
          }));
    }
    if (!cores.attach_all()) return;
    cores.introduce_all();
    for (std::size_t i = 0; i < size; ++i)
      if (!testing::publish(cores.core(i), cores.core((i + 1) % size))) return;
    // What each now knows of the others is their published peer info; one
    // status round makes every peer live at once (the first cores attached
    // before any peer existed).
    cores.introduce_all();
    for (std::size_t i = 0; i < size; ++i)
      for (std::size_t j = 0; j < size; ++j) {
        if (i == j) continue;
        Result<std::optional<NodeRef>, ErrorReport> peer = core(i).routing_table()->lookup_node_ref(core(j).node_id());
        if (!peer || !*peer) continue;
        (void)cores.run(core(i).rpc()->rpc_call_status(Destination::direct(FilteredNodeRef(**peer))));
      }
    ready = true;
  }
  ~ManagedWorld() {
    for (std::size_t i = 0; i < subscriptions.size(); ++i) cores.core(i).event_bus().unsubscribe(subscriptions[i]);
  }

  SimCore& core(std::size_t i) { return cores.core(i); }
  std::size_t outbound_ready_events(std::size_t i) {
    std::lock_guard lock(events_mutex);
    std::size_t n = 0;
    for (const RoutingDomainReadyEvent& e : ready_events[i]) n += e.outbound_ready;
    return n;
  }
  // The outbound readiness core `i`'s events went through, each change
  // once, from not ready.
  std::vector<bool> outbound_changes(std::size_t i) {
    std::lock_guard lock(events_mutex);
    std::vector<bool> out;
    bool last = false;
    for (const RoutingDomainReadyEvent& e : ready_events[i])
      if (e.outbound_ready != last) out.push_back(last = e.outbound_ready);
    return out;
  }
  std::string states() {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
      const RouteClassCounts c = answered_of(core(i));
      out += "\n  " + core(i).name() + ": " + std::string(to_string(stage_of(core(i)))) + ", answered " +
             std::to_string(c.short_count) + "+" + std::to_string(c.long_count) + ", unpublished " +
             std::to_string(store_of(core(i))->count_unpublished_automatic_routes().short_count) + "+" +
             std::to_string(store_of(core(i))->count_unpublished_automatic_routes().long_count);
    }
    return out;
  }
  uint64_t total(std::atomic<uint64_t> HandledCounts::*field) {
    uint64_t n = 0;
    for (const auto& c : counts) n += ((*c).*field).load();
    return n;
  }
  bool all(const std::function<bool(const SimCore&)>& f) {
    for (std::size_t i = 0; i < size; ++i)
      if (!f(core(i))) return false;
    return true;
  }
};

// The node ids of the hops of the core's answered automatic routes of
// `hop_count` hops, one list per route.
std::vector<std::vector<NodeId>> route_hops(const SimCore& core, std::size_t hop_count) {
  const std::shared_ptr<RouteSpecStore> store = store_of(core);
  std::vector<std::vector<NodeId>> out;
  store->with_cache([&](const RouteSpecStoreCache& cache) {
    cache.for_each_route(
        [&](const RouteId&, const AllocatedRouteInfo& info) {
          if (!info.automatic || info.hop_node_refs.size() != hop_count) return;
          if (!info.stats.read([](const RouteStats& s) { return s.ever_known_valid(); })) return;
          std::vector<NodeId> hops;
          for (const NodeRef& ref : info.hop_node_refs) hops.push_back(ref.best_node_id());
          out.push_back(std::move(hops));
        },
        [](const RouteId&, const RemotePrivateRouteInfo&) {});
  });
  return out;
}

TEST(PrivateRouteManagementOnSim, SixteenCoresFillBothClassesAndBecomeReady) {
  ManagedWorld w;
  ASSERT_TRUE(w.ready);
  const bool filled = w.cores.run_until(
      [&] {
        for (std::size_t i = 0; i < kManagedCores; ++i)
          if (!holds_four_and_four(w.core(i)) || stage_of(w.core(i)) != Stage::ReadyToOperate) return false;
        return true;
      },
      120'000, 500);
  ASSERT_TRUE(filled) << "after two simulated minutes:" << w.states();
  // Let the health pass see it, then: one readiness event per core.
  w.cores.run_for(3'000);
  for (std::size_t i = 0; i < kManagedCores; ++i) EXPECT_EQ(w.outbound_ready_events(i), 1u) << w.core(i).name();

  // One idle minute: the traffic of route management against the pings.
  const uint64_t routed_before = w.total(&HandledCounts::route_statements);
  const uint64_t pings_before = w.total(&HandledCounts::direct_status_questions);
  w.cores.run_for(60'000);
  const double routed = double(w.total(&HandledCounts::route_statements) - routed_before) / kManagedCores;
  const double pings = double(w.total(&HandledCounts::direct_status_questions) - pings_before) / kManagedCores;
  std::printf("[ idle minute ] per node: %.1f route statements handled (route management), %.1f direct status "
              "questions handled (pings)\n",
              routed, pings);
  RecordProperty("route_statements_per_node_minute", std::to_string(routed));
  RecordProperty("pings_per_node_minute", std::to_string(pings));
  for (std::size_t i = 0; i < kManagedCores; ++i) EXPECT_TRUE(holds_four_and_four(w.core(i))) << w.states();
}

TEST(PrivateRouteManagementOnSim, CutHopsCostReadinessOnlyBelowTwoPerClass) {
  ManagedWorld w;
  ASSERT_TRUE(w.ready);
  const auto touches = [](const std::vector<NodeId>& route, const std::vector<NodeId>& cut) {
    for (const NodeId& hop : route)
      if (std::find(cut.begin(), cut.end(), hop) != cut.end()) return true;
    return false;
  };
  const auto touched = [&](const std::vector<std::vector<NodeId>>& routes, const std::vector<NodeId>& cut) {
    std::size_t n = 0;
    for (const std::vector<NodeId>& route : routes) n += touches(route, cut);
    return n;
  };

  // The cut core: the first ready one whose routes allow the first cut,
  // the first hops of two short routes picked so that the long routes
  // through either of them (lost or not) leave two: the most that cut may
  // cost is one class down to two. Which routes a core built depends on
  // the run, so a core whose short routes share their first hops with too
  // many long ones is passed over. From the pick on the core allocates no
  // routes until the hold ends.
  std::size_t cut_core = kManagedCores;
  std::vector<NodeId> first_cut;
  for (std::size_t c = 0; c < kManagedCores && first_cut.empty(); ++c) {
    SimCore& candidate = w.core(c);
    ASSERT_TRUE(w.cores.run_until(
        [&] {
          return holds_four_and_four(candidate) && stage_of(candidate) == Stage::ReadyToOperate &&
                 w.outbound_ready_events(c) >= 1;
        },
        120'000, 500))
        << w.states();
    if (w.outbound_ready_events(c) != 1) continue;
    w.allocations_held[c]->store(true);
    const RouteHopClasses hop_classes = store_of(candidate)->route_hop_classes();
    const std::vector<std::vector<NodeId>> short_routes = route_hops(candidate, hop_classes.short_hop_count);
    const std::vector<std::vector<NodeId>> long_routes = route_hops(candidate, hop_classes.long_hop_count);
    if (short_routes.size() == kManagedRoutesPerClass && long_routes.size() == kManagedRoutesPerClass)
      for (std::size_t i = 0; i < short_routes.size() && first_cut.empty(); ++i)
        for (std::size_t j = i + 1; j < short_routes.size() && first_cut.empty(); ++j) {
          const std::vector<NodeId> pair{short_routes[i].front(), short_routes[j].front()};
          if (touched(short_routes, pair) == 2 &&
              touched(long_routes, pair) <= kManagedRoutesPerClass - kReadyRoutesPerClass)
            first_cut = pair;
        }
    if (first_cut.empty()) {
      w.allocations_held[c]->store(false);
      continue;
    }
    cut_core = c;
  }
  ASSERT_FALSE(first_cut.empty()) << "no core has two short routes whose hops leave two long ones";
  SimCore& x = w.core(cut_core);
  const auto seconds_since = [&](Timestamp since) { return double(store_of(x)->now() - since) / 1e6; };
  const RouteHopClasses classes = store_of(x)->route_hop_classes();

  const auto host_of = [&](const NodeId& id) {
    for (std::size_t i = 0; i < kManagedCores; ++i)
      if (w.core(i).node_id() == id) return w.core(i).host();
    ADD_FAILURE() << "no core for a hop";
    return x.host();
  };
  const auto cut = [&](const std::vector<NodeId>& hops) {
    for (const NodeId& id : hops) {
      w.cores.net().cut(x.host(), host_of(id));
      w.cores.net().cut(host_of(id), x.host());
    }
  };
  // Every sample: ready exactly while both classes hold two answered
  // routes (counted here, not by the store's count readiness reads).
  std::vector<Stage> seen;
  std::string broken;
  const auto watch = [&] {
    const Stage stage = stage_of(x);
    if (seen.empty() || seen.back() != stage) seen.push_back(stage);
    const std::size_t short_answered = route_hops(x, classes.short_hop_count).size();
    const std::size_t long_answered = route_hops(x, classes.long_hop_count).size();
    const bool enough = short_answered >= kReadyRoutesPerClass && long_answered >= kReadyRoutesPerClass;
    if (broken.empty() && stage >= Stage::NeedsSafetyRoutes && (stage == Stage::ReadyToOperate) != enough)
      broken = std::string(to_string(stage)) + " with " + std::to_string(short_answered) + "+" +
               std::to_string(long_answered) + " answered";
  };
  const auto gone = [&](const std::vector<NodeId>& hops) {
    for (const std::vector<NodeId>& held : route_hops(x, classes.short_hop_count))
      if (touches(held, hops)) return false;
    return true;
  };

  // Two short routes cut: two are left, the core stays ready.
  const Timestamp first_ts = store_of(x)->now();
  cut(first_cut);
  ASSERT_TRUE(w.cores.run_until(
      [&] {
        watch();
        return gone(first_cut);
      },
      60'000, 100))
      << "the cut short routes stay:" << w.states();
  const double first_s = seconds_since(first_ts);
  EXPECT_EQ(route_hops(x, classes.short_hop_count).size(), kReadyRoutesPerClass) << w.states();
  EXPECT_GE(route_hops(x, classes.long_hop_count).size(), kReadyRoutesPerClass) << w.states();
  EXPECT_EQ(seen, std::vector<Stage>{Stage::ReadyToOperate}) << w.states();

  // A third one cut: one is left, the core needs safety routes, and stays
  // so while nothing tops it up.
  const std::vector<std::vector<NodeId>> left = route_hops(x, classes.short_hop_count);
  ASSERT_FALSE(left.empty());
  const std::vector<NodeId> second_cut{left.front().front()};
  const Timestamp second_ts = store_of(x)->now();
  cut(second_cut);
  ASSERT_TRUE(w.cores.run_until(
      [&] {
        watch();
        // The cut hop may carry long routes too, and their loss may be seen
        // first: wait for the short route's as well.
        return stage_of(x) == Stage::NeedsSafetyRoutes && gone(second_cut);
      },
      60'000, 100))
      << "still " << to_string(stage_of(x)) << ":" << w.states();
  const double second_s = seconds_since(second_ts);
  EXPECT_LT(route_hops(x, classes.short_hop_count).size(), kReadyRoutesPerClass) << w.states();
  ASSERT_TRUE(w.cores.run_until(
      [&] {
        watch();
        return w.outbound_changes(cut_core).size() == 2;
      },
      5'000, 100))
      << "no readiness event of the fall";
  w.cores.run_for(2'000);
  EXPECT_EQ(stage_of(x), Stage::NeedsSafetyRoutes) << w.states();
  EXPECT_EQ(seen, (std::vector<Stage>{Stage::ReadyToOperate, Stage::NeedsSafetyRoutes})) << w.states();

  // The hold ends: the top-up refills both classes and the core is ready
  // again, watched closely enough to see a route counted before its answer.
  w.allocations_held[cut_core]->store(false);
  const Timestamp refill_ts = store_of(x)->now();
  ASSERT_TRUE(w.cores.run_until(
      [&] {
        watch();
        return holds_four_and_four(x) && stage_of(x) == Stage::ReadyToOperate;
      },
      60'000, 10))
      << "after the hold:" << w.states();
  const double refill_s = seconds_since(refill_ts);
  ASSERT_TRUE(w.cores.run_until([&] { return w.outbound_changes(cut_core).size() == 3; }, 5'000, 100))
      << "no readiness event of the return";
  EXPECT_TRUE(broken.empty()) << broken;
  EXPECT_EQ(seen, (std::vector<Stage>{Stage::ReadyToOperate, Stage::NeedsSafetyRoutes, Stage::ReadyToOperate}))
      << w.states();
  EXPECT_EQ(w.outbound_changes(cut_core), (std::vector<bool>{true, false, true}));
  std::printf("[ cut hops ] simulated s: first cut settled %.1f, fall %.1f, refilled %.1f\n", first_s, second_s,
              refill_s);
}

TEST(PrivateRouteManagementOnSim, OneClassWhenTheDefaultHopCountIsTheMaximum) {
  // The default hop count at the maximum (and at the inbound cap): both
  // classes are one, management keeps four routes of it and two answered
  // ones make the domain ready.
  ManagedWorld w(8, [](LumerkConfig& c) {
    c.network.rpc.default_route_hop_count = static_cast<uint8_t>(internal_config().network.rpc.max_route_hop_count);
  });
  ASSERT_TRUE(w.ready);
  ASSERT_TRUE(w.all([](const SimCore& c) { return store_of(c)->route_hop_classes().single(); }));
  const bool ready = w.cores.run_until(
      [&] {
        return w.all([](const SimCore& c) {
          return answered_of(c).short_count >= kReadyRoutesPerClass && stage_of(c) == Stage::ReadyToOperate;
        });
      },
      120'000, 500);
  ASSERT_TRUE(ready) << w.states();
  w.cores.run_for(10'000);
  for (std::size_t i = 0; i < w.size; ++i) {
    EXPECT_EQ(store_of(w.core(i))->count_unpublished_automatic_routes(), (RouteClassCounts{4, 0})) << w.states();
    EXPECT_EQ(stage_of(w.core(i)), Stage::ReadyToOperate);
  }
}

}  // namespace
}  // namespace lumerk::sim::private_route_management_sim_test
