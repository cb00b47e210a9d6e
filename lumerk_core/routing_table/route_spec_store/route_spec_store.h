// The routing table's store of this node's allocated route sets: the
// persisted content (every set's detail by id, and each route key's set),
// the run-time cache built from it (a record per set with its hop
// references and live statistics, the hop-sequence counts, the use counts
// of nodes and end nodes, the released sets not yet reported), route set
// ids, registration and release, and the store's persistence as table
// "RouteSpecStore", key "content".
//
// Locks, in the order they may be held together: the allocation lock (an
// async mutex held across a whole allocation), then the content lock, then
// the cache lock (both short reader-writer locks, never held across a
// wait), then a route's statistics lock, then a detail's persisted
// statistics lock. No path takes a lock it already holds; events and
// updates go out after every lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumerk_core/component/core_events.h"
#include "lumerk_core/crypto/typed_key.h"
#include "lumerk_core/lumerk_api/api_error.h"
#include "lumerk_core/routing_table/node_ref.h"
#include "lumerk_core/routing_table/route_spec_store/route_allocation.h"
#include "lumerk_core/routing_table/route_spec_store/route_set_spec_detail.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store_content_json.h"
#include "lumerk_core/routing_table/route_spec_store/route_stats.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/async_mutex.h"

namespace lumerk {

class RoutingTable;
class TableStore;

inline constexpr std::string_view kRouteSpecStoreTableName = "RouteSpecStore";
inline constexpr std::string_view kRouteSpecStoreContentKey = "content";
// Capacity of the remote route cache.
inline constexpr std::size_t kRouteStoreCacheCapacity = 1024;

// The id of a route set with these public keys: the kind of the first key
// in key order (LMK0 first) and the BLAKE3 digest of the bare keys
// concatenated in that order. Internal "no compatible crypto kinds in
// route" without keys or without a supported first kind.
APIResult<RouteId> route_id_for_keys(std::vector<PublicKey> keys);

// The hop ids of `kind` concatenated in hop order; none when a hop has no
// id of that kind.
std::optional<std::vector<uint8_t>> compute_hop_cache_key(CryptoKind kind, const std::vector<NodeRef>& hops);

// The persistent part: the allocated route sets and each route key's set.
class RouteSpecStoreContent {
 public:
  RouteSpecStoreContent() = default;
  explicit RouteSpecStoreContent(RouteSpecStoreContentData data) : data_(std::move(data)) {}

  // Overwrites (logged at error level) a detail under the same id.
  void insert_detail(const RouteId& id, RouteSetSpecDetail detail, const std::string& log_key);
  // The detail, with its keys gone from id_by_key.
  std::optional<RouteSetSpecDetail> take_detail(const RouteId& id);
  std::optional<RouteId> id_for_key(const PublicKey& key) const;
  const RouteSetSpecDetail* detail(const RouteId& id) const;
  const RouteSpecStoreContentData& data() const { return data_; }
  void clear() { data_ = {}; }

 private:
  RouteSpecStoreContentData data_;
};

// The run-time record of one registered route set. Holders keep it valid
// after its release.
struct AllocatedRouteInfo {
  // In the set's key order, the secrets of the same kinds.
  std::vector<PublicKey> public_keys;
  std::vector<SecretKey> secret_keys;
  std::vector<NodeRef> hop_node_refs;
  // The node ids of each hop as registered; the counts are lowered under
  // these at release, whatever the hops' ids are by then.
  std::vector<std::vector<NodeId>> hop_node_ids;
  std::vector<uint8_t> hop_cache_key;
  std::atomic<uint64_t> in_use{0};
  std::map<PublicKey, std::atomic<uint64_t>> in_use_by_key;
  GuardedRouteStats stats;
  bool automatic = false;
  Stability stability = Stability::Reliable;
  DirectionSet directions;
  SequenceOrderingSet orderings;
  std::atomic<bool> published{false};
  std::atomic<bool> dead{false};

  // Internal "route set key not found: " or "route set secret not found for
  // key: " and the key.
  APIResult<SecretKey> get_secret_key(const PublicKey& key) const;
};
using SharedAllocatedRouteInfo = std::shared_ptr<AllocatedRouteInfo>;

// What the RPC layer takes to send over an allocated route set.
struct AllocatedRouteView {
  std::vector<NodeRef> hop_node_refs;
  PublicKey first_key;
  SequenceOrderingSet orderings;
};

class RouteSpecStoreCache {
 public:
  // Refuses (Internal, nothing changed) a set without keys, one whose
  // secrets are not of the keys' kinds, one without hops, and one with a key
  // already registered; then counts the hop sequence and the hop nodes.
  APIResult<void> register_allocated_route(const RouteId& id, const RouteSetSpecDetail& detail,
                                           std::vector<NodeRef> hop_node_refs);
  // The record taken out of the cache with its counts lowered; none when it
  // was not registered. Drift found on the way is logged.
  SharedAllocatedRouteInfo unregister_allocated_route(const RouteId& id, const std::string& log_key);

  SharedAllocatedRouteInfo allocated_route_info(const RouteId& id) const;
  std::optional<RouteId> allocated_route_id_for_key(const PublicKey& key) const;
  uint64_t hop_cache_count(const std::vector<uint8_t>& key) const;
  // The sum of the counts of the node's ids.
  uint64_t used_node_count(const std::vector<NodeId>& ids) const;
  uint64_t used_end_node_count(const std::vector<NodeId>& ids) const;
  bool empty() const { return allocated_route_infos_.empty() && hop_cache_.empty() && used_nodes_.empty(); }
  std::vector<RouteId> allocated_route_ids() const;

  void add_dead_route(const RouteId& id) { dead_route_ids_.push_back(id); }
  // Both lists, taken (released sets first, then dropped remote ones).
  std::pair<std::vector<RouteId>, std::vector<RouteId>> take_dead_routes();

 private:
  std::vector<RouteId> dead_route_ids_;
  std::vector<RouteId> dead_remote_route_ids_;
  std::unordered_map<NodeId, uint64_t> used_nodes_;
  std::unordered_map<NodeId, uint64_t> used_end_nodes_;
  std::map<std::vector<uint8_t>, uint64_t> hop_cache_;
  std::unordered_map<RouteId, SharedAllocatedRouteInfo> allocated_route_infos_;
  std::unordered_map<PublicKey, RouteId> allocated_routes_by_key_;
};

// What the store hands to the rest of the core; absent ones do nothing.
struct RouteSpecStoreOutlets {
  // Posts on the core's event bus; the bus's text when it refused.
  std::function<std::optional<std::string>(RouteAllocationEvent)> post_allocation_event;
  // The dead-route update of the application (released sets, dropped
  // remote routes).
  std::function<void(std::vector<RouteId>, std::vector<RouteId>)> report_dead_routes;
};

class RouteSpecStore {
 public:
  RouteSpecStore(std::string log_key, RouteSpecStoreOutlets outlets = {});

  // Reads "content", registers every set whose hops the routing table
  // resolves and drops the others, then installs content and cache. An
  // unreadable table or document is logged ("Error loading route spec
  // store: ... . Resetting.") and leaves the store empty.
  Awaitable<void> load(std::shared_ptr<TableStore> table_store, const RoutingTable& routing_table);
  // Writes the content copied under the content lock; a failure is logged
  // ("couldn't save route spec store: ...") and returned.
  Awaitable<APIResult<void>> save(std::shared_ptr<TableStore> table_store) const;
  // The document save() writes now.
  std::string content_json() const;
  void reset();

  // Registers the set and records its detail under the content lock, then
  // the cache lock; a refusal changes nothing. Posts the allocation.
  APIResult<void> add_allocated_route(const RouteId& id, RouteSetSpecDetail detail,
                                      std::vector<NodeRef> hop_node_refs);
  // Removes the set everywhere; false when the content did not hold it.
  bool release_allocated_route(const RouteId& id);
  // The allocated set holding the key (remote routes come later).
  std::optional<RouteId> route_id_for_key(const PublicKey& key) const;
  SharedAllocatedRouteInfo allocated_route_info(const RouteId& id) const;
  std::optional<RouteId> allocated_route_id_for_key(const PublicKey& key) const;
  std::optional<AllocatedRouteView> get_allocated_route_view(const RouteId& id) const;
  // InvalidTarget "route does not exist" for an unregistered id.
  APIResult<void> set_route_published(const RouteId& id, bool published) const;
  // Hands the released and dropped ids (if any) to the application.
  void report_dead_routes();

  // --- the periodic statistics rolls of every registered set ---
  // Transfers over (last_ts, cur_ts], then transfer and latency copied into
  // each set's persisted statistics.
  void roll_transfers(Timestamp last_ts, Timestamp cur_ts);
  // Each ordering's answer stats at cur_ts, copied into the persisted ones.
  void update_state_stats(Timestamp cur_ts);

  // Held across a whole allocation.
  AsyncMutex<std::monostate>& operation_lock() const { return *allocation_lock_; }

  // --- route allocation (route_allocation.cpp) ---
  // A new route set over the routing table's peers: checked arguments,
  // ranked candidates, a hop order from the hop-order search, one key pair
  // per crypto kind; registered and announced like add_allocated_route.
  // The caller holds operation_lock() for the whole call. TryAgain while
  // the network cannot supply a route yet; no refusal changes the store.
  Awaitable<APIResult<AllocatedRoute>> allocate_route(RouteAllocationContext context, RouteAllocationRequest request);

  template <class F>
  decltype(auto) with_cache(F&& f) const {
    std::shared_lock lock(cache_mutex_);
    return f(static_cast<const RouteSpecStoreCache&>(*cache_));
  }
  template <class F>
  decltype(auto) with_content(F&& f) const {
    std::shared_lock lock(content_mutex_);
    return f(static_cast<const RouteSpecStoreContent&>(content_));
  }

  // --- private route assembly: the look-ups under the store's locks (route_assembly_inputs.cpp) ---
  // One route to assemble: its key, the secret of the key's kind, the set's
  // hop references (index 0 next to this node) and whether inner hops are
  // named by node id only.
  struct AssemblyInputs {
    PublicKey key;
    SecretKey secret;
    std::vector<NodeRef> hop_node_refs;
    bool optimized = false;
  };
  // `optimize` absent: optimized once the set's statistics hold a time for
  // any ordering. InvalidTarget "route key does not exist" for an unknown
  // key, Internal "route id does not exist" when its set is gone, and the
  // set's secret look-up failures.
  APIResult<AssemblyInputs> assembly_inputs_for_key(const PublicKey& key, std::optional<bool> optimize) const;
  // One per key of the set, in the set's key order; InvalidTarget "route id
  // does not exist" for an unknown id.
  APIResult<std::vector<AssemblyInputs>> assembly_inputs_for_set(const RouteId& id, std::optional<bool> optimize) const;

 private:
  void post_event(RouteAllocationEvent event) const;

  std::string log_key_;
  RouteSpecStoreOutlets outlets_;
  mutable std::shared_mutex content_mutex_;
  RouteSpecStoreContent content_;
  mutable std::shared_mutex cache_mutex_;
  std::unique_ptr<RouteSpecStoreCache> cache_;
  std::shared_ptr<AsyncMutex<std::monostate>> allocation_lock_;
};

}  // namespace lumerk
