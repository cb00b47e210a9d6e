// The one seam between the overlay and the machine's network: everything
// above it (the network manager, the connection manager, the envelope
// transport, the address check) starts, ticks and stops the sockets, opens
// stream connections, sends bytes and asks for local addresses only through
// this interface. The native network implements it over the operating
// system's sockets; a simulated network implements it for many-node tests.
//
// The operations keep a fixed order (their slots): the registry accessors,
// the lifecycle, the connect and the five sends, then the address look-ups
// and the two address-discovery requests. Expected network failures are
// NetworkResult outcomes, everything else is an error report. Before
// start-up and after shut-down the five sends fail with the start-up
// lock's not-started error; the look-ups still answer from their table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/core_types/values/update_callback.h"
#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_core/network_manager/network/native/protocol/connection.h"
#include "lumerk_core/network_manager/network/native/transport_services.h"
#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"
#include "lumerk_core/net_base/types/shared_bytes.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/event_bus.h"
#include "lumerk_tools/network_result.h"
#include "lumerk_tools/result.h"

namespace lumerk {

// How a platform network's start-up ended when it did not fail.
enum class PlatformStartup : uint8_t { Started, BindRetry };

// What a platform network reads of the core it runs in.
struct PlatformNetworkRegistry {
  // Where the core's components are found (the routing table among them).
  ComponentDirectoryHandle directory;
  std::shared_ptr<const LumerkConfig> config = std::make_shared<const LumerkConfig>();
  UpdateCallback update_callback;
  EventBus event_bus;
  // Carried by every log line of the network as its log key.
  std::string log_key;
};

// Makes the platform network of one start from the transports' handle and
// its registry: the native one (native_platform_network_maker) or the
// simulated one.
class PlatformNetwork;
using PlatformNetworkMaker =
    std::function<std::shared_ptr<PlatformNetwork>(RegistryHandle transports, PlatformNetworkRegistry registry)>;

// What a platform network asks of the routing table, found in the
// registry's directory; its absence is a broken invariant.
class PlatformRoutingTable {
 public:
  virtual ~PlatformRoutingTable() = default;
  // The routing domain an IP address belongs to, or nothing.
  virtual std::optional<RoutingDomain> routing_domain_for_address(const Address& address) const = 0;
  // True when the socket address is one of this node's own dial infos.
  virtual bool matches_own_socket_address(const SocketAddress& address) const = 0;
};

class PlatformNetwork {
 public:
  virtual ~PlatformNetwork() = default;

  // 0–4: the registry accessors; no lock of the network is taken.
  virtual ComponentDirectoryHandle registry() const = 0;
  virtual std::shared_ptr<const LumerkConfig> config() const = 0;
  virtual UpdateCallback update_callback() const = 0;
  virtual EventBus event_bus() const = 0;
  virtual std::string_view log_key() const = 0;

  // 5: binds every enabled protocol; BindRetry asks the caller to try a
  // new start later.
  virtual Awaitable<Result<PlatformStartup, ErrorReport>> startup() = 0;
  // 6: set once a restart was asked for; never cleared on this object.
  virtual bool needs_restart() const = 0;
  // 7: true while the network's start-up lock is in the started state.
  virtual bool is_started() const = 0;
  // 8: asks for a restart of the whole network, started or not.
  virtual void restart_network() = 0;
  // 9: stops the listeners and releases every socket; waits for the sends
  // in progress.
  virtual Awaitable<void> shutdown() = 0;
  // 10: the network's due periodic work; nothing while a restart is due.
  virtual Awaitable<Result<void, ErrorReport>> tick() = 0;
  // 11: stops the periodic work; failures are logged, never returned.
  virtual Awaitable<void> cancel_tasks() = 0;

  // 12: dials a TCP or WS connection from `local_address` (none: any). A
  // punished destination: NoConnection "punished"; a UDP dial info:
  // ServiceUnavailable "UDP dialinfo does not support 'connect'". Takes no
  // lock of the network.
  virtual Awaitable<Result<NetworkResult<ProtocolNetworkConnection>, ErrorReport>> connect(
      std::optional<SocketAddress> local_address, DialInfo dial_info, uint32_t timeout_ms) = 0;
  // 13: one message from a fresh socket or connection, no reply awaited.
  virtual Awaitable<Result<NetworkResult<void>, ErrorReport>> send_data_unbound_to_dial_info(DialInfo dial_info,
                                                                                             SharedBytes data) = 0;
  // 14: the same, then one reply on that socket or connection within
  // `timeout_ms` of the send; Timeout when none came from the dial info.
  virtual Awaitable<Result<NetworkResult<Message>, ErrorReport>> send_recv_data_unbound_to_dial_info(
      DialInfo dial_info, SharedBytes data, uint32_t timeout_ms) = 0;
  // 15: on the UDP socket or the live connection of a known flow, opening
  // nothing; not sent hands the same bytes back.
  virtual Awaitable<Result<SendDataToExistingFlowResult, ErrorReport>> send_data_to_existing_flow(Flow flow,
                                                                                                  SharedBytes data) = 0;
  // 16: through the bound UDP handler, or a new or reused connection.
  virtual Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_data_to_dial_info(DialInfo dial_info,
                                                                                           SharedBytes data) = 0;
  // 17: one empty datagram with a time-to-live of 3 to a UDP dial info.
  virtual Awaitable<Result<NetworkResult<void>, ErrorReport>> send_hole_punch(DialInfo dial_info) = 0;

  // 18: the listener's local address for the dial info's protocol and
  // address family.
  virtual std::optional<SocketAddress> lookup_preferred_local_address(const DialInfo& dial_info) const = 0;
  // 19: the same for a given pair.
  virtual std::optional<SocketAddress> lookup_preferred_local_address_by_key(ProtocolType protocol,
                                                                             AddressType address_type) const = 0;
  // 20: the local address to send from toward a public internet dial info.
  virtual std::optional<SocketAddress> get_preferred_local_address(const DialInfo& dial_info) const = 0;
  // 21: the domains whose local address changes are detected; empty while
  // there is no network state.
  virtual std::set<RoutingDomain> routing_domain_detect_address_changes() const = 0;
  // 22: marks the domain's dial info for confirmation again; false when a
  // confirmation is already due or the network is not started.
  virtual bool routing_domain_request_confirm_dial_info(RoutingDomain domain) = 0;
  // 23: ends the confirmation of dial info for the rest of this network's
  // life, as a detach begins: no confirmation is due or requested from
  // now on, and one that is running is stopped and waited for; it edits
  // and publishes nothing more.
  virtual Awaitable<void> stop_dial_info_confirmation() = 0;
};

}  // namespace lumerk
