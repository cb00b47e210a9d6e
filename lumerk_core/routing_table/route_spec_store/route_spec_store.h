// The routing table's store of this node's allocated route sets: the
// persisted content (every set's detail by id, and each route key's set),
// the run-time cache built from it (a record per set with its hop
// references and live statistics, the hop-sequence counts, the use counts
// of nodes and end nodes, the released sets not yet reported, the hop
// nodes of routes that lately failed their tests), route set
// ids, registration and release, the choice of a route for a safety spec
// (route_select.h), the look-ups of safety route compilation, and the
// store's persistence as table "RouteSpecStore", key "content".
//
// Locks, in the order they may be held together: the allocation lock (an
// async mutex held across a whole allocation, tried while the cache lock is
// held for reading and waited for only after it is released), then the
// content lock, then the cache lock (both short reader-writer locks, never
// held across a wait), then a route's statistics lock, then a detail's
// persisted statistics lock. No path takes a lock it already holds; events
// and updates go out after every lock is released.
#pragma once

#include <algorithm>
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
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/net_base/support/lru_map.h"
#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_core/routing_table/pings/ping_validation.h"
#include "lumerk_core/routing_table/route_spec_store/remote_private_route.h"
#include "lumerk_core/routing_table/route_spec_store/route_allocation.h"
#include "lumerk_core/routing_table/route_spec_store/route_management.h"
#include "lumerk_core/routing_table/route_spec_store/route_select.h"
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

// The hop counts of the configuration, fixed when the store is made.
struct RouteHopCounts {
  std::size_t max_route_hop_count = internal_config().network.rpc.max_route_hop_count;
  std::size_t default_route_hop_count = 1;

  // Below this a selection that may widen doubles the hop count.
  std::size_t widening_limit() const { return std::min(2 * default_route_hop_count, max_route_hop_count); }
};

// The id of a route set with these public keys: the kind of the first key
// in key order (LMK0 first) and the BLAKE3 digest of the bare keys
// concatenated in that order. Internal "no compatible crypto kinds in
// route" without keys or without a supported first kind.
APIResult<RouteId> route_id_for_keys(std::vector<PublicKey> keys);

// The hop ids of `kind` concatenated in hop order; none when a hop has no
// id of that kind.
std::optional<std::vector<uint8_t>> compute_hop_cache_key(CryptoKind kind, const std::vector<NodeRef>& hops);

class RouteSpecStore;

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

// A counted use of one key of an allocated route set, held by an operation
// over the route while it is in flight. While it lives the set's in_use and
// the key's count are raised; a copy raises both again. Its end lowers both
// (never below 0), and a set marked dead that nothing uses any more is then
// released from the store. Whatever way the holder ends (a send that
// completes, fails or is cancelled), the counts go down with the guard.
class AllocatedRouteUse {
 public:
  AllocatedRouteUse(std::weak_ptr<RouteSpecStore> store, SharedAllocatedRouteInfo info, RouteId set_id,
                    PublicKey route_key);
  AllocatedRouteUse(const AllocatedRouteUse& other);
  AllocatedRouteUse(AllocatedRouteUse&& other) noexcept;
  AllocatedRouteUse& operator=(AllocatedRouteUse other) noexcept;
  ~AllocatedRouteUse();

  const RouteId& set_id() const { return set_id_; }
  const PublicKey& route_key() const { return route_key_; }
  // Null once moved from.
  const SharedAllocatedRouteInfo& info() const { return info_; }
  // The best node id of each hop node, each id once.
  std::vector<NodeId> hop_node_ids() const;
  // "AllocatedRouteRef { set_id: ..., route_key: ... }"
  std::string debug_text() const;

 private:
  void raise() const;
  void drop();

  std::weak_ptr<RouteSpecStore> store_;
  SharedAllocatedRouteInfo info_;
  RouteId set_id_;
  PublicKey route_key_;
};

// The same for a remote private route; its end releases nothing.
class RemoteRouteUse {
 public:
  RemoteRouteUse(SharedRemotePrivateRouteInfo info, RouteId set_id, PublicKey route_key);
  RemoteRouteUse(const RemoteRouteUse& other);
  RemoteRouteUse(RemoteRouteUse&& other) noexcept;
  RemoteRouteUse& operator=(RemoteRouteUse other) noexcept;
  ~RemoteRouteUse();

  const RouteId& set_id() const { return set_id_; }
  const PublicKey& route_key() const { return route_key_; }
  const SharedRemotePrivateRouteInfo& info() const { return info_; }
  // "RemoteRouteRef { set_id: ..., route_key: ... }"
  std::string debug_text() const;

 private:
  void raise() const;
  void drop();

  SharedRemotePrivateRouteInfo info_;
  RouteId set_id_;
  PublicKey route_key_;
};

// An atomic count lowered by one, never below 0; the value it leaves.
uint64_t lower_use_count(std::atomic<uint64_t>& count);

// How long a hop node through which one of our routes failed its test
// ranks after every other candidate of an allocation.
inline constexpr TimestampDuration kRouteHopFailureMemoryUs = 600'000'000;
// The most hop nodes remembered so; the one whose failure is the oldest
// makes room.
inline constexpr std::size_t kRouteHopFailureCapacity = 256;

// The hop nodes through which one of this node's routes failed its test
// lately, each id with the time of its latest failure.
class RouteHopFailures {
 public:
  // Forgets the failures older than the memory at `ts` and, when still
  // full, the oldest ones, then remembers `ids` as failed at `ts`.
  void record(const std::vector<NodeId>& ids, Timestamp ts);
  // Whether one of `ids` failed less than kRouteHopFailureMemoryUs before
  // `now`; a failure stamped after `now` counts as one just now.
  bool failed_recently(const NodeIdGroup& ids, Timestamp now) const;
  std::size_t size() const { return last_failed_.size(); }
  void clear() { last_failed_.clear(); }

 private:
  std::unordered_map<NodeId, Timestamp> last_failed_;
};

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

  // --- safety route selection (route_select.cpp) ---
  // The best allocated route that meets the criteria at `now`: routes
  // answered in every ordering within the last 30 s first, then those that
  // meet the stability, then the lowest average latency, one not measured
  // yet last (latency_ranks_before). Among the leading
  // routes that are both fresh and stable enough, successive calls rotate
  // by `cursor`. None when no route fits.
  std::optional<AllocatedRoute> select_allocated_route(const RouteSelectionCriteria& criteria,
                                                       std::atomic<uint64_t>& cursor, Timestamp now) const;

  // --- remote private routes (route_spec_store_remote.cpp) ---
  // The live set (used less than 300 s before `cur_ts`), made the most
  // recently used and its last use `cur_ts`; null when absent or expired.
  SharedRemotePrivateRouteInfo use_remote_route(Timestamp cur_ts, const RouteId& id);
  // The same without changing the recency order.
  SharedRemotePrivateRouteInfo peek_remote_route(Timestamp cur_ts, const RouteId& id) const;
  // A live set under the id keeps its routes and record; otherwise a new
  // record replaces an expired one or is added, and beyond 1024 sets the
  // least recently used one is evicted and reported dead.
  void add_remote_route(Timestamp cur_ts, const RouteId& id, std::vector<RemoteRouteEntry> routes,
                        const std::string& log_key);
  // Takes the set out (live or not) with its keys, and reports it dead;
  // null when absent.
  SharedRemotePrivateRouteInfo remove_remote_route(const RouteId& id);
  std::optional<RouteId> remote_route_id_for_key(const PublicKey& key) const;
  std::size_t remote_route_count() const { return remote_routes_.size(); }

  // Every allocated record, in id order, then every remote record, least
  // recently used first.
  template <class A, class R>
  void for_each_route(A&& allocated, R&& remote) const {
    for (const RouteId& id : allocated_route_ids()) allocated(id, *allocated_route_infos_.at(id));
    for (const auto& [id, info] : remote_routes_) remote(id, *info);
  }

  // The hop nodes of routes that failed their tests lately (route
  // allocation ranks them last).
  const RouteHopFailures& hop_failures() const { return hop_failures_; }
  RouteHopFailures& hop_failures() { return hop_failures_; }

  void add_dead_route(const RouteId& id) { dead_route_ids_.push_back(id); }
  // Both lists, taken (released sets first, then dropped remote ones).
  std::pair<std::vector<RouteId>, std::vector<RouteId>> take_dead_routes();

 private:
  std::vector<RouteId> dead_route_ids_;
  std::vector<RouteId> dead_remote_route_ids_;
  RouteHopFailures hop_failures_;
  std::unordered_map<NodeId, uint64_t> used_nodes_;
  std::unordered_map<NodeId, uint64_t> used_end_nodes_;
  std::map<std::vector<uint8_t>, uint64_t> hop_cache_;
  std::unordered_map<RouteId, SharedAllocatedRouteInfo> allocated_route_infos_;
  std::unordered_map<PublicKey, RouteId> allocated_routes_by_key_;
  LruMap<RouteId, SharedRemotePrivateRouteInfo> remote_routes_;
  std::unordered_map<PublicKey, RouteId> remote_routes_by_key_;
};

// What the store hands to the rest of the core; absent ones do nothing.
struct RouteSpecStoreOutlets {
  // Posts on the core's event bus; the bus's text when it refused.
  std::function<std::optional<std::string>(RouteAllocationEvent)> post_allocation_event;
  // The dead-route update of the application (released sets, dropped
  // remote routes).
  std::function<void(std::vector<RouteId>, std::vector<RouteId>)> report_dead_routes;
  // This node's own node ids; absent: none.
  std::function<NodeIdGroup()> own_node_ids;
  // The current time; absent: the wall clock.
  std::function<Timestamp()> now;
};

class RouteSpecStore : public std::enable_shared_from_this<RouteSpecStore> {
 public:
  RouteSpecStore(std::string log_key, RouteSpecStoreOutlets outlets = {}, RouteHopCounts hop_counts = {});

  const RouteHopCounts& hop_counts() const { return hop_counts_; }
  // The key of the core the store's log lines go to.
  const std::string& log_key() const { return log_key_; }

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
  APIResult<void> add_allocated_route(const RouteId& id, RouteSetSpecDetail detail, std::vector<NodeRef> hop_node_refs);
  // Removes the set everywhere; false when the content did not hold it.
  // A released set that is not automatic is listed for the next dead-route
  // report.
  bool release_allocated_route(const RouteId& id);
  // The same, but the set is never reported dead: for a set whose id its
  // maker never handed out (a custom route whose creation failed).
  bool release_unreported_route(const RouteId& id);
  // The allocated set holding the key, else the remote set holding it.
  std::optional<RouteId> route_id_for_key(const PublicKey& key) const;
  SharedAllocatedRouteInfo allocated_route_info(const RouteId& id) const;
  std::optional<RouteId> allocated_route_id_for_key(const PublicKey& key) const;
  std::optional<AllocatedRouteView> get_allocated_route_view(const RouteId& id) const;
  // InvalidTarget "route does not exist" for an unregistered id.
  APIResult<void> set_route_published(const RouteId& id, bool published) const;
  // Hands the released and dropped ids (if any) to the application.
  void report_dead_routes();

  // --- the periodic statistics rolls of every allocated and remote route ---
  // Transfers over (last_ts, cur_ts], then each allocated set's transfer and
  // latency copied into its persisted statistics.
  void roll_transfers(Timestamp last_ts, Timestamp cur_ts);
  // Each ordering's answer stats at cur_ts, copied into the persisted ones
  // of the allocated sets.
  void update_state_stats(Timestamp cur_ts);

  // --- remote private routes (route_spec_store_remote.cpp) ---
  // Adds (or refreshes) a remote set under the cache lock.
  void add_remote_route(Timestamp cur_ts, const RouteId& id, std::vector<RemoteRouteEntry> routes);
  bool is_remote_route(const RouteId& id) const;
  // A live remote set is taken out of the cache and reported dead;
  // otherwise the allocated set of that id is released. False when neither
  // was there.
  bool release_route(const RouteId& id);
  // The live set's LMK0 route, the set made the most recently used.
  SharedPrivateRoute best_remote_private_route(const RouteId& id);
  // The same with its key.
  std::optional<RemoteRouteEntry> best_remote_route_entry(const RouteId& id);
  std::optional<RouteId> remote_route_id_for_key(const PublicKey& key) const;
  // Our own route keys have; a live remote set has when the node info it
  // saw is the one `own_peer_info` carries.
  bool remote_route_has_seen_peer_info(const PublicKey& key, const SharedPeerInfo& own_peer_info) const;
  // Our own node info changed: every published set is unpublished and it
  // and every remote set forget their ordering records and paired figures.
  void reset_after_node_info_change();
  // The current time as the store reads it.
  Timestamp now() const;

  // --- use guards and statistics updates by key ---
  // One update on the statistics of the allocated set (remote route)
  // owning `key`. Nothing happens for a key of this node itself or of no
  // route (or of an expired remote route); an update's error is logged.
  using RouteStatsUpdate = std::function<APIResult<void>(RouteStats&)>;
  void with_allocated_route_stats_mut(const PublicKey& key, const RouteStatsUpdate& update) const;
  void with_remote_route_stats_mut(Timestamp cur_ts, const PublicKey& key, const RouteStatsUpdate& update) const;
  std::optional<AllocatedRouteUse> acquire_allocated_route_use(const PublicKey& key) const;
  std::optional<RemoteRouteUse> acquire_remote_route_use(const PublicKey& key) const;

  // --- dead routes ---
  // A test of a route over `hops` failed at `ts`: nothing tells which hop
  // let it down, so every one of them is remembered (route allocation ranks
  // them after every other candidate for kRouteHopFailureMemoryUs). Reads
  // the hops' ids before it takes the cache lock.
  void record_route_test_failure(const std::vector<NodeRef>& hops, Timestamp ts);
  // Forgets every hop remembered so, as if their failures were ten minutes
  // old.
  void forget_route_test_failures();
  // Marks the allocated set owning `key` dead when its statistics say so,
  // and releases it at once when nothing is in flight over it (otherwise
  // its last use guard does).
  void mark_dead_routes(const PublicKey& key);

  // --- route tests (route_tests.cpp) ---
  // Up to `count` peers on the public internet that the last hop of the
  // allocated set `id` reaches, each as a direct destination sent to
  // through that set (hop count 1, PreferOrdered, Reliable). Eligible are
  // peers at least Unreliable that are not our relays, have an id of every
  // kind of the set and none of a hop's, no local network peer info, a
  // public internet one with some dial info that routes ("ROUT"), share no
  // address with us and are not relayed by a hop. Each call that finds
  // candidates starts one further along them. Empty (with a debug line)
  // when nothing suits; never fails.
  std::vector<Destination> route_get_testing_destinations(const RouteAllocationContext& context, const RouteId& id,
                                                          std::size_t count) const;
  uint64_t testing_destination_cursor() const { return testing_destination_cursor_.load(); }

  // Held across a whole allocation.
  AsyncMutex<std::monostate>& operation_lock() const { return *allocation_lock_; }

  // --- private route management's walks (route_management.cpp) ---
  // Each walk holds the cache lock shared and takes a route's statistics
  // lock inside it; allocated routes are visited by ascending hop count,
  // then ascending average latency (none measured first), then id.
  RouteHopClasses route_hop_classes() const { return RouteHopClasses::of(hop_counts_); }
  // Dead routes nothing uses go to `expired` (one still in use stays); a
  // live route not reliable in every ordering goes to the list that
  // RouteStats::classify_for_testing picks, the classes' hop counts being
  // the two lists'.
  RouteTestLists classify_allocated_routes(Timestamp cur_ts) const;
  // The classification, then each class's candidates by ascending average
  // latency (latency_ranks_before: none measured counting as the slowest,
  // ties by id): the first
  // four of each class are tested, the others expire with the dead ones.
  // Every expired route is logged ("Expired route: <id>") and released.
  // Returns the routes to test: those that must be, then the kept
  // candidates of the short class, then those of the long class.
  std::vector<RouteId> expire_and_select_routes_to_test(Timestamp cur_ts);
  // The routes not marked dead with orderings due for a test
  // (RouteStats::orderings_needing_test).
  std::vector<RouteKeepaliveCandidate> keepalive_candidates(Timestamp cur_ts) const;
  // Automatic routes not published (dead ones included), per class.
  RouteClassCounts count_unpublished_automatic_routes() const;
  // Automatic routes seen over at least once, of any age (published and
  // dead ones included), per class.
  RouteClassCounts count_answered_automatic_routes() const;
  // The remote routes used less than 300 s before the store's clock (each
  // one's last use becoming that time) that are not reliable in both
  // orderings at `cur_ts`, least recently used first.
  std::vector<RouteId> remote_routes_to_test(Timestamp cur_ts) const;

  // --- route allocation (route_allocation.cpp) ---
  // A new route set over the routing table's peers: checked arguments,
  // ranked candidates, a hop order from the hop-order search, one key pair
  // per crypto kind; registered and announced like add_allocated_route.
  // The caller holds operation_lock() for the whole call. TryAgain while
  // the network cannot supply a route yet; no refusal changes the store.
  Awaitable<APIResult<AllocatedRoute>> allocate_route(RouteAllocationContext context, RouteAllocationRequest request);

  // --- safety route selection (route_select.cpp) ---
  // The route set for an operation sent with `spec`: its keys (one per
  // kind) and id. InvalidArgument "safety route hop count is zero" or "...
  // too long" first; unless `no_widening`, a hop count below the widening
  // limit is doubled (capped at the maximum). Then the preferred route (as
  // long as it has a key of the kind and avoids the nodes, whatever else it
  // is), else the selection, else an automatic route for both directions
  // allocated with `context` under the allocation lock (its errors
  // unchanged; NotInitialized while a part of `context` is missing). A request that finds the lock taken waits for it and
  // selects once more before it allocates.
  Awaitable<APIResult<AllocatedRoute>> get_route_for_safety_spec(RouteAllocationContext context, CryptoKind kind,
                                                                 SafetySpec spec, DirectionSet directions,
                                                                 std::vector<NodeId> avoid_nodes, bool no_widening);

  // --- safety route compilation: the look-ups under the store's locks (route_compile_inputs.cpp) ---
  // A compiled route's standing now: whether it still holds, and whether
  // its safety hops should name their nodes by id (the safety route set
  // has been answered or tested over some ordering).
  struct CompiledRouteStanding {
    bool valid = false;
    bool optimized = false;
  };
  // The safety route set of `safety_key` must still be there and usable
  // for `sequencing`; so must the destination set when `own_private_route`,
  // else a remote route known for `private_route_key` must have been used
  // within the last 300 s (this use counts) and not be dead. Valid only
  // when the optimization is still `optimized`.
  CompiledRouteStanding check_compiled_route(const PublicKey& safety_key, const PublicKey& private_route_key,
                                             bool own_private_route, bool optimized, Sequencing sequencing) const;
  // The safety route set of `id` as the compilation uses it with `key`:
  // its hop references (index 0 the first hop) and the secret of `key`.
  // Internal "safety route not in cache" when the set is gone, and the
  // set's secret look-up failures.
  struct SafetyRouteInfo {
    std::vector<NodeRef> hop_node_refs;
    PublicKey public_key;
    SecretKey secret;
  };
  APIResult<SafetyRouteInfo> safety_route_info(const RouteId& id, const PublicKey& key) const;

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
  bool release_allocated_set(const RouteId& id, bool report_dead);

  std::string log_key_;
  RouteSpecStoreOutlets outlets_;
  RouteHopCounts hop_counts_;
  // Rotates the selection among equally good routes; only ever grows.
  mutable std::atomic<uint64_t> selection_cursor_{0};
  // Rotates the testing destinations; only ever grows (wrapping).
  mutable std::atomic<uint64_t> testing_destination_cursor_{0};
  mutable std::shared_mutex content_mutex_;
  RouteSpecStoreContent content_;
  mutable std::shared_mutex cache_mutex_;
  std::unique_ptr<RouteSpecStoreCache> cache_;
  std::shared_ptr<AsyncMutex<std::monostate>> allocation_lock_;
};

}  // namespace lumerk
