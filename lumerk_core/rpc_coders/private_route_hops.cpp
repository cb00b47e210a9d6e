#include <optional>
#include <string>

#include "lumerk_core/rpc_coders/private_safety_route.h"

namespace lumerk {

std::optional<NodeId> PrivateRoute::first_hop_id() const {
  const RouteHop* hop = std::get_if<RouteHop>(&hops.value);
  if (!hop) return std::nullopt;
  if (const NodeId* id = std::get_if<NodeId>(&hop->node.value)) return *id;
  const SharedPeerInfo& peer_info = std::get<SharedPeerInfo>(hop->node.value);
  if (!peer_info) return std::nullopt;
  return peer_info->node_ids().typed_group_get(public_key.kind());
}

std::string PrivateRoute::display_text() const {
  std::string out = "PR(" + public_key.to_string() + "+";
  if (std::holds_alternative<RouteHop>(hops.value)) {
    const std::optional<NodeId> id = first_hop_id();
    out += "->" + (id ? id->to_string() : std::string("None"));
  } else if (std::holds_alternative<RouteHopData>(hops.value)) {
    out += "->?";
  }
  return out + ")";
}

}  // namespace lumerk
