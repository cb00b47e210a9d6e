// The routing table's side of route hops: a hop's node, named by id or by
// its whole peer info, as a reference to its entry.
#include <string>
#include <variant>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

std::optional<NodeRef> RoutingTable::node_ref_for_route_hop(
    const std::variant<NodeId, SharedPeerInfo>& route_node) const {
  if (const NodeId* id = std::get_if<NodeId>(&route_node)) {
    Result<std::optional<NodeRef>, ErrorReport> found = lookup_node_ref(*id);
    if (!found) {
      core_log(log::Level::Debug, "rtab", log_key(),
               [&] { return "failed to look up route node: " + found.error().to_string(); });
      return std::nullopt;
    }
    return std::move(*found);
  }
  const SharedPeerInfo& peer_info = std::get<SharedPeerInfo>(route_node);
  if (!peer_info) {
    core_log(log::Level::Debug, "rtab", log_key(), "failed to register route node: no peer info");
    return std::nullopt;
  }
  Result<FilteredNodeRef, ErrorReport> registered = register_node_with_peer_info(peer_info, false);
  if (!registered) {
    core_log(log::Level::Debug, "rtab", log_key(),
             [&] { return "failed to register route node: " + registered.error().to_string(); });
    return std::nullopt;
  }
  return registered->node_ref();
}

}  // namespace lumerk
