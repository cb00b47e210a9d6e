// The owner of every stream connection (TCP and WS) of the node. It hands
// out the best live connection to a dial info or dials a new one (exactly
// one connect per remote socket address at a time), registers every new
// protocol connection, inbound or outbound, in the connection table, runs
// the async processor that registers accepted connections and closes dead,
// evicted and refused ones, and protects the connections to the node's
// relays (see protected_connections.h), reconnecting them when they drop.
//
// Lock order, outermost first; a lock may be taken while holding only
// locks above it, and no plain mutex is held across a wait:
//   1. the manager's start-up lock (shared by operations);
//   2. the address lock of one remote socket address (held across the
//      connect and the registration, and by an inbound connection from its
//      accept until its registration);
//   3. the manager's inner mutex;
//   4. the routing-domain and routing-table entry locks (behind the
//      routing table's relay list and NetworkNodeRef), and the address
//      filter's lock;
//   5. the connection table's mutex;
//   6. a connection's stats mutex.
// The flap detector's mutex and the reconnection processor's lock are
// taken alone or under the inner mutex only. The connection table never
// calls out while holding its mutex: it asks the address filter before and
// after its critical section, and rebuilding protections collects its log
// texts (which read routing-table entries) after leaving the table. So the
// routing-table entry code may look up a live connection by flow under its
// own lock (entry → table) without closing a cycle through the address
// filter's maintenance (filter → entry).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>

#include "lumerk_core/network_manager/connections/connection_table.h"
#include "lumerk_core/network_manager/connections/protected_connections.h"
#include "lumerk_core/network_manager/network/native/transport_services.h"
#include "lumerk_core/network_manager/network/platform_network.h"
#include "lumerk_core/net_base/online_detector/flap_detector.h"
#include "lumerk_core/component/core_events.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/deferred_stream_processor.h"
#include "lumerk_tools/event_bus.h"
#include "lumerk_tools/startup_lock.h"

namespace lumerk {

// What the connection manager is built with.
struct ConnectionManagerContext {
  // The network manager: the envelope receive routine and the byte
  // counters. Held weakly: the manager owns this connection manager.
  std::weak_ptr<NetworkManagerServices> network_manager;
  std::shared_ptr<AddressFilter> address_filter;
  // True while the public internet routing domain counts as offline.
  std::function<bool()> is_public_internet_offline;
  // The platform network it dials through and asks for local addresses.
  std::shared_ptr<PlatformNetwork> net;
  // Its own dial info addresses (never dialled) and the relays whose
  // connections are protected; none: no own address, no relay.
  std::shared_ptr<const RoutingTable> routing_table;
  // Where the relay-changing events are posted; none: no protection
  // rebuilds from events.
  std::shared_ptr<EventBus> event_bus;
  // "network.max_connections".
  uint32_t max_connections = 32;
  // Internal network settings.
  uint32_t connection_initial_timeout_ms = 2000;
  uint32_t connection_inactivity_timeout_ms = 60000;
};

namespace detail {
class ConnectionManagerEvents;
}
class ConnectionRefScope;

class ConnectionManager final : public ConnectionProcessorHost,
                                public InboundConnectionSink,
                                public StreamConnectionSends,
                                public std::enable_shared_from_this<ConnectionManager> {
 public:
  static std::shared_ptr<ConnectionManager> create(ConnectionManagerContext context);
  ~ConnectionManager() override;

  Result<void, StartupLockAlreadyStartedError> startup();
  // Stops every connection and the manager's tasks; never fails.
  Awaitable<void> shutdown();

  // The best live connection to a TCP or WS dial info, or a new one.
  Awaitable<Result<NetworkResult<ConnectionHandle>, ErrorReport>> get_or_create_connection(DialInfo dial_info);

  // The live connection on a flow; nothing when not started.
  std::optional<ConnectionHandle> get_connection_by_flow(const Flow& flow) const;

  // StreamConnectionSends: what the platform network sends on streams.
  SendDataToExistingFlowResult send_on_flow_connection(const Flow& flow, SharedBytes data) override;
  Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_on_dial_info_connection(DialInfo dial_info,
                                                                                         SharedBytes data) override;

  // Rebuilds the protected relay addresses and applies them to the table.
  void protect_relay_connections();
  // Closes the connections whose local address is no longer one of the
  // machine's.
  void report_local_address_change(const std::set<Address>& addresses);

  const ConnectionManagerContext& context() const { return context_; }
  ConnectionTable& connection_table() { return table_; }
  const StartupLock& startup_lock() const { return startup_lock_; }
  uint32_t connection_initial_timeout_ms() const { return context_.connection_initial_timeout_ms; }
  // The flap detector's penalty and state (a copy taken under its mutex).
  FlapDetector flap_detector() const;
  // The protected addresses with their windows; empty when not started.
  std::unordered_map<SocketAddress, ProtectedAddressEntry> protected_addresses() const;

  // A hold on the live connection with the id (connection_ref_scope.h);
  // none while stopped or when the table no longer holds it.
  std::optional<ConnectionRefScope> try_connection_ref_scope(NetworkConnectionId id);

  // InboundConnectionSink
  const AddressLockTable& address_lock_table() const override { return address_lock_table_; }
  Awaitable<void> accept_inbound_connection(ProtocolNetworkConnection connection, AddressLockGuard guard) override;

  // ConnectionProcessorHost
  uint32_t connection_inactivity_timeout_ms() const override { return context_.connection_inactivity_timeout_ms; }
  void touch_connection(NetworkConnectionId id) override { table_.touch_connection_by_id(id); }
  void report_connection_finished(NetworkConnectionId id) override;
  bool is_ip_addr_punished(const Address& address) const override;
  void punish_ip_addr(const Address& address, PunishmentReason reason) override;
  Awaitable<Result<bool, std::string>> on_recv_envelope(Message data, Flow flow) override;

 private:
  struct Inner;
  explicit ConnectionManager(ConnectionManagerContext context);

  // Caller holds the inner mutex.
  Result<NetworkResult<ConnectionHandle>, ErrorReport> on_new_protocol_network_connection(
      Inner& inner, ProtocolNetworkConnection connection, std::optional<DialInfo> dial_info);
  static NetworkNodeRefPtr lookup_protection(const Inner& inner, const NetworkConnection& connection);
  // Caller holds the inner mutex.
  void update_protections(const Inner& inner);

  static Awaitable<void> async_processor(std::shared_ptr<ConnectionManager> self, StopToken stop,
                                         std::shared_ptr<detail::ConnectionManagerEvents> events);
  static Awaitable<void> reconnect(std::shared_ptr<ConnectionManager> self, DialInfo dial_info);
  static Awaitable<void> on_relay_event(std::weak_ptr<ConnectionManager> self);

  ConnectionManagerContext context_;
  ConnectionTable table_;
  AddressLockTable address_lock_table_;
  StartupLock startup_lock_;
  DeferredStreamProcessor reconnection_processor_;

  mutable std::mutex flap_mutex_;
  FlapDetector flap_detector_;

  mutable std::mutex inner_mutex_;
  std::unique_ptr<Inner> inner_;

  std::mutex subscription_mutex_;
  std::optional<EventBusSubscription> domain_commit_subscription_;
  std::optional<EventBusSubscription> route_allocation_subscription_;
};

}  // namespace lumerk
