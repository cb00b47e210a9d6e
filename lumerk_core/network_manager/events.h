// The events the network manager handles. The tick and the change of this
// node's published peer info (PeerInfoChangeEvent) are the core's own
// events; the report below is the network manager's view of the core's
// SocketAddressChangeEvent, into which that is translated once node
// references exist.
#pragma once

#include <memory>
#include <optional>

#include "lumerk_core/component/core_events.h"
#include "lumerk_core/net_base/types/address.h"
#include "lumerk_core/net_base/types/network_node_ref.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"

namespace lumerk {

// A peer's status answer reported the address at which it sees this node.
struct ReportedSocketAddressChange {
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  SocketAddress socket_address;  // where the reporter sees this node now
  // What the same reporter reported before, when it differs.
  std::optional<SocketAddress> old_socket_address;
  Flow flow;  // the flow the answer came over
  NetworkNodeRefPtr reporting_peer;
};

}  // namespace lumerk
