// The real network parts of one start: the native network (its listeners
// and sockets), the connection manager over it, the receipt manager, the
// relay workers, and the envelope send and receive paths that join them.
// The subsystems above the network manager (routing table, RPC processor,
// bootstrap) are its neighbours, given once at construction.
#pragma once

#include <functional>
#include <memory>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_core/network_manager/connections/connection_manager.h"
#include "lumerk_core/network_manager/envelopes/receive.h"
#include "lumerk_core/network_manager/envelopes/send.h"
#include "lumerk_core/network_manager/network/native/native_network.h"
#include "lumerk_core/network_manager/network_parts.h"

namespace lumerk {

class NetworkManager;

struct NetworkNeighbours {
  // Not kept alive by the parts: each start holds it while it runs.
  std::weak_ptr<const RoutingTable> routing_table;
  std::shared_ptr<EnvelopeRpc> rpc;
  std::shared_ptr<DirectBootstrapSource> bootstrap;
};

// Sending for the envelope layer: to a node through the network manager's
// send (a named dial info, else the node's contact method), to a node over
// its existing flow (the inbound relay), or back on a given flow through
// the platform network. The network manager is found in the directory.
class PlatformEnvelopeTransport final : public EnvelopeTransport {
 public:
  PlatformEnvelopeTransport(std::shared_ptr<PlatformNetwork> net, ComponentDirectoryHandle directory)
      : net_(std::move(net)), directory_(std::move(directory)) {}
  Awaitable<Result<SendDataResult, ErrorReport>> send_data(FilteredNetworkNodeRef target,
                                                           std::optional<DialInfo> dial_info,
                                                           SharedBytes data) override;
  // The node must be a routing-table NodeRef.
  Awaitable<Result<NetworkResult<void>, ErrorReport>> send_data_to_existing_flow(NetworkNodeRefPtr node,
                                                                                 Sequencing sequencing,
                                                                                 SharedBytes data) override;
  Awaitable<Result<bool, ErrorReport>> send_on_flow(Flow flow, SharedBytes data) override;

 private:
  // A broken invariant when the directory holds none.
  std::shared_ptr<NetworkManager> network_manager() const;

  std::shared_ptr<PlatformNetwork> net_;
  ComponentDirectoryHandle directory_;
};

// Makes the platform network of one start from the transports' handle and
// its registry.
using PlatformNetworkMaker =
    std::function<std::shared_ptr<PlatformNetwork>(RegistryHandle transports, PlatformNetworkRegistry registry)>;

// The native network over the machine's sockets, reading its interface
// table from `interfaces` (none: the machine's).
PlatformNetworkMaker native_platform_network_maker(NetworkInterfaceSource interfaces = {});

class NativeNetworkParts final : public NetworkPartsFactory {
 public:
  // The platform network comes from `make_network`: the native one unless
  // a test supplies another (the simulated network).
  NativeNetworkParts(LumerkConfig config, NetworkNeighbours neighbours,
                     PlatformNetworkMaker make_network = native_platform_network_maker())
      : config_(std::make_shared<const LumerkConfig>(std::move(config))),
        neighbours_(std::move(neighbours)),
        make_network_(std::move(make_network)) {}
  // Every neighbour must be there: until the routing table, the RPC
  // processor, the bootstrap, the routing domains' editors (which the
  // platform network's state updates find in the directory) and the
  // platform network's routing table (its sends' look-up of an address's
  // domain and of the node's own socket addresses) exist in the core,
  // start-up is refused.
  Result<void, std::string> ready(const ComponentDirectoryHandle& directory) const override;
  NetworkManagerComponents new_components(const NetworkPartsContext& context) override;

 private:
  std::shared_ptr<const LumerkConfig> config_;
  NetworkNeighbours neighbours_;
  PlatformNetworkMaker make_network_;
};

}  // namespace lumerk
