#include "lumerk_core/net_base/types/routing_domain_sets.h"

namespace lumerk {

std::string_view to_string(RoutingDomain d) {
  return d == RoutingDomain::LocalNetwork ? "LocalNetwork" : "PublicInternet";
}

std::string_view routing_domain_short_name(RoutingDomain d) { return d == RoutingDomain::LocalNetwork ? "LOC" : "PUB"; }

std::optional<RoutingDomain> routing_domain_from_name(std::string_view name) {
  for (RoutingDomain d : kRoutingDomains)
    if (to_string(d) == name) return d;
  return std::nullopt;
}

}  // namespace lumerk
