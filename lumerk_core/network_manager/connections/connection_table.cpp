#include "lumerk_core/network_manager/connections/connection_table.h"

#include <algorithm>

#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {
constexpr std::string_view kConnectionTableLog = "net";
}

ConnectionTable::ConnectionTable(uint32_t max_connections, std::shared_ptr<AddressFilter> address_filter)
    : max_connections_(max_connections),
      max_priority_flows_(max_connections / 4),
      address_filter_(std::move(address_filter)) {}

ConnectionTable::RemoteKey ConnectionTable::remote_key(const Flow& flow) {
  return {low_level_protocol_type(flow.remote.protocol_type), flow.remote.socket_address};
}

std::optional<ConnectionTableAddError::Kind> ConnectionTable::check_duplicate(const NetworkConnection& c) const {
  if (id_by_flow_.contains(c.flow())) return ConnectionTableAddError::Kind::AlreadyExists;
  if (conn_by_id_.contains(c.connection_id())) {
    log::error(kConnectionTableLog, "duplicate connection id: " + c.debug_text());
    return ConnectionTableAddError::Kind::AlreadyExists;
  }
  if (auto it = ids_by_remote_.find(remote_key(c.flow())); it != ids_by_remote_.end()) {
    if (std::find(it->second.begin(), it->second.end(), c.connection_id()) != it->second.end()) {
      log::error(kConnectionTableLog, "duplicate id by remote: " + c.debug_text());
      return ConnectionTableAddError::Kind::AlreadyExists;
    }
  }
  return std::nullopt;
}

void ConnectionTable::release_admission(const NetworkConnection& c) const {
  auto released = address_filter_->remove_connection(c.flow().remote.socket_address.address);
  unwrap_or_log_with_message(std::move(released), "Inconsistency in connection table");
}

Result<std::optional<NetworkConnectionPtr>, ConnectionTableAddError> ConnectionTable::add_connection(
    NetworkConnectionPtr c) {
  using Kind = ConnectionTableAddError::Kind;
  {
    std::lock_guard lock(mutex_);
    if (auto refused = check_duplicate(*c)) return err(ConnectionTableAddError{*refused, std::move(c), std::nullopt});
  }

  // Admission outside the table's lock (see the header).
  const Address ip = c->flow().remote.socket_address.address;
  if (auto admitted = address_filter_->check_and_add_connection(ip); !admitted)
    return err(ConnectionTableAddError{Kind::AddressFiltered, std::move(c), std::move(admitted.error())});

  std::optional<NetworkConnectionPtr> evicted;
  std::optional<Kind> refused;
  {
    std::lock_guard lock(mutex_);
    // Another registration may have taken the flow meanwhile.
    refused = check_duplicate(*c);
    if (!refused && conn_by_id_.size() >= max_connections_) {
      auto victim = std::find_if(order_.begin(), order_.end(), [&](const NetworkConnectionPtr& e) {
        return e->ref_count() == 0 && !priority_flows_.contains(e->flow()) && !e->is_protected();
      });
      if (victim == order_.end()) {
        refused = Kind::TableFull;
      } else {
        evicted = remove_connection_records((*victim)->connection_id());
      }
    }
    if (!refused) {
      const NetworkConnectionId id = c->connection_id();
      id_by_flow_.emplace(c->flow(), id);
      ids_by_remote_[remote_key(c->flow())].push_back(id);
      order_.push_back(std::move(c));
      conn_by_id_.emplace(id, std::prev(order_.end()));
    }
  }

  if (refused) {
    auto released = address_filter_->remove_connection(ip);
    unwrap_or_log_with_message(std::move(released), "Inconsistency in connection table");
    return err(ConnectionTableAddError{*refused, std::move(c), std::nullopt});
  }
  if (evicted) release_admission(**evicted);
  return evicted;
}

NetworkConnectionPtr ConnectionTable::remove_connection_records(NetworkConnectionId id) {
  auto it = conn_by_id_.find(id);
  NetworkConnectionPtr c = std::move(*it->second);
  order_.erase(it->second);
  conn_by_id_.erase(it);

  std::optional<bool> flow_removed;
  if (id_by_flow_.erase(c->flow()) == 1) flow_removed = true;
  unwrap_or_log_with_message(std::move(flow_removed), "must have removed something here");

  auto remote = ids_by_remote_.find(remote_key(c->flow()));
  std::optional<bool> remote_found;
  if (remote != ids_by_remote_.end()) remote_found = true;
  unwrap_or_log(std::move(remote_found));
  auto& ids = remote->second;
  if (auto pos = std::find(ids.begin(), ids.end(), id); pos != ids.end()) ids.erase(pos);
  if (ids.empty()) ids_by_remote_.erase(remote);

  if (auto p = priority_flows_.find(c->flow()); p != priority_flows_.end()) {
    priority_order_.erase(p->second);
    priority_flows_.erase(p);
  }
  return c;
}

std::optional<NetworkConnectionPtr> ConnectionTable::remove_connection_by_id(NetworkConnectionId id) {
  std::optional<NetworkConnectionPtr> removed;
  {
    std::lock_guard lock(mutex_);
    if (!conn_by_id_.contains(id)) return std::nullopt;
    removed = remove_connection_records(id);
  }
  release_admission(**removed);
  return removed;
}

std::optional<ConnectionHandle> ConnectionTable::get_connection_by_flow(const Flow& flow) const {
  if (flow.remote.protocol_type == ProtocolType::UDP) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto id = id_by_flow_.find(flow);
  if (id == id_by_flow_.end()) return std::nullopt;
  const NetworkConnection& c = **conn_by_id_.at(id->second);
  if (c.is_dead()) return std::nullopt;
  return c.handle();
}

std::optional<ConnectionHandle> ConnectionTable::get_best_connection_by_remote(
    LowLevelProtocolType protocol, const SocketAddress& remote, std::optional<uint16_t> preferred_local_port) {
  std::lock_guard lock(mutex_);
  auto ids = ids_by_remote_.find(RemoteKey{protocol, remote});
  if (ids == ids_by_remote_.end()) return std::nullopt;
  std::vector<Order::iterator> live;
  for (NetworkConnectionId id : ids->second) {
    auto it = conn_by_id_.at(id);
    if (!(*it)->is_dead()) live.push_back(it);
  }
  if (live.empty()) return std::nullopt;
  Order::iterator chosen = live.back();
  if (live.size() > 1 && preferred_local_port) {
    auto on_port = std::find_if(live.begin(), live.end(), [&](const Order::iterator& it) {
      const auto& local = (*it)->flow().local;
      return local && local->port == *preferred_local_port;
    });
    if (on_port != live.end()) chosen = *on_port;
  }
  order_.splice(order_.end(), order_, chosen);
  return (*chosen)->handle();
}

void ConnectionTable::touch_connection_by_id(NetworkConnectionId id) {
  std::lock_guard lock(mutex_);
  auto it = conn_by_id_.find(id);
  if (it != conn_by_id_.end()) order_.splice(order_.end(), order_, it->second);
}

bool ConnectionTable::ref_connection_by_id(NetworkConnectionId id, ConnectionRefKind kind) {
  std::lock_guard lock(mutex_);
  auto it = conn_by_id_.find(id);
  if (it == conn_by_id_.end()) return false;
  order_.splice(order_.end(), order_, it->second);
  NetworkConnection& c = **it->second;
  if (kind == ConnectionRefKind::AddRef)
    c.add_ref();
  else
    c.remove_ref();
  return true;
}

void ConnectionTable::add_priority_flow(const Flow& flow) {
  std::lock_guard lock(mutex_);
  if (auto it = priority_flows_.find(flow); it != priority_flows_.end()) {
    priority_order_.splice(priority_order_.end(), priority_order_, it->second);
    return;
  }
  priority_order_.push_back(flow);
  priority_flows_.emplace(flow, std::prev(priority_order_.end()));
  if (priority_flows_.size() > max_priority_flows_) {
    priority_flows_.erase(priority_order_.front());
    priority_order_.pop_front();
  }
}

bool ConnectionTable::is_priority_flow(const Flow& flow) const {
  std::lock_guard lock(mutex_);
  return priority_flows_.contains(flow);
}

std::size_t ConnectionTable::priority_flow_count() const {
  std::lock_guard lock(mutex_);
  return priority_flows_.size();
}

std::vector<NetworkConnectionId> ConnectionTable::connection_ids_not_on_local_addresses(
    const std::set<Address>& addresses) const {
  std::vector<NetworkConnectionId> ids;
  std::lock_guard lock(mutex_);
  for (const auto& c : order_) {
    const auto& local = c->flow().local;
    if (!local) continue;
    const Address& ip = local->address;
    if (ip.is_unspecified() || ip.is_loopback() || addresses.contains(ip)) continue;
    ids.push_back(c->connection_id());
  }
  return ids;
}

std::size_t ConnectionTable::connection_count() const {
  std::lock_guard lock(mutex_);
  return conn_by_id_.size();
}

void ConnectionTable::for_each_connection(const std::function<void(NetworkConnection&)>& step) {
  std::lock_guard lock(mutex_);
  for (auto& c : order_) step(*c);
}

Awaitable<void> ConnectionTable::join() {
  std::vector<NetworkConnectionPtr> pending;
  {
    std::lock_guard lock(mutex_);
    for (auto& c : order_) {
      log::trace(kConnectionTableLog, "connection table join: " + c->debug_text());
      c->close();
      pending.push_back(std::move(c));
    }
    order_.clear();
    conn_by_id_.clear();
    id_by_flow_.clear();
    ids_by_remote_.clear();
  }
  for (auto& c : pending) {
    if (auto processor = c->take_processor()) co_await processor->join();
  }
}

}  // namespace lumerk
