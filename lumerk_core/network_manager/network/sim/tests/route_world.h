// Eight whole cores on the simulated network set up for routed
// operations: public cores that know each other, have published and see
// every router as a live peer, and the receiver's three-hop private route,
// allocated and assembled through its own route store (the cores' own
// route management is kept off: only the tests' messages go over routes).
// Every core's handlers are watched: each Route statement a core handled (and what it
// made of it) and each app message it delivered, with its header. Core 6
// offers no "ROUT": it is never a hop and refuses to be one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/network_manager/network/sim/tests/route_allocation_support.h"
#include "lumerk_core/network_manager/network/sim/tests/rpc_sim_messages.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_table_inner.h"
#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_core/rpc_processor/operations/rpc_status.h"

namespace lumerk::sim::testing {

inline constexpr std::size_t kRouteCores = 8;
inline constexpr std::size_t kRouteSender = 0;
inline constexpr std::size_t kRouteReceiver = 7;
// Offers no "ROUT": never a hop, and refuses to be one.
inline constexpr std::size_t kRouteNoRelay = 6;

// One Route statement a core handled.
struct SeenRoute {
  std::size_t at = 0;
  MessageHeader header;
  std::optional<PublicKey> signer;
  SharedSafetyRoute safety_route;
  std::optional<RoutedOperation> routed;
  std::string outcome;

  const RoutedOperation& operation() const { return *routed; }
};

// One app message a core handed to its application.
struct SeenAppMessage {
  std::size_t at = 0;
  MessageHeader header;
  std::vector<uint8_t> message;
};

struct Watch {
  std::mutex mutex;
  std::vector<SeenRoute> routes;
  std::vector<SeenAppMessage> app_messages;
  // Off: route statements are handed on unrecorded (a benchmark timing
  // the hops, not the recording).
  std::atomic<bool> recording_routes{true};

  void clear() {
    std::lock_guard lock(mutex);
    routes.clear();
    app_messages.clear();
  }
  std::vector<SeenRoute> route_copies() {
    std::lock_guard lock(mutex);
    return routes;
  }
  std::vector<SeenAppMessage> app_copies() {
    std::lock_guard lock(mutex);
    return app_messages;
  }
  std::size_t app_count() {
    std::lock_guard lock(mutex);
    return app_messages.size();
  }
};

inline std::string routed_outcome_text(const RPCNetworkResult<>& r) {
  if (!r) return r.error().to_string();
  if (const std::string* text = r->invalid_message_text()) return "InvalidMessage: " + *text;
  if (const std::string* text = r->service_unavailable_text()) return "ServiceUnavailable: " + *text;
  return outcome_text(*r);
}

// In front of a core's own handlers: records route statements (with their
// outcome) and delivered app messages, and hands everything on.
class WatchingHandlers final : public RPCOperationHandlers {
 public:
  WatchingHandlers(std::shared_ptr<RPCOperationHandlers> inner, std::shared_ptr<Watch> watch, std::size_t at)
      : inner_(std::move(inner)), watch_(std::move(watch)), at_(at) {}

#define LUMERK_ROUTE_SIM_FORWARD(NAME)                          \
  Awaitable<RPCNetworkResult<>> NAME(RPCMessage msg) override { \
    auto handling = inner_->NAME(std::move(msg));               \
    co_return co_await std::move(handling);                     \
  }
  LUMERK_ROUTE_SIM_FORWARD(process_status_q)
  LUMERK_ROUTE_SIM_FORWARD(process_find_node_q)
  LUMERK_ROUTE_SIM_FORWARD(process_app_call_q)
  LUMERK_ROUTE_SIM_FORWARD(process_get_value_q)
  LUMERK_ROUTE_SIM_FORWARD(process_set_value_q)
  LUMERK_ROUTE_SIM_FORWARD(process_watch_value_q)
  LUMERK_ROUTE_SIM_FORWARD(process_inspect_value_q)
  LUMERK_ROUTE_SIM_FORWARD(process_transact_begin_q)
  LUMERK_ROUTE_SIM_FORWARD(process_transact_command_q)
  LUMERK_ROUTE_SIM_FORWARD(process_validate_dial_info)
  LUMERK_ROUTE_SIM_FORWARD(process_value_changed)
  LUMERK_ROUTE_SIM_FORWARD(process_signal)
  LUMERK_ROUTE_SIM_FORWARD(process_return_receipt)
#undef LUMERK_ROUTE_SIM_FORWARD

  // Unrecorded, the core's own handling is handed back as it is: a timed
  // hop pays for no layer of the watch's.
  Awaitable<RPCNetworkResult<>> process_route_statement(RPCMessage msg) override {
    if (!watch_->recording_routes.load()) return inner_->process_route_statement(std::move(msg));
    return recorded_route_statement(std::move(msg));
  }

  RPCNetworkResult<> process_app_message(RPCMessage msg) override {
    MessageHeader header = msg.header;
    std::vector<uint8_t> message;
    if (const RPCStatement* s = msg.operation.kind().as_statement())
      if (const auto* app = std::get_if<RPCOperationAppMessage>(&s->detail().value)) message = app->fields().message;
    RPCNetworkResult<> outcome = inner_->process_app_message(std::move(msg));
    if (outcome && outcome->is_value()) {
      std::lock_guard lock(watch_->mutex);
      watch_->app_messages.push_back({at_, std::move(header), std::move(message)});
    }
    return outcome;
  }

 private:
  Awaitable<RPCNetworkResult<>> recorded_route_statement(RPCMessage msg) {
    SeenRoute seen{at_, msg.header, msg.signer, nullptr, std::nullopt, {}};
    if (const RPCStatement* s = msg.operation.kind().as_statement())
      if (const auto* route = std::get_if<RPCOperationRoute>(&s->detail().value)) {
        seen.safety_route = route->fields().safety_route;
        seen.routed = route->fields().operation;
      }
    auto handling = inner_->process_route_statement(std::move(msg));
    const RPCNetworkResult<> outcome = co_await std::move(handling);
    seen.outcome = routed_outcome_text(outcome);
    {
      std::lock_guard lock(watch_->mutex);
      watch_->routes.push_back(std::move(seen));
    }
    co_return outcome;
  }

  std::shared_ptr<RPCOperationHandlers> inner_;
  std::shared_ptr<Watch> watch_;
  std::size_t at_;
};

// What a route world is made with: how many cores (at least 8), and a
// change of every core's routing-domain hooks.
struct RouteWorldOptions {
  std::size_t core_count = kRouteCores;
  RoutingDomainHooksAdjuster adjust_routing_domain_hooks;
};

// Eight (or more) public cores that know each other, have published, and
// see every router as a live peer; the receiver's three-hop private route,
// assembled. The dead-route reports each core gave its application are
// kept.
struct RouteWorld {
  SimCores cores{79};
  std::size_t count = kRouteCores;
  std::shared_ptr<std::pair<std::mutex, std::vector<std::pair<std::size_t, DeadRouteReport>>>> dead_reports =
      std::make_shared<std::pair<std::mutex, std::vector<std::pair<std::size_t, DeadRouteReport>>>>();
  std::shared_ptr<Watch> watch = std::make_shared<Watch>();
  std::shared_ptr<std::atomic<int>> delivered = std::make_shared<std::atomic<int>>(0);
  // The route id the receiver's application was given with each message.
  std::shared_ptr<std::pair<std::mutex, std::vector<std::optional<RouteId>>>> delivered_route_ids =
      std::make_shared<std::pair<std::mutex, std::vector<std::optional<RouteId>>>>();
  // Every app message and dead-route report the receiver's application got.
  std::shared_ptr<std::pair<std::mutex, std::vector<LumerkUpdate>>> receiver_updates =
      std::make_shared<std::pair<std::mutex, std::vector<LumerkUpdate>>>();
  std::optional<RouteId> chosen_route_id;
  std::optional<PublicKey> chosen_route_key;
  // The receiver's route set and its key (once ready).
  const RouteId& route_id() const { return *chosen_route_id; }
  const PublicKey& route_key() const { return *chosen_route_key; }
  SharedPrivateRoute route;
  bool ready = false;

  explicit RouteWorld(RouteWorldOptions world = {}) : count(world.core_count) {
    for (std::size_t i = 0; i < count; ++i) {
      SimCoreOptions options;
      options.update_callback = std::make_shared<const UpdateCallbackFn>([dead = dead_reports, i](LumerkUpdate u) {
        if (u.kind() != LumerkUpdate::Kind::DeadRoutes) return;
        std::lock_guard lock(dead->first);
        dead->second.emplace_back(i, std::get<DeadRouteReport>(u.payload));
      });
      options.wrap_rpc_handlers = [watch = watch, i](std::shared_ptr<RPCOperationHandlers> inner) {
        return std::make_shared<WatchingHandlers>(std::move(inner), watch, i);
      };
      options.adjust_routing_domain_hooks =
          [adjust = world.adjust_routing_domain_hooks](RoutingDomainControllerHooks& hooks) {
            hooks.private_route_management = idle_tick_routine();
            if (adjust) adjust(hooks);
          };
      if (i == kRouteNoRelay)
        options.adjust_config = [](LumerkConfig& c) { c.capabilities.disable.push_back(kRouteCapabilityCode); };
      if (i == kRouteReceiver)
        options.update_callback =
            std::make_shared<const UpdateCallbackFn>([n = delivered, ids = delivered_route_ids, dead = dead_reports,
                                                      updates = receiver_updates, i](LumerkUpdate u) {
              if (u.kind() == LumerkUpdate::Kind::DeadRoutes) {
                {
                  std::lock_guard lock(dead->first);
                  dead->second.emplace_back(i, std::get<DeadRouteReport>(u.payload));
                }
                std::lock_guard lock(updates->first);
                updates->second.push_back(std::move(u));
                return;
              }
              if (u.kind() != LumerkUpdate::Kind::AppMessage) return;
              ++*n;
              {
                std::lock_guard lock(ids->first);
                ids->second.push_back(std::get<ReceivedAppMessage>(u.payload).private_route_id);
              }
              std::lock_guard lock(updates->first);
              updates->second.push_back(std::move(u));
            });
      if (!cores.add_core(options)) return;
    }
    if (!cores.attach_all()) return;
    cores.introduce_all();
    for (std::size_t i = 0; i < count; ++i)
      if (!publish(cores.core(i), cores.core((i + 1) % count))) return;
    // What each now knows of the others is their published peer info; one
    // status round makes every peer live at once (the cores' own pings may
    // leave a peer untried for a long while).
    cores.introduce_all();
    for (std::size_t i = 0; i < count; ++i)
      for (std::size_t j = 0; j < count; ++j) {
        if (i == j) continue;
        Result<std::optional<NodeRef>, ErrorReport> peer = core(i).routing_table()->lookup_node_ref(core(j).node_id());
        if (!peer || !*peer) continue;
        (void)cores.run(core(i).rpc()->rpc_call_status(Destination::direct(FilteredNodeRef(**peer))));
      }
    const auto all_ready = [&] {
      for (std::size_t i = 0; i < count; ++i)
        if (ready_route_peers(cores.core(i)) < count - 2) return false;
      return true;
    };
    if (!cores.run_until(all_ready, 60'000, 500)) {
      std::string counts;
      for (std::size_t i = 0; i < count; ++i) counts += " " + std::to_string(ready_route_peers(cores.core(i)));
      ADD_FAILURE() << "the routers never became live peers; live routers per core:" << counts;
      return;
    }

    const std::shared_ptr<RpcRouteStore> store = route_store(kRouteReceiver);
    APIResult<RouteForSafetySpec> chosen = cores.run(store->get_route_for_safety_spec(
        kCryptoKindLMK0, SafetySpec{std::nullopt, 3, Stability::Reliable, Sequencing::PreferUnordered},
        DirectionSet{Direction::Inbound}, std::vector<NodeId>{core(kRouteSender).node_id()}, true));
    EXPECT_TRUE(chosen) << chosen.error().to_string();
    if (!chosen) return;
    chosen_route_id = chosen->route_id;
    chosen_route_key = chosen->public_keys.typed_group_get(kCryptoKindLMK0);
    APIResult<SharedPrivateRoute> assembled = cores.run(store->assemble_private_route(route_key(), std::nullopt));
    EXPECT_TRUE(assembled) << assembled.error().to_string();
    if (!assembled) return;
    route = *assembled;
    ready = true;
  }

  SimCore& core(std::size_t i) { return cores.core(i); }
  std::shared_ptr<RpcRouteStore> route_store(std::size_t i) {
    return core(i).context().component_directory()->lookup<RpcRouteStore>();
  }
  // The receiver's route set: its hops (index 0 next to the receiver) and
  // secret.
  SharedAllocatedRouteInfo route_info() {
    const std::shared_ptr<RouteSpecStore> store = core(kRouteReceiver).routing_table()->route_spec_store();
    return store->allocated_route_info(route_id());
  }
  std::size_t index_of(const NodeId& id) {
    for (std::size_t i = 0; i < count; ++i)
      if (core(i).node_id() == id) return i;
    return count;
  }
  // The receiver's hops as core indices, the route's first hop first.
  std::vector<std::size_t> private_hops() {
    std::vector<std::size_t> out;
    const SharedAllocatedRouteInfo info = route_info();
    for (auto it = info->hop_node_refs.rbegin(); it != info->hop_node_refs.rend(); ++it)
      out.push_back(index_of(it->best_node_id()));
    return out;
  }

  RPCNetworkResult<> send(std::size_t from, SharedPrivateRoute to, SafetySelection selection, std::string text) {
    Destination dest = Destination::private_route(std::move(to), std::move(selection));
    return cores.run(
        core(from).rpc()->rpc_call_app_message(std::move(dest), std::vector<uint8_t>(text.begin(), text.end())));
  }
  // Waits until the receiver delivered `count` app messages and its last
  // route statement was handled.
  bool await_delivered(std::size_t count) {
    return cores.run_until([&] { return watch->app_count() >= count; }, 10'000, 10);
  }

  // The statement as `at` got it, its route or operation changed, handled
  // again by `at`'s own handler (the header of the real delivery).
  RPCNetworkResult<> replay(const SeenRoute& seen, SharedSafetyRoute safety_route, RoutedOperation operation,
                            std::optional<MessageHeader> header = std::nullopt) {
    RPCOperation op = RPCOperation::new_statement(
        RPCStatement(RPCStatementDetail{RPCOperationRoute(std::move(safety_route), std::move(operation))}),
        SenderPeerInfo{});
    RPCMessage msg{header ? std::move(*header) : seen.header, std::move(op), std::nullopt, nullptr};
    return cores.run(core(seen.at).rpc()->process_route_statement(std::move(msg)));
  }
};

}  // namespace lumerk::sim::testing
