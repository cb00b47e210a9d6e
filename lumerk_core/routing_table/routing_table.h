// The routing table: the node's own identity per crypto kind, the bucket
// index of a node id, the look-up of a peer's entry, the queue of buckets to
// kick, the table of entries and buckets behind the inner lock, and the
// network size estimator.
//
// Lock order (no lock is taken again on a path that already holds it):
// - each own-identity list (node ids, public keys, secret keys) has its own
//   reader-writer lock, and nothing else is taken while one is held;
// - inner lock, then an entry's lock, then that entry's state-stats mutex;
//   two entry locks are never held together;
// - the kick-queue mutex is a leaf: taken under the inner lock at most,
//   nothing under it;
// - the estimator mutex is a leaf;
// - the controller-map, health, recent-peers, ping-queue and own
//   transfer-statistics mutexes are leaves, never held with another of the
//   table's locks (a controller is built under the controller-map mutex and
//   must not reach back into the table).
// A temporary raise of an entry's reference count during a walk never queues
// a kick. All these locks are short blocking locks; nothing awaits under one.
// Dropping the last node reference to an entry takes that entry's lock
// shared, so it must not happen inside a closure on the same entry.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/core_types/values/stats.h"
#include "lumerk_core/routing_table/node_refs/entry_filters.h"
#include "lumerk_core/routing_table/node_refs/get_nodes.h"
#include "lumerk_core/routing_table/network_estimator/network_estimator.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/routing_table/pings/ping_reason.h"
#include "lumerk_core/routing_table/pings/ping_validation.h"
#include "lumerk_core/routing_table/route_spec_store/route_tests.h"
#include "lumerk_core/routing_table/routing_table_inner.h"
#include "lumerk_core/routing_table/routing_table_parts.h"
#include "lumerk_tools/event_bus.h"
#include "lumerk_tools/must_join_handle.h"
#include "lumerk_tools/network_result.h"
#include "lumerk_tools/startup_lock.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/tick_task.h"
#include "lumerk_tools/unbounded_queue.h"

namespace lumerk {

struct RestoredRoutingTable;
class RouteSpecStore;

// The node's own current peer info per routing domain, as the routing
// domains publish it. None while a domain has none.
class OwnPeerInfoSource {
 public:
  virtual ~OwnPeerInfoSource() = default;
  virtual SharedPeerInfo own_peer_info(RoutingDomain domain) const = 0;
};

// What the table works with.
struct RoutingTableDeps {
  // Hashes public keys into node ids and knows the id lengths; absent: the
  // registry's.
  std::shared_ptr<Crypto> crypto;
  // Absent: the node has no peer info of its own anywhere.
  std::shared_ptr<const OwnPeerInfoSource> own_peer_info;
  // Handed to every new entry; absent: no registry, no offline discount.
  // Its registry is also the one the component steps and tick tasks use.
  SharedBucketEntryContext entry_context;
  // Created by the core's start-up; absent: the table makes its own.
  std::shared_ptr<StartupLock> startup_lock;
  RoutingTableParts parts;
};

// The target of the tick's error line (it carries no log key).
inline constexpr std::string_view kRoutingTableTasksTarget = "lumerk_core::routing_table::tasks";

// The handler of the core's TickEvent: the registry's table ticked, an
// error logged as "Error in routing table tick: <error>". Subscribed by the
// table's start-up.
Awaitable<void> run_routing_table_tick(WeakLumerkComponentRegistry registry);

// The routing table's log facilities, in their order.
std::vector<LogFacilityDecl> routing_table_log_facilities();

class RoutingTable : public std::enable_shared_from_this<RoutingTable> {
 public:
  // A table with empty identity lists, the buckets of every valid kind made
  // and no entry.
  static std::shared_ptr<RoutingTable> create(RoutingTableDeps deps);
  RoutingTable(const RoutingTable&) = delete;
  RoutingTable& operator=(const RoutingTable&) = delete;

  // --- component steps (the registry runs them one at a time) ---
  std::string name() const { return "RoutingTable"; }
  std::string debug_text() const { return "RoutingTable"; }
  std::vector<LogFacilityDecl> log_facilities() const { return routing_table_log_facilities(); }
  // Controllers, node keys and ids, buckets, then the saved table. A
  // failure leaves the identity lists as they were, except that a node-id
  // failure comes after the key lists were replaced.
  Awaitable<Result<void, ErrorReport>> init();
  Awaitable<Result<void, ErrorReport>> post_init();
  Awaitable<void> pre_terminate();
  // Saves the table, then releases entries, health, node ids and
  // controllers; the keys stay readable.
  Awaitable<void> terminate();

  // The key pair of the system's kind: configured, stored under the
  // current names, or stored under the deprecated ones, else generated; it
  // is written back under the current names. Only a key absent from the
  // store leads on; a store failure or a stored value that is not a key of
  // the kind fails, writing nothing.
  Awaitable<Result<std::pair<PublicKey, SecretKey>, ErrorReport>> setup_node_keys(CryptoSystemGuard crypto);

  // --- tick tasks (tasks/): ticked by the table's tick, stopped at detach ---
  using Task = TickTask<ErrorReport>;
  // One core tick: nothing while not started; else the flush, the three
  // statistics tasks and (only with buckets queued) the kick task, in this
  // order, a health pass, and the controllers' ticks, LocalNetwork first.
  // The first error ends it. Held under the start-up lock, entered shared.
  Awaitable<Result<void, ErrorReport>> tick();
  Task& flush_task() { return flush_task_; }
  Task& rolling_transfers_task() { return rolling_transfers_task_; }
  Task& update_state_stats_task() { return update_state_stats_task_; }
  Task& rolling_answers_task() { return rolling_answers_task_; }
  Task& kick_buckets_task() { return kick_buckets_task_; }

  Awaitable<Result<void, ErrorReport>> flush_task_routine();
  // The own transfer statistics, then each entry's, over (last_ts, cur_ts].
  Result<void, ErrorReport> rolling_transfers_task_routine(Timestamp last_ts, Timestamp cur_ts) const;
  Result<void, ErrorReport> update_state_stats_task_routine() const;
  Result<void, ErrorReport> rolling_answers_task_routine(Timestamp cur_ts) const;
  // Empties the kick queue, picks per kind the closest DHT peers (16
  // Reliable, 8 Unreliable at `cur_ts`) under the read lock, then kicks each
  // queued bucket under the write lock, sparing them.
  Result<void, ErrorReport> kick_buckets_task_routine(Timestamp cur_ts) const;
  std::size_t kick_queue_length() const;

  // --- what the table keeps for its neighbours ---
  const std::shared_ptr<StartupLock>& startup_lock() const { return startup_lock_; }
  SharedDomainController routing_domain_controller(RoutingDomain domain) const;
  std::size_t routing_domain_controller_count() const;
  SharedRoutingTableHealth routing_domain_health() const;
  void set_routing_domain_health(SharedRoutingTableHealth health) const;
  // The health pass (routing_table_health.cpp): counts the entries by
  // state, has each routing domain count its entries and report its
  // readiness, feeds the network size estimator, replaces the health
  // snapshot and posts a RoutingDomainReadyEvent for each domain whose
  // readiness changed. The domains in `reset_low_water_marks` take the
  // fresh sample as their low-water mark. The first form reaches the domains
  // through the controllers that implement RoutingDomainHealthTarget and
  // posts on the registry's bus.
  void update_routing_domain_health(RoutingDomainSet reset_low_water_marks) const;
  void update_routing_domain_health(RoutingDomainSet reset_low_water_marks,
                                    const RoutingDomainHealthPassParts& parts) const;
  SharedRoutingTableHealth get_routing_table_health() const { return routing_domain_health(); }
  template <class F>
  decltype(auto) with_recent_peers(F&& f) const {
    std::lock_guard lock(recent_peers_mutex_);
    return std::forward<F>(f)(recent_peers_);
  }
  // The flow last used with the peer (by its best node id) becomes the most
  // recent; beyond RecentPeers::kCapacity the least recent peer goes.
  void touch_recent_peer(const NodeId& id, Flow flow) const {
    std::lock_guard lock(recent_peers_mutex_);
    recent_peers_.touch(id, std::move(flow));
  }
  // The sending end of the ping-validation queue.
  UnboundedSender<PingValidationBatch> ping_validation_sender() const;
  // The receiving end, for the ping validation processor.
  const UnboundedReceiver<PingValidationBatch>& ping_validation_receiver() const { return ping_validation_receiver_; }
  // The own transfer statistics: (accounting, current value).
  template <class F>
  decltype(auto) with_self_transfer_stats(F&& f) const {
    std::lock_guard lock(self_transfer_stats_mutex_);
    return std::forward<F>(f)(self_transfer_stats_accounting_, self_transfer_stats_);
  }
  NodeIdGroup node_ids() const;

  // Own identity. Start-up fills the lists; the accessors below may only
  // ask for kinds the node holds (another kind is a broken invariant).
  void set_own_identity(NodeIdGroup node_ids, PublicKeyGroup public_keys, SecretKeyGroup secret_keys);
  void clear_own_node_ids();
  NodeId node_id(CryptoKind kind) const;
  PublicKey public_key(CryptoKind kind) const;
  SecretKey secret_key(CryptoKind kind) const;
  // The same for a kind that comes from outside: none when the node holds
  // no key of it.
  std::optional<NodeId> find_node_id(CryptoKind kind) const;
  std::optional<SecretKey> find_secret_key(CryptoKind kind) const;
  PublicKeyGroup public_keys() const;
  // One key pair per valid kind.
  KeyPairGroup node_key_pairs() const;

  // A 32-byte key is its own id; another is hashed by its kind's system.
  APIResult<NodeId> generate_node_id_hash(const PublicKey& key) const;
  APIResult<void> validate_node_id(const NodeId& id) const;
  APIResult<void> validate_route_id(const RouteId& id) const;

  // Whether one of the values is the node's own of the same kind.
  bool matches_own_node_id(std::span<const NodeId> ids) const;
  bool matches_own_public_key(std::span<const PublicKey> keys) const;
  // Whether the address is a dial info address of the node's own peer info
  // in the local network, else in the public internet.
  bool matches_own_socket_address(const SocketAddress& address) const;
  // Whether an envelope of `sender` that arrived on `flow` was passed on by
  // one of this node's own relays in `domain`: the flow leads to that relay
  // (one of its dial infos, or its last flow of the flow's kind), and the
  // sender is some other node. Such a flow reaches the relay, not the
  // sender.
  bool arrived_through_own_relay(RoutingDomain domain, const NodeId& sender, const Flow& flow) const;

  // The bucket of `id`: its kind and the leading zero bits of its distance
  // from the own id of that kind. The own id itself has none.
  Result<BucketIndex, ErrorReport> calculate_bucket_index(const NodeId& id) const;
  // Queues the buckets of the ids of valid kinds for kicking.
  void queue_bucket_kicks(const NodeIdGroup& ids) const;
  // The buckets of the entry's ids; the entry's lock is taken shared.
  void queue_bucket_kicks_of(const BucketEntry& entry) const;
  // Empties the kick queue and returns what it held.
  std::set<BucketIndex> take_kick_queue() const;
  // Kicks every queued bucket under the inner lock, sparing `exempt`.
  void kick_queued_buckets(const std::set<BareNodeId>& exempt) const;

  // This node's published peer info in the domain, if any.
  SharedPeerInfo own_peer_info(RoutingDomain domain) const;
  // This node's own peer info in the domain as it would be published now;
  // none without the domains or before the domain's controller is made.
  SharedPeerInfo get_current_peer_info(RoutingDomain domain) const;
  // The domain's candidate contact methods for the request, most preferred
  // first (none without the domains).
  std::vector<ContactMethod> get_contact_method(RoutingDomain domain, const ContactMethodRequest& request) const;
  // The parts' answers (none, false without the part).
  std::optional<RoutingDomain> routing_domain_for_flow(const Flow& flow) const;
  bool has_connection(const Flow& flow) const;
  // The domain's relays with their dial infos (none without the domains).
  std::vector<RelayDialInfos> relay_dial_infos(RoutingDomain domain) const;
  // Whether the part answering has_connection is there.
  bool tracks_connections() const { return static_cast<bool>(deps_.parts.has_connection); }
  // Adds to the own transfer statistics' current period.
  void add_self_transfer(ByteCount up, ByteCount down) const;
  // References to the first `limit` of the entries chosen for a bootstrap
  // answer, in order; a missing entry is a broken invariant.
  std::vector<NodeRef> bootstrap_reply_node_refs(const std::vector<SharedBucketEntry>& selected,
                                                 std::size_t limit) const;

  // --- node selection, closest peers and route hops (get_nodes.cpp,
  // find_peers.cpp, privacy.cpp) ---
  // Candidates are the entries at least Initial now and the node itself;
  // each selection puts its own filters in front of the caller's and cuts
  // the sorted list to `node_count` before the transform runs (a transform
  // of a snapshot, which is null for the node itself).
  // The closest to `coordinate` of its kind: Reliable first, then by XOR
  // distance. Logs the result's length at trace level.
  std::vector<get_nodes::Snapshot> find_closest_snapshots(std::size_t node_count, const HashCoordinate& coordinate,
                                                          get_nodes::EntryFilters filters) const;
  template <class Transform>
  auto find_closest_nodes(std::size_t node_count, const HashCoordinate& coordinate, get_nodes::EntryFilters filters,
                          Transform&& transform) const {
    return transform_snapshots(find_closest_snapshots(node_count, coordinate, std::move(filters)),
                               std::forward<Transform>(transform));
  }
  // The fastest entries (never the node itself): Reliable first, then by
  // average latency, those without statistics last.
  std::vector<get_nodes::Snapshot> find_fastest_snapshots(std::size_t node_count,
                                                          get_nodes::EntryFilters filters) const;
  template <class Transform>
  auto find_fastest_nodes(std::size_t node_count, get_nodes::EntryFilters filters, Transform&& transform) const {
    return transform_snapshots(find_fastest_snapshots(node_count, std::move(filters)),
                               std::forward<Transform>(transform));
  }
  // The fastest entries with a peer info in `domain`, for address
  // detection; nothing (and an error line) for LocalNetwork.
  std::vector<NodeRef> find_fastest_nodes_for_address_detection(RoutingDomain domain, std::size_t node_count,
                                                                get_nodes::EntryFilters filters) const;
  // One entry drawn evenly from the best random_fast_node_choices of those
  // `filter` keeps, ordered by state (best first) and then by tm90 latency
  // (entries without statistics last). `draw` gives the random value.
  static std::optional<NodeRef> find_random_fast_node(const EntriesWithMinState& entries,
                                                      const get_nodes::EntryFilter& filter, float percentile,
                                                      const std::function<uint32_t()>& draw = {});
  // For each target (all of the first target's kind), the entry with a
  // peer info in `domain` listing every required capability that is best
  // for it: Reliable before not, then strictly closer, the earlier of
  // equals. The reference lets through `domain` only.
  static std::vector<std::optional<FilteredNodeRef>> closest_entry_per_target(
      RoutingDomain domain, const std::vector<HashCoordinate>& targets, const std::vector<Capability>& required,
      const EntriesWithMinState& entries);
  // A find-node answer: the signed peer infos in `domain` listing every
  // required capability of the entries closest to `coordinate`, with the
  // node's own published one when it lists them; at most
  // max_find_node_count, closest first.
  std::vector<SharedPeerInfo> find_peers_for_find_node(RoutingDomain domain, const HashCoordinate& coordinate,
                                                       const std::vector<Capability>& required) const;
  // A DHT answer: only Reliable entries strictly closer to `key` than the
  // node itself, checked again on the ids inside their peer infos; an
  // answer failing the check is InvalidMessage.
  NetworkResult<std::vector<SharedPeerInfo>> find_closer_peers_for_key(RoutingDomain domain, const HashCoordinate& key,
                                                                       std::vector<Capability> required) const;
  // Whether no peer is farther from `near_key` than `far_key` is (a peer
  // at exactly that distance passes). Keys of two kinds, or a peer without
  // an id of their kind, are an error.
  static Result<bool, ErrorReport> check_peers_closer(const HashCoordinate& far_key, const HashCoordinate& near_key,
                                                      const std::vector<SharedPeerInfo>& peers);
  // A route hop's node as a reference: a node id looked up (none when not
  // known or refused, the refusal logged at debug level), a peer info
  // registered (none when refused, logged so) and referenced unfiltered.
  std::optional<NodeRef> node_ref_for_route_hop(const std::variant<NodeId, SharedPeerInfo>& route_node) const;

  // --- registration ---
  // A change to an entry, run under its write lock once the inner lock is
  // released.
  using EntryUpdate = std::function<void(BucketEntryInner& entry)>;
  // The entry holding the first of the ids (in group order) that one
  // holds, given all the ids; else a new entry in the bucket of the first
  // valid id. `update` runs on success only.
  Result<NodeRef, ErrorReport> register_node_ids(const NodeIdGroup& ids, EntryUpdate update = {}) const;
  // Registers the peer and installs its peer info in the peer info's
  // domain. `allow_invalid` admits a peer info without a signature (for
  // callers that verified it otherwise). A relay's changed peer info makes
  // the node republish its own.
  Result<FilteredNodeRef, ErrorReport> register_node_with_peer_info(SharedPeerInfo peer_info, bool allow_invalid) const;
  Result<FilteredNodeRef, ErrorReport> register_node_with_id(RoutingDomain domain, const NodeId& id) const;
  // The references of the peer infos that registered, in order; the node's
  // own are skipped, failures logged at debug level.
  std::vector<NodeRef> register_nodes_with_peer_info_list(std::vector<SharedPeerInfo> peer_infos) const;
  // Republishes the node's own peer info when one of the changed ids is a
  // relay's of the new peer info's domain.
  void handle_peer_info_change(const SharedPeerInfo& previous, const SharedPeerInfo& next) const;
  // The first domain (LocalNetwork first) in which the peer info is valid
  // and that takes peer infos arriving in `arrived`.
  std::optional<RoutingDomain> sender_peer_info_routing_domain(RoutingDomain arrived, const PeerInfo& peer_info) const;
  // The same for a node info alone (a peer info's, before it is checked).
  std::optional<RoutingDomain> received_node_info_routing_domain(RoutingDomain arrived,
                                                                 const NodeInfo& node_info) const;
  // Applies new node ids to an entry and moves it between buckets; the
  // inner lock is held for writing by the caller. The entry's (previous,
  // rebuilt) peer-info pairs are returned, for the caller to hand to
  // handle_peer_info_change once the inner lock is released (a republish
  // purges entries under that lock).
  using PeerInfoChanges = std::vector<std::pair<SharedPeerInfo, SharedPeerInfo>>;
  Result<PeerInfoChanges, ErrorReport> update_node_ids(RoutingTableInner& inner, const SharedBucketEntry& entry,
                                                       const NodeIdGroup& ids) const;

  // --- purges and the snapshot ---
  // Removes from their buckets the entries none of whose peer infos lists
  // a dial info detail (entries known by id only among them); how many.
  std::size_t purge_entries_without_dial_info() const;
  // Removes from their buckets the entries whose peer info in `domain`
  // lists one of the socket addresses of our own new node info there; how
  // many. Nothing is locked when our node info has no dial info.
  std::size_t purge_entries_overlapping_dial_info(RoutingDomain domain, const NodeInfo& own_node_info) const;
  // Each bucket's saved form by kind, in bucket order, and the JSON of
  // every entry they hold, each once, in the order first met.
  struct SerializedBuckets {
    std::map<CryptoKind, std::vector<ByteBuffer>> serialized_bucket_map;
    std::vector<ByteBuffer> all_entry_bytes;
  };
  SerializedBuckets serialize_buckets() const;

  // --- dial-info entry filters and ping enqueueing ---
  // A copy of this node's first own dial info detail in the domains that
  // passes the filter; none for an empty set.
  std::optional<DialInfoDetail> first_filtered_dial_info_detail(RoutingDomainSet domains,
                                                                const DialInfoFilter& filter) const;
  // Entries whose peer info in the domain has a dial info detail of the
  // protocols and address types; the node itself when it has one.
  EntryFilter make_inbound_dial_info_filter(RoutingDomain domain, ProtocolTypeSet protocols,
                                            AddressTypeSet address_types) const;
  // Entries whose node info in the domain can reach `dial_info` (its
  // protocol among their outbound protocols, its address type among their
  // address types); the node itself when it can.
  EntryFilter make_outbound_dial_info_filter(RoutingDomain domain, DialInfo dial_info) const;
  // Queues, group by group in key order (the group key is the priority),
  // the domain's entries that need a ping as Reliability pings labelled
  // "Reliability(LOC)" or "Reliability(PUB)".
  void enqueue_nodes_needing_ping(RoutingDomain domain, Timestamp cur_ts) const;
  // Sends the validations as one batch; an empty list sends nothing, a
  // closed queue drops the batch with a warning.
  void enqueue_ping_validations(const std::string& label, std::vector<PingValidation> validations) const;

  // The entry of `id`, or none; own ids and ids of other kinds are refused.
  Result<std::optional<NodeRef>, ErrorReport> lookup_node_ref(NodeId id) const;
  // Snapshots of the entries whose state at `cur_ts` is at least `min_state`.
  std::shared_ptr<const EntriesWithMinState> get_entries_with_min_state(Timestamp cur_ts,
                                                                        BucketEntryState min_state) const;
  // Under the inner lock taken for writing.
  void reset_entries_for_network_change() const;

  // Runs `f` on the inner state locked shared, or for writing.
  template <class F>
  decltype(auto) with_inner(F&& f) const {
    std::shared_lock lock(inner_mutex_);
    return std::forward<F>(f)(std::as_const(inner_));
  }
  template <class F>
  decltype(auto) with_inner_mut(F&& f) const {
    std::unique_lock lock(inner_mutex_);
    return std::forward<F>(f)(inner_);
  }

  // Under the estimator mutex.
  template <class F>
  decltype(auto) with_network_estimator(F&& f) const {
    std::lock_guard lock(estimator_mutex_);
    return std::forward<F>(f)(estimator_);
  }
  uint64_t estimated_network_size(CryptoKind kind) const;

  // --- ping reasons, the ping queue's producers and its processor
  // (ping_reasons.cpp, ping_validator_processor.cpp) ---
  // Why the entry, as snapshotted at `now`, needs a ping in `domain`, if it
  // does: a reachability ping on the orderings that are due, else (at least
  // Unreliable, with our own node info published) an update of our node
  // info it has not seen, else a status it never sent. Takes no lock; logs
  // the reason under "rtab::state::node".
  static std::optional<PingReasonOrderings> ping_reason(const RoutingTable& table, RoutingDomain domain,
                                                        std::optional<Timestamp> own_node_info_ts,
                                                        const DialInfoFilter& filter, const BucketEntrySnapshot& entry,
                                                        Timestamp now);
  // The domain's configured outbound protocols and address types (none
  // without the routing domains).
  DialInfoFilter routing_domain_dial_info_filter(RoutingDomain domain) const;
  // The entries at least Missing with a ping reason, latest seen first, by
  // group key (50, 75, 100); a reachability reason gives a UDP reference
  // and a TCP+WS one for its orderings, the others one of every protocol.
  std::map<uint64_t, std::vector<FilteredNodeRef>> collect_nodes_needing_ping(RoutingDomain domain,
                                                                              Timestamp cur_ts) const;
  // One validation per destination (keyed by a copy of it, no completion),
  // as one batch; an empty list sends nothing.
  void enqueue_destination_pings(const std::string& label, PingValidationKind kind, uint64_t priority,
                                 std::vector<Destination> destinations) const;
  // The status questions of the processor the start-up starts; set at
  // attach, dropped at terminate. Without one (and without the parts'
  // processor) the queue is held unread.
  void set_ping_status_caller(std::shared_ptr<PingStatusCaller> caller);
  std::shared_ptr<PingStatusCaller> ping_status_caller() const;
  // The processor's body over `receiver` with the status caller set now.
  Awaitable<void> ping_validation_processor(StopToken stop, UnboundedReceiver<PingValidationBatch> receiver) const;

  std::weak_ptr<const RoutingTable> weak() const { return weak_from_this(); }

  // --- saved state, flush and shut-down (routing_table_persistence.cpp, routing_table_shutdown.cpp) ---
  // Restores the table saved in the table store's "routing_table", unless
  // the cache validity key of the configuration changed: then the saved
  // table is emptied and holds only the new key. Run by init before the
  // tick tasks start; an error leaves the buckets for init to reset.
  Awaitable<Result<void, ErrorReport>> load_state();
  // Puts restored buckets and their entries into the table; the inner lock
  // is held for writing by the caller.
  void populate_from_serialized(RoutingTableInner& inner, RestoredRoutingTable&& restored) const;
  // Writes the buckets, the entries, the estimator and the controllers' own
  // state in one transaction: all of it or nothing.
  Awaitable<Result<void, ErrorReport>> save_state();
  // The whole save, failures logged. Flushes run one at a time, so the
  // last snapshot taken is the one that stays.
  Awaitable<void> flush();
  // Stops the tick subscription, the tasks, the ping validation processor
  // and the controllers, and leaves the table ready for the next start-up.
  // The table must be started.
  Awaitable<void> shutdown();
  // Stops the five tick tasks (a failed run is logged) and the
  // controllers' tasks.
  Awaitable<void> cancel_tasks();
  // What the start-up hands over: its subscription to the core's tick, and
  // the ping validation processor's stop source and task.
  void set_tick_subscription(EventBusSubscription subscription);
  void set_ping_validation_processor(StopSource stop_source, MustJoinHandle<void> join_handle);
  // The receiving end of the ping-validation queue for the processor's
  // start: once, and again after each shut-down. Once taken, the
  // ping_validation_receiver() above must no longer be used.
  std::optional<UnboundedReceiver<PingValidationBatch>> take_ping_validation_receiver();

  // --- network start-up at attach (routing_table_startup.cpp) ---
  // Starts the controllers one by one (a failure shuts the ones started
  // down again, in start order, and leaves the table stopped), refreshes
  // the domains' health, starts the ping validation processor on the
  // queue's receiving end and subscribes the table's tick. "Already
  // started" while started.
  Awaitable<Result<void, ErrorReport>> startup();

  // --- the store of this node's allocated routes (route_spec_store/) ---
  // Loaded by init after the table's own state, saved by every flush after
  // it. Its events and updates go to the registry, when there is one.
  const std::shared_ptr<RouteSpecStore>& route_spec_store() const { return route_spec_store_; }

  // --- route tests (route_spec_store/route_tests.h; route_tests.cpp) ---
  // Builds the tests of the routes, in order, and queues them as one
  // "RouteTest" batch: a remote private route gets one test, any other id
  // is taken as an allocated route set tested in every ordering it has. An
  // id that is neither is logged and skipped; nothing built queues nothing.
  // `priority` goes into every validation (0 for own routes, 10 for
  // remote ones).
  Awaitable<void> build_route_tests(std::vector<RouteId> routes, Timestamp cur_ts, uint64_t priority) const;
  // The loopback tests of one allocated route set, one per ordering of the
  // request, Unordered first; the orderings are recorded as tested at
  // `cur_ts`. Empty when the set cannot be prepared. Keepalive requests
  // build validations that are no tests.
  Awaitable<std::vector<PingValidation>> build_allocated_route_tests(std::shared_ptr<RouteSpecStore> store,
                                                                     RouteTestRequest request, Timestamp cur_ts,
                                                                     uint64_t priority) const;
  // The set's first key, its private route assembled for it and its hop
  // count. None when the set is not there (silently), while this node has
  // not published (TryAgain, silently), when the key is gone (logged and
  // the set released) or on another assembly error (logged, set kept).
  Awaitable<std::optional<RouteLoopback>> prepare_route_loopback(std::shared_ptr<RouteSpecStore> store,
                                                                 RouteTestRequest request) const;
  // The test of a live remote private route (none otherwise).
  std::optional<PingValidation> build_remote_route_test(const RouteId& route_id, uint64_t priority) const;
  // The result handlers of the two kinds of test; both return no
  // follow-ups.
  std::vector<PingValidation> process_route_loopback_result(RouteLoopbackTest test, PingStatusResult result) const;
  std::vector<PingValidation> process_remote_route_test_result(const RouteId& route_id, PingStatusResult result) const;
  // RouteSpecStore::route_get_testing_destinations with this table and the
  // public internet of the services.
  std::vector<Destination> route_get_testing_destinations(const RouteId& route_id, std::size_t count) const;
  // The services registered in the core's component directory; null
  // without them (no test can then be prepared).
  std::shared_ptr<RouteTestServices> route_test_services() const;

 private:
  using PingQueue = std::pair<UnboundedSender<PingValidationBatch>, UnboundedReceiver<PingValidationBatch>>;
  RoutingTable(RoutingTableDeps deps, PingQueue ping_queue);
  const CryptoSystem& crypto_system(CryptoKind kind, std::optional<CryptoSystemGuard>& guard) const;
  // The registry of the component steps; none is a broken invariant.
  LumerkComponentRegistry registry() const;
  const std::string& log_key() const { return deps_.entry_context->log_key; }
  // Removes the selected entries from their buckets under the inner lock,
  // logging each with `why`.
  std::size_t purge_entries(const std::function<bool(const BucketEntryInner&)>& select, std::string_view why) const;
  void set_task_routines();
  std::vector<SharedBucketEntry> live_entries() const;
  // Node selection: the transform of each snapshot, in order.
  template <class Transform>
  static auto transform_snapshots(const std::vector<get_nodes::Snapshot>& snapshots, Transform&& transform) {
    using Out = std::decay_t<std::invoke_result_t<Transform&, const get_nodes::Snapshot&>>;
    std::vector<Out> out;
    out.reserve(snapshots.size());
    for (const get_nodes::Snapshot& s : snapshots) out.push_back(transform(s));
    return out;
  }

  const RoutingTableDeps deps_;
  const std::shared_ptr<StartupLock> startup_lock_;

  mutable std::shared_mutex node_ids_mutex_;
  NodeIdGroup node_ids_;  // under node_ids_mutex_
  mutable std::shared_mutex public_keys_mutex_;
  PublicKeyGroup public_keys_;  // under public_keys_mutex_
  mutable std::shared_mutex secret_keys_mutex_;
  SecretKeyGroup secret_keys_;  // under secret_keys_mutex_

  mutable std::shared_mutex inner_mutex_;
  mutable RoutingTableInner inner_;  // under inner_mutex_

  mutable std::mutex kick_queue_mutex_;
  mutable std::set<BucketIndex> kick_queue_;  // under kick_queue_mutex_

  mutable std::mutex estimator_mutex_;
  mutable NetworkEstimator estimator_;  // under estimator_mutex_

  mutable std::mutex controllers_mutex_;
  std::unordered_map<RoutingDomain, SharedDomainController> controllers_;  // under controllers_mutex_

  mutable std::mutex health_mutex_;
  mutable SharedRoutingTableHealth health_;  // under health_mutex_

  mutable std::mutex recent_peers_mutex_;
  mutable RecentPeers recent_peers_;  // under recent_peers_mutex_

  mutable std::mutex ping_sender_mutex_;
  UnboundedSender<PingValidationBatch> ping_validation_sender_;  // under ping_sender_mutex_
  UnboundedReceiver<PingValidationBatch> ping_validation_receiver_;

  mutable std::mutex self_transfer_stats_mutex_;
  mutable TransferStatsAccounting self_transfer_stats_accounting_;  // under self_transfer_stats_mutex_
  mutable TransferStatsDownUp self_transfer_stats_;                 // under self_transfer_stats_mutex_

  Task flush_task_;
  Task rolling_transfers_task_;
  Task update_state_stats_task_;
  Task rolling_answers_task_;
  Task kick_buckets_task_;

  // --- saved state, flush and shut-down ---
  AsyncMutex<> flush_mutex_;  // held for one whole flush
  std::mutex tick_subscription_mutex_;
  std::optional<EventBusSubscription> tick_subscription_;  // under tick_subscription_mutex_
  std::mutex ping_processor_mutex_;
  std::optional<StopSource> ping_validation_stop_source_;            // under ping_processor_mutex_
  std::optional<MustJoinHandle<void>> ping_validation_join_handle_;  // under ping_processor_mutex_
  std::mutex ping_receiver_mutex_;
  bool ping_validation_receiver_taken_ = false;                                          // under ping_receiver_mutex_
  std::optional<UnboundedReceiver<PingValidationBatch>> ping_validation_receiver_next_;  // under ping_receiver_mutex_

  // --- the ping validation processor's status questions ---
  mutable std::mutex ping_status_caller_mutex_;
  std::shared_ptr<PingStatusCaller> ping_status_caller_;  // under ping_status_caller_mutex_

  // --- the route store ---
  std::shared_ptr<RouteSpecStore> make_route_spec_store() const;
  Awaitable<void> load_route_spec_store();
  Awaitable<void> save_route_spec_store() const;
  const std::shared_ptr<RouteSpecStore> route_spec_store_ = make_route_spec_store();
};

}  // namespace lumerk
