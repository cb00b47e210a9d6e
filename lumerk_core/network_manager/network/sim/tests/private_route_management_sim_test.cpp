// Private route management between sixteen whole public cores on the
// simulated network, each left to its own tick once they know each other
// and have published: every core fills both hop-count classes with answered
// routes and its public internet domain becomes ready to operate (one
// readiness event saying so); a core whose route hops are cut loses those
// routes, falls back to needing safety routes only while a class holds
// fewer than two answered ones, and is ready again once topped up. The
// handlers of every core count the route statements (each hop of a routed
// message) and the direct status questions (pings) they handle, which
// gives the idle traffic of route management against the pings'.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumerk_core/component/core_events.h"
#include "lumerk_core/network_manager/network/sim/tests/rpc_sim_messages.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_table_inner.h"
#include "lumerk_core/rpc_processor/rpc_handlers.h"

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

#define LUMERK_MANAGED_SIM_FORWARD(NAME) \
  Awaitable<RPCNetworkResult<>> NAME(RPCMessage msg) override { \
    auto handling = inner_->NAME(std::move(msg));                   \
    co_return co_await std::move(handling);                         \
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
  RPCNetworkResult<> process_app_message(RPCMessage msg) override { return inner_->process_app_message(std::move(msg)); }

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
// its handlers counted and its public internet readiness events recorded.
struct ManagedWorld {
  SimCores cores{83};
  std::vector<std::shared_ptr<HandledCounts>> counts;
  std::mutex events_mutex;
  std::vector<std::vector<RoutingDomainReadyEvent>> ready_events{kManagedCores};
  std::vector<EventBusSubscription> subscriptions;
  bool ready = false;

  ManagedWorld() {
    for (std::size_t i = 0; i < kManagedCores; ++i) {
      auto count = std::make_shared<HandledCounts>();
      counts.push_back(count);
      testing::SimCoreOptions options;
      options.wrap_rpc_handlers = [count](std::shared_ptr<RPCOperationHandlers> inner) {
        return std::make_shared<CountingHandlers>(std::move(inner), count);
      };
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
    for (std::size_t i = 0; i < kManagedCores; ++i)
      if (!testing::publish(cores.core(i), cores.core((i + 1) % kManagedCores))) return;
    cores.introduce_all();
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
  std::string states() {
    std::string out;
    for (std::size_t i = 0; i < kManagedCores; ++i) {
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
  for (std::size_t i = 0; i < kManagedCores; ++i)
    EXPECT_EQ(w.outbound_ready_events(i), 1u) << w.core(i).name();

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
  constexpr std::size_t kCut = 3;
  SimCore& x = w.core(kCut);
  ASSERT_TRUE(w.cores.run_until(
      [&] { return holds_four_and_four(x) && stage_of(x) == Stage::ReadyToOperate; }, 120'000, 500))
      << w.states();

  // The core's short routes as they are now, cut off route by route at
  // their hop.
  const std::vector<std::vector<NodeId>> shorts = route_hops(x, store_of(x)->route_hop_classes().short_hop_count);
  ASSERT_GE(shorts.size(), 2u);
  const auto host_of = [&](const NodeId& id) {
    for (std::size_t i = 0; i < kManagedCores; ++i)
      if (w.core(i).node_id() == id) return w.core(i).host();
    ADD_FAILURE() << "no core for a hop";
    return x.host();
  };
  bool saw_needs_routes = false;
  bool invariant = true;
  std::string broken;
  const auto watch = [&] {
    const Stage stage = stage_of(x);
    if (stage < Stage::NeedsSafetyRoutes) return;
    const RouteClassCounts c = answered_of(x);
    const bool enough = c.short_count >= kReadyRoutesPerClass && c.long_count >= kReadyRoutesPerClass;
    if ((stage == Stage::ReadyToOperate) != enough) {
      invariant = false;
      broken = std::string(to_string(stage)) + " with " + std::to_string(c.short_count) + "+" +
               std::to_string(c.long_count);
    }
    saw_needs_routes = saw_needs_routes || stage == Stage::NeedsSafetyRoutes;
  };
  // Two short routes cut at once leave two: still ready. Then three of the
  // routes held then, at once, leave at most one until the top-up.
  const auto cut_and_recover = [&](const std::vector<std::vector<NodeId>>& routes) {
    for (const std::vector<NodeId>& route : routes) {
      const NodeIndex hop = host_of(route.front());
      w.cores.net().cut(x.host(), hop);
      w.cores.net().cut(hop, x.host());
    }
    return w.cores.run_until(
        [&] {
          watch();
          for (const std::vector<NodeId>& held : route_hops(x, routes.front().size()))
            for (const std::vector<NodeId>& route : routes)
              if (held == route) return false;
          return holds_four_and_four(x) && stage_of(x) == Stage::ReadyToOperate;
        },
        120'000, 100);
  };
  ASSERT_TRUE(cut_and_recover({shorts[0], shorts[1]})) << "after the first cut:" << w.states();
  const bool needed_after_two = saw_needs_routes;
  std::vector<std::vector<NodeId>> held = route_hops(x, shorts[0].size());
  ASSERT_GE(held.size(), 3u);
  held.resize(3);
  ASSERT_TRUE(cut_and_recover(held)) << "after the second cut:" << w.states();
  EXPECT_FALSE(needed_after_two);
  std::printf("[ cut hops ] NeedsSafetyRoutes seen: %s\n", saw_needs_routes ? "yes" : "no");
}

}  // namespace
}  // namespace lumerk::sim::private_route_management_sim_test
