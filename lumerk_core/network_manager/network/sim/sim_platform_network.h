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

#include "lumerk_core/network_manager/network/discovery/dial_info_confirmation.h"
#include "lumerk_core/network_manager/network/platform_network.h"
#include "lumerk_core/network_manager/network/sim/sim_network.h"
#include "lumerk_core/network_manager/network/state/network_state_keeper.h"
#include "lumerk_core/network_manager/network/state/platform_network_tasks.h"
#include "lumerk_tools/network_interfaces.h"
#include "lumerk_tools/startup_lock.h"

namespace lumerk::sim {

class SimPlatformNetwork final : public PlatformNetwork {
 public:
  SimPlatformNetwork(std::shared_ptr<SimNetwork> net, NodeIndex host, RegistryHandle transports,
                     PlatformNetworkRegistry registry);
  ~SimPlatformNetwork() override;
  SimPlatformNetwork(const SimPlatformNetwork&) = delete;
  SimPlatformNetwork& operator=(const SimPlatformNetwork&) = delete;

  ComponentDirectoryHandle registry() const override { return registry_.directory; }
  std::shared_ptr<const LumerkConfig> config() const override { return registry_.config; }
  UpdateCallback update_callback() const override { return registry_.update_callback; }
  EventBus event_bus() const override { return registry_.event_bus; }
  std::string_view log_key() const override { return registry_.log_key; }
  Awaitable<Result<PlatformStartup, ErrorReport>> startup() override;
  bool needs_restart() const override;
  bool is_started() const override { return startup_lock_.is_started(); }
  void restart_network() override;
  Awaitable<void> shutdown() override;
  Awaitable<Result<void, ErrorReport>> tick() override;
  Awaitable<void> cancel_tasks() override;
  Awaitable<Result<NetworkResult<ProtocolNetworkConnection>, ErrorReport>> connect(
      std::optional<SocketAddress> local_address, DialInfo dial_info, uint32_t timeout_ms) override;
  Awaitable<Result<NetworkResult<void>, ErrorReport>> send_data_unbound_to_dial_info(DialInfo dial_info,
                                                                                     SharedBytes data) override;
  Awaitable<Result<NetworkResult<Message>, ErrorReport>> send_recv_data_unbound_to_dial_info(
      DialInfo dial_info, SharedBytes data, uint32_t timeout_ms) override;
  Awaitable<Result<SendDataToExistingFlowResult, ErrorReport>> send_data_to_existing_flow(Flow flow,
                                                                                          SharedBytes data) override;
  Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_data_to_dial_info(DialInfo dial_info,
                                                                                   SharedBytes data) override;
  Awaitable<Result<NetworkResult<void>, ErrorReport>> send_hole_punch(DialInfo dial_info) override;
  std::optional<SocketAddress> lookup_preferred_local_address(const DialInfo& dial_info) const override;
  std::optional<SocketAddress> lookup_preferred_local_address_by_key(ProtocolType protocol,
                                                                     AddressType address_type) const override;
  std::optional<SocketAddress> get_preferred_local_address(const DialInfo& dial_info) const override;
  std::set<RoutingDomain> routing_domain_detect_address_changes() const override;
  bool routing_domain_request_confirm_dial_info(RoutingDomain domain) override;
  Awaitable<void> stop_dial_info_confirmation() override;

  NodeIndex host() const { return host_; }
  const NetworkInterfaces& network_interfaces() const { return keeper_->network_interfaces(); }
  const std::shared_ptr<NetworkStateKeeper>& state_keeper() const { return keeper_; }
  const std::shared_ptr<DialInfoConfirmer>& dial_info_confirmer() const { return confirmer_; }
  // The bound datagram ports and stream listeners, by protocol.
  std::map<ProtocolType, std::vector<SocketAddress>> bound_addresses() const;

 private:
  struct Tables {
    std::mutex mutex;
    std::vector<uint16_t> udp_ports;
    std::vector<std::pair<ProtocolType, uint16_t>> listeners;
    std::map<ProtocolType, std::vector<SocketAddress>> bound_addresses;
    std::map<std::pair<ProtocolType, AddressType>, SocketAddress> preferred_local_addresses;
    bool network_needs_restart = false;
  };

  Result<bool, ErrorReport> bind_protocol(ProtocolType protocol, const std::string& listen_address);
  void record_bound(ProtocolType protocol, const SocketAddress& address);
  void teardown();
  // The bound datagram port at `local`, else the first one.
  std::optional<uint16_t> find_udp_port(const std::optional<SocketAddress>& local) const;
  std::shared_ptr<PlatformRoutingTable> routing_table() const;
  SocketAddress own(uint16_t port) const;

  std::shared_ptr<SimNetwork> net_;
  NodeIndex host_;
  Address address_;
  RegistryHandle transports_;
  PlatformNetworkRegistry registry_;
  StartupLock startup_lock_;
  std::shared_ptr<Tables> tables_ = std::make_shared<Tables>();
  std::shared_ptr<NetworkStateKeeper> keeper_;
  std::shared_ptr<DialInfoConfirmer> confirmer_;
  std::unique_ptr<PlatformNetworkTasks> tasks_;
};

}  // namespace lumerk::sim
