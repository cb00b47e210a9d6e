// Safety route selection: which of this node's allocated route sets serves
// an operation sent with a safety spec, as its safety route (Outbound) or
// as the private route its reply comes back over (Inbound).
//
// RouteSpecStore::get_route_for_safety_spec answers, in this order, with
// the safety spec's preferred route when it is still there, has a key of the kind
// and avoids the nodes to avoid; with the best fitting allocated route
// (select_allocated_route); or with a route it allocates under the store's
// allocation lock, so that requests arriving together share one new route.
// The selection itself runs under the cache's read lock and never waits.
#pragma once

#include <cstddef>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/net_base/types/sequencing.h"
#include "lumerk_core/net_base/routes/direction.h"
#include "lumerk_core/net_base/routes/safety_spec.h"

namespace lumerk {

struct AllocatedRouteInfo;

// What a route must be like to be chosen, built once per request.
struct RouteSelectionCriteria {
  // No hop may carry one of these ids.
  std::vector<NodeId> avoid_nodes;
  std::size_t min_hop_count = 1;
  std::size_t max_hop_count = 1;
  CryptoKind crypto_kind = kCryptoKindLMK0;
  Stability stability = Stability::Reliable;
  Sequencing sequencing = Sequencing::PreferOrdered;
  // The route must allow every one of them.
  DirectionSet directions;
};

// Whether a hop of the route has one of the ids (same kind, same bytes),
// each hop's ids read under its routing-table entry's lock.
bool route_contains_avoid_node(const AllocatedRouteInfo& route, const std::vector<NodeId>& avoid_nodes);

}  // namespace lumerk
