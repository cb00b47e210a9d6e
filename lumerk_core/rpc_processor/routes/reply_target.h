// rpc_processor/routes/: the roads of a question and its answer: the Route
// statement and its hop signatures, the reply targets, the targets of a
// destination and of a peer's request, and the route store as the send path
// sees it.
//
// The reply target of a question: straight back to the sender, or a
// private route of this node for the answer (selected or allocated in the
// route store and assembled, or a one-hop stub to this node itself).
#pragma once

#include <memory>

#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_coders/operations/operation.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// The destination is copied: the call may outlive the caller's one. Route
// store failures come through rpc_result_from_api_result.
Awaitable<RPCNetworkResult<RespondTo>> destination_respond_to(std::shared_ptr<const RoutingTable> routing_table,
                                                              std::shared_ptr<RpcRouteStore> route_store,
                                                              Destination destination);

}  // namespace lumerk
