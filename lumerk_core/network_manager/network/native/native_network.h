// The native network's transport registries: the UDP handlers by local
// address, the TCP listeners with their accept handlers, the bound and
// preferred local addresses, the UDP listener tasks' command channels, the
// stop source of every listener task and the restart flag, all behind one
// mutex that is held only for single map or list operations. Binding,
// the listener tasks, the outbound source sockets and the hole punch work
// on it.
//
// The native network is the platform network over the machine's sockets:
// beside what every platform network shares (platform_network_base.h), its
// bodies are the start-up and teardown sequences with the binding
// (start_protocols.cpp), the connect, the unbound sends and the UDP halves
// of the bound sends (native_sends.cpp), and the local-address look-ups
// (platform_slots.cpp). Its network state, the interfaces task and the
// dial-info confirmation tasks are the network state keeper's; a new object
// is made for every start of the network manager.
//
// Lock order: the start-up lock (held shared by every send and tick for its
// whole run, exclusively by start-up and shut-down), then the keeper's locks,
// then the shared mutex, which is held only for single map or list
// operations and never across a wait.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_core/network_manager/network/discovery/dial_info_confirmation.h"
#include "lumerk_core/network_manager/network/native/igd_manager.h"
#include "lumerk_core/network_manager/network/native/protocol/connection.h"
#include "lumerk_core/network_manager/network/native/protocol/udp.h"
#include "lumerk_core/network_manager/network/platform_network_base.h"
#include "lumerk_core/network_manager/network/state/network_state_keeper.h"
#include "lumerk_core/network_manager/network/state/platform_network_tasks.h"
#include "lumerk_core/network_manager/network/state/protocol_config.h"
#include "lumerk_tools/network_interfaces.h"
#include "lumerk_tools/must_join_handle.h"
#include "lumerk_tools/startup_lock.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/unbounded_queue.h"

namespace lumerk {

// One listening TCP socket: its protocols' accept handlers, asked in order
// (WebSocket before framed TCP when both share the socket).
struct ListenerState {
  explicit ListenerState(SocketAddress address) : listen_address(std::move(address)) {}
  mutable std::shared_mutex lock;
  std::vector<std::unique_ptr<ProtocolAcceptHandler>> protocol_accept_handlers;
  SocketAddress listen_address;
};

// What a listen address asks to bind: each address on `port`, or from
// `port` on upwards when `search`.
using BindTargets = ListenAddresses;

enum class BindOutcome : uint8_t { Bound, BindRetry };

using AcceptHandlerFactory = std::function<std::unique_ptr<ProtocolAcceptHandler>(const RegistryHandle&)>;

// Where a platform network reads its host's interface table from.
using NetworkInterfaceSource = std::function<Awaitable<IoResult<InterfaceMap>>()>;
// This machine's table (read on the blocking pool), its global addresses
// pruned to the ones the system sends from.
Awaitable<IoResult<InterfaceMap>> system_interface_table();

class NativeNetwork final : public PlatformNetworkBase {
 public:
  // `transports` is the handle the sockets reach the network manager by;
  // `interfaces` the host's interface table (none: this machine's). The
  // UPnP gateway manager exists when "network.upnp" is on and
  // "network.privacy.require_inbound_relay" off.
  // `igd_environment` is where the gateway manager's probes look (empty:
  // the system's route and the SSDP groups).
  NativeNetwork(RegistryHandle transports, PlatformNetworkRegistry registry, NetworkInterfaceSource interfaces = {},
                IgdProbeEnvironment igd_environment = {});
  ~NativeNetwork() override;

  // Makes a fresh stop source, binds every enabled protocol, builds the
  // first network state and brings both routing domains up to date; a
  // failed or retried attempt is torn down before it returns. A started
  // node that cannot be reached from the internet is warned about.
  Awaitable<Result<PlatformStartup, ErrorReport>> startup() override;
  bool needs_restart() const override;
  void restart_network() override;

  // Binding (run by startup).
  Awaitable<Result<BindTargets, ErrorReport>> bind_targets_for_listen_address(std::string listen_address) const;
  Awaitable<Result<BindOutcome, ErrorReport>> bind_protocol_handlers();
  Result<bool, ErrorReport> create_udp_protocol_handler(const SocketAddress& addr);
  Result<bool, ErrorReport> spawn_socket_listener(const BindTargets& targets, ProtocolType protocol,
                                                  const AcceptHandlerFactory& factory);

  // The connect and the unbound sends, from a fresh socket or connection.
  Awaitable<Result<NetworkResult<ProtocolNetworkConnection>, ErrorReport>> connect(
      std::optional<SocketAddress> local_address, DialInfo dial_info, uint32_t timeout_ms) override;
  Awaitable<Result<NetworkResult<void>, ErrorReport>> send_data_unbound_to_dial_info(DialInfo dial_info,
                                                                                     SharedBytes data) override;
  Awaitable<Result<NetworkResult<Message>, ErrorReport>> send_recv_data_unbound_to_dial_info(
      DialInfo dial_info, SharedBytes data, uint32_t timeout_ms) override;

  // Outbound UDP source sockets: one handler per globally routable
  // interface address of a family whose listener is on the unspecified
  // address; `interface_addresses` is the host's current list.
  void update_outbound_udp_sockets(const std::vector<asio::ip::address>& interface_addresses);
  // The handler bound at `local` when there is one, else the first bound
  // handler of the remote's address family.
  std::optional<RawUdpProtocolHandler> find_udp_protocol_handler(const SocketAddress& remote,
                                                                 const std::optional<SocketAddress>& local) const;
  std::optional<SocketAddress> lookup_preferred_local_address_by_key(ProtocolType protocol,
                                                                     AddressType address_type) const override;
  // For a listener on the unspecified address, the interface table's first
  // global address of the dial info's family, with the listener's port.
  std::optional<SocketAddress> get_preferred_local_address(const DialInfo& dial_info) const override;
  bool has_igd_manager() const { return igd_manager_ != nullptr; }
  const std::shared_ptr<IGDManager>& igd_manager() const { return igd_manager_; }
  // The UPnP task's routine: picks the mappings due for renewal and renews
  // them; a failed renewal asks for a restart.
  Awaitable<Result<void, ErrorReport>> upnp_task_routine();

  // State read by the network's other parts and by tests.
  std::map<ProtocolType, std::vector<SocketAddress>> bound_addresses() const;
  std::vector<SocketAddress> udp_handler_addresses() const;
  std::vector<SocketAddress> listener_addresses() const;
  std::shared_ptr<const ListenerState> listener_state(const SocketAddress& addr) const;

  // The shared state behind the mutex (for the listener tasks).
  struct Shared {
    mutable std::mutex mutex;
    std::map<SocketAddress, RawUdpProtocolHandler> udp_protocol_handlers;
    // The handlers of udp_protocol_handlers that the outbound source
    // refresh made (and may release).
    std::set<SocketAddress> outbound_source_addresses;
    std::map<SocketAddress, std::shared_ptr<ListenerState>> listener_states;
    std::map<ProtocolType, std::vector<SocketAddress>> bound_addresses;
    PreferredLocalAddresses preferred_local_addresses;
    std::vector<UnboundedSender<RawUdpProtocolHandler>> udp_listener_senders;
    std::optional<StopSource> stop_source;
    std::vector<MustJoinHandle<void>> join_handles;
    bool network_needs_restart = false;
  };
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  void record_bound_address(ProtocolType protocol, const SocketAddress& addr);
  Result<BindOutcome, ErrorReport> bind_udp_handlers(const BindTargets& targets);
  Result<void, ErrorReport> bind_default_udp_handlers();
  void start_udp_listener_tasks();
  void track_join_handle(MustJoinHandle<void> handle);
  // Stops every UDP handler, closes the command channels, drops the stop
  // source, waits for every listener task and drops the network state.
  Awaitable<void> teardown() override;
  // Through the handler bound for the flow or the dial info.
  Awaitable<std::optional<Result<SendDataToExistingFlowResult, ErrorReport>>> send_on_udp_flow(
      const Flow& flow, const SharedBytes& data) override;
  Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_udp_to_dial_info(const DialInfo& dial_info,
                                                                                  SharedBytes data) override;
  Awaitable<Result<NetworkResult<void>, ErrorReport>> send_udp_hole_punch(const DialInfo& dial_info) override;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<IGDManager> igd_manager_;
};

// The native network over the machine's sockets, reading its interface
// table from `interfaces` (none: the machine's).
PlatformNetworkMaker native_platform_network_maker(NetworkInterfaceSource interfaces = {});

// The port after `port` in a search: 65535 is followed by 1024.
uint16_t next_search_port(uint16_t port);

// Whether a started node is told it cannot be reached from the internet:
// it does not discover its public address, has no public dial info and
// does not require an inbound relay.
bool lacks_public_reachability(const std::set<RoutingDomain>& detected_domains, bool has_public_dial_info,
                               bool require_inbound_relay);

}  // namespace lumerk
