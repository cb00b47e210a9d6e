#include "lumerk_core/network_manager/network_manager.h"

#include <fmt/format.h>

#include <utility>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/network_manager/network/native/native_network.h"
#include "lumerk_core/network_manager/network_key.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/tools.h"

namespace lumerk {

namespace {

// The event handlers and tick-task routines hold the registry, not the
// manager, and find the manager there when they run.
std::shared_ptr<NetworkManager> lookup_network_manager(const ComponentDirectoryHandle& registry) {
  std::optional<std::shared_ptr<NetworkManager>> nm;
  if (auto found = registry->lookup<NetworkManager>()) nm = std::move(found);
  return unwrap_or_log(std::move(nm));
}

Awaitable<void> tick_handler(ComponentDirectoryHandle registry) {
  auto nm = lookup_network_manager(registry);
  co_await nm->tick();
}

Awaitable<void> socket_address_change_handler(ComponentDirectoryHandle registry,
                                              std::shared_ptr<const ReportedSocketAddressChange> event) {
  lookup_network_manager(registry)->on_socket_address_change(*event);
  co_return;
}

Awaitable<void> peer_info_change_handler(ComponentDirectoryHandle registry,
                                         std::shared_ptr<const PeerInfoChangeEvent> event) {
  lookup_network_manager(registry)->on_peer_info_change(*event);
  co_return;
}

Awaitable<Result<void, std::string>> rolling_transfers_routine(ComponentDirectoryHandle registry, StopToken stop,
                                                               Timestamp last_ts, Timestamp cur_ts) {
  auto nm = lookup_network_manager(registry);
  co_return co_await nm->rolling_transfers_task_routine(std::move(stop), last_ts, cur_ts);
}

Awaitable<Result<void, std::string>> address_filter_routine(ComponentDirectoryHandle registry, StopToken stop,
                                                            Timestamp last_ts, Timestamp cur_ts) {
  auto nm = lookup_network_manager(registry);
  co_return co_await nm->address_filter_task_routine(std::move(stop), last_ts, cur_ts);
}

}  // namespace

NetworkManagerSettings NetworkManagerSettings::from_internal(const LumerkConfigInternalRPC& rpc, uint32_t processors) {
  NetworkManagerSettings s;
  s.concurrency = rpc.concurrency != 0 ? rpc.concurrency : 16 * std::max<uint32_t>(processors, 1);
  s.queue_size = rpc.queue_size;
  return s;
}

std::string NetworkManagerInner::debug_text() const {
  return fmt::format(
      "NetworkManagerInner {{ client_allowlist: {} entries, address_check: {}, tick_subscription: {}, "
      "peer_info_change_subscription: {}, socket_address_change_subscription: {}, txt_lookup_cache: {} entries, "
      "node_contact_method_cache: {} entries }}",
      client_allowlist.size(), address_check ? "Some(..)" : "None", tick_subscription ? "Some(..)" : "None",
      peer_info_change_subscription ? "Some(..)" : "None", socket_address_change_subscription ? "Some(..)" : "None",
      txt_lookup_cache.size(), node_contact_method_cache.size());
}

Awaitable<std::shared_ptr<NetworkManager>> NetworkManager::create(
    NetworkManagerEnvironment env, std::shared_ptr<NetworkManagerStartupContext> startup_context,
    std::optional<std::string> network_key_password, NetworkManagerSettings settings) {
  auto nm = std::make_shared<NetworkManager>(std::move(env), std::move(startup_context), std::nullopt, settings);
  co_await nm->derive_network_key(std::move(network_key_password));
  co_return nm;
}

Awaitable<void> NetworkManager::derive_network_key(std::optional<std::string> network_key_password) {
  std::optional<CryptoSystemGuard> system;
  if (auto crypto = registry_->lookup<Crypto>()) system = crypto->get(kCryptoKindLMK0);
  CryptoSystemGuard lmk0 = unwrap_or_log(std::move(system));
  auto derivation = derive_network_key_async(std::move(lmk0), std::move(network_key_password));
  network_key_ = co_await std::move(derivation);
}

NetworkManager::NetworkManager(NetworkManagerEnvironment env,
                               std::shared_ptr<NetworkManagerStartupContext> startup_context,
                               std::optional<SharedSecret> network_key, NetworkManagerSettings settings)
    : registry_(std::move(env.registry)),
      event_bus_(std::move(env.event_bus)),
      neighbours_(std::move(env.neighbours)),
      config_(env.config ? env.config : std::make_shared<const LumerkConfig>()),
      make_network_(env.make_network ? std::move(env.make_network) : native_platform_network_maker()),
      update_callback_(std::move(env.update_callback)),
      log_key_(std::move(env.log_key)),
      resolver_(std::move(env.resolver)),
      bootstrap_keys_(env.config ? env.config->network.routing_table.bootstrap_keys : std::vector<PublicKey>{}),
      stats_(std::make_shared<SharedNetworkManagerStats>()),
      address_filter_(std::make_shared<AddressFilter>(registry_)),
      online_detector_(registry_),
      network_key_(std::move(network_key)),
      startup_context_(std::move(startup_context)),
      rolling_transfers_task_(TickTask<std::string>::new_tick_task("rolling_transfers_task", 1)),
      address_filter_task_(TickTask<std::string>::new_tick_task("address_filter_task", 60)),
      concurrency_(settings.concurrency),
      queue_size_(settings.queue_size) {
  rolling_transfers_task_.set_routine([registry = registry_](StopToken stop, Timestamp last_ts, Timestamp cur_ts) {
    return rolling_transfers_routine(registry, std::move(stop), last_ts, cur_ts);
  });
  address_filter_task_.set_routine([registry = registry_](StopToken stop, Timestamp last_ts, Timestamp cur_ts) {
    return address_filter_routine(registry, std::move(stop), last_ts, cur_ts);
  });
}

std::vector<LogFacilityDecl> NetworkManager::log_facilities() const {
  return {
      {"net", {"#common"}},
      {"protocol", {}},
      {"receipt", {}},
      {"network_result", {"#verbose"}},
      {"contact_method", {"#verbose"}},
  };
}

Awaitable<Result<void, LumerkAPIError>> NetworkManager::init() {
  // Running without bootstrap keys is a choice to say out loud once.
  if (bootstrap_keys_.empty()) log::warn("net", "No signing keys in config. Proceeding with UNVERIFIED bootstrap.");
  co_return Result<void, LumerkAPIError>{};
}
Awaitable<Result<void, LumerkAPIError>> NetworkManager::post_init() { co_return Result<void, LumerkAPIError>{}; }
Awaitable<Result<void, LumerkAPIError>> NetworkManager::terminate() { co_return Result<void, LumerkAPIError>{}; }

Awaitable<Result<void, LumerkAPIError>> NetworkManager::pre_terminate() {
  if (!startup_context_->startup_lock->is_shut_down())
    log::error("net", "network manager should have shut down by now");
  co_return Result<void, LumerkAPIError>{};
}

std::shared_ptr<PlatformNetwork> NetworkManager::net() const {
  std::shared_lock lock(components_mutex_);
  std::optional<std::shared_ptr<PlatformNetwork>> net;
  if (components_) net = components_->net;
  return unwrap_or_log(std::move(net));
}

std::shared_ptr<ConnectionManager> NetworkManager::connection_manager() const {
  std::shared_lock lock(components_mutex_);
  std::optional<std::shared_ptr<ConnectionManager>> cm;
  if (components_) cm = components_->connection_manager;
  return unwrap_or_log(std::move(cm));
}

std::shared_ptr<ConnectionManager> NetworkManager::opt_connection_manager() const {
  std::shared_lock lock(components_mutex_);
  return components_ ? components_->connection_manager : nullptr;
}

bool NetworkManager::has_connection(const Flow& flow) const {
  const std::shared_ptr<ConnectionManager> cm = opt_connection_manager();
  return cm && cm->get_connection_by_flow(flow).has_value();
}

std::shared_ptr<RelayWorkers> NetworkManager::relay_workers() const {
  std::shared_lock lock(components_mutex_);
  std::optional<std::shared_ptr<RelayWorkers>> rw;
  if (components_) rw = components_->relay_workers;
  return unwrap_or_log(std::move(rw));
}

std::shared_ptr<const EnvelopeReceiver> NetworkManager::receiver() const {
  std::shared_lock lock(components_mutex_);
  return components_ ? components_->receiver : nullptr;
}

namespace {

// The sender's send, with the manager and the sender held until it returns.
Awaitable<Result<SendDataResult, ErrorReport>> send_through(std::shared_ptr<const EnvelopeSender> sender,
                                                            std::shared_ptr<const NetworkManager> /*manager*/,
                                                            FilteredNetworkNodeRef node,
                                                            std::optional<DialInfo> dial_info, EnvelopeBody body) {
  if (!sender) co_return send_not_started();
  co_return co_await sender->send_envelope(std::move(node), std::move(dial_info), std::move(body));
}

}  // namespace

// Not a coroutine of its own: what the send needs held is taken when it is
// called.
Awaitable<Result<SendDataResult, ErrorReport>> NetworkManager::send_envelope(FilteredNetworkNodeRef node,
                                                                             std::optional<DialInfo> dial_info,
                                                                             EnvelopeBody body) const {
  std::shared_ptr<const EnvelopeSender> sender;
  {
    std::shared_lock lock(components_mutex_);
    if (components_) sender = components_->sender;
  }
  return send_through(std::move(sender), weak_from_this().lock(), std::move(node), std::move(dial_info),
                      std::move(body));
}

ReceiptManager NetworkManager::receipt_manager() const {
  std::shared_lock lock(components_mutex_);
  std::optional<ReceiptManager> rm;
  if (components_) rm = components_->receipt_manager;
  return unwrap_or_log(std::move(rm));
}

Awaitable<Result<SignedReceipt, ErrorReport>> NetworkManager::generate_signed_receipt(
    TimestampDuration expiration_us, std::vector<uint8_t> extra_data) const {
  // The parts are held by this frame while the receipt is made.
  std::optional<NetworkManagerComponents> parts;
  {
    std::shared_lock lock(components_mutex_);
    parts = components_;
  }
  if (!parts) co_return err(ErrorReport("network is not started"));
  auto generating = lumerk::generate_signed_receipt(*startup_context_->startup_lock, *parts->crypto,
                                                    *parts->routing_table, parts->receipt_manager, expiration_us,
                                                    std::move(extra_data));
  co_return co_await std::move(generating);
}

bool NetworkManager::opt_net() const {
  std::shared_ptr<PlatformNetwork> net;
  {
    std::shared_lock lock(components_mutex_);
    if (components_) net = components_->net;
  }
  return net && net->is_started();
}

void NetworkManager::routing_domain_for_flow(const NetworkNodeRefPtr& node, const Flow& flow, Timestamp timestamp) {
  node->record_last_flow(flow, timestamp);

  // The routing table the manager was given; once it is gone, so are its
  // routing domains, and no flow lies in one.
  const std::shared_ptr<const RoutingTable> table = neighbours_.routing_table.lock();
  const std::optional<RoutingDomain> domain = table ? table->routing_domain_for_flow(flow) : std::nullopt;
  if (!domain) {
    log::debug("net", "flow found with no routing domain: " + flow.debug_text());
    return;
  }
  // A peer that relays through this node keeps its stream connection.
  if (!node->uses_this_node_as_relay(*domain) || flow.protocol_type() == ProtocolType::UDP) return;
  auto cm = connection_manager();
  if (auto guard = cm->startup_lock().enter()) cm->connection_table().add_priority_flow(flow);
}

void NetworkManager::set_last_flow(const NetworkNodeRefPtr& node, const UniqueFlow& flow, Timestamp timestamp) {
  routing_domain_for_flow(node, flow.flow, timestamp);
}

Result<NodeContactMethodResult, ErrorReport> NetworkManager::get_node_contact_method(ContactMethodTarget target) {
  // The routing table the manager was given answers our peer infos and the
  // candidate lists; a manager asked without one is broken.
  std::shared_ptr<const RoutingTable> found = neighbours_.routing_table.lock();
  const auto table = unwrap_or_log(found ? std::optional(std::move(found)) : std::nullopt);
  return lumerk::get_node_contact_method({inner_mutex_, inner_.node_contact_method_cache}, *table, *address_filter_,
                                         std::move(target));
}

void NetworkManager::record_contact_method_result(ContactMethodTarget target, const NodeContactMethodResult& result,
                                                  bool success) {
  lumerk::record_contact_method_result({inner_mutex_, inner_.node_contact_method_cache}, std::move(target), result,
                                       success);
}

HitMissStats NetworkManager::contact_method_cache_stats() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.node_contact_method_cache.cache_stats();
}

std::map<NodeContactMethodKind, HitMissStats> NetworkManager::contact_method_kind_stats() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.node_contact_method_cache.contact_method_kind_stats();
}

void NetworkManager::on_socket_address_change(const ReportedSocketAddressChange& event) {
  std::lock_guard lock(inner_mutex_);
  if (inner_.address_check)
    inner_.address_check->report_socket_address_change(event.routing_domain, event.socket_address,
                                                       event.old_socket_address, event.flow, event.reporting_peer);
}

void NetworkManager::on_peer_info_change(const PeerInfoChangeEvent& event) {
  std::lock_guard lock(inner_mutex_);
  if (inner_.address_check)
    inner_.address_check->report_peer_info_change(event.routing_domain, event.opt_new_peer_info);
}

bool NetworkManager::check_client_allowlist(const NodeId& node_id) {
  std::lock_guard lock(inner_mutex_);
  return inner_.client_allowlist.check(node_id);
}

void NetworkManager::add_to_client_allowlist(const NodeId& node_id) {
  std::lock_guard lock(inner_mutex_);
  inner_.client_allowlist.add(node_id);
}

void NetworkManager::purge_client_allowlist() {
  std::lock_guard lock(inner_mutex_);
  inner_.client_allowlist.purge();
}

std::size_t NetworkManager::client_allowlist_size() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.client_allowlist.size();
}

std::size_t NetworkManager::relay_worker_count() const {
  std::shared_lock lock(components_mutex_);
  return components_ && components_->relay_workers ? components_->relay_workers->concurrency() : 0;
}

bool NetworkManager::has_address_check() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.address_check.has_value();
}

std::optional<AddressCheckConfig> NetworkManager::address_check_config() const {
  std::lock_guard lock(inner_mutex_);
  if (!inner_.address_check) return std::nullopt;
  return inner_.address_check->config();
}

void NetworkManager::set_low_level_protocols(LowLevelProtocolTypeSet protocols) {
  std::lock_guard lock(inner_mutex_);
  inner_.low_level_protocols = protocols;
}

LowLevelProtocolTypeSet NetworkManager::low_level_protocols() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.low_level_protocols;
}

void NetworkManager::count_bytes_sent(const StatsAddress& addr, ByteCount bytes) {
  const Timestamp now = monotonic_timestamp();
  stats_->write([&](NetworkManagerStats& s) { s.count_bytes_sent(addr, bytes, now); });
  recent_sends_.record(addr, steady_timestamp());
}

bool NetworkManager::has_sent_to_recently(const Address& address) const {
  return recent_sends_.sent_within_window(address, steady_timestamp());
}

void NetworkManager::count_bytes_received(const StatsAddress& addr, ByteCount bytes) {
  const Timestamp now = monotonic_timestamp();
  stats_->write([&](NetworkManagerStats& s) { s.count_bytes_received(addr, bytes, now); });
}

bool NetworkManager::is_ip_addr_punished(const Address& address) const {
  return address_filter_->is_ip_addr_punished(address);
}

Awaitable<Result<bool, std::string>> NetworkManager::on_recv_envelope(std::vector<uint8_t> data, Flow flow) {
  const std::shared_ptr<const EnvelopeReceiver> started = receiver();
  if (!started) co_return false;
  auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(data));
  auto receiving = started->on_recv_envelope(std::move(shared), std::move(flow));
  auto received = co_await std::move(receiving);
  if (!received) co_return err(received.error().to_string());
  co_return *received;
}

std::shared_ptr<InboundConnectionSink> NetworkManager::inbound_connection_sink() { return connection_manager(); }

std::shared_ptr<StreamConnectionSends> NetworkManager::connection_sends() { return opt_connection_manager(); }

void NetworkManager::report_local_address_change(const std::set<Address>& addresses) {
  if (auto cm = opt_connection_manager()) cm->report_local_address_change(addresses);
}

void NetworkManager::report_routable_addresses_changed() {
  online_detector_.update(RoutingDomain::PublicInternet, OnlineDetectorReport::addresses_changed());
}

void NetworkManager::set_enabled_framing_types(FramingTypeSet types) {
  online_detector_.set_enabled_framing_types(types);
}

bool NetworkManager::is_offline(RoutingDomain domain) const { return online_detector_.is_offline(domain); }

bool NetworkManager::is_client_allowlisted(const NodeId& id) { return check_client_allowlist(id); }

void NetworkManager::record_last_flow(const FilteredNetworkNodeRef& node, const Flow& flow, Timestamp timestamp) {
  if (node.node) routing_domain_for_flow(node.node, flow, timestamp);
}

LumerkStateNetwork NetworkManager::network_state_update() const {
  LumerkStateNetwork state;
  if (!opt_net()) return state;
  state.started = true;
  stats_->read([&](const NetworkManagerStats& s) {
    state.download_rate = s.self_stats.transfer_stats.down.average;
    state.upload_rate = s.self_stats.transfer_stats.up.average;
  });
  auto table = registry_->lookup<NetworkStateRoutingTable>();
  if (!table) return state;
  for (const auto& peer : table->get_recent_peers()) {
    std::optional<NetworkStateRoutingTable::PeerEntry> entry = table->lookup_peer(peer.node_id);
    if (!entry) continue;
    state.peers.push_back(
        PeerTableEntry{std::move(entry->node_ids), peer.last_flow.remote.to_string(), std::move(entry->peer_stats)});
  }
  state.node_ids = table->node_ids();
  return state;
}

void NetworkManager::send_network_update() {
  LumerkStateNetwork state = network_state_update();
  if (update_callback_ && *update_callback_) (*update_callback_)(LumerkUpdate{std::move(state)});
}

void NetworkManager::subscribe_events() {
  auto tick = event_bus_.subscribe<TickEvent>(
      [registry = registry_](std::shared_ptr<const TickEvent>) { return tick_handler(registry); });
  auto peer_info =
      event_bus_.subscribe<PeerInfoChangeEvent>([registry = registry_](std::shared_ptr<const PeerInfoChangeEvent> e) {
        return peer_info_change_handler(registry, std::move(e));
      });
  auto socket_address = event_bus_.subscribe<ReportedSocketAddressChange>(
      [registry = registry_](std::shared_ptr<const ReportedSocketAddressChange> e) {
        return socket_address_change_handler(registry, std::move(e));
      });
  std::lock_guard lock(inner_mutex_);
  inner_.tick_subscription = tick;
  inner_.peer_info_change_subscription = peer_info;
  inner_.socket_address_change_subscription = socket_address;
}

Awaitable<Result<PlatformStartup, LumerkAPIError>> NetworkManager::startup() {
  auto guard = startup_context_->startup_lock->startup();
  if (!guard) {
    log::debug("net", "NetworkManager::internal_startup already started");
    co_return PlatformStartup::Started;
  }
  auto started = co_await internal_startup();
  if (!started || *started == PlatformStartup::BindRetry) {
    co_await internal_shutdown();
    co_return started;  // the guard goes without success: still stopped
  }
  std::move(*guard).success();
  log::debug("net", "NetworkManager startup success");
  co_return started;
}

Awaitable<Result<PlatformStartup, LumerkAPIError>> NetworkManager::internal_startup() {
  if (const std::string missing = missing_parts(); !missing.empty())
    co_return err(LumerkAPIError::internal("network parts are missing: " + missing));
  address_filter_->reset_connection_counts();
  NetworkManagerComponents parts = make_components();
  {
    std::unique_lock lock(components_mutex_);
    components_ = parts;
  }
  log::debug("net", fmt::format("Starting {} relay workers", parts.relay_workers->concurrency()));
  parts.relay_workers->startup();

  if (!parts.connection_manager->startup())
    co_return err(LumerkAPIError::internal("connection manager is already started"));
  // Before binding: a receipt that arrives right after finds it running.
  auto rm_started = parts.receipt_manager.startup();
  if (!rm_started) co_return err(LumerkAPIError::internal(rm_started.error().to_string()));
  auto net_started = co_await parts.net->startup();
  if (!net_started) co_return err(LumerkAPIError::internal(net_started.error().to_string()));
  if (*net_started == PlatformStartup::BindRetry) co_return PlatformStartup::BindRetry;

  {
    // The check lives in the inner state, never longer than the detector.
    const OnlineDetector* detector = &online_detector_;
    AddressCheck check(
        parts.net, [detector](RoutingDomain rd) { return detector->is_offline(rd); },
        internal_config().network.max_connections_per_ip6_prefix_size);
    std::lock_guard lock(inner_mutex_);
    inner_.address_check.emplace(std::move(check));
  }
  // The platform network's start-up has set the enabled framing types from
  // the protocols in use.
  subscribe_events();
  log::trace("net", "NetworkManager::internal_startup end");
  co_return PlatformStartup::Started;
}

std::string NetworkManager::debug_text() const {
  std::string inner;
  {
    std::lock_guard lock(inner_mutex_);
    inner = inner_.debug_text();
  }
  return fmt::format(
      "NetworkManager {{ inner: {}, address_filter: {}, online_detector: {}, network_key: {}, startup_context: {}, "
      "concurrency: {}, queue_size: {} }}",
      inner, fmt::format("AddressFilter {{ punished_node_count: {} }}", address_filter_->punished_node_count()),
      fmt::format("OnlineDetector {{ public_internet_offline: {} }}",
                  online_detector_.is_offline(RoutingDomain::PublicInternet)),
      network_key_debug_text(network_key_), startup_context_->debug_text(), concurrency_, queue_size_);
}

}  // namespace lumerk
