// The target an operation to a destination names in its question: the
// node's best id, or the id the route store gives a private route on its
// import (the store's lock is taken for the import).
#pragma once

#include <string>

#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_coders/target.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_tools/result.h"

namespace lumerk {

// A private route is imported into the route store; its refusal's text is
// the error.
Result<Target, std::string> get_target(const Destination& destination, RpcRouteStore& route_store);

}  // namespace lumerk
