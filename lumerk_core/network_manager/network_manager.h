// The network manager: the component through which the node talks to other
// nodes. It is built once with its network key, relay settings and tick
// tasks, and keeps for its whole life the address filter, the online
// detector and the transfer statistics. The network parts (platform network,
// connection manager, receipt manager, relay workers, the envelope send and
// receive paths, address check and the event subscriptions) are its own
// concrete members, made afresh by each start-up (network_manager_parts.cpp)
// and dropped at its shut-down; the same object can be started again after
// a shut-down.
//
// The abstract classes left in lumerk_core/network_manager, each with why it
// stays (every other neighbour is reached through its real type):
// - PlatformNetwork (network/platform_network.h): the platform network, native
//   (NativeNetwork) or simulated (SimPlatformNetwork).
// - SimulatedStreamConnection, ProtocolAcceptHandler (network/native/protocol/
//   connection.h): one per transport (TCP, WS) and the simulated streams.
// - NetworkManagerServices, InboundConnectionSink, StreamConnectionSends
//   (network/native/transport_services.h): the transports lie below the
//   network manager and the connection manager, which implement them.
// - EnvelopeNetworkHooks, EnvelopeRpc (envelopes/receive.h), EnvelopeTransport
//   (envelopes/services.h), DirectBootstrapSource (envelopes/direct_bootstrap_answers.h):
//   the envelope layer lies below the network manager (which implements the
//   hooks), the RPC processor and the bootstrap (RoutingTableBootstrapSource).
// - ConnectionProcessorHost (connections/network_connection.h): a connection's
//   processing task is tested without a connection manager, which implements it.
// - NetworkNodeRef (types/network_node_ref.h), PlatformRoutingTable
//   (network/platform_network.h), NodePunishmentMarks (address_filter/
//   punishment.h), NetworkStateRoutingTable (below), PlatformRoutingDomains,
//   PlatformRoutingDomainEditor (network/state/), ConfirmationRoutingDomains,
//   AddressDetectionPeers (network/discovery/): the routing table and its
//   routing domains lie above the network libraries; NodeRef implements
//   NetworkNodeRef, the core's answers in core_context/ the rest (the
//   network manager's tests use the stand-in table). A flow's routing
//   domain, our own peer infos and the candidate contact methods the
//   manager asks the routing table it was given.
// - SignalRpc (send_data/signal_rpc.h), DiscoveryRpc (network/discovery/),
//   RelayRecipientResolver (envelopes/relay_worker.h, the base of EnvelopeRpc:
//   the node search behind an outbound relay): the RPC processor lies above.
// - DiscoveryPortMapper (network/discovery/), IgdStateHooks (network/state/):
//   the UPnP gateway manager exists only where a gateway is searched for.
// - EnvelopeInfoState (address_filter/address_filter.h): the address filter
//   lies below the envelope layer, whose per-sender state it holds
//   (EnvelopeFilterState).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/network_manager/address_check.h"
#include "lumerk_core/net_base/address_filter/address_filter.h"
#include "lumerk_core/network_manager/bootstrap/bootstrap_record.h"
#include "lumerk_core/network_manager/bootstrap/txt_lookup_cache.h"
#include "lumerk_core/network_manager/contact_method/resolution.h"
#include "lumerk_core/network_manager/envelopes/send.h"
#include "lumerk_core/network_manager/events.h"
#include "lumerk_core/network_manager/connections/connection_manager.h"
#include "lumerk_core/network_manager/envelopes/direct_bootstrap_answers.h"
#include "lumerk_core/network_manager/envelopes/receipt_generation.h"
#include "lumerk_core/network_manager/envelopes/receipt_manager.h"
#include "lumerk_core/network_manager/envelopes/receive.h"
#include "lumerk_core/network_manager/envelopes/relay_worker.h"
#include "lumerk_core/network_manager/network/native/transport_services.h"
#include "lumerk_core/network_manager/network/platform_network.h"
#include "lumerk_core/net_base/online_detector/online_detector.h"
#include "lumerk_core/network_manager/recent_sends.h"
#include "lumerk_core/network_manager/send_data/send_data_target.h"
#include "lumerk_core/network_manager/transfer_stats.h"
#include "lumerk_core/net_base/support/client_allowlist.h"
#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_tools/event_bus.h"
#include "lumerk_tools/must_join_handle.h"
#include "lumerk_tools/resolver.h"
#include "lumerk_tools/startup_lock.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/tick_task.h"

namespace lumerk {

// What the network-state update reads of the routing table, found in the
// directory; until a routing table registers one, the update's peer and
// node id lists stay empty.
class NetworkStateRoutingTable {
 public:
  virtual ~NetworkStateRoutingTable() = default;
  struct RecentPeer {
    NodeId node_id;
    Flow last_flow;
  };
  // The recently seen peers that still have a last flow (dropping from the
  // recent list every peer without one), in the table's order.
  virtual std::vector<RecentPeer> get_recent_peers() = 0;
  // A copy of a peer's node ids and statistics, or nothing when the table
  // no longer holds it.
  struct PeerEntry {
    NodeIdGroup node_ids;
    PeerStats peer_stats;
  };
  virtual std::optional<PeerEntry> lookup_peer(const NodeId& node_id) const = 0;
  // This node's own node ids.
  virtual NodeIdGroup node_ids() const = 0;
};

struct NetworkManagerStartupContext {
  std::shared_ptr<StartupLock> startup_lock = std::make_shared<StartupLock>("network manager", "net");
  std::string debug_text() const {
    return "NetworkManagerStartupContext { startup_lock: " + startup_lock->debug_text() + " }";
  }
};

// The subsystems above the network manager that its parts of each start
// reach, given once at construction.
struct NetworkNeighbours {
  // Not kept alive by the manager: each start holds it while it runs.
  std::weak_ptr<const RoutingTable> routing_table;
  std::shared_ptr<EnvelopeRpc> rpc;
  std::shared_ptr<DirectBootstrapSource> bootstrap;
};

// The started network parts of one start, all present together: the
// platform network, the connection manager over it, the receipt manager,
// the relay workers, and the envelope send and receive paths that join
// them, with the crypto component and the routing table they were made
// with.
struct NetworkManagerComponents {
  std::shared_ptr<PlatformNetwork> net;
  std::shared_ptr<ConnectionManager> connection_manager;
  ReceiptManager receipt_manager;
  std::shared_ptr<RelayWorkers> relay_workers;
  std::shared_ptr<const EnvelopeReceiver> receiver;
  std::shared_ptr<const EnvelopeSender> sender;
  std::shared_ptr<Crypto> crypto;
  std::shared_ptr<const RoutingTable> routing_table;
};

// What the network manager is built with, besides its configuration.
struct NetworkManagerEnvironment {
  ComponentDirectoryHandle registry;
  EventBus event_bus;  // a handle: copies share one bus
  // Every neighbour must be there for a start.
  NetworkNeighbours neighbours;
  // The application's update callback (none: updates go nowhere) and the
  // core's log key.
  UpdateCallback update_callback;
  std::string log_key;
  // Where the bootstrap's DNS queries go (the system's resolver by default).
  ResolverConfig resolver;
  // The configuration the bootstrap reads its signing keys from and the
  // parts of each start are made with; none: the default one (no keys, so
  // signed records are taken unverified).
  std::shared_ptr<const LumerkConfig> config;
  // The platform network of each start; none: the native one over the
  // machine's interfaces.
  PlatformNetworkMaker make_network;
};

// The relay workers' count and queue size.
struct NetworkManagerSettings {
  uint32_t concurrency = 0;
  uint32_t queue_size = 1024;

  // A configured concurrency of 0 means 16 workers per logical processor
  // (a processor count of 0 counts as 1).
  static NetworkManagerSettings from_internal(const LumerkConfigInternalRPC& rpc, uint32_t processors);
};

// The network manager's mutable state; a shut-down replaces it whole.
struct NetworkManagerInner {
  ClientAllowlist client_allowlist;
  std::optional<AddressCheck> address_check;
  std::optional<EventBusSubscription> tick_subscription;
  std::optional<EventBusSubscription> peer_info_change_subscription;
  std::optional<EventBusSubscription> socket_address_change_subscription;
  // DNS TXT answers of the bootstrap (bootstrap/txt_resolution.cpp).
  TxtLookupCache txt_lookup_cache;
  // The routing domains' candidate lists and the contact-method statistics
  // (contact_method/resolution.h).
  NodeContactMethodCache node_contact_method_cache;
  // The low-level transports of the protocols in use, as the platform
  // network's last state update found them.
  LowLevelProtocolTypeSet low_level_protocols;

  std::string debug_text() const;
};

// Besides its own interface, the manager is what the parts below it reach
// of it: the transports (NetworkManagerServices, through their registry
// handle) and the envelope receive path (EnvelopeNetworkHooks).
class NetworkManager final : public NetworkManagerServices,
                             public EnvelopeNetworkHooks,
                             public std::enable_shared_from_this<NetworkManager> {
 public:
  // Derives the network key (on the CPU pool) and builds the manager. Every
  // failure inside is a broken invariant.
  static Awaitable<std::shared_ptr<NetworkManager>> create(
      NetworkManagerEnvironment env, std::shared_ptr<NetworkManagerStartupContext> startup_context,
      std::optional<std::string> network_key_password, NetworkManagerSettings settings);

  NetworkManager(NetworkManagerEnvironment env, std::shared_ptr<NetworkManagerStartupContext> startup_context,
                 std::optional<SharedSecret> network_key, NetworkManagerSettings settings);
  // Sets the network key from the password (on the CPU pool), before the
  // first start-up; no password or an empty one gives no key.
  Awaitable<void> derive_network_key(std::optional<std::string> network_key_password);
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  // Component interface.
  std::string name() const { return "NetworkManager"; }
  std::vector<LogFacilityDecl> log_facilities() const;
  Awaitable<Result<void, LumerkAPIError>> init();
  Awaitable<Result<void, LumerkAPIError>> post_init();
  Awaitable<Result<void, LumerkAPIError>> pre_terminate();
  Awaitable<Result<void, LumerkAPIError>> terminate();

  // The network start-up of an attach. A start-up that fails part-way or
  // whose platform network asks for a bind retry is undone before this
  // returns. Already started: nothing happens.
  Awaitable<Result<PlatformStartup, LumerkAPIError>> startup();
  // The first step of a detach: the platform network confirms and
  // publishes no dial info from now on, and a confirmation under way is
  // stopped and waited for. Nothing happens while stopped.
  Awaitable<void> stop_dial_info_confirmation();
  // Stops a started network manager; calling it otherwise is a broken
  // invariant. Cancelled while an operation still holds the start-up lock,
  // it tears the network down all the same (without the lock, which stays
  // started), then ends by that cancellation.
  Awaitable<void> shutdown();
  // The work of the shut-down; the caller holds the start-up lock.
  Awaitable<void> internal_shutdown();

  // The started parts; calling these while stopped is a broken invariant.
  std::shared_ptr<PlatformNetwork> net() const;
  std::shared_ptr<ConnectionManager> connection_manager() const;
  // The started connection manager, or nothing while stopped.
  std::shared_ptr<ConnectionManager> opt_connection_manager() const;
  // Whether the started connection manager holds the stream connection of
  // the flow (the routing table's live-flow check); false while stopped.
  bool has_connection(const Flow& flow) const;
  // The started receipt manager (a shared handle).
  ReceiptManager receipt_manager() const;
  // Whether this node sent a datagram or stream message to the IP address
  // within the last five minutes (kept across stops and restarts).
  bool has_sent_to_recently(const Address& address) const;
  std::shared_ptr<RelayWorkers> relay_workers() const;
  // The started receive routine, or nothing while stopped.
  std::shared_ptr<const EnvelopeReceiver> receiver() const;
  // Whether the platform network exists and reports itself started.
  bool opt_net() const;

  // --- the attachment maintainer's restart check (network_manager_restart.cpp) ---
  // True when started and the platform network asks to be restarted.
  bool network_needs_restart() const;

  // Seals `body` (or the body its maker makes in the sealing job on the
  // CPU pool) into an envelope for the node and sends it through its
  // contact method, or to `dial_info` when given. NoConnection with
  // NoContactMethod while stopped.
  Awaitable<Result<SendDataResult, ErrorReport>> send_envelope(FilteredNetworkNodeRef node,
                                                               std::optional<DialInfo> dial_info,
                                                               EnvelopeBody body) const;

  // How the target is reached from here, through the routing domains that
  // the registry holds (their absence is a broken invariant) and the
  // contact-method cache. Takes the inner mutex, and under it the target
  // entry's read lock on a cache hit.
  Result<NodeContactMethodResult, ErrorReport> get_node_contact_method(ContactMethodTarget target);
  // Counts one send's outcome under its kind and, for a resolved contact
  // method, stamps or clears it on the target's entry (after the inner
  // mutex is released).
  void record_contact_method_result(ContactMethodTarget target, const NodeContactMethodResult& result, bool success);
  // Copies of the contact-method statistics.
  HitMissStats contact_method_cache_stats() const;
  std::map<NodeContactMethodKind, HitMissStats> contact_method_kind_stats() const;

  // The texts of the TXT records of `host`, from the answers of the last
  // five minutes or from a DNS query on the blocking pool. Never fails: a
  // failed query is logged as a warning and gives an empty list.
  Awaitable<std::vector<std::string>> resolve_bootstrap_txt(std::string host);
  // A copy of the cached answer of `host`, its recency unchanged.
  std::optional<TxtLookupEntry> txt_lookup_cache_entry(const std::string& host) const;
  const ResolverConfig& resolver_config() const { return resolver_; }

  // The TXT bootstrap of one bootstrap host name (bootstrap/txt_bootstrap.cpp):
  // the peers its records name, as unsigned public-internet peer infos. With
  // bootstrap keys configured only signed version-1 records count. Needs
  // the routing table (as PeerInfoRoutingTable) in the registry.
  Awaitable<Result<std::vector<SharedPeerInfo>, ErrorReport>> txt_bootstrap(std::string host);
  // Record texts of one version to merged records, parsed on the blocking
  // pool; version 1 checks signatures against the bootstrap keys.
  Awaitable<Result<std::vector<BootstrapRecord>, ErrorReport>> process_bootstrap_records_v0(
      std::vector<std::string> records) const;
  Awaitable<Result<std::vector<BootstrapRecord>, ErrorReport>> process_bootstrap_records_v1(
      std::vector<std::string> records) const;
  // The signing keys of bootstrap records, from the configuration.
  const std::vector<PublicKey>& bootstrap_keys() const { return bootstrap_keys_; }

  // --- direct bootstrap (bootstrap/direct_bootstrap.cpp) ---
  // Asks the bootstrap node at `dial_info` for peers on a fresh socket or
  // connection: "B01T" when bootstrap keys are configured, else "BOOT".
  // No answer in time, or a refusal, is an empty list; a reply that is not
  // what was asked for is an error. Only peer infos whose signatures verify
  // are returned. "network is not started" while stopped, sending nothing.
  Awaitable<Result<std::vector<SharedPeerInfo>, ErrorReport>> direct_bootstrap(DialInfo dial_info);
  Awaitable<Result<std::vector<SharedPeerInfo>, ErrorReport>> direct_bootstrap_v0(DialInfo dial_info);
  Awaitable<Result<std::vector<SharedPeerInfo>, ErrorReport>> direct_bootstrap_v1(DialInfo dial_info);
  // The wait for a direct bootstrap reply: the RPC time-out, unless set
  // here (a test's short wait); 0 restores the RPC time-out.
  void set_direct_bootstrap_timeout_ms(uint32_t timeout_ms) { direct_bootstrap_timeout_ms_ = timeout_ms; }

  // A flow carried a message to or from `node`.
  void routing_domain_for_flow(const NetworkNodeRefPtr& node, const Flow& flow, Timestamp timestamp);
  // Records the flow that has just carried a message to or from `node` as
  // its last flow of that protocol and address type.
  void set_last_flow(const NetworkNodeRefPtr& node, const UniqueFlow& flow, Timestamp timestamp);

  // A signed receipt of this node, recorded as single-shot until
  // `expiration_us` from now: its bytes and the waiter of its one event.
  // "network is not started" while stopped.
  Awaitable<Result<SignedReceipt, ErrorReport>> generate_signed_receipt(TimestampDuration expiration_us,
                                                                        std::vector<uint8_t> extra_data) const;
  // The same for the RPC operations (out_of_band_receipts.cpp): `lifetime_us`
  // from now, saturating; "receipt too large" for extra data past 1250
  // bytes, before anything is made or recorded.
  Awaitable<Result<SignedReceipt, ErrorReport>> generate_single_shot_receipt(uint64_t lifetime_us,
                                                                             std::vector<uint8_t> extra_data) const;
  // Sends the receipt bytes by themselves to the dial info from a fresh
  // socket or connection, never over an existing flow. While stopped:
  // nothing is sent, a debug line says so, and it succeeds. A send that
  // ends without a value is logged at debug and succeeds; only the
  // platform network's errors come back.
  Awaitable<Result<void, ErrorReport>> send_out_of_band_receipt(DialInfo dial_info, std::vector<uint8_t> receipt) const;

  // The signalled connections (send_data/signalled_connect.cpp): the target
  // is asked through its relay at `relay_di` to connect back to this node,
  // or to punch a UDP hole back toward `reverse_hole_punch_di` while this
  // node punches toward `hole_punch_di`; each waits for the receipt it sent
  // to come back in band from the target, then sends `data` on the flow it
  // came in on and records that flow as the target's last one. Waits end
  // with ServiceUnavailable "network is stopping" when shut-down begins.
  Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> do_reverse_connect(DialInfo relay_di,
                                                                               NetworkNodeRefPtr target,
                                                                               SharedBytes data);
  Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> do_hole_punch(DialInfo relay_di, DialInfo hole_punch_di,
                                                                          DialInfo reverse_hole_punch_di,
                                                                          NetworkNodeRefPtr target, SharedBytes data);
  // The same, as the timed sections of the signalled sends: a run longer
  // than (2 × connection_initial_timeout_ms + reverse_connection_receipt_time_ms)
  // or 2 × hole_punch_receipt_time_ms is reported at DEBUG ("net") under
  // the labels "NetworkManager::send_data_cm_signal_reverse do_reverse_connect: "
  // and "NetworkManager::send_data_cm_signal_hole_punch do_hole_punch: ".
  Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> timed_reverse_connect(DialInfo relay_di,
                                                                                  NetworkNodeRefPtr target,
                                                                                  SharedBytes data);
  Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> timed_hole_punch(DialInfo relay_di, DialInfo hole_punch_di,
                                                                             DialInfo reverse_hole_punch_di,
                                                                             NetworkNodeRefPtr target,
                                                                             SharedBytes data);

  // Every message to another node leaves through here (send_data/send_data.cpp).
  // With `dial_info` the data goes exactly there, and a flow that carried it
  // becomes the target's last one; the contact-method cache and statistics
  // stay untouched. Otherwise the target's contact method is resolved, the
  // data sent by it and the outcome recorded; a Timeout of a signalled
  // method is retried once through the target's relay. A failure to reach
  // the node is a result; errors come only from the operations below.
  // With `stop`, every wait of the send that may last (a dial, a signalled
  // connection) is cut short when it fires: a wait it ended by cancellation
  // throws operation_aborted, which ends the whole send, recording nothing
  // after it. A send on a flow the node already has takes no such wait.
  Awaitable<Result<SendDataResult, ErrorReport>> send_data(FilteredNetworkNodeRef target,
                                                           std::optional<DialInfo> dial_info, SharedBytes data,
                                                           std::optional<StopToken> stop = std::nullopt);
  // The send under a resolution outcome (send_data/send_by_contact_method.cpp):
  // the result carries `result` unchanged. Each of the five sends tries the
  // node's last flow first under its own filter, then refuses, dials or
  // signals; a flow that carried the data becomes the node's last one.
  // `stop` cuts the dials and signalled connections short as in send_data.
  Awaitable<Result<SendDataResult, ErrorReport>> send_data_with_contact_method(
      NodeContactMethodResult result, SendDataTarget target, SharedBytes data,
      std::optional<StopToken> stop = std::nullopt);
  // The same send's own outcome, handed back to be awaited at once (no
  // coroutine of its own; `result` is read only in the call).
  Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_by_contact_method(
      const NodeContactMethodResult& result, SendDataTarget target, SharedBytes data, std::optional<StopToken> stop);
  // Only over a last flow passing the target's filter.
  Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_data_unreachable(SendDataTarget target,
                                                                                  SharedBytes data);
  // Over the node's last flow with an open filter and `sequencing`.
  Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_data_cm_existing(SendDataTarget target,
                                                                                  Sequencing sequencing,
                                                                                  SharedBytes data);
  // Over the node's last flow of the dial info's protocol and family, else
  // (forgetting a flow that no longer sends) to the dial info.
  Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_data_cm_direct(
      SendDataTarget target, DialInfo dial_info, SharedBytes data, std::optional<StopToken> stop = std::nullopt);
  Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_data_cm_signal_reverse(
      DialInfo relay_di, SendDataTarget target, SharedBytes data, std::optional<StopToken> stop = std::nullopt);
  Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_data_cm_signal_hole_punch(
      DialInfo relay_di, DialInfo hole_punch_di, DialInfo reverse_hole_punch_di, SendDataTarget target,
      SharedBytes data, std::optional<StopToken> stop = std::nullopt);
  // `wait` as it is without `stop`; with it, raced against it (see
  // send_data): ended by cancellation after the stop, it throws
  // operation_aborted.
  static Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> cut_short_by_stop(
      Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> wait, std::optional<StopToken> stop);

  void on_socket_address_change(const ReportedSocketAddressChange& event);
  void on_peer_info_change(const PeerInfoChangeEvent& event);

  // Client allowlist: the nodes that may use this node as a full relay.
  bool check_client_allowlist(const NodeId& node_id);
  void purge_client_allowlist();

  // Transfer statistics. Every send the platform network makes is counted
  // here, so this is also where the remote address is recorded as sent to.
  void count_bytes_sent(const StatsAddress& addr, ByteCount bytes) override;
  void count_bytes_received(const StatsAddress& addr, ByteCount bytes) override;
  const std::shared_ptr<SharedNetworkManagerStats>& stats() const { return stats_; }
  // The state for the application: not started (false, zero rates, empty
  // lists) unless the platform network reports itself started.
  LumerkStateNetwork network_state_update() const;
  // Hands the state to the update callback on the calling task.
  void send_network_update();

  // Periodic work, once per TickEvent while started.
  Awaitable<void> tick();
  Awaitable<Result<void, std::string>> rolling_transfers_task_routine(StopToken stop, Timestamp last_ts,
                                                                      Timestamp cur_ts);
  Awaitable<Result<void, std::string>> address_filter_task_routine(StopToken stop, Timestamp last_ts, Timestamp cur_ts);

  // The handle through which the transports reach this manager; made at
  // the first start-up (the manager must be held by a shared pointer).
  const RegistryHandle& transport_registry() const { return transport_registry_; }
  const std::optional<SharedSecret>& network_key() const { return network_key_; }
  uint32_t concurrency() const { return concurrency_; }
  uint32_t queue_size() const { return queue_size_; }
  const std::shared_ptr<NetworkManagerStartupContext>& startup_context() const { return startup_context_; }
  OnlineDetector& online_detector() { return online_detector_; }
  AddressFilter& address_filter() { return *address_filter_; }
  const std::shared_ptr<AddressFilter>& shared_address_filter() const { return address_filter_; }
  // A copy of the inner state's parts that tests and diagnostics look at.
  std::size_t relay_worker_count() const;
  std::size_t client_allowlist_size() const;
  bool has_address_check() const;
  // The address check's configuration, while there is one.
  std::optional<AddressCheckConfig> address_check_config() const;
  void set_low_level_protocols(LowLevelProtocolTypeSet protocols) override;
  LowLevelProtocolTypeSet low_level_protocols() const;
  // Adds or refreshes an allowlist entry.
  void add_to_client_allowlist(const NodeId& node_id);

  // --- what the transports and the envelope layer use of the manager ---
  // The address filter's verdict.
  bool is_ip_addr_punished(const Address& address) const override;
  // Every datagram and stream message, to the started receive routine;
  // while stopped the message is dropped (false).
  Awaitable<Result<bool, std::string>> on_recv_envelope(std::vector<uint8_t> data, Flow flow) override;
  // The started connection manager as the listeners' sink; a broken
  // invariant while stopped.
  std::shared_ptr<InboundConnectionSink> inbound_connection_sink() override;
  // The started connection manager's sends; nothing while stopped.
  std::shared_ptr<StreamConnectionSends> connection_sends() override;
  // To the started connection manager (nothing while stopped) and the
  // online detector.
  void report_local_address_change(const std::set<Address>& addresses) override;
  void report_routable_addresses_changed() override;
  void set_enabled_framing_types(FramingTypeSet types) override;
  bool is_offline(RoutingDomain domain) const override;
  // The client allowlist's check (refreshing the entry).
  bool is_client_allowlisted(const NodeId& id) override;
  // The flow that carried a message from the node (routing_domain_for_flow).
  void record_last_flow(const FilteredNetworkNodeRef& node, const Flow& flow, Timestamp timestamp) override;

  // Shows the inner state, the address filter, the online detector, whether
  // there is a network key (never its bytes), the start-up context and the
  // relay settings.
  std::string debug_text() const;

 private:
  Awaitable<Result<PlatformStartup, LumerkAPIError>> internal_startup();
  // What a start still lacks of its neighbours, by name
  // (network_manager_parts.cpp); empty when every one is there.
  std::string missing_parts() const;
  // The parts of one start, made afresh (network_manager_parts.cpp).
  NetworkManagerComponents make_components();
  void subscribe_events();
  Awaitable<Result<std::vector<BootstrapRecord>, ErrorReport>> process_bootstrap_records(
      uint8_t version, std::vector<std::string> records) const;

  ComponentDirectoryHandle registry_;
  EventBus event_bus_;
  NetworkNeighbours neighbours_;
  std::shared_ptr<const LumerkConfig> config_;
  PlatformNetworkMaker make_network_;
  UpdateCallback update_callback_;
  std::string log_key_;
  ResolverConfig resolver_;
  std::vector<PublicKey> bootstrap_keys_;
  // The direct bootstrap's: the request sent and its reply, or the outcome
  // that ended the wait; and the wait when set.
  Awaitable<Result<NetworkResult<std::vector<uint8_t>>, ErrorReport>> direct_bootstrap_exchange(
      const DialInfo& dial_info, std::span<const uint8_t> request, std::string_view operation);
  std::atomic<uint32_t> direct_bootstrap_timeout_ms_{0};

  mutable std::mutex inner_mutex_;
  NetworkManagerInner inner_;
  std::shared_ptr<SharedNetworkManagerStats> stats_;
  RecentSendAddresses recent_sends_;
  std::shared_ptr<AddressFilter> address_filter_;
  OnlineDetector online_detector_;
  std::optional<SharedSecret> network_key_;
  std::shared_ptr<NetworkManagerStartupContext> startup_context_;
  TickTask<std::string> rolling_transfers_task_;
  TickTask<std::string> address_filter_task_;
  mutable std::shared_mutex components_mutex_;
  std::optional<NetworkManagerComponents> components_;
  uint32_t concurrency_;
  uint32_t queue_size_;
  RegistryHandle transport_registry_;
};

}  // namespace lumerk
