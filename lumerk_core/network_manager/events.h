// The events of the core's event bus that the network manager handles.
#pragma once

#include <memory>
#include <optional>

#include "lumerk_core/network_manager/network_parts.h"

namespace lumerk {

// The core's periodic event, once a second while the core runs.
struct TickEvent {};

// This node's own peer info in a routing domain changed (or was withdrawn:
// no peer info).
struct PeerInfoChangeEvent {
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  std::shared_ptr<const PublishedPeerInfo> peer_info;
};

// A peer's status answer reported the address at which it sees this node.
struct SocketAddressChangeEvent {
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  SocketAddress socket_address;  // where the reporter sees this node now
  // What the same reporter reported before, when it differs.
  std::optional<SocketAddress> old_socket_address;
  Flow flow;  // the flow the answer came over
  NetworkNodeRefPtr reporting_peer;
};

}  // namespace lumerk
