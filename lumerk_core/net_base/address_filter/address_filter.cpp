#include "lumerk_core/net_base/address_filter/address_filter.h"

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {
constexpr std::string_view kAddressFilterLog = "net";

// now - then, 0 when `then` lies in the future.
uint64_t age(Timestamp now, Timestamp then) { return now > then ? now - then : 0; }

Timestamp filter_now() { return steady_timestamp(); }
}  // namespace

std::string_view to_string(AddressFilterError e) {
  switch (e) {
    case AddressFilterError::CountExceeded: return "Count exceeded";
    case AddressFilterError::RateExceeded: return "Rate exceeded";
    case AddressFilterError::Punished: return "Address is punished";
  }
  return "Address is punished";
}

AddressFilterConfig AddressFilterConfig::from_internal_config() {
  const auto& net = internal_config().network;
  AddressFilterConfig c;
  c.max_connections_per_ip4 = net.max_connections_per_ip4;
  c.max_connections_per_ip6_prefix = net.max_connections_per_ip6_prefix;
  c.max_connections_per_ip6_prefix_size = net.max_connections_per_ip6_prefix_size;
  c.max_connection_frequency_per_min = net.max_connection_frequency_per_min;
  c.opt_max_timestamp_ahead = net.rpc.max_timestamp_ahead_ms
                                  ? std::optional<uint64_t>(uint64_t{*net.rpc.max_timestamp_ahead_ms} * 1000)
                                  : std::nullopt;
  c.opt_max_timestamp_behind = net.rpc.max_timestamp_behind_ms
                                   ? std::optional<uint64_t>(uint64_t{*net.rpc.max_timestamp_behind_ms} * 1000)
                                   : std::nullopt;
  return c;
}

AddressFilter::AddressFilter(ComponentDirectoryHandle registry)
    : AddressFilter(std::move(registry), AddressFilterConfig::from_internal_config()) {}

AddressFilter::AddressFilter(ComponentDirectoryHandle registry, const AddressFilterConfig& config)
    : registry_(std::move(registry)), config_(config) {}

Address AddressFilter::block_of(const Address& address) const {
  return ip_block_helper(config_.max_connections_per_ip6_prefix_size, address);
}

void AddressFilter::reset_connection_counts() {
  std::lock_guard lock(mutex_);
  inner_.conn_count_by_ip4.clear();
  inner_.conn_count_by_ip6_prefix.clear();
}

void AddressFilter::purge_old_timestamps(Inner& inner, Timestamp now) {
  for (auto* table : {&inner.conn_timestamps_by_ip4, &inner.conn_timestamps_by_ip6_prefix}) {
    for (auto it = table->begin(); it != table->end();) {
      std::erase_if(it->second, [&](Timestamp ts) { return age(now, ts) >= kAdmissionWindowUs; });
      it = it->second.empty() ? table->erase(it) : std::next(it);
    }
  }
}

Result<void, AddressFilterError> AddressFilter::check_and_add_connection(const Address& address) {
  std::lock_guard lock(mutex_);
  const Address block = block_of(address);
  const bool v4 = block.is_ipv4();
  const auto& punished = v4 ? inner_.punishments_by_ip4 : inner_.punishments_by_ip6_prefix;
  if (punished.contains(block)) return err(AddressFilterError::Punished);

  const Timestamp now = filter_now();
  purge_old_timestamps(inner_, now);

  std::size_t& count = (v4 ? inner_.conn_count_by_ip4 : inner_.conn_count_by_ip6_prefix)[block];
  const std::size_t limit = v4 ? config_.max_connections_per_ip4 : config_.max_connections_per_ip6_prefix;
  if (count > limit) log::error(kAddressFilterLog, "Address filter count overflow: " + block.to_string());
  if (count >= limit) {
    if (count == 0) (v4 ? inner_.conn_count_by_ip4 : inner_.conn_count_by_ip6_prefix).erase(block);
    log::warn(kAddressFilterLog, "Address filter count exceeded: " + block.to_string());
    return err(AddressFilterError::CountExceeded);
  }

  auto& stamps_table = v4 ? inner_.conn_timestamps_by_ip4 : inner_.conn_timestamps_by_ip6_prefix;
  auto found = stamps_table.find(block);
  const std::size_t admitted = found == stamps_table.end() ? 0 : found->second.size();
  const std::size_t rate = config_.max_connection_frequency_per_min;
  if (admitted > rate) log::error(kAddressFilterLog, "Address filter rate overflow: " + block.to_string());
  if (admitted >= rate) {
    // A refused attempt leaves no count entry of its own behind.
    if (count == 0) (v4 ? inner_.conn_count_by_ip4 : inner_.conn_count_by_ip6_prefix).erase(block);
    log::warn(kAddressFilterLog, "Address filter rate exceeded: " + block.to_string());
    return err(AddressFilterError::RateExceeded);
  }

  ++count;
  stamps_table[block].push_back(now);
  return {};
}

Result<void, AddressNotInTableError> AddressFilter::remove_connection(const Address& address) {
  std::lock_guard lock(mutex_);
  const Address block = block_of(address);
  purge_old_timestamps(inner_, filter_now());
  auto& counts = block.is_ipv4() ? inner_.conn_count_by_ip4 : inner_.conn_count_by_ip6_prefix;
  auto it = counts.find(block);
  if (it == counts.end()) return err(AddressNotInTableError{});
  if (it->second == 0) {
    log::error(kAddressFilterLog, "Address filter count underflow: " + block.to_string());
    counts.erase(it);
    return err(AddressNotInTableError{});
  }
  if (it->second == 1) {
    counts.erase(it);
  } else {
    --it->second;
  }
  return {};
}

void AddressFilter::punish_ip_addr(const Address& address, PunishmentReason reason) {
  log::debug(kAddressFilterLog,
             "DEBUGWARN: Punished: " + address.to_string() + " for " + std::string(punishment_reason_name(reason)));
  const Address block = block_of(address);
  std::lock_guard lock(mutex_);
  const Timestamp now = filter_now();
  auto& table = block.is_ipv4() ? inner_.punishments_by_ip4 : inner_.punishments_by_ip6_prefix;
  table.insert_or_assign(block, Punishment{now, reason});
}

std::shared_ptr<NodePunishmentMarks> AddressFilter::punishment_marks() const {
  std::shared_ptr<NodePunishmentMarks> marks = registry_ ? registry_->lookup<NodePunishmentMarks>() : nullptr;
  return unwrap_or_log(marks ? std::optional(std::move(marks)) : std::nullopt);
}

void AddressFilter::punish_node_id(const NodeId& node_id, PunishmentReason reason) {
  // The routing-table mark first, outside the filter's mutex.
  punishment_marks()->mark_node_punished(node_id, reason);

  std::lock_guard lock(mutex_);
  const Timestamp now = filter_now();
  if (inner_.punishments_by_node_id.size() >= kMaxPunishedNodeIds) {
    log::debug(kAddressFilterLog, "DEBUGWARN: Punishment table full: " + node_id.to_string());
    return;
  }
  log::debug(kAddressFilterLog,
             "DEBUGWARN: Punished: " + node_id.to_string() + " for " + std::string(punishment_reason_name(reason)));
  inner_.punishments_by_node_id.insert_or_assign(node_id, Punishment{now, reason});
}

bool AddressFilter::is_ip_addr_punished(const Address& address) const {
  std::lock_guard lock(mutex_);
  const Address block = block_of(address);
  const auto& table = block.is_ipv4() ? inner_.punishments_by_ip4 : inner_.punishments_by_ip6_prefix;
  return table.contains(block);
}

bool AddressFilter::is_node_punished(const NodeId& node_id) const {
  std::lock_guard lock(mutex_);
  return inner_.punishments_by_node_id.contains(node_id);
}

bool AddressFilter::admit_targeted_request(TargetedRequestKind kind, const NodeId& node_id) {
  std::lock_guard lock(mutex_);
  NodeRequestBudget& budget = kind == TargetedRequestKind::Signal ? inner_.signal_requests
                                                                  : inner_.validate_dial_info_requests;
  return budget.admit(node_id, filter_now());
}

void AddressFilter::maintenance_step() {
  std::lock_guard lock(mutex_);
  const Timestamp now = filter_now();
  purge_old_timestamps(inner_, now);
  address_filter_task_routine(inner_, now);
}

void AddressFilter::unpunish_ip_addr(Inner& inner, const Address& block) {
  log::warn(kAddressFilterLog, "Forgiving: " + block.to_string());
  if (block.is_ipv4()) {
    inner.punishments_by_ip4.erase(block);
  } else {
    inner.punishments_by_ip6_prefix.erase(block);
  }
}

void AddressFilter::unpunish_node_id(Inner& inner, const NodeId& node_id) {
  log::warn(kAddressFilterLog, "Forgiving: " + node_id.to_string());
  inner.punishments_by_node_id.erase(node_id);
  punishment_marks()->clear_node_punishment(node_id);
}

void AddressFilter::address_filter_task_routine(Inner& inner, Timestamp now) {
  const uint64_t limit = uint64_t{kPunishmentDurationMin} * 60'000'000;
  for (auto* table : {&inner.punishments_by_ip4, &inner.punishments_by_ip6_prefix}) {
    std::vector<Address> expired;
    for (const auto& [key, p] : *table)
      if (age(now, p.timestamp) > limit) expired.push_back(key);
    for (const auto& key : expired) unpunish_ip_addr(inner, key);
  }
  std::vector<NodeId> expired;
  for (const auto& [key, p] : inner.punishments_by_node_id)
    if (age(now, p.timestamp) > limit) expired.push_back(key);
  for (const auto& key : expired) unpunish_node_id(inner, key);
}

std::size_t AddressFilter::connection_count(const Address& address) const {
  std::lock_guard lock(mutex_);
  const Address block = block_of(address);
  const auto& counts = block.is_ipv4() ? inner_.conn_count_by_ip4 : inner_.conn_count_by_ip6_prefix;
  auto it = counts.find(block);
  return it == counts.end() ? 0 : it->second;
}

std::size_t AddressFilter::admission_count(const Address& address) const {
  std::lock_guard lock(mutex_);
  const Address block = block_of(address);
  const auto& table = block.is_ipv4() ? inner_.conn_timestamps_by_ip4 : inner_.conn_timestamps_by_ip6_prefix;
  auto it = table.find(block);
  return it == table.end() ? 0 : it->second.size();
}

std::optional<Punishment> AddressFilter::address_punishment(const Address& address) const {
  std::lock_guard lock(mutex_);
  const Address block = block_of(address);
  const auto& table = block.is_ipv4() ? inner_.punishments_by_ip4 : inner_.punishments_by_ip6_prefix;
  auto it = table.find(block);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<Punishment> AddressFilter::node_punishment(const NodeId& node_id) const {
  std::lock_guard lock(mutex_);
  auto it = inner_.punishments_by_node_id.find(node_id);
  if (it == inner_.punishments_by_node_id.end()) return std::nullopt;
  return it->second;
}

std::size_t AddressFilter::punished_node_count() const {
  std::lock_guard lock(mutex_);
  return inner_.punishments_by_node_id.size();
}

}  // namespace lumerk
