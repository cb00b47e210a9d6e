// Events the routing table and its parts post on the event bus.
#pragma once

#include <vector>

#include "lumerk_core/crypto/typed_key.h"
#include "lumerk_core/network_manager/types/routing_domain.h"

namespace lumerk {

// A route set was allocated or released; every post carries exactly one id
// in one of the two lists.
struct RouteAllocationEvent {
  std::vector<RouteId> allocated;
  std::vector<RouteId> released;
};

// A routing-domain editor committed a change.
struct RoutingDomainCommitEvent {
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  bool changed = true;
  bool confirmation_changed = false;
  bool dial_info_changed = false;
  bool relays_changed = false;
};

}  // namespace lumerk
