#include "lumerk_core/rpc_processor/routes/request_targets.h"

#include "lumerk_core/routing_table/routing_domains/address_scope.h"

namespace lumerk {

bool request_target_allowed(RoutingDomain domain, const DialInfo& dial_info) {
  if (dial_info.port() == 0) return false;
  if (domain == RoutingDomain::PublicInternet) return address_is_publicly_routable(dial_info.address());
  return dial_info_is_valid(dial_info);
}

}  // namespace lumerk
