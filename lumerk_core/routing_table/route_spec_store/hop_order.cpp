#include "lumerk_core/routing_table/route_spec_store/hop_order.h"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>

#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/tools.h"

namespace lumerk {
namespace hop_order {
namespace {

// Adds the holder's blocks to the order's set; false when one was there.
bool hop_order_add_blocks(std::unordered_set<Address>& seen, const DialInfoHolder& holder, std::size_t prefix) {
  for (const Address& block : holder.ip_blocks(prefix))
    if (!seen.insert(block).second) return false;
  return true;
}

bool hop_order_add_id(std::unordered_set<NodeId>& seen, const NodeId& id) { return seen.insert(id).second; }

// Heap's method over the tail places 1 .. m of `order` (place 0 is fixed).
bool hop_order_heap_visit(std::vector<std::size_t>& order, std::size_t m, const HopOrderCheck& check,
                          std::optional<SequenceOrderingSet>& accepted) {
  if (m == 1) {
    accepted = check(order);
    return accepted.has_value();
  }
  for (std::size_t i = 1; i <= m; ++i) {
    if (hop_order_heap_visit(order, m - 1, check, accepted)) return true;
    std::swap(order[m], order[m % 2 == 1 ? 1 : i]);
  }
  return false;
}

}  // namespace

std::optional<HopOrder> walk_hop_orders(std::size_t start, std::size_t hop_count, const HopOrderCheck& check) {
  std::vector<std::size_t> order(hop_count);
  for (std::size_t i = 0; i < hop_count; ++i) order[i] = start + i;
  std::optional<SequenceOrderingSet> accepted;
  if (hop_count <= 2) {
    accepted = check(order);
  } else if (!hop_order_heap_visit(order, hop_count - 1, check, accepted)) {
    return std::nullopt;
  }
  if (!accepted) return std::nullopt;
  return HopOrder{std::move(order), *accepted};
}

HopOrderCheck make_hop_order_check(const HopOrderInputs& inputs, int uniqueness_level, int relay_level) {
  // The candidates' peer infos, collected once per check; a candidate
  // without one is a broken invariant (the allocation's filter keeps them
  // out).
  auto peer_infos = std::make_shared<std::vector<SharedPeerInfo>>();
  peer_infos->reserve(inputs.candidates->size());
  for (const get_nodes::Snapshot& c : *inputs.candidates) {
    SharedPeerInfo info = c ? get_nodes::snapshot_peer_info(*c, RoutingDomain::PublicInternet) : nullptr;
    peer_infos->push_back(unwrap_or_log(info ? std::optional(info) : std::nullopt));
  }
  RouteAllocationDomain::RelayCandidateTest relay_test;
  if (relay_level != 2) relay_test = inputs.domain->relay_candidate_test();

  return [&inputs, peer_infos, relay_test = std::move(relay_test), uniqueness_level,
          relay_level](const std::vector<std::size_t>& order) -> std::optional<SequenceOrderingSet> {
    const std::vector<get_nodes::Snapshot>& candidates = *inputs.candidates;
    // 1. The hop sequence of no allocated route.
    if (uniqueness_level != 2) {
      std::vector<uint8_t> key;
      for (std::size_t h : order) {
        const std::optional<NodeId> id = candidates[h]->node_ids.typed_group_get(inputs.first_kind);
        if (!id) return std::nullopt;
        key.insert(key.end(), id->bytes().begin(), id->bytes().end());
      }
      if (inputs.cache->hop_cache_count(key) != 0) return std::nullopt;
    }
    // 2. No address block twice: a hop's own addresses, then each of its
    // relays', count once each.
    if (uniqueness_level == 0) {
      std::unordered_set<Address> blocks;
      for (std::size_t h : order) {
        const NodeInfo& info = (*peer_infos)[h]->node_info();
        if (!hop_order_add_blocks(blocks, info, inputs.ip6_prefix_size)) return std::nullopt;
        for (const RelayInfo& relay : info.relay_info_list())
          if (!hop_order_add_blocks(blocks, relay, inputs.ip6_prefix_size)) return std::nullopt;
      }
    }
    // 3. No node twice: no hop is another, relays another or shares its
    // relay.
    {
      std::unordered_set<NodeId> ids;
      for (std::size_t h : order) {
        for (const NodeId& id : candidates[h]->node_ids)
          if (!hop_order_add_id(ids, id)) return std::nullopt;
        for (const RelayInfo& relay : (*peer_infos)[h]->node_info().relay_info_list())
          for (const NodeId& id : relay.node_ids())
            if (!hop_order_add_id(ids, id)) return std::nullopt;
      }
    }
    // 4. Reachability along the chain, per direction, narrowing the
    // orderings.
    SequenceOrderingSet orderings{SequenceOrdering::Unordered, SequenceOrdering::Ordered};
    auto reach = [&](const SharedPeerInfo& a, const SharedPeerInfo& b) {
      if (!inputs.domain->has_contact_method(a, b, inputs.sequencing)) return false;
      if (orderings.contains(SequenceOrdering::Unordered) &&
          !inputs.domain->has_contact_method(a, b, Sequencing::PreferUnordered))
        orderings.erase(SequenceOrdering::Unordered);
      if (orderings.contains(SequenceOrdering::Ordered) &&
          !inputs.domain->has_contact_method(a, b, Sequencing::EnsureOrdered))
        orderings.erase(SequenceOrdering::Ordered);
      return true;
    };
    if (inputs.directions.contains(Direction::Outbound)) {
      SharedPeerInfo previous = inputs.own_peer_info;
      for (std::size_t h : order) {
        if (!reach(previous, (*peer_infos)[h])) return std::nullopt;
        previous = (*peer_infos)[h];
      }
    }
    if (inputs.directions.contains(Direction::Inbound)) {
      SharedPeerInfo previous = inputs.own_peer_info;
      for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (!reach(previous, (*peer_infos)[*it])) return std::nullopt;
        previous = (*peer_infos)[*it];
      }
    }
    // 5. The hops that must be able to relay.
    if (relay_level == 0) {
      for (std::size_t h : order)
        if (!relay_test(*candidates[h])) return std::nullopt;
    } else if (relay_level == 1) {
      if (!relay_test(*candidates[order.back()])) return std::nullopt;
    }
    // A chain reachable in no ordering carries nothing: the walk goes on.
    if (orderings.empty()) return std::nullopt;
    return orderings;
  };
}

}  // namespace hop_order

std::optional<HopOrder> find_hop_order(const HopOrderInputs& inputs) {
  const std::size_t count = inputs.candidates->size();
  if (inputs.hop_count == 0 || count < inputs.hop_count) return std::nullopt;
  const std::size_t n_starts = count - inputs.hop_count + 1;
  std::size_t start = 0;
  for (int u = 0; u <= 2; ++u) {
    for (int r = 0; r <= 2; ++r) {
      const hop_order::HopOrderCheck check = hop_order::make_hop_order_check(inputs, u, r);
      for (std::size_t i = 0; i < n_starts; ++i) {
        std::optional<HopOrder> found = hop_order::walk_hop_orders((start + i) % n_starts, inputs.hop_count, check);
        if (found) return found;
      }
    }
    if (u < 2) start = (inputs.draw ? inputs.draw() : random_u32()) % n_starts;
  }
  return std::nullopt;
}

}  // namespace lumerk
