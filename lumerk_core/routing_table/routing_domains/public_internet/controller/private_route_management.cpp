// Private route management: one run of the task and the readiness count,
// and the public internet controller's binding of both to its routing
// table.
#include "lumerk_core/routing_table/routing_domains/public_internet/controller/private_route_management.h"

#include <algorithm>
#include <optional>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/route_allocation_domain.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_controller.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

namespace {

constexpr std::string_view kPrivateRouteManagementLog = "rtab";

// Allocates up to `attempts` routes of the class one after the other, each
// under the allocation lock. False once an error other than TryAgain ended
// the allocations; that error is left in `failure`.
Awaitable<bool> top_up_class(const PrivateRouteManagementParts& parts, std::size_t hop_count, std::size_t attempts,
                             std::vector<RouteId>& allocated, std::optional<LumerkAPIError>& failure) {
  for (std::size_t i = 0; i < attempts; ++i) {
    APIResult<AllocatedRoute> route = err(LumerkAPIError::not_initialized());
    {
      auto locking = parts.store->operation_lock().lock();
      AsyncMutexGuard<std::monostate> held = co_await std::move(locking);
      if (parts.allocate_route) {
        auto allocating = parts.allocate_route(managed_route_request(hop_count));
        route = co_await std::move(allocating);
      }
    }
    if (route) {
      allocated.push_back(std::move(route->id));
      continue;
    }
    if (route.error().variant() == LumerkAPIError::Variant::TryAgain) {
      core_log(log::Level::Debug, kPrivateRouteManagementLog, parts.store->log_key(),
               [&] { return "Route allocation unavailable: " + std::string(route.error().message()); });
      continue;
    }
    failure = std::move(route.error());
    co_return false;
  }
  co_return true;
}

// short 1, long 1, short 2, long 2, ...
std::vector<RouteId> interleave(const std::vector<RouteId>& a, const std::vector<RouteId>& b) {
  std::vector<RouteId> out;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size()) out.push_back(a[i]);
    if (i < b.size()) out.push_back(b[i]);
  }
  return out;
}

Awaitable<void> build_tests(const PrivateRouteManagementParts& parts, std::vector<RouteId> routes, Timestamp cur_ts,
                            uint64_t priority) {
  if (routes.empty() || !parts.build_route_tests) co_return;
  auto building = parts.build_route_tests(std::move(routes), cur_ts, priority);
  co_await std::move(building);
}

}  // namespace

RouteAllocationRequest managed_route_request(std::size_t hop_count) {
  RouteAllocationRequest request;
  request.crypto_kinds = {kCryptoKindLMK0};
  request.hop_count = hop_count;
  request.stability = Stability::Reliable;
  request.sequencing = Sequencing::PreferOrdered;
  request.directions = DirectionSet{Direction::Inbound, Direction::Outbound};
  request.automatic = true;
  return request;
}

bool enough_safety_routes(const RouteHopClasses& classes, const RouteClassCounts& answered) {
  if (answered.short_count < kReadyRoutesPerClass) return false;
  return classes.single() || answered.long_count >= kReadyRoutesPerClass;
}

Awaitable<Result<void, ErrorReport>> run_private_route_management(const PrivateRouteManagementParts& parts,
                                                                  Timestamp cur_ts) {
  RouteSpecStore& store = *parts.store;

  // Expired and dead routes go; stale ones are tested.
  auto testing = build_tests(parts, store.expire_and_select_routes_to_test(cur_ts), cur_ts, kOwnRouteTestPriority);
  co_await std::move(testing);

  // Keepalives of the orderings due for one.
  std::vector<PingValidation> checks;
  if (parts.build_keepalive_checks)
    for (RouteKeepaliveCandidate& route : store.keepalive_candidates(cur_ts)) {
      auto building = parts.build_keepalive_checks(std::move(route), cur_ts, kOwnRouteTestPriority);
      std::vector<PingValidation> built = co_await std::move(building);
      std::move(built.begin(), built.end(), std::back_inserter(checks));
    }
  if (!checks.empty() && parts.enqueue_ping_validations)
    parts.enqueue_ping_validations(kRouteKeepaliveBatchName, std::move(checks));

  // Top-up, the short class first. With both classes of one hop count
  // there is only the one.
  const RouteHopClasses classes = store.route_hop_classes();
  const RouteClassCounts counts = store.count_unpublished_automatic_routes();
  std::vector<RouteId> new_short, new_long;
  std::optional<LumerkAPIError> failure;
  const auto missing = [](std::size_t count) {
    return count < kManagedRoutesPerClass ? kManagedRoutesPerClass - count : 0;
  };
  auto short_top_up = top_up_class(parts, classes.short_hop_count, missing(counts.short_count), new_short, failure);
  if (co_await std::move(short_top_up) && !classes.single()) {
    auto long_top_up = top_up_class(parts, classes.long_hop_count, missing(counts.long_count), new_long, failure);
    co_await std::move(long_top_up);
  }

  auto testing_new = build_tests(parts, interleave(new_short, new_long), cur_ts, kOwnRouteTestPriority);
  co_await std::move(testing_new);

  auto testing_remote = build_tests(parts, store.remote_routes_to_test(cur_ts), cur_ts, kRemoteRouteTestPriority);
  co_await std::move(testing_remote);

  store.report_dead_routes();
  if (failure) co_return err(ErrorReport::from_api_error(std::move(*failure)));
  co_return Result<void, ErrorReport>{};
}

// --- the public internet controller's binding ---

Awaitable<Result<void, ErrorReport>> PublicInternetRoutingDomainController::private_route_management_task_routine(
    StopToken, Timestamp, Timestamp cur_ts) {
  const std::shared_ptr<RoutingTable> table = registry_component<RoutingTable>(registry());
  PrivateRouteManagementParts parts;
  parts.store = table->route_spec_store();
  parts.build_route_tests = [table](std::vector<RouteId> routes, Timestamp ts, uint64_t priority) -> Awaitable<void> {
    auto building = table->build_route_tests(std::move(routes), ts, priority);
    co_await std::move(building);
  };
  parts.build_keepalive_checks = [table, store = parts.store](
                                     RouteKeepaliveCandidate route, Timestamp ts,
                                     uint64_t priority) -> Awaitable<std::vector<PingValidation>> {
    auto building =
        table->build_allocated_route_tests(store, RouteTestRequest{route.id, route.orderings, true}, ts, priority);
    co_return co_await std::move(building);
  };
  parts.enqueue_ping_validations = [table](std::string_view name, std::vector<PingValidation> checks) {
    table->enqueue_ping_validations(std::string(name), std::move(checks));
  };
  parts.allocate_route = [table, store = parts.store, registry = registry(), self = shared_from_this()](
                             RouteAllocationRequest request) -> Awaitable<APIResult<AllocatedRoute>> {
    RouteAllocationContext context;
    context.routing_table = table;
    context.domain = std::make_shared<PublicInternetRouteAllocationDomain>(self);
    context.crypto = registry_component<Crypto>(registry);
    auto allocating = store->allocate_route(std::move(context), std::move(request));
    co_return co_await std::move(allocating);
  };
  if (hooks_.hold_route_allocations && hooks_.hold_route_allocations())
    parts.allocate_route = [](RouteAllocationRequest) -> Awaitable<APIResult<AllocatedRoute>> {
      co_return err(LumerkAPIError::try_again("route allocations are held"));
    };
  auto running = run_private_route_management(parts, cur_ts);
  co_return co_await std::move(running);
}

std::vector<RouteId> PublicInternetRoutingDomainController::expire_and_select_routes_to_test(Timestamp cur_ts) {
  return registry_component<RoutingTable>(registry())->route_spec_store()->expire_and_select_routes_to_test(cur_ts);
}

std::vector<RouteKeepaliveCandidate> PublicInternetRoutingDomainController::select_routes_for_keepalive(
    Timestamp cur_ts) const {
  return registry_component<RoutingTable>(registry())->route_spec_store()->keepalive_candidates(cur_ts);
}

bool PublicInternetRoutingDomainController::has_enough_safety_routes() const {
  if (hooks_.safety_route_counts) {
    const auto [short_count, long_count] = hooks_.safety_route_counts();
    return enough_safety_routes(RouteHopClasses{1, 2}, RouteClassCounts{short_count, long_count});
  }
  const std::shared_ptr<RouteSpecStore> store = registry_component<RoutingTable>(registry())->route_spec_store();
  return enough_safety_routes(store->route_hop_classes(), store->count_answered_automatic_routes());
}

}  // namespace lumerk
