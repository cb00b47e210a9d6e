// The events the components of one core post to each other on the core's
// event bus. Each is an immutable value; handlers get a shared reference to
// it, so the shared objects an event carries (peer info, statistics, node
// references) live until the last handler is done with it.
//
// Posted by, and listened to by:
//   TickEvent                       attachment maintainer, once a second;
//                                   table store, storage manager, routing
//                                   table and network manager tick on it
//   NetworkManagerStatsChangeEvent  network manager after each transfer
//                                   roll; storage manager budgets
//   PeerInfoChangeEvent             routing-domain controllers; network
//                                   manager address check, PublicInternet
//                                   controller
//   RouteAllocationEvent            route allocation and release;
//                                   connection manager relay protection
//   RoutingDomainReadyEvent         routing-domain health evaluation;
//                                   storage manager, attachment manager
//   RoutingDomainCommitEvent        routing-domain editors' commits;
//                                   PublicInternet controller, connection
//                                   manager
//   SocketAddressChangeEvent        status answers; network manager
//                                   address check
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/values/routing_domain.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// Defined with the components that own them.
struct PeerInfo;
class SharedNetworkManagerStats;  // the live statistics behind their read-write lock
struct SocketAddress;
struct Flow;
class NodeRef;

struct TickEvent {
  std::optional<Timestamp> last_tick_ts;  // absent on the maintainer's first tick
  Timestamp cur_tick_ts = 0;
};

struct NetworkManagerStatsChangeEvent {
  std::shared_ptr<SharedNetworkManagerStats> stats;  // not a copy: take its read lock
};

struct PeerInfoChangeEvent {
  RoutingDomain routing_domain = RoutingDomain::LocalNetwork;
  std::shared_ptr<const PeerInfo> opt_old_peer_info;  // none was published before
  std::shared_ptr<const PeerInfo> opt_new_peer_info;  // null: withdrawn
};

// Every post carries exactly one id, in one of the two lists.
struct RouteAllocationEvent {
  std::vector<RouteId> allocated;
  std::vector<RouteId> released;
};

// A change of a domain's readiness (or its first evaluation).
struct RoutingDomainReadyEvent {
  RoutingDomain routing_domain = RoutingDomain::LocalNetwork;
  bool inbound_ready = false;
  bool outbound_ready = false;
};

struct RoutingDomainCommitEvent {
  RoutingDomain routing_domain = RoutingDomain::LocalNetwork;
  bool changed = true;
  bool confirmation_changed = false;
  bool dial_info_changed = false;
  bool relays_changed = false;
};

struct SocketAddressChangeEvent {
  RoutingDomain routing_domain = RoutingDomain::LocalNetwork;
  std::shared_ptr<const SocketAddress> socket_address;      // as the peer sees this node
  std::shared_ptr<const SocketAddress> old_socket_address;  // null: none, or unchanged
  std::shared_ptr<const Flow> flow;
  std::shared_ptr<const NodeRef> reporting_peer;
};

}  // namespace lumerk
