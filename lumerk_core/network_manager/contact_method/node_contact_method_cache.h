// The network manager's memory of candidate contact-method lists: a map
// from everything a routing domain's list depends on (the key) to the list,
// in least-recently-used order with room for 1024 lists, and the hit and
// miss counters of look-ups and of sends per contact-method kind.
//
// A changed peer info on either side makes a new key (the key holds both
// sides' timestamps), so nothing is ever invalidated: stale lists age out.
// Locks: none of its own; the owner keeps it behind its inner mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/core_types/typed_group.h"
#include "lumerk_core/net_base/support/lru_map.h"
#include "lumerk_core/net_base/types/contact_method.h"
#include "lumerk_core/net_base/types/network_node_ref.h"
#include "lumerk_core/net_base/peers/node_ref_filter.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

struct HitMissStats {
  uint64_t hit = 0;
  uint64_t miss = 0;

  // "HitMissStats { hit: 1, miss: 2 }"
  std::string debug_text() const;
  friend bool operator==(const HitMissStats&, const HitMissStats&) = default;
};

struct NodeContactMethodCacheKey {
  // The target's node ids, all crypto kinds.
  NodeIdGroup node_ids;
  // Our current peer info's timestamp in the chosen routing domain, and the
  // timestamp of the one we published there (none while nothing is).
  Timestamp own_node_info_ts = 0;
  std::optional<Timestamp> own_published_node_info_ts;
  // The target's peer info's timestamp in that domain.
  Timestamp target_node_info_ts = 0;
  NodeRefFilter target_node_ref_filter;
  Sequencing target_node_ref_sequencing = Sequencing::PreferUnordered;

  // "NodeContactMethodCacheKey { node_ids: [...], own_node_info_ts: 1, ... }"
  std::string debug_text() const;
  friend bool operator==(const NodeContactMethodCacheKey&, const NodeContactMethodCacheKey&) = default;
  std::size_t hash() const;
};

struct NodeContactMethodCacheKeyHash {
  std::size_t operator()(const NodeContactMethodCacheKey& k) const noexcept { return k.hash(); }
};

class NodeContactMethodCache {
 public:
  static constexpr std::size_t kCapacity = 1024;

  NodeContactMethodCache() = default;
  NodeContactMethodCache(NodeContactMethodCache&&) noexcept = default;
  NodeContactMethodCache& operator=(NodeContactMethodCache&&) noexcept = default;

  // Counts a hit (the list becomes the most recently used) or a miss.
  const std::vector<ContactMethod>* lookup(const NodeContactMethodCacheKey& key);
  // Stores a non-empty list under the key as the most recently used
  // (replacing what the key held), then drops the least recently used list
  // beyond the capacity. An empty list is not stored.
  void insert(const NodeContactMethodCacheKey& key, std::vector<ContactMethod> candidates);
  // Counts one send of the kind: a hit when it succeeded, else a miss.
  void count_send(NodeContactMethodKind kind, bool success);

  const HitMissStats& cache_stats() const { return cache_stats_; }
  // In kind order; a kind appears once it has been counted.
  const std::map<NodeContactMethodKind, HitMissStats>& contact_method_kind_stats() const {
    return contact_method_kind_stats_;
  }
  std::size_t size() const { return cache_.size(); }
  // Whether the key holds a list; counts nothing and changes no order.
  bool contains(const NodeContactMethodCacheKey& key) const { return cache_.contains(key); }

  // "NodeContactMethodCache { cache_stats: HitMissStats { .. },
  // contact_method_kind_stats: {Direct: HitMissStats { .. }} }"; the lists
  // are not shown.
  std::string debug_text() const;

 private:
  LruMap<NodeContactMethodCacheKey, std::vector<ContactMethod>, NodeContactMethodCacheKeyHash> cache_;
  std::map<NodeContactMethodKind, HitMissStats> contact_method_kind_stats_;
  HitMissStats cache_stats_;
};

}  // namespace lumerk
