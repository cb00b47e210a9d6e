// Safety route selection: the preferred route, the ranked choice among the
// allocated routes that fit, and the shared allocation when none does.
#include "lumerk_core/routing_table/route_spec_store/route_select.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"

namespace lumerk {

namespace {

// One allocated route that fits, with what the ranking reads of its
// statistics (taken once, under the route's statistics lock).
struct SelectionCandidate {
  const RouteId* id = nullptr;
  const AllocatedRouteInfo* info = nullptr;
  bool fresh = false;
  bool stable = false;
  TimestampDuration latency = 0;
};

bool route_select_has_kind(const std::vector<PublicKey>& keys, CryptoKind kind) {
  return std::any_of(keys.begin(), keys.end(), [&](const PublicKey& k) { return k.kind() == kind; });
}

// Fresh first, then meeting the stability, then faster (an unmeasured
// latency last); the id last, so that equal routes keep one order from
// call to call and the rotation walks through all of them.
bool route_select_ranks_before(const SelectionCandidate& a, const SelectionCandidate& b) {
  if (a.fresh != b.fresh) return a.fresh;
  if (a.stable != b.stable) return a.stable;
  if (a.latency != b.latency) return latency_ranks_before(a.latency, b.latency);
  return *a.id < *b.id;
}

}  // namespace

bool route_contains_avoid_node(const AllocatedRouteInfo& route, const std::vector<NodeId>& avoid_nodes) {
  for (const NodeId& avoid : avoid_nodes)
    for (const NodeRef& hop : route.hop_node_refs)
      if (hop.has_node_id(avoid.kind(), avoid.value())) return true;
  return false;
}

std::optional<AllocatedRoute> RouteSpecStoreCache::select_allocated_route(const RouteSelectionCriteria& criteria,
                                                                          std::atomic<uint64_t>& cursor,
                                                                          Timestamp now) const {
  std::vector<SelectionCandidate> candidates;
  for (const auto& entry : allocated_route_infos_) {
    // Named apart, not bound: the statistics lambda below captures them.
    const auto& id = entry.first;
    const auto& info = entry.second;
    SelectionCandidate candidate{&id, info.get()};
    bool usable = false;
    info->stats.read([&](const RouteStats& s) {
      usable = s.usable_for_sequencing(info->dead.load(), info->orderings, criteria.sequencing);
      candidate.fresh = std::all_of(kSequenceOrderings.begin(), kSequenceOrderings.end(), [&](SequenceOrdering o) {
        return !info->orderings.contains(o) || s.is_reliable(o, now);
      });
      candidate.latency = s.latency().average;
    });
    if (!usable) continue;
    const std::size_t hops = info->hop_node_refs.size();
    if (hops < criteria.min_hop_count || hops > criteria.max_hop_count) continue;
    if (!criteria.directions.is_subset_of(info->directions)) continue;
    if (!route_select_has_kind(info->public_keys, criteria.crypto_kind)) continue;
    if (info->published.load()) continue;
    if (route_contains_avoid_node(*info, criteria.avoid_nodes)) continue;
    candidate.stable = stability_meets(info->stability, criteria.stability);
    candidates.push_back(candidate);
  }
  if (candidates.empty()) return std::nullopt;

  std::sort(candidates.begin(), candidates.end(), route_select_ranks_before);
  const std::size_t best =
      static_cast<std::size_t>(std::find_if(candidates.begin(), candidates.end(),
                                            [](const SelectionCandidate& c) { return !c.fresh || !c.stable; }) -
                               candidates.begin());
  std::size_t index = 0;
  if (best > 1) index = static_cast<std::size_t>(cursor.fetch_add(1) % best);
  const SelectionCandidate& chosen = candidates[index];
  return AllocatedRoute{chosen.info->public_keys, *chosen.id};
}

Awaitable<APIResult<AllocatedRoute>> RouteSpecStore::get_route_for_safety_spec(RouteAllocationContext context,
                                                                               CryptoKind kind, SafetySpec spec,
                                                                               DirectionSet directions,
                                                                               std::vector<NodeId> avoid_nodes,
                                                                               bool no_widening) {
  const std::size_t max_hops = hop_counts_.max_route_hop_count;
  if (spec.hop_count == 0)
    co_return err(LumerkAPIError::invalid_argument("safety route hop count is zero", "hop_count", 0));
  if (spec.hop_count > max_hops)
    co_return err(LumerkAPIError::invalid_argument("safety route hop count too long", "hop_count", spec.hop_count));
  std::size_t hop_count = static_cast<std::size_t>(spec.hop_count);
  if (!no_widening && hop_count < hop_counts_.widening_limit()) hop_count = std::min(2 * hop_count, max_hops);
  const RouteSelectionCriteria criteria{std::move(avoid_nodes), hop_count,       hop_count, kind,
                                        spec.stability,         spec.sequencing, directions};

  std::optional<AsyncMutexGuard<std::monostate>> allocation;
  {
    std::shared_lock cache_lock(cache_mutex_);
    if (spec.preferred_route) {
      const SharedAllocatedRouteInfo preferred = cache_->allocated_route_info(*spec.preferred_route);
      if (preferred && route_select_has_kind(preferred->public_keys, kind) &&
          !route_contains_avoid_node(*preferred, criteria.avoid_nodes))
        co_return AllocatedRoute{preferred->public_keys, *spec.preferred_route};
    }
    if (std::optional<AllocatedRoute> found = cache_->select_allocated_route(criteria, selection_cursor_, now()))
      co_return std::move(*found);
    // Tried while the cache lock is still held; waited for only after it
    // is released.
    allocation = allocation_lock_->try_lock();
  }
  if (!allocation) {
    auto locking = allocation_lock_->lock();
    allocation.emplace(co_await std::move(locking));
    // Whoever held the lock may just have allocated what fits.
    std::shared_lock cache_lock(cache_mutex_);
    if (std::optional<AllocatedRoute> found = cache_->select_allocated_route(criteria, selection_cursor_, now()))
      co_return std::move(*found);
  }

  // Before the routing table, the crypto component and the public
  // internet's controller are all there nothing can be allocated.
  if (!context.routing_table || !context.domain || !context.crypto) co_return err(LumerkAPIError::not_initialized());
  // A route made here serves as a safety route and as a reply route alike.
  context.max_route_hop_count = max_hops;
  RouteAllocationRequest request;
  request.crypto_kinds = {kCryptoKindLMK0};
  request.stability = spec.stability;
  request.sequencing = spec.sequencing;
  request.hop_count = hop_count;
  request.directions = DirectionSet{Direction::Inbound, Direction::Outbound};
  request.avoid_nodes = criteria.avoid_nodes;
  request.automatic = true;
  auto allocating = allocate_route(std::move(context), std::move(request));
  APIResult<AllocatedRoute> allocated = co_await std::move(allocating);
  co_return allocated;
}

}  // namespace lumerk
