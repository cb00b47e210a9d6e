// What connection management uses of the routing table, as a narrow
// interface: its own addresses and the relays. The routing table implements
// it; tests use small doubles. The platform network is reached through its
// own interface (network/platform_network.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/native/protocol/connection.h"
#include "lumerk_core/network_manager/types/dial_info.h"
#include "lumerk_core/network_manager/types/network_node_ref.h"
#include "lumerk_core/network_manager/types/routing_domain.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// A relay of a routing domain's current relay compilation, with those of
// its dial infos that pass the relay reference's filter.
struct ConnectionRelay {
  NetworkNodeRefPtr node;
  std::vector<DialInfo> dial_infos;
};

class ConnectionRoutingServices {
 public:
  virtual ~ConnectionRoutingServices() = default;
  // True when the socket address is that of one of the node's own dial infos
  // in the local network or the public internet.
  virtual bool is_own_dial_info_address(const SocketAddress& address) const = 0;
  // The relays of the domain's current relay compilation, in list order;
  // empty when the domain has none.
  virtual std::vector<ConnectionRelay> relays(RoutingDomain domain) const = 0;
};

}  // namespace lumerk
