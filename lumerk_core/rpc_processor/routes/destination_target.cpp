#include "lumerk_core/rpc_processor/routes/destination_target.h"

#include <utility>

namespace lumerk {

Result<Target, std::string> get_target(const Destination& destination, RpcRouteStore& route_store) {
  if (const Destination::Direct* d = destination.as_direct()) return Target{d->node.node_ref().best_node_id()};
  if (const Destination::DialInfo* r = destination.as_dial_info()) return Target{r->node.best_node_id()};
  APIResult<RouteId> imported = route_store.import_remote_private_route(destination.as_private_route()->private_route);
  if (!imported) return err(imported.error().to_string());
  return Target{std::move(*imported)};
}

}  // namespace lumerk
