// The platform network of one simulated host: every slot of the seam over
// the router. Start-up binds the enabled protocols on the host's address
// (with the port search from 5150 when the listen address names no port),
// datagrams go to the network manager's receive routine with the flow the
// receiver sees (after the sender's NAT), accepted streams go to the
// connection manager's inbound sink as simulated connections, and every
// send holds the start-up lock shared and counts its bytes as the native
// network does. The host's interface table holds its current address with a
// default route; the network state keeper, its interfaces task and the
// confirmation tasks with the dial-info confirmer run over it as on the
// native network (there is no UPnP gateway manager). The sends keep the address the host had when this
// network was made: a host moved to another LAN sends from its new address
// after the next start, which makes a new platform network.
//
// Lock order: the start-up lock, then the keeper's locks, then the table
// mutex, which is held only for single map operations and never across a
// wait.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/network/platform_network_base.h"
#include "lumerk_core/network_manager/network/sim/sim_network.h"

namespace lumerk::sim {

class SimPlatformNetwork final : public PlatformNetworkBase {
 public:
  SimPlatformNetwork(std::shared_ptr<SimNetwork> net, NodeIndex host, RegistryHandle transports,
                     PlatformNetworkRegistry registry);
  ~SimPlatformNetwork() override;

  Awaitable<Result<PlatformStartup, ErrorReport>> startup() override;
  bool needs_restart() const override;
  void restart_network() override;
  // A stream of the router, from `local_address`'s port when that is an
  // address of this host.
  Awaitable<Result<NetworkResult<ProtocolNetworkConnection>, ErrorReport>> connect(
      std::optional<SocketAddress> local_address, DialInfo dial_info, uint32_t timeout_ms) override;
  NodeIndex host() const { return host_; }
  // The bound datagram ports and stream listeners, by protocol.
  std::map<ProtocolType, std::vector<SocketAddress>> bound_addresses() const;

  // From a datagram port bound for the send alone, or a fresh stream.
  Awaitable<Result<NetworkResult<void>, ErrorReport>> send_data_unbound_to_dial_info(DialInfo dial_info,
                                                                                     SharedBytes data) override;
  Awaitable<Result<NetworkResult<Message>, ErrorReport>> send_recv_data_unbound_to_dial_info(
      DialInfo dial_info, SharedBytes data, uint32_t timeout_ms) override;
  std::optional<SocketAddress> lookup_preferred_local_address_by_key(ProtocolType protocol,
                                                                     AddressType address_type) const override;

 private:
  struct Tables {
    std::mutex mutex;
    std::vector<uint16_t> udp_ports;
    std::vector<std::pair<ProtocolType, uint16_t>> listeners;
    std::map<ProtocolType, std::vector<SocketAddress>> bound_addresses;
    PreferredLocalAddresses preferred_local_addresses;
    bool network_needs_restart = false;
  };

  Result<bool, ErrorReport> bind_protocol(ProtocolType protocol, const std::string& listen_address);
  void record_bound(ProtocolType protocol, const SocketAddress& address);
  // Unbinds every port and listener and drops the network state.
  void release();
  Awaitable<void> teardown() override;
  // The bound datagram port at `local`, else the first one.
  std::optional<uint16_t> find_udp_port(const std::optional<SocketAddress>& local) const;
  // From the bound datagram port at the flow's or the preferred local
  // address, else the first one.
  Awaitable<std::optional<Result<SendDataToExistingFlowResult, ErrorReport>>> send_on_udp_flow(
      const Flow& flow, const SharedBytes& data) override;
  Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_udp_to_dial_info(const DialInfo& dial_info,
                                                                                  SharedBytes data) override;
  Awaitable<Result<NetworkResult<void>, ErrorReport>> send_udp_hole_punch(const DialInfo& dial_info) override;
  SocketAddress own(uint16_t port) const;

  std::shared_ptr<SimNetwork> net_;
  NodeIndex host_;
  Address address_;
  std::shared_ptr<Tables> tables_ = std::make_shared<Tables>();
};

}  // namespace lumerk::sim
