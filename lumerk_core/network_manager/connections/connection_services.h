// What connection management uses of the parts beside and above it, as
// narrow interfaces: the routing table's node references, own addresses and
// relays, and the native network's local addresses, connects, dial-info
// confirmation and UDP handlers. The routing table and the native network
// implement them; tests use small doubles.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/native/protocol/connection.h"
#include "lumerk_core/network_manager/network/native/protocol/udp.h"
#include "lumerk_core/network_manager/types/dial_info.h"
#include "lumerk_core/network_manager/types/network_node_ref.h"
#include "lumerk_core/network_manager/types/routing_domain.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

using NodeRefPtr = NetworkNodeRefPtr;

// A relay of a routing domain's current relay compilation, with those of
// its dial infos that pass the relay reference's filter.
struct ConnectionRelay {
  NodeRefPtr node;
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

class PlatformNetwork {
 public:
  virtual ~PlatformNetwork() = default;
  // The local socket address an outbound socket toward the dial info
  // should be bound to, or nothing.
  virtual std::optional<SocketAddress> preferred_local_address(const DialInfo& dial_info) const = 0;
  // The local socket address bound for the dial info's protocol type and
  // address type, or nothing.
  virtual std::optional<SocketAddress> local_address_for(const DialInfo& dial_info) const = 0;
  // Dials a TCP or WS connection within `timeout_ms`, bound to `local` when
  // given.
  virtual Awaitable<Result<NetworkResult<ProtocolNetworkConnection>, ErrorReport>> protocol_connect(
      std::optional<SocketAddress> local, DialInfo dial_info, uint32_t timeout_ms) = 0;
  // Asks for the dial info of the domain to be confirmed again.
  virtual void routing_domain_request_confirm_dial_info(RoutingDomain domain) = 0;
  // The UDP handler bound for the local address and the remote's family, or
  // nothing.
  virtual std::optional<RawUdpProtocolHandler> find_udp_protocol_handler(
      const SocketAddress& remote, const std::optional<SocketAddress>& local) const = 0;
};

}  // namespace lumerk
