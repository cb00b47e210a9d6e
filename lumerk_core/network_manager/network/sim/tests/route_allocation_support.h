// Route allocation as a core's own callers make it, for the tests that
// allocate route sets on simulated cores themselves.
#pragma once

#include <utility>

#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/route_allocation_domain.h"

namespace lumerk::sim::testing {

// What the core's own callers allocate with: its routing table, its crypto
// component and the public internet as the allocation reads it.
inline RouteAllocationContext allocation_context(const SimCore& core) {
  RouteAllocationContext context;
  context.routing_table = core.routing_table();
  context.crypto = registry_crypto(core.context());
  context.domain = public_internet_route_allocation_domain(*core.routing_table());
  return context;
}

// Allocates `request` under the store's allocation lock, as safety route
// selection and the custom route flow do.
inline Awaitable<APIResult<AllocatedRoute>> allocate_locked(const SimCore& core, RouteAllocationRequest request) {
  const std::shared_ptr<RouteSpecStore> store = core.routing_table()->route_spec_store();
  auto locking = store->operation_lock().lock();
  AsyncMutexGuard<std::monostate> held = co_await std::move(locking);
  auto allocating = store->allocate_route(allocation_context(core), std::move(request));
  co_return co_await std::move(allocating);
}

}  // namespace lumerk::sim::testing
