// The records every send of the RPC layer leaves: on the peer's
// routing-table entry, on the safety route and the remote private route it
// went over, in the table's node-wide transfer totals, and in the online
// detector. Plain synchronous functions called by the tails of the sends;
// they never fail and never suspend.
//
// Locks, each taken alone except one nesting: an entry's lock (read for the
// routing domain and the ids, write for updates), each route record's
// statistics lock, the online detector's mutex. The sent record of a
// question or statement takes the table's transfer-accounting mutex while it
// holds the entry's write lock (entry lock first, then the mutex); nothing
// takes them the other way round.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/net_base/online_detector/online_detector.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"

namespace lumerk {

enum class RPCKind : uint8_t { Question, Statement, Answer };
// "Question", "Statement", "Answer"
std::string_view to_string(RPCKind kind);

// "Some(TransportKey { protocol_type: TCP, address_type: IPV4 })" or "None".
std::string debug_text(const std::optional<TransportKey>& transport);

// What the records reach beyond their arguments.
struct SendStatsParts {
  const RoutingTable& routing_table;
  // The network manager's.
  OnlineDetector& online_detector;
};

// The destination names a node without a routing domain: nothing was sent.
void record_node_unreachable(NodeRef node);

// The send failed: the hand-off's error (no transport) or a network result
// without a value (the transport of the contact method, when known).
void record_send_failure(const SendStatsParts& parts, RPCKind kind, Timestamp send_ts, FilteredNodeRef node_ref,
                         std::optional<TransportKey> transport, std::optional<AllocatedRouteRef> safety_route,
                         std::optional<RemoteRouteRef> remote_private_route);

// The message left over a flow of `transport`. `stats_node` is the
// destination's node of a send without a safety route.
void record_send_success(const RoutingTable& routing_table, RPCKind kind, Timestamp send_ts, ByteCount bytes,
                         FilteredNodeRef node_ref, std::optional<NodeRef> stats_node,
                         std::optional<AllocatedRouteRef> safety_route,
                         std::optional<RemoteRouteRef> remote_private_route, TransportKey transport);

// The node id of the remote route's first hop (of its LMK0 route): a
// first hop's node id, or the first id of its peer info; none otherwise.
std::optional<NodeId> remote_route_first_hop_node_id(const RemoteRouteRef& route);

// The owner of the remote route has seen our current PublicInternet node
// info. Internal "peer info is not yet published" before we have one.
APIResult<void> mark_remote_route_seen_our_node_info(const RoutingTable& routing_table, const RemoteRouteRef& route);

// The node ids an operation's routes involve: the safety route's hops, the
// reply route's unless it is the safety route (same key), and the remote
// route's first hop. Each once.
std::vector<NodeId> collect_route_node_ids(const std::optional<AllocatedRouteRef>& safety_route,
                                           const std::optional<AllocatedRouteRef>& reply_private_route,
                                           const std::optional<RemoteRouteRef>& remote_private_route);

}  // namespace lumerk
