#include "lumerk_core/rpc_processor/sender_peer_info.h"

#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/send_path_registry.h"

namespace lumerk {

SenderPeerInfo sender_peer_info_for(const RoutingTable& routing_table, const Destination& destination) {
  const std::optional<UnsafeRoutingInfo> unsafe = destination.get_unsafe_routing_info(routing_table);
  if (!unsafe || !unsafe->opt_node || !unsafe->opt_routing_domain) return {};
  const NodeRef& target = *unsafe->opt_node;
  const RoutingDomain domain = *unsafe->opt_routing_domain;

  SenderPeerInfo out;
  out.target_node_info_ts = target.operate([&](const BucketEntryInner& e) -> Timestamp {
    const SharedPeerInfo& info = e.peer_info(domain);
    return info ? info->node_info().timestamp() : 0;
  });
  SharedPeerInfo own = routing_table.own_peer_info(domain);
  if (!own) return out;
  const bool seen = target.operate([&](const BucketEntryInner& e) { return e.has_seen_our_node_info_ts(domain, own); });
  if (!seen) out.opt_peer_info = std::move(own);
  return out;
}

SenderPeerInfo RPCProcessor::sender_peer_info_for(const Destination& destination) const {
  const std::shared_ptr<RoutingTable> routing_table =
      send_path_component<RoutingTable>(*deps_.registry, "no routing table in the registry");
  return lumerk::sender_peer_info_for(*routing_table, destination);
}

}  // namespace lumerk
