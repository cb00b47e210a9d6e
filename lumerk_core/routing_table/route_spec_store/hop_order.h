// The hop-order search of route allocation: among the ranked candidates, an
// order of hop_count of them in which no two hops are one node, relay each
// other or share a relay, whose hop sequence no allocated route has, whose
// hops lie in distinct address blocks, in which each node reaches the next
// in the required directions, and whose hops can relay. The uniqueness and
// relay requirements are relaxed level by level when nothing fits.
//
// Synchronous; the caller holds the route store cache's read lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "lumerk_core/routing_table/node_refs/get_nodes.h"
#include "lumerk_core/net_base/routes/direction.h"
#include "lumerk_core/routing_table/route_spec_store/route_allocation.h"

namespace lumerk {

class RouteSpecStoreCache;

// Positions in the candidate list, first hop first, and the orderings in
// which the chain is reachable (never empty).
struct HopOrder {
  std::vector<std::size_t> hops;
  SequenceOrderingSet orderings;
};

struct HopOrderInputs {
  // Best first; each with a public internet peer info.
  const std::vector<get_nodes::Snapshot>* candidates = nullptr;
  std::size_t hop_count = 1;
  DirectionSet directions;
  Sequencing sequencing = Sequencing::PreferUnordered;
  // Names the hop sequence in the hop cache.
  CryptoKind first_kind = kCryptoKindLMK0;
  SharedPeerInfo own_peer_info;
  const RouteSpecStoreCache* cache = nullptr;
  const RouteAllocationDomain* domain = nullptr;
  std::size_t ip6_prefix_size = 56;
  // The random start of the relaxed uniqueness levels; absent: the
  // toolkit's.
  std::function<uint32_t()> draw;
};

// Uniqueness levels 0, 1, 2 (outer) by relay levels 0, 1, 2 (inner): the
// first order any of them accepts, or none.
std::optional<HopOrder> find_hop_order(const HopOrderInputs& inputs);

namespace hop_order {

// Accepts an order (positions, first hop first) with its orderings.
using HopOrderCheck = std::function<std::optional<SequenceOrderingSet>(const std::vector<std::size_t>& order)>;

// The window start .. start + hop_count − 1: one or two hops in their own
// order only; more with the first hop fixed and the tail permuted by Heap's
// method. The first accepted order, or none.
std::optional<HopOrder> walk_hop_orders(std::size_t start, std::size_t hop_count, const HopOrderCheck& check);

// The check of one (uniqueness, relay) level pair over the candidates.
HopOrderCheck make_hop_order_check(const HopOrderInputs& inputs, int uniqueness_level, int relay_level);

}  // namespace hop_order

}  // namespace lumerk
