// One allocated route set as the route store keeps and persists it: its
// routes (one per crypto kind, each with its secret key and hop node ids),
// the directions, stability and orderings it was allocated for, whether
// the allocator's caller made it automatically, and its persisted
// statistics behind a lock of their own.
//
// The secret keys are persisted only in the route store's encrypted table;
// no text or debug form here prints them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/net_base/types/dial_info_filter.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/net_base/routes/direction.h"
#include "lumerk_core/routing_table/route_spec_store/route_stats.h"
#include "lumerk_core/net_base/routes/safety_spec.h"

namespace lumerk {

class RoutingTable;

// One route of a set.
struct RouteSpecDetail {
  SecretKey secret_key;
  // In the order the route holds them.
  std::vector<NodeId> hops;

  // "RouteSpecDetail { secret_key: LMK0:****, hops: [...] }": the secret
  // masked.
  std::string debug_text() const;
  friend bool operator==(const RouteSpecDetail&, const RouteSpecDetail&) = default;
};

// Ascending by key: crypto kind, then the key's bytes.
using RouteSpecDetailMap = std::map<PublicKey, RouteSpecDetail>;

class RouteSetSpecDetail {
 public:
  // Refuses, in this order, an empty route set ("route set is empty",
  // "route_set"), empty directions ("directions is empty", "directions")
  // and empty orderings ("orderings is empty", "orderings"), each as
  // MissingArgument. Statistics start zero and empty.
  static APIResult<RouteSetSpecDetail> create(RouteSpecDetailMap route_set, DirectionSet directions,
                                              Stability stability, SequenceOrderingSet orderings, bool automatic);
  // A record read back from the store, as it was written (the reader has
  // checked nothing).
  static RouteSetSpecDetail restore(RouteSpecDetailMap route_set, DirectionSet directions, Stability stability,
                                    SequenceOrderingSet orderings, bool automatic, RouteSetSpecDetailStats stats);

  RouteSetSpecDetail(RouteSetSpecDetail&&) noexcept = default;
  RouteSetSpecDetail& operator=(RouteSetSpecDetail&&) noexcept = default;

  const RouteSpecDetailMap& route_set() const { return route_set_; }
  DirectionSet directions() const { return directions_; }
  Stability stability() const { return stability_; }
  SequenceOrderingSet orderings() const { return orderings_; }
  bool automatic() const { return automatic_; }
  std::vector<PublicKey> public_keys() const;
  // The hop count of the set's routes (all of a set have the same).
  std::size_t hop_count() const;

  // The hop node references of the first route, in key order, whose every
  // hop the table knows; none when no route qualifies. A failed look-up
  // counts as a missing hop.
  std::optional<std::vector<NodeRef>> hop_node_refs(const RoutingTable& routing_table) const;

  // --- the persisted statistics, under their own lock ---
  RouteSetSpecDetailStats stats() const;
  // Replaces answer_by_ordering by the live records' answer stats.
  void save_answer_by_ordering(const RouteStats& live) const;
  void copy_latency(const RouteStats& live) const;
  void copy_transfer(const RouteStats& live) const;
  // The live statistics of the set as it enters the cache.
  RouteStats live_stats() const;

  // "RouteSetSpecDetail { route_set: {...}, directions: ..., stability: ...,
  // orderings: ..., automatic: ... }" with the secrets masked.
  std::string debug_text() const;

 private:
  struct LockedStats {
    mutable std::shared_mutex mutex;
    RouteSetSpecDetailStats stats;
  };

  RouteSetSpecDetail(RouteSpecDetailMap route_set, DirectionSet directions, Stability stability,
                     SequenceOrderingSet orderings, bool automatic, RouteSetSpecDetailStats stats);

  RouteSpecDetailMap route_set_;
  DirectionSet directions_;
  Stability stability_ = Stability::Reliable;
  SequenceOrderingSet orderings_;
  bool automatic_ = false;
  std::unique_ptr<LockedStats> stats_;
};

// Recomputes every live record's answer stats at `cur_ts`.
inline void roll_answer_stats_by_ordering(RouteStats& live, Timestamp cur_ts) { live.update_answer_stats(cur_ts); }

}  // namespace lumerk
