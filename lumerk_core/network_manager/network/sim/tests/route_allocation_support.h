// Route allocation as a core's own callers make it, for the tests that
// allocate route sets on simulated cores themselves, and the live peers
// an allocation can choose hops from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/route_allocation_domain.h"
#include "lumerk_core/rpc_processor/operations/rpc_status.h"

namespace lumerk::sim::testing {

// The capability of a core that serves as a route hop.
inline const Capability kRouteCapabilityCode = Capability::from_chars("ROUT");

// How many of the core's live peers (Unreliable or better) offer to be
// route hops in the public internet: the candidates of an allocation.
inline std::size_t ready_route_peers(const SimCore& core) {
  const auto entries = core.routing_table()->get_entries_with_min_state(raw_timestamp(), BucketEntryState::Unreliable);
  return static_cast<std::size_t>(std::count_if(entries->entries.begin(), entries->entries.end(), [](const auto& e) {
    auto domain = e->domains.find(RoutingDomain::PublicInternet);
    return domain != e->domains.end() && domain->second.peer_info &&
           domain->second.peer_info->node_info().has_capability(kRouteCapabilityCode);
  }));
}
// Asks every other core `at` knows for its status, all at once, until at
// least `count` of them are live route hops in `at`'s table (its own pings
// may leave a peer untried for long); whether they got there.
inline bool make_route_peers_live(SimCores& cores, const SimCore& at, std::size_t count) {
  for (int round = 0; round < 10 && ready_route_peers(at) < count; ++round)
    cores.run([&]() -> Awaitable<void> {
      std::vector<MustJoinHandle<RPCResult<StatusOutcome>>> asking;
      for (std::size_t i = 0; i < cores.size(); ++i) {
        if (&cores.core(i) == &at) continue;
        Result<std::optional<NodeRef>, ErrorReport> peer = at.routing_table()->lookup_node_ref(cores.core(i).node_id());
        if (!peer || !*peer) continue;
        asking.push_back(
            spawn("route peer status", at.rpc()->rpc_call_status(Destination::direct(FilteredNodeRef(**peer)))));
      }
      for (MustJoinHandle<RPCResult<StatusOutcome>>& status : asking) (void)co_await status.join();
    }());
  return ready_route_peers(at) >= count;
}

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
