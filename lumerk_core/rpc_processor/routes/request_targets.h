// Where a peer's request may make this node send: the hole punch of a
// signal and the receipt of a dial-info validation go to an address the
// requester names, so the address must be one a node of the request's
// routing domain can really have. A WS dial info is reached by its socket
// address; the host of its request is never resolved.
#pragma once

#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"

namespace lumerk {

// Never port 0, a loopback, unspecified, multicast or other special
// address; in the public internet only a publicly routable one, in the
// local network also one of the private and link-local ranges.
bool request_target_allowed(RoutingDomain domain, const DialInfo& dial_info);

}  // namespace lumerk
