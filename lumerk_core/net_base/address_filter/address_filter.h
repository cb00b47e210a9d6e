// The network manager's guard against remote hosts: per remote IPv4 address
// and per IPv6 block (ip_block_helper with the configured prefix) it counts
// open stream connections and recent admissions, and it keeps the
// punishment tables of addresses, blocks and node ids.
//
// Every age and expiry here is measured on one clock, the steady clock
// (steady_timestamp), so a step of the system time neither stretches nor
// shortens a punishment or the admission window.
//
// One mutex guards everything and is never held across a wait. The
// maintenance step holds it while it clears routing-table marks: the order
// is this mutex first, then the routing table's locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/net_base/address_filter/node_request_budget.h"
#include "lumerk_core/net_base/address_filter/punishment.h"
#include "lumerk_core/net_base/types/address.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/result.h"

namespace lumerk {

enum class AddressFilterError : uint8_t { CountExceeded, RateExceeded, Punished };

// "Count exceeded", "Rate exceeded", "Address is punished".
std::string_view to_string(AddressFilterError e);

struct AddressNotInTableError {
  std::string to_string() const { return "address not in table"; }
  std::string debug_text() const { return "AddressNotInTableError()"; }
  bool operator==(const AddressNotInTableError&) const = default;
};

struct AddressFilterConfig {
  std::size_t max_connections_per_ip4 = 32;
  std::size_t max_connections_per_ip6_prefix = 32;
  std::size_t max_connections_per_ip6_prefix_size = 56;
  std::size_t max_connection_frequency_per_min = 128;
  // How far a sender's envelope timestamp may be ahead of or behind local
  // time, microseconds (applied by the envelope receive path).
  std::optional<uint64_t> opt_max_timestamp_ahead = 10'000'000;
  std::optional<uint64_t> opt_max_timestamp_behind = 10'000'000;

  // The values of the process-wide internal configuration.
  static AddressFilterConfig from_internal_config();
};

// State that the envelope receive path keeps per sender under this filter's
// lock (its content is that path's own).
// The requests that make this node send to a target the requester names,
// each kind with its own budget per requester node id.
enum class TargetedRequestKind : uint8_t { Signal, ValidateDialInfo };

class EnvelopeInfoState {
 public:
  virtual ~EnvelopeInfoState() = default;
};

class AddressFilter {
 public:
  static constexpr uint64_t kAdmissionWindowUs = 60'000'000;
  static constexpr std::size_t kPunishmentDurationMin = 60;
  static constexpr std::size_t kMaxPunishedNodeIds = 65536;

  // The limits come from the internal configuration, read once here.
  explicit AddressFilter(ComponentDirectoryHandle registry);
  AddressFilter(ComponentDirectoryHandle registry, const AddressFilterConfig& config);
  AddressFilter(const AddressFilter&) = delete;
  AddressFilter& operator=(const AddressFilter&) = delete;

  const AddressFilterConfig& config() const { return config_; }
  std::size_t punishment_duration_min() const { return kPunishmentDurationMin; }

  // Forgets every connection count (at each start of the network); admission
  // times, punishments and the envelope state stay.
  void reset_connection_counts();
  // Admits one new stream connection from `address` (refused when the
  // address or its block is punished, holds its most connections, or was
  // admitted its most times in the last 60 seconds).
  Result<void, AddressFilterError> check_and_add_connection(const Address& address);
  // Releases one connection admitted before.
  Result<void, AddressNotInTableError> remove_connection(const Address& address);

  // Punishes the address's block (the address itself for IPv4) for an hour
  // from now; a repeated offence restarts the hour with the newest reason.
  void punish_ip_addr(const Address& address, PunishmentReason reason);
  // Punishes a node id for an hour (refused, with a debug line, while
  // 65536 node ids are punished) and marks its routing-table entry.
  void punish_node_id(const NodeId& node_id, PunishmentReason reason);
  bool is_ip_addr_punished(const Address& address) const;
  bool is_node_punished(const NodeId& node_id) const;

  // True (and counted) when the node may make one more request of the kind
  // now: at most kTargetedRequestsPerMinute a minute per node id.
  bool admit_targeted_request(TargetedRequestKind kind, const NodeId& node_id);

  // The work of the periodic address_filter_task: drops admission times of
  // 60 seconds or more, then forgives every punishment older than an hour.
  void maintenance_step();

  // Runs f(std::unique_ptr<EnvelopeInfoState>&) under the filter's mutex.
  template <class F>
  decltype(auto) with_envelope_info_state(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(inner_.envelope_info_state);
  }

  // For inspection: the open connections counted for the address's block,
  // the admissions in the window, and the punishment records.
  std::size_t connection_count(const Address& address) const;
  std::size_t admission_count(const Address& address) const;
  std::optional<Punishment> address_punishment(const Address& address) const;
  std::optional<Punishment> node_punishment(const NodeId& node_id) const;
  std::size_t punished_node_count() const;

 private:
  struct Inner {
    std::map<Address, std::size_t> conn_count_by_ip4;
    std::map<Address, std::size_t> conn_count_by_ip6_prefix;
    std::map<Address, std::vector<Timestamp>> conn_timestamps_by_ip4;
    std::map<Address, std::vector<Timestamp>> conn_timestamps_by_ip6_prefix;
    std::map<Address, Punishment> punishments_by_ip4;
    std::map<Address, Punishment> punishments_by_ip6_prefix;
    std::map<NodeId, Punishment> punishments_by_node_id;
    std::unique_ptr<EnvelopeInfoState> envelope_info_state;
    NodeRequestBudget signal_requests;
    NodeRequestBudget validate_dial_info_requests;
  };

  Address block_of(const Address& address) const;
  static void purge_old_timestamps(Inner& inner, Timestamp now);
  void address_filter_task_routine(Inner& inner, Timestamp now);
  void unpunish_ip_addr(Inner& inner, const Address& block);
  void unpunish_node_id(Inner& inner, const NodeId& node_id);
  std::shared_ptr<NodePunishmentMarks> punishment_marks() const;

  ComponentDirectoryHandle registry_;
  AddressFilterConfig config_;
  mutable std::mutex mutex_;
  Inner inner_;
};

}  // namespace lumerk
