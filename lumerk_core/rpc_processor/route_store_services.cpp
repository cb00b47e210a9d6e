#include "lumerk_core/rpc_processor/route_store_services.h"

namespace lumerk {

std::string AllocatedRouteRef::debug_text() const {
  return "AllocatedRouteRef { set_id: " + set_id.to_string() + ", route_key: " + route_key.to_string() + " }";
}

std::string RemoteRouteRef::debug_text() const {
  return "RemoteRouteRef { set_id: " + set_id.to_string() + ", route_key: " + route_key.to_string() + " }";
}

std::string debug_text(const std::optional<AllocatedRouteRef>& r) {
  return r ? "Some(" + r->debug_text() + ")" : std::string("None");
}

std::string debug_text(const std::optional<RemoteRouteRef>& r) {
  return r ? "Some(" + r->debug_text() + ")" : std::string("None");
}

APIResult<RouteId> NoRouteStore::import_remote_private_route(SharedPrivateRoute) {
  return err(LumerkAPIError::try_again(kNoRoutes));
}

Awaitable<APIResult<RouteForSafetySpec>> NoRouteStore::get_route_for_safety_spec(CryptoKind, SafetySpec, DirectionSet,
                                                                               std::vector<NodeId>, bool) {
  co_return err(LumerkAPIError::try_again(kNoRoutes));
}

Awaitable<APIResult<SharedPrivateRoute>> NoRouteStore::assemble_private_route(PublicKey, std::optional<bool>) {
  co_return err(LumerkAPIError::try_again(kNoRoutes));
}

Awaitable<APIResult<SharedCompiledRoute>> NoRouteStore::compile_safety_route(SafetySelection, SharedPrivateRoute,
                                                                            std::optional<PublicKey>) {
  co_return err(LumerkAPIError::try_again(kNoRoutes));
}

}  // namespace lumerk
