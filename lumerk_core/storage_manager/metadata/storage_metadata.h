// The values the storage manager keeps across a restart in its table
// "storage_manager_metadata", one entry each under its key: the offline
// subkey writes, the persisted part of the outbound watch manager, the
// rehydration requests and the descriptor cache's keys. Their owners (the
// offline write queue, the outbound watch manager, the rehydration code,
// the descriptor cache) hold these records themselves; the JSON forms are
// storage_metadata_json.h.
//
// Plain values: they take no lock and are guarded by whoever holds them.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/net_base/routes/safety_selection.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// A counted hold on one of this node's allocated private routes (the send
// path's type; only held here).
struct AllocatedRouteRef;

// The metadata table's keys, in the order a save stores them.
inline constexpr std::string_view kOfflineSubkeyWritesKey = "offline_subkey_writes";
inline constexpr std::string_view kOutboundWatchManagerKey = "outbound_watch_manager";
inline constexpr std::string_view kRehydrationRequestsKey = "rehydration_requests";
inline constexpr std::string_view kDescriptorCacheKey = "descriptor_cache";
inline constexpr std::array<std::string_view, 4> kStorageMetadataKeys = {
    kOfflineSubkeyWritesKey, kOutboundWatchManagerKey, kRehydrationRequestsKey, kDescriptorCacheKey};

// Subkey writes of one record made while the node was offline: `subkeys`
// still wait to go to the network, `subkeys_in_flight` are being written by
// the offline-write task right now.
struct OfflineSubkeyWrite {
  SafetySelection safety_selection;
  ValueSubkeyRangeSet subkeys;
  ValueSubkeyRangeSet subkeys_in_flight;

  std::string debug_text() const;
  friend bool operator==(const OfflineSubkeyWrite&, const OfflineSubkeyWrite&) = default;
};

// The offline writes by record, in insertion order. Replacing a value keeps
// its place; insert_at_end moves an existing key to the end. Equality
// compares the entries in order.
class OfflineSubkeyWriteMap {
 public:
  using value_type = std::pair<const OpaqueRecordKey, OfflineSubkeyWrite>;
  using iterator = std::list<value_type>::iterator;
  using const_iterator = std::list<value_type>::const_iterator;

  OfflineSubkeyWriteMap() = default;
  OfflineSubkeyWriteMap(const OfflineSubkeyWriteMap& other);
  OfflineSubkeyWriteMap& operator=(const OfflineSubkeyWriteMap& other);
  OfflineSubkeyWriteMap(OfflineSubkeyWriteMap&&) noexcept = default;
  OfflineSubkeyWriteMap& operator=(OfflineSubkeyWriteMap&&) noexcept = default;

  // The value of `key`; null when the map has none.
  OfflineSubkeyWrite* find(const OpaqueRecordKey& key);
  const OfflineSubkeyWrite* find(const OpaqueRecordKey& key) const;
  bool contains(const OpaqueRecordKey& key) const { return index_.contains(key); }

  // Replaces the value of `key` in its place, or adds the key at the end;
  // true when it was added.
  bool insert_or_assign(const OpaqueRecordKey& key, OfflineSubkeyWrite value);
  // Adds `key` at the end, dropping an earlier entry of the same key.
  void insert_at_end(const OpaqueRecordKey& key, OfflineSubkeyWrite value);
  // Removes `key`, the others keeping their order; true when it was there.
  bool erase(const OpaqueRecordKey& key);
  void clear();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  std::string debug_text() const;
  friend bool operator==(const OfflineSubkeyWriteMap& a, const OfflineSubkeyWriteMap& b) {
    return a.entries_ == b.entries_;
  }

 private:
  void rebuild_index();

  std::list<value_type> entries_;
  std::unordered_map<OpaqueRecordKey, iterator> index_;
};

// One remote node's watch on one record. Equal when record key (with its
// encryption key, if any) and node id are equal; ordered by record key,
// then node id.
struct PerNodeKey {
  RecordKey record_key;
  NodeId node_id;

  std::string debug_text() const;
  friend bool operator==(const PerNodeKey&, const PerNodeKey&) = default;
  friend std::strong_ordering operator<=>(const PerNodeKey& a, const PerNodeKey& b) {
    if (auto c = a.record_key <=> b.record_key; c != 0) return c;
    return a.node_id <=> b.node_id;
  }
};

}  // namespace lumerk

template <>
struct std::hash<lumerk::PerNodeKey> {
  std::size_t operator()(const lumerk::PerNodeKey& k) const noexcept {
    const std::size_t h = k.record_key.hash();
    return h ^ (k.node_id.hash() + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

namespace lumerk {

// The state of one watch this node holds on one remote node. The watcher's
// key pair is kept whole (its secret is needed after a restart) and shown
// masked.
struct OutboundWatchPerNodeState {
  // The id the remote node gave the watch.
  uint64_t watch_id = 0;
  SafetySelection safety_selection;
  std::optional<KeyPair> opt_watcher;
  // When the watch ends on that node.
  Timestamp expiration = 0;
  // The change notifications left on that node.
  uint32_t count = 0;
  // The route on which the node sends its value-changed statements.
  std::optional<RouteId> opt_value_changed_route;
  // The node's routing-table entry. Never stored: a restored state has
  // none until the watch manager looks its node up again.
  std::optional<NodeRef> watch_node_ref;
  // Keeps that route allocated while this state lives (null without one).
  // Never stored nor compared: after a restart the node's notifications
  // wait for the watch to be renewed over a new route.
  std::shared_ptr<const AllocatedRouteRef> opt_value_changed_route_ref;

  std::string debug_text() const;
  // Node references compare by their entry.
  friend bool operator==(const OutboundWatchPerNodeState& a, const OutboundWatchPerNodeState& b);
};

using OutboundWatchPerNodeStates = std::unordered_map<PerNodeKey, OutboundWatchPerNodeState>;

// What survives a restart of the outbound watch manager: only its per-node
// states (the watches by record and the records due for a change
// inspection start empty).
struct OutboundWatchManagerPersisted {
  OutboundWatchPerNodeStates per_node_states;

  // The states in ascending key order.
  std::vector<const OutboundWatchPerNodeStates::value_type*> sorted_states() const;
  std::string debug_text() const;
  friend bool operator==(const OutboundWatchManagerPersisted&, const OutboundWatchManagerPersisted&) = default;
};

// Subkeys of a record to restore on the network, and how many nodes must
// agree on them.
struct RehydrationRequest {
  ValueSubkeyRangeSet subkeys;
  uint64_t consensus_count = 0;

  std::string debug_text() const;
  friend bool operator==(const RehydrationRequest&, const RehydrationRequest&) = default;
};

using RehydrationRequestMap = std::unordered_map<OpaqueRecordKey, RehydrationRequest>;

// The requests in ascending record-key order.
std::vector<const RehydrationRequestMap::value_type*> sorted_rehydration_requests(const RehydrationRequestMap& m);

// A node known to hold a record's descriptor.
struct DescriptorCacheKey {
  OpaqueRecordKey opaque_record_key;
  NodeId node_id;

  std::string debug_text() const;
  friend bool operator==(const DescriptorCacheKey&, const DescriptorCacheKey&) = default;
  friend std::strong_ordering operator<=>(const DescriptorCacheKey&, const DescriptorCacheKey&) = default;
};

// The descriptor cache's keys from the least to the most recent one;
// repeated keys stay.
using DescriptorCacheList = std::vector<DescriptorCacheKey>;

}  // namespace lumerk

template <>
struct std::hash<lumerk::DescriptorCacheKey> {
  std::size_t operator()(const lumerk::DescriptorCacheKey& k) const noexcept {
    const std::size_t h = k.opaque_record_key.hash();
    return h ^ (k.node_id.hash() + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
