#include "lumerk_core/network_manager/connections/connection_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "lumerk_core/network_manager/connections/connection_errors.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/stop_race.h"
#include "lumerk_tools/timeout.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk {

namespace {
constexpr std::string_view kConnectionManagerLog = "net";
// How often a dial that crossed the remote's own dial looks for the
// remote's stream in the table.
constexpr uint32_t kCrossedDialCheckMs = 10;

std::string optional_debug(const std::optional<SocketAddress>& a) {
  return a ? "Some(" + a->debug_text() + ")" : std::string("None");
}

struct DeadEvent {
  NetworkConnectionPtr connection;
};
struct AcceptedEvent {
  ProtocolNetworkConnection connection;
  // The accept path's address lock, held until the connection is registered.
  std::optional<AddressLockGuard> guard;
};
using ConnectionManagerEvent = std::variant<DeadEvent, AcceptedEvent>;
}  // namespace

namespace detail {
// The async processor's channel: unbounded (sending never waits), one
// receiver, closed by the processor when it ends.
class ConnectionManagerEvents {
 public:
  bool send(ConnectionManagerEvent event) {
    std::optional<ConnectionManagerEvent> refused;
    std::lock_guard lock(mutex_);
    if (closed_) {
      refused.emplace(std::move(event));  // dropped after the lock is released
      return false;
    }
    events_.push_back(std::move(event));
    waiters_.notify_all();
    return true;
  }

  Awaitable<std::optional<ConnectionManagerEvent>> recv() {
    co_await waiters_.wait([&] { return !events_.empty() || closed_; });
    co_return try_recv();
  }

  std::optional<ConnectionManagerEvent> try_recv() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    ConnectionManagerEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiters_.notify_all();
  }

 private:
  std::mutex mutex_;
  WaitQueue<> waiters_{mutex_};
  std::deque<ConnectionManagerEvent> events_;
  bool closed_ = false;
};
}  // namespace detail

struct ConnectionManager::Inner {
  std::unordered_map<SocketAddress, ProtectedAddressEntry> protected_addresses;
  NetworkConnectionId next_id = 0;
  std::optional<StopSource> stop_source;
  std::shared_ptr<detail::ConnectionManagerEvents> sender;
  MustJoinHandle<void> async_processor_jh;
};

std::shared_ptr<ConnectionManager> ConnectionManager::create(ConnectionManagerContext context) {
  return std::shared_ptr<ConnectionManager>(new ConnectionManager(std::move(context)));
}

ConnectionManager::ConnectionManager(ConnectionManagerContext context)
    : context_(std::move(context)),
      table_(context_.max_connections, context_.address_filter),
      startup_lock_("connection manager", kConnectionManagerLog),
      flap_detector_(kProtectedFlapThreshold, kProtectedFlapHalfLifeUs) {}

ConnectionManager::~ConnectionManager() = default;

// ---- start-up and shut-down ----

Result<void, StartupLockAlreadyStartedError> ConnectionManager::startup() {
  auto guard = startup_lock_.startup();
  if (!guard) return err(guard.error());
  log::debug(kConnectionManagerLog, "startup connection manager");

  auto events = std::make_shared<detail::ConnectionManagerEvents>();
  StopSource stop_source;
  auto processor =
      spawn("connection manager async processor", async_processor(shared_from_this(), stop_source.token(), events));
  {
    std::lock_guard lock(inner_mutex_);
    if (inner_) raise_fatal("shouldn't start connection manager twice without shutting it down first");
    inner_ = std::make_unique<Inner>();
    inner_->stop_source.emplace(std::move(stop_source));
    inner_->sender = std::move(events);
    inner_->async_processor_jh = std::move(processor);
  }
  reconnection_processor_.init();

  if (context_.event_bus) {
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    auto commit = context_.event_bus->subscribe<RoutingDomainCommitEvent>(
        [weak](std::shared_ptr<const RoutingDomainCommitEvent>) { return on_relay_event(weak); });
    auto allocation = context_.event_bus->subscribe<RouteAllocationEvent>(
        [weak](std::shared_ptr<const RouteAllocationEvent>) { return on_relay_event(weak); });
    std::lock_guard lock(subscription_mutex_);
    domain_commit_subscription_ = commit;
    route_allocation_subscription_ = allocation;
  }
  std::move(*guard).success();
  return {};
}

Awaitable<void> ConnectionManager::shutdown() {
  log::debug(kConnectionManagerLog, "starting connection manager shutdown");
  auto guard = co_await startup_lock_.shutdown();
  if (!guard) {
    log::error(kConnectionManagerLog, "connection manager is already shut down");
    co_return;
  }

  std::optional<EventBusSubscription> commit, allocation;
  {
    std::lock_guard lock(subscription_mutex_);
    commit = std::exchange(domain_commit_subscription_, std::nullopt);
    allocation = std::exchange(route_allocation_subscription_, std::nullopt);
  }
  if (commit) context_.event_bus->unsubscribe(*commit);
  if (allocation) context_.event_bus->unsubscribe(*allocation);

  log::debug(kConnectionManagerLog, "stopping reconnection processor task");
  co_await reconnection_processor_.terminate();

  std::unique_ptr<Inner> inner;
  {
    std::lock_guard lock(inner_mutex_);
    inner = std::move(inner_);
  }
  if (!inner) {
    log::error(kConnectionManagerLog, "connection manager not started");
    co_return;
  }

  log::debug(kConnectionManagerLog, "stopping async processor task");
  inner->stop_source.reset();
  log::debug(kConnectionManagerLog, "waiting for async processor to stop");
  co_await inner->async_processor_jh.join();
  log::debug(kConnectionManagerLog, "waiting for connection handlers to complete");
  co_await table_.join();
  std::move(*guard).success();
  log::debug(kConnectionManagerLog, "finished connection manager shutdown");
}

// ---- the async processor ----

namespace {
Awaitable<void> close_dead(NetworkConnectionPtr connection) {
  connection->close();
  if (auto processor = connection->take_processor()) co_await processor->join();
}
}  // namespace

Awaitable<void> ConnectionManager::async_processor(std::shared_ptr<ConnectionManager> strong, StopToken stop,
                                                   std::shared_ptr<detail::ConnectionManagerEvents> events) {
  // Held weakly: the manager owns this task's handle.
  std::weak_ptr<ConnectionManager> weak = strong;
  strong.reset();

  auto process = [&weak](ConnectionManagerEvent event, bool allow_accept) -> std::optional<NetworkConnectionPtr> {
    if (auto* dead = std::get_if<DeadEvent>(&event)) return std::move(dead->connection);
    auto& accepted = std::get<AcceptedEvent>(event);
    if (!allow_accept) return std::nullopt;
    auto self = weak.lock();
    if (!self) return std::nullopt;
    auto entered = self->startup_lock_.enter();
    if (!entered) return std::nullopt;
    std::lock_guard lock(self->inner_mutex_);
    if (!self->inner_) return std::nullopt;
    // The outcome is only logged inside; a refused connection was already
    // sent back as dead.
    (void)self->on_new_protocol_network_connection(*self->inner_, std::move(accepted.connection), std::nullopt);
    return std::nullopt;  // the address lock is released with the event
  };

  for (;;) {
    auto next = events->recv();
    auto stopped = stop.async_wait(asio::deferred);
    auto race = race_first(std::move(next), std::move(stopped));
    auto received = co_await std::move(race);
    if (!received || !*received) break;
    if (auto dead = process(std::move(**received), true)) co_await close_dead(std::move(*dead));
  }
  events->close();
  while (auto event = events->try_recv()) {
    if (auto dead = process(std::move(*event), false)) co_await close_dead(std::move(*dead));
  }
}

// ---- connections ----

Awaitable<Result<NetworkResult<ConnectionHandle>, ErrorReport>> ConnectionManager::get_or_create_connection(
    DialInfo dial_info) {
  using R = NetworkResult<ConnectionHandle>;
  // Held through the address lock's wait and the connect, each raced
  // against the lock's stop, so a shut-down that begins meanwhile does not
  // wait for a dial's time-out.
  auto entered = startup_lock_.enter();
  std::optional<StopToken> stop = startup_lock_.stop_token();
  if (!entered || !stop) co_return R::service_unavailable("connection manager is not started");
  auto stopping = [&dial_info] {
    log::debug(kConnectionManagerLog,
               "== get_or_create_connection: given up, the connection manager is stopping: dial_info=" +
                   dial_info.to_string());
    return R::service_unavailable("connection manager is stopping");
  };

  const SocketAddress remote = dial_info.socket_address();
  if (context_.routing_table && context_.routing_table->matches_own_socket_address(remote))
    co_return R::no_connection(make_error_code(ConnectionErrc::own_address));

  std::optional<SocketAddress> local = context_.net->get_preferred_local_address(dial_info);
  if (!local) local = context_.net->lookup_preferred_local_address(dial_info);
  std::optional<uint16_t> best_port;
  if (local) best_port = local->port;
  const LowLevelProtocolType protocol = low_level_protocol_type(dial_info.protocol_type());

  if (auto existing = table_.get_best_connection_by_remote(protocol, remote, best_port))
    co_return R::ok(std::move(*existing));

  auto lock_op = address_lock_table_.lock_tag(remote);
  auto lock_in_time = timeout(context_.connection_initial_timeout_ms, std::move(lock_op));
  auto lock_race = race_stop(std::move(lock_in_time), *stop);
  auto lock_raced = co_await std::move(lock_race);
  if (!lock_raced) co_return stopping();
  auto locked = *std::move(lock_raced);
  if (!locked) {
    log::debug(
        kConnectionManagerLog,
        "== get_or_create_connection: connection timeout trying to connect to dial_info=" + dial_info.to_string());
    co_return R::no_connection(make_error_code(ConnectionErrc::connection_timeout));
  }
  std::optional<AddressLockGuard> guard{std::move(*locked)};
  log::trace(kConnectionManagerLog, "== get_or_create_connection dial_info=" + dial_info.to_string());

  if (auto existing = table_.get_best_connection_by_remote(protocol, remote, best_port)) {
    log::trace(kConnectionManagerLog, "== Returning best existing connection " + existing->debug_text());
    co_return R::ok(std::move(*existing));
  }

  log::trace(kConnectionManagerLog,
             fmt::format("== get_or_create_connection connect(0) {} -> {}", optional_debug(local), dial_info));
  auto connect_op = context_.net->connect(local, dial_info, context_.connection_initial_timeout_ms);
  auto connect_race = race_stop(std::move(connect_op), *stop);
  auto connect_raced = co_await std::move(connect_race);
  if (!connect_raced) co_return stopping();
  auto connected = *std::move(connect_raced);
  if (!connected) {
    co_return err(ErrorReport(fmt::format("error creating connection: {} -> {}: {}", optional_debug(local), dial_info,
                                          connected.error().to_string())));
  }
  if (!connected->is_value()) {
    if (log::enabled(log::Level::Debug))
      log_network_result(*connected, "ConnectionManager::get_or_create_connection::{{closure}}",
                         fmt::format("== get_or_create_connection failed {} -> {}", optional_debug(local), dial_info));
    // A dial from our listening port refused because a live stream already
    // joins the two addresses: the remote dialled us at the same moment, and
    // its stream is on its way through the accept path, which needs the
    // address lock held here. Let it register, then use it.
    if (connected->is_already_exists() && local &&
        io_error_kind(*connected->io_error()) == IoErrorKind::AddrNotAvailable) {
      guard.reset();
      for (uint32_t waited = 0;; waited += kCrossedDialCheckMs) {
        if (auto existing = table_.get_best_connection_by_remote(protocol, remote, best_port)) {
          log::debug(kConnectionManagerLog,
                     "== Returning the connection the remote dialled meanwhile " + existing->debug_text());
          co_return R::ok(std::move(*existing));
        }
        if (waited >= context_.connection_initial_timeout_ms) break;
        if (stop->is_stopped()) co_return stopping();
        co_await sleep(kCrossedDialCheckMs);
      }
    }
    co_return connected->template failure_as<ConnectionHandle>();
  }

  std::lock_guard lock(inner_mutex_);
  if (!inner_) co_return err(ErrorReport("shutting down"));
  co_return on_new_protocol_network_connection(*inner_, std::move(*connected).value(), std::move(dial_info));
}

Result<NetworkResult<ConnectionHandle>, ErrorReport> ConnectionManager::on_new_protocol_network_connection(
    Inner& inner, ProtocolNetworkConnection connection, std::optional<DialInfo> dial_info) {
  using R = NetworkResult<ConnectionHandle>;
  const NetworkConnectionId id = inner.next_id++;
  log::trace(kConnectionManagerLog,
             fmt::format("on_new_protocol_network_connection: id={} prot_conn={}", id, connection.debug_text()));
  if (!inner.stop_source) return err(ErrorReport("not creating connection because we are stopping"));

  NetworkConnectionPtr conn = NetworkConnection::create_unstarted(weak_from_this(), inner.stop_source->token(),
                                                                  std::move(connection), id, std::move(dial_info));
  ConnectionHandle handle = conn->handle();

  if (NetworkNodeRefPtr node = lookup_protection(inner, *conn)) {
    log::debug(kConnectionManagerLog, fmt::format("== Protecting new connection: {} -> {} for node {}", id,
                                                  conn->describe(monotonic_timestamp()), node->to_string()));
    conn->protect(std::move(node));
  }

  // Its task starts once the table holds it, so an envelope received at
  // once can be answered on this connection. Under the manager's lock
  // nothing else removes it meanwhile: eviction and shut-down take that
  // lock, and its own task, which reports its end, is not running yet.
  NetworkConnection* const in_table = conn.get();
  auto added = table_.add_connection(std::move(conn));
  if (added) {
    in_table->start();
    if (*added) inner.sender->send(DeadEvent{std::move(**added)});
    return R::ok(std::move(handle));
  }
  ConnectionTableAddError refusal = std::move(added.error());
  const std::string flow_text = refusal.connection->flow().debug_text();
  const std::string description = refusal.connection->describe(monotonic_timestamp());
  inner.sender->send(DeadEvent{std::move(refusal.connection)});
  switch (refusal.kind) {
    case ConnectionTableAddError::Kind::AlreadyExists:
      log::debug(kConnectionManagerLog, "== Connection already exists: " + description);
      return R::no_connection(make_error_code(ConnectionErrc::already_exists));
    case ConnectionTableAddError::Kind::AddressFiltered:
      return R::no_connection(make_error_code(ConnectionErrc::filtered));
    case ConnectionTableAddError::Kind::TableFull: break;
  }
  log::debug(kConnectionManagerLog, "== Connection table full: " + description);
  return R::no_connection(make_error_code(ConnectionErrc::table_full));
}

Awaitable<void> ConnectionManager::accept_inbound_connection(ProtocolNetworkConnection connection,
                                                             AddressLockGuard guard) {
  std::shared_ptr<detail::ConnectionManagerEvents> sender;
  {
    std::lock_guard lock(inner_mutex_);
    if (inner_) sender = inner_->sender;
  }
  if (sender) sender->send(AcceptedEvent{std::move(connection), std::move(guard)});
  co_return;
}

std::optional<ConnectionHandle> ConnectionManager::get_connection_by_flow(const Flow& flow) const {
  auto entered = startup_lock_.enter();
  if (!entered) return std::nullopt;
  return table_.get_connection_by_flow(flow);
}

Awaitable<void> ConnectionManager::reconnect(std::shared_ptr<ConnectionManager> self, DialInfo dial_info) {
  auto op = self->get_or_create_connection(dial_info);
  auto r = co_await std::move(op);
  if (!r) {
    log::debug(kConnectionManagerLog, fmt::format("Reconnection error to {}: {}", dial_info, r.error().to_string()));
  } else if (r->is_value()) {
    log::debug(kConnectionManagerLog,
               fmt::format("Reconnection successful to {}: {}", dial_info, r->value().debug_text()));
  } else {
    log::debug(kConnectionManagerLog, fmt::format("Reconnection unsuccessful to {}: {}", dial_info, r->debug_text()));
  }
}

// ---- network manager services for the connections ----

bool ConnectionManager::is_ip_addr_punished(const Address& address) const {
  return context_.address_filter->is_ip_addr_punished(address);
}

void ConnectionManager::punish_ip_addr(const Address& address, PunishmentReason reason) {
  context_.address_filter->punish_ip_addr(address, reason);
}

Awaitable<Result<bool, std::string>> ConnectionManager::on_recv_envelope(Message data, Flow flow) {
  // A network manager that is gone drops the message.
  const std::shared_ptr<NetworkManagerServices> nm = context_.network_manager.lock();
  if (!nm) co_return false;
  auto receiving = nm->on_recv_envelope(std::move(data), std::move(flow));
  co_return co_await std::move(receiving);
}

// ---- protected connections ----

NetworkNodeRefPtr ConnectionManager::lookup_protection(const Inner& inner, const NetworkConnection& connection) {
  auto it = inner.protected_addresses.find(connection.flow().remote.socket_address);
  return it == inner.protected_addresses.end() ? nullptr : it->second.node_ref;
}

Awaitable<void> ConnectionManager::on_relay_event(std::weak_ptr<ConnectionManager> self) {
  if (auto manager = self.lock()) manager->protect_relay_connections();
  co_return;
}

void ConnectionManager::protect_relay_connections() {
  auto entered = startup_lock_.enter();
  if (!entered) return;
  std::lock_guard lock(inner_mutex_);
  if (!inner_) return;
  auto& addresses = inner_->protected_addresses;
  const Timestamp now = monotonic_timestamp();

  std::set<SocketAddress> candidates;
  for (const auto& [key, entry] : addresses) candidates.insert(key);
  for (RoutingDomain domain : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}) {
    if (!context_.routing_table) continue;
    for (const RelayDialInfos& relay : context_.routing_table->relay_dial_infos(domain)) {
      const NetworkNodeRefPtr node = std::make_shared<NodeRef>(relay.node);
      for (const DialInfo& dial_info : relay.dial_infos) {
        const SocketAddress& key = dial_info.socket_address();
        candidates.erase(key);
        auto it = addresses.find(key);
        if (it != addresses.end()) {
          it->second.node_ref = node;
        } else {
          addresses.emplace(key, ProtectedAddressEntry{node, now, 0});
        }
      }
    }
  }
  for (const SocketAddress& gone : candidates) addresses.erase(gone);
  update_protections(*inner_);
}

void ConnectionManager::update_protections(const Inner& inner) {
  struct Change {
    bool protecting;
    NetworkConnectionId id;
    std::string description;
    NetworkNodeRefPtr node;
  };
  std::vector<Change> changes;
  const Timestamp now = monotonic_timestamp();
  // Only the table's own state is touched under its lock; the node texts
  // (routing-table entry reads) and the released references come after.
  table_.for_each_connection([&](NetworkConnection& c) {
    NetworkNodeRefPtr entry = lookup_protection(inner, c);
    if (c.is_protected() && !entry) {
      changes.push_back({false, c.connection_id(), c.describe(now), c.protected_nr()});
      c.unprotect();
    } else if (!c.is_protected() && entry) {
      c.protect(entry);
      changes.push_back({true, c.connection_id(), c.describe(now), std::move(entry)});
    }
  });
  for (const Change& change : changes) {
    log::debug(kConnectionManagerLog, fmt::format("== {} connection: {} -> {} for node {}",
                                                  change.protecting ? "Protecting existing" : "Unprotecting", change.id,
                                                  change.description, change.node->to_string()));
  }
}

void ConnectionManager::report_connection_finished(NetworkConnectionId id) {
  std::shared_ptr<detail::ConnectionManagerEvents> sender;
  {
    std::lock_guard lock(inner_mutex_);
    if (!inner_) return;
    sender = inner_->sender;
  }

  if (std::optional<NetworkConnectionPtr> removed = table_.remove_connection_by_id(id)) {
    NetworkConnectionPtr connection = std::move(*removed);
    if (NetworkNodeRefPtr node = connection->protected_nr()) {
      const Timestamp now = monotonic_timestamp();
      const TimestampDuration lifetime = now > connection->established_time() ? now - connection->established_time()
                                                                              : 0;

      const bool offline = context_.is_public_internet_offline && context_.is_public_internet_offline();
      if (!offline) {
        node->record_protected_drop_span(lifetime);
        bool now_flapping = false;
        double penalty = 0.0;
        {
          std::lock_guard lock(flap_mutex_);
          now_flapping = flap_detector_.record_event(now);
          penalty = flap_detector_.penalty();
        }
        if (now_flapping)
          log::debug(kConnectionManagerLog,
                     fmt::format("DEBUGWARN: protected connection FLAPPING (penalty={:.1f}): node {}", penalty,
                                 node->to_string()));
      }

      std::lock_guard lock(inner_mutex_);
      if (inner_) {
        auto entry = std::find_if(inner_->protected_addresses.begin(), inner_->protected_addresses.end(),
                                  [&](const auto& e) { return e.second.node_ref->same_entry(*node); });
        if (entry != inner_->protected_addresses.end()) {
          const ProtectedDropVerdict verdict = count_protected_drop(entry->second, now);
          const std::string description = connection->describe(now);
          log::debug(kConnectionManagerLog,
                     fmt::format("== Protected connection dropped (count={}, lifetime={}): {} -> {} for node {}",
                                 verdict.count, lifetime, id, description, node->to_string()));
          if (!verdict.reconnect) {
            const PeerAddress& remote = connection->flow().remote;
            node->record_failed_send(now, remote.protocol_type, remote.socket_address.address_type());
          } else if (connection->dial_info()) {
            reconnection_processor_.add_future(reconnect(shared_from_this(), *connection->dial_info()));
          } else {
            log::debug(kConnectionManagerLog,
                       fmt::format("Can't reconnect to accepted protected connection: {} -> {} for node {}", id,
                                   description, node->to_string()));
          }
        }
      }
    }
    sender->send(DeadEvent{std::move(connection)});
  }

  if (table_.connection_count() == 0) {
    log::debug(kConnectionManagerLog, "Connection table is empty, triggering dial info confirmation");
    (void)context_.net->routing_domain_request_confirm_dial_info(RoutingDomain::PublicInternet);
  }
}

SendDataToExistingFlowResult ConnectionManager::send_on_flow_connection(const Flow& flow, SharedBytes data) {
  using R = SendDataToExistingFlowResult;
  std::optional<ConnectionHandle> handle;
  if (auto entered = startup_lock_.enter()) handle = get_connection_by_flow(flow);
  if (!handle) return R::handed_back(std::move(data));
  ConnectionSendResult queued = handle->send(data ? *data : Message{});
  if (!queued.is_sent()) return R::handed_back(std::move(data));
  return R::sent_on(handle->unique_flow());
}

Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> ConnectionManager::send_on_dial_info_connection(
    DialInfo dial_info, SharedBytes data) {
  using R = NetworkResult<UniqueFlow>;
  auto connection = co_await get_or_create_connection(std::move(dial_info));
  if (!connection) co_return err(std::move(connection.error()));
  if (!connection->is_value()) co_return connection->template failure_as<UniqueFlow>();
  const ConnectionHandle& handle = connection->value();
  ConnectionSendResult queued = handle.send(data ? *data : Message{});
  if (!queued.is_sent()) co_return R::no_connection(make_error_code(ConnectionErrc::failed_to_send));
  co_return R::ok(handle.unique_flow());
}

void ConnectionManager::report_local_address_change(const std::set<Address>& addresses) {
  auto entered = startup_lock_.enter();
  if (!entered) return;
  const std::vector<NetworkConnectionId> ids = table_.connection_ids_not_on_local_addresses(addresses);
  if (!ids.empty())
    log::debug(kConnectionManagerLog, fmt::format("closing {} dead connections after interface change", ids.size()));
  for (NetworkConnectionId id : ids) report_connection_finished(id);
}

FlapDetector ConnectionManager::flap_detector() const {
  std::lock_guard lock(flap_mutex_);
  return flap_detector_;
}

std::unordered_map<SocketAddress, ProtectedAddressEntry> ConnectionManager::protected_addresses() const {
  std::lock_guard lock(inner_mutex_);
  if (!inner_) return {};
  return inner_->protected_addresses;
}

}  // namespace lumerk
