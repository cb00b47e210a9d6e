// What every platform network has alike, whichever sockets it runs over:
// the registry accessors, the start-up lock with its guard on the sends and
// the tick, the network state keeper with its dial-info confirmer and
// periodic tasks, the shut-down sequence around the network's own teardown,
// and the UDP half of the three bound sends (the send on a known flow, the
// send to a dial info and the hole punch) around the network's own datagram
// sockets. The native network and the simulated one derive from it; each
// keeps its binding, its connect, its unbound sends and its tables.
//
// Lock order: the start-up lock (held shared by every send and tick for its
// whole run, exclusively by start-up and shut-down), then the keeper's
// locks, then the derived network's table locks.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "lumerk_core/network_manager/network/discovery/dial_info_confirmation.h"
#include "lumerk_core/network_manager/network/platform_network.h"
#include "lumerk_core/network_manager/network/state/network_state_keeper.h"
#include "lumerk_core/network_manager/network/state/platform_network_tasks.h"
#include "lumerk_tools/network_interfaces.h"
#include "lumerk_tools/startup_lock.h"

namespace lumerk {

// The local address of each protocol's listener, by address family.
using PreferredLocalAddresses = std::map<std::pair<ProtocolType, AddressType>, SocketAddress>;
std::optional<SocketAddress> find_preferred_local_address(const PreferredLocalAddresses& addresses,
                                                          ProtocolType protocol, AddressType address_type);

class PlatformNetworkBase : public PlatformNetwork {
 public:
  PlatformNetworkBase(const PlatformNetworkBase&) = delete;
  PlatformNetworkBase& operator=(const PlatformNetworkBase&) = delete;

  ComponentDirectoryHandle registry() const final { return registry_.directory; }
  std::shared_ptr<const LumerkConfig> config() const final { return registry_.config; }
  UpdateCallback update_callback() const final { return registry_.update_callback; }
  EventBus event_bus() const final { return registry_.event_bus; }
  std::string_view log_key() const final { return registry_.log_key; }
  bool is_started() const final { return startup_lock_.is_started(); }
  // Waits for the sends in progress, then runs the network's teardown.
  Awaitable<void> shutdown() final;
  // The network's periodic tasks; nothing while a restart is due.
  Awaitable<Result<void, ErrorReport>> tick() final;
  Awaitable<void> cancel_tasks() final;
  // A flow's UDP socket when the network has it bound, else the flow's
  // live connection.
  Awaitable<Result<SendDataToExistingFlowResult, ErrorReport>> send_data_to_existing_flow(Flow flow,
                                                                                          SharedBytes data) final;
  // A UDP dial info (never one of this node's own) through a bound socket,
  // else a new or reused connection.
  Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_data_to_dial_info(DialInfo dial_info,
                                                                                   SharedBytes data) final;
  Awaitable<Result<NetworkResult<void>, ErrorReport>> send_hole_punch(DialInfo dial_info) final;
  std::optional<SocketAddress> lookup_preferred_local_address(const DialInfo& dial_info) const final;
  // Nothing toward a local network dial info: the system picks the address.
  std::optional<SocketAddress> get_preferred_local_address(const DialInfo& dial_info) const override;
  // Empty while no network state is stored.
  std::set<RoutingDomain> routing_domain_detect_address_changes() const final;
  bool routing_domain_request_confirm_dial_info(RoutingDomain domain) final;
  Awaitable<void> stop_dial_info_confirmation() final;

  const NetworkInterfaces& network_interfaces() const { return keeper_->network_interfaces(); }
  const std::shared_ptr<NetworkStateKeeper>& state_keeper() const { return keeper_; }
  const PlatformNetworkTasks& tasks() const { return *tasks_; }
  const std::shared_ptr<DialInfoConfirmer>& dial_info_confirmer() const { return confirmer_; }
  const RegistryHandle& transports() const { return transports_; }
  // Held shared by every send through this network.
  const StartupLock& startup_lock() const { return startup_lock_; }

 protected:
  PlatformNetworkBase(RegistryHandle transports, PlatformNetworkRegistry registry);

  // Makes the network state keeper over `host`, its dial-info confirmer
  // (with the gateway's port mappings when there is one) and the periodic
  // tasks (with the UPnP task's routine when there is one). Run once, by
  // the derived network's constructor.
  void install_state(NetworkStateHost host, std::shared_ptr<DiscoveryPortMapper> port_mapper,
                     std::optional<PlatformNetworkTasks::Routine> upnp);

  // The routing table of the registry's directory (an invariant).
  std::shared_ptr<PlatformRoutingTable> routing_table() const;

  // Releases every socket and listener and drops the network state (after
  // a shut-down, or a failed or retried start).
  virtual Awaitable<void> teardown() = 0;
  // The UDP halves of the bound sends, run under the start-up lock; the
  // bytes of what they sent are counted by the caller. A send on a flow:
  // nothing when no socket is bound for it (the flow's connection is tried
  // then), otherwise its outcome.
  virtual Awaitable<std::optional<Result<SendDataToExistingFlowResult, ErrorReport>>> send_on_udp_flow(
      const Flow& flow, const SharedBytes& data) = 0;
  virtual Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_udp_to_dial_info(const DialInfo& dial_info,
                                                                                          SharedBytes data) = 0;
  virtual Awaitable<Result<NetworkResult<void>, ErrorReport>> send_udp_hole_punch(const DialInfo& dial_info) = 0;

  RegistryHandle transports_;
  PlatformNetworkRegistry registry_;
  StartupLock startup_lock_;
  std::shared_ptr<NetworkStateKeeper> keeper_;
  std::shared_ptr<DialInfoConfirmer> confirmer_;
  std::unique_ptr<PlatformNetworkTasks> tasks_;
};

// The error of a send tried before start-up or after shut-down.
ErrorReport not_started_error(const StartupLockNotStartedError& error);

// The reply a send-and-receive waits for on the connection it opened: one
// message within `timeout_ms`, its bytes counted for `peer`; Timeout when
// none came.
Awaitable<Result<NetworkResult<Message>, ErrorReport>> receive_stream_reply(NetworkManagerServices& nm,
                                                                            const ProtocolNetworkConnection& connection,
                                                                            SocketAddress peer, uint32_t timeout_ms);

}  // namespace lumerk
