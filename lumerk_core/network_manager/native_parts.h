// The real network parts of one start: the native network (its listeners
// and sockets), the connection manager over it, the receipt manager, the
// relay workers, and the envelope send and receive paths that join them.
// The subsystems above the network manager (routing table, RPC processor,
// bootstrap) are its neighbours, given once at construction.
#pragma once

#include <memory>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_core/network_manager/connections/connection_manager.h"
#include "lumerk_core/network_manager/envelopes/receive.h"
#include "lumerk_core/network_manager/envelopes/send.h"
#include "lumerk_core/network_manager/native_platform.h"
#include "lumerk_core/network_manager/network_parts.h"

namespace lumerk {

struct NetworkNeighbours {
  std::shared_ptr<EnvelopeRoutingTable> routing_table;
  std::shared_ptr<ConnectionRoutingServices> connection_routing;
  std::shared_ptr<EnvelopeRpc> rpc;
  std::shared_ptr<DirectBootstrapSource> bootstrap;
};

// The native network as the connection manager dials through it.
class NativeConnectionPlatform final : public PlatformNetwork {
 public:
  NativeConnectionPlatform(std::shared_ptr<NativeNetwork> native, RegistryHandle transports)
      : native_(std::move(native)), transports_(std::move(transports)) {}
  std::optional<SocketAddress> preferred_local_address(const DialInfo& dial_info) const override;
  std::optional<SocketAddress> local_address_for(const DialInfo& dial_info) const override;
  Awaitable<Result<NetworkResult<ProtocolNetworkConnection>, ErrorReport>> protocol_connect(
      std::optional<SocketAddress> local, DialInfo dial_info, uint32_t timeout_ms) override;
  // Address discovery is not part of the native network yet.
  void routing_domain_request_confirm_dial_info(RoutingDomain) override {}
  std::optional<RawUdpProtocolHandler> find_udp_protocol_handler(
      const SocketAddress& remote, const std::optional<SocketAddress>& local) const override;

 private:
  std::shared_ptr<NativeNetwork> native_;
  RegistryHandle transports_;
};

// Sending for the envelope layer: to a dial info, on a node's last flow, or
// back on a given flow. A node without a given dial info is reached only
// over its last flow until contact methods exist.
class NativeEnvelopeTransport final : public EnvelopeTransport {
 public:
  NativeEnvelopeTransport(std::shared_ptr<NativeNetwork> native, std::shared_ptr<ConnectionManager> connections)
      : native_(std::move(native)), connections_(std::move(connections)) {}
  Awaitable<Result<SendDataResult, ErrorReport>> send_data(FilteredNode target, std::optional<DialInfo> dial_info,
                                                           SharedBytes data) override;
  Awaitable<Result<NetworkResult<void>, ErrorReport>> send_data_to_existing_flow(NodeHandle node,
                                                                                 Sequencing sequencing,
                                                                                 SharedBytes data) override;
  Awaitable<Result<bool, ErrorReport>> send_on_flow(Flow flow, SharedBytes data) override;

 private:
  std::shared_ptr<NativeNetwork> native_;
  std::shared_ptr<ConnectionManager> connections_;
};

class NativeNetworkParts final : public NetworkPartsFactory {
 public:
  NativeNetworkParts(LumerkConfig config, NetworkNeighbours neighbours)
      : config_(std::move(config)), neighbours_(std::move(neighbours)) {}
  // Every neighbour must be there: until the routing table, the RPC
  // processor and the bootstrap exist in the core, start-up is refused.
  Result<void, std::string> ready() const override;
  NetworkManagerComponents new_components(const NetworkPartsContext& context) override;

 private:
  LumerkConfig config_;
  NetworkNeighbours neighbours_;
};

}  // namespace lumerk
