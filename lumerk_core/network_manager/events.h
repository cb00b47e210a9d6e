// The events the network manager handles. The tick is the core's own event;
// the two reports below are the network manager's view of the core's
// PeerInfoChangeEvent and SocketAddressChangeEvent, into which those are
// translated once peer infos and node references exist.
#pragma once

#include <memory>
#include <optional>

#include "lumerk_core/component/core_events.h"
#include "lumerk_core/network_manager/network_parts.h"

namespace lumerk {

// This node's own peer info in a routing domain changed (or was withdrawn:
// no peer info).
struct PublishedPeerInfoChange {
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  std::shared_ptr<const PublishedPeerInfo> peer_info;
};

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
