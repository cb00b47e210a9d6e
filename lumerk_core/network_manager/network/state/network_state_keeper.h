// The network state of a platform network kept in step with its host's
// interfaces: the first state of a start with the checks that a routing
// domain has a usable address family, the update that re-reads the
// interfaces and, on a change of the counted addresses, builds, registers
// and installs a new state (telling the network manager and the UPnP
// gateway manager on the way), the application of a state to the two
// routing domains through their editors, the interfaces task and the
// dial-info confirmation tasks with their shared lock, and the set of
// domains whose address changes are detected. The native network and the
// simulated one run the same keeper over their own host.
//
// A change that the update found but could not install (a failed
// registration) stays pending: the next update builds it again although the
// interface table no longer differs.
//
// Lock order: `network_task_lock` (held across a whole interfaces tick
// exclusively, across a confirmation tick shared), then the keeper's mutex,
// then the interface table's own mutex; the mutexes are held only for
// single reads and writes and never across a wait.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/network_manager/network/native/transport_services.h"
#include "lumerk_core/network_manager/network/platform_network.h"
#include "lumerk_core/network_manager/network/state/dial_info_registration.h"
#include "lumerk_core/network_manager/network/state/network_state.h"
#include "lumerk_core/network_manager/network/state/domain_edit_requests.h"
#include "lumerk_tools/async_rw_lock.h"
#include "lumerk_tools/network_interfaces.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

// What the network state update asks of the UPnP gateway manager.
class IgdStateHooks {
 public:
  virtual ~IgdStateHooks() = default;
  // Forgets the gateways and port mappings (the addresses changed).
  virtual void reset() = 0;
  // Asks the probe task to look for a gateway of the family.
  virtual void probe(AddressType family) = 0;
};

// What the keeper reads of its host and does to it.
struct NetworkStateHost {
  // The host's interface table, already pruned to what the node may offer.
  std::function<Awaitable<IoResult<InterfaceMap>>()> read_interfaces;
  BindProbe bind_probe;
  // The bound listener addresses of each protocol.
  std::function<BoundListenerAddresses()> bound_addresses;
  HostAddressResolver resolver;
  // Binds and releases the outbound UDP source sockets for the interface
  // addresses of a newly installed state.
  std::function<void(const std::vector<IpAddr>& interface_addresses)> update_outbound_udp_sockets;
  // The UPnP gateway manager, when the network has one.
  std::shared_ptr<IgdStateHooks> igd;
};

// The datagram framing type for UDP, the stream framing type for TCP and WS.
FramingTypeSet framing_types_of(ProtocolTypeSet protocols);
LowLevelProtocolTypeSet low_level_protocols_of(ProtocolTypeSet protocols);

class NetworkStateKeeper {
 public:
  using ConfirmationBody = std::function<Awaitable<Result<void, ErrorReport>>(RoutingDomain, StopToken)>;
  // The dial-info confirmation: whether a domain needs one, and its work.
  // Until there is one, no domain needs it.
  struct DialInfoConfirmation {
    std::function<bool(RoutingDomain)> needed;
    ConfirmationBody run;
  };

  // `transports` reaches the network manager; `registry` the configuration
  // and the routing domains.
  NetworkStateKeeper(PlatformNetworkRegistry registry, RegistryHandle transports, NetworkStateHost host);

  // The start's part after the binding: the first state, the checks that
  // each routing domain has an address family, then both domains brought up
  // to date (their failures are logged, not returned).
  Awaitable<Result<void, ErrorReport>> start();

  // Re-reads the interfaces; on a change (or a change left pending) builds,
  // registers and installs a new state and returns it. Nothing when the
  // counted addresses did not change.
  Awaitable<Result<std::shared_ptr<const NetworkState>, ErrorReport>> update_network_state();

  // Carries `next` into the domain through one edit, committed and
  // published only when every change could be queued.
  Result<void, ErrorReport> update_routing_domain(RoutingDomain domain,
                                                  const std::shared_ptr<const NetworkState>& previous,
                                                  const std::shared_ptr<const NetworkState>& next);

  // The interfaces task's routine: under `network_task_lock` exclusively.
  Awaitable<Result<void, ErrorReport>> interfaces_task_routine(StopToken stop);
  // A confirmation task's routine: under `network_task_lock` shared.
  Awaitable<Result<void, ErrorReport>> confirm_dial_info_task_routine(RoutingDomain domain, StopToken stop);
  void set_confirmation(DialInfoConfirmation confirmation);
  // Whether the domain's dial info waits for a confirmation.
  bool needs_dial_info_confirmation(RoutingDomain domain) const;

  // Empty while no state is stored.
  std::set<RoutingDomain> routing_domain_detect_address_changes() const;
  std::shared_ptr<const NetworkState> network_state() const;
  // The shut-down's reset: no state, no detected domain. The interface
  // table (and a pending change) stays.
  void reset();

  const NetworkInterfaces& network_interfaces() const { return interfaces_; }
  const AsyncRwLock<>& network_task_lock() const { return network_task_lock_; }

 private:
  std::shared_ptr<PlatformRoutingDomains> routing_domains() const;
  Result<void, ErrorReport> apply_routing_domain_network_state(PlatformRoutingDomainEditor& editor,
                                                               RoutingDomain domain,
                                                               const std::shared_ptr<const NetworkState>& previous,
                                                               const NetworkState& next, bool confirmed) const;
  void report_address_change(const NetworkInterfaceAddressState& previous,
                             const NetworkInterfaceAddressState& next) const;

  PlatformNetworkRegistry registry_;
  RegistryHandle transports_;
  NetworkStateHost host_;
  NetworkInterfaces interfaces_;
  AsyncRwLock<> network_task_lock_;

  mutable std::mutex mutex_;
  std::shared_ptr<const NetworkState> network_state_;
  std::set<RoutingDomain> detected_domains_;
  bool change_pending_ = false;
  DialInfoConfirmation confirmation_;
};

}  // namespace lumerk
