#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"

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

}  // namespace lumerk
