// What an outgoing operation tells its target about us: our published peer
// info of the target's routing domain, only for a node reached directly in
// a known domain that has not yet acknowledged our current node info, and
// the timestamp of the target's node info as our table holds it.
#pragma once

#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_coders/operations/operation.h"
#include "lumerk_core/routing_table/node_refs/destination.h"

namespace lumerk {

// Empty for a destination behind a safety route, a private route, or a node
// without a routing domain. Each lock is held for one read only.
SenderPeerInfo sender_peer_info_for(const RoutingTable& routing_table, const Destination& destination);

}  // namespace lumerk
