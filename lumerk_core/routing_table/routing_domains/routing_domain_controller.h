// The routing-domain controllers: one per domain, owning the domain's detail
// behind its read/write lock, the peer info the node has published there
// and the domain's periodic tasks. The rest of the node reaches a domain
// through the abstract RoutingDomainController; the routing table holds both
// controllers (as DomainController) from its initialisation on.
//
// What later layers fill in reaches a controller through its hooks: the
// routines of its tasks (a missing routine succeeds at once; the bootstrap
// and relay management are the public internet's own unless replaced), a
// replacement of the readiness computation, the relay requirements, the
// purge of entries that claim the node's own addresses and the route
// store's reset after a change of the published peer info (missing:
// nothing to do). The bootstrap's sources and searches are the
// BootstrapNeighbours of the component directory
// (public_internet/controller/bootstrap_neighbours.h).
//
// Locks: the published-peer-info mutex is held while publication purges
// table entries and resets the route store, so nobody may publish or
// withdraw while holding a routing-table or route-store lock; a debug build
// checks that the calling thread holds no detail lock. Detail locks: as in
// routing_domains.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/component/core_events.h"
#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/routing_table/contact_method_request.h"
#include "lumerk_core/routing_table/node_refs/live_node_ids.h"
#include "lumerk_core/routing_table/routing_domains/local_network/editor.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/editor.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/relay_choice.h"
#include "lumerk_core/routing_table/routing_domains/readiness.h"
#include "lumerk_core/routing_table/route_spec_store/route_management.h"
#include "lumerk_core/routing_table/routing_table_parts.h"
#include "lumerk_core/table_store/table_db.h"
#include "lumerk_tools/event_bus.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/tick_task.h"

namespace lumerk {

template <class T>
class TaskGroup;
class RoutingDomainController;

// What readiness says of a domain at one moment: snapshots taken under the
// detail's read lock (the record holds no lock) and the two stages.
struct RoutingDomainReadiness {
  std::optional<RelayCompilation> opt_relay_compilation;
  SharedRelayRequirements relay_requirements;
  // The own peer info as it would be published now.
  SharedPeerInfo current_peer_info;
  SharedEntrySummary entry_summary;
  SharedLowWaterMark low_water_mark;
  PublicInternetReadinessStage outbound = PublicInternetReadinessStage::Invalid;
  PublicInternetInboundStage inbound = PublicInternetInboundStage::Invalid;
  // Ready to publish and a peer info published.
  bool published = false;
  bool ready_to_operate = false;  // outbound is ReadyToOperate

  bool ready_to_publish() const { return inbound == PublicInternetInboundStage::ReadyToPublish; }
};
using PublicInternetReadiness = RoutingDomainReadiness;

// What the refreshes of one peer minimum refresh run found, per crypto kind:
// the nodes close to self and those of the wide searches, each node once.
struct PeerMinimumRefreshResults {
  mutable std::mutex mutex;
  std::map<CryptoKind, std::pair<std::vector<NodeRef>, std::vector<NodeRef>>> by_kind;  // under mutex
  std::vector<NodeRef> close(CryptoKind kind) const;
  std::vector<NodeRef> wide(CryptoKind kind) const;
};

using RoutingDomainTask = TickTask<ErrorReport>;
using RoutingDomainTaskRoutine = RoutingDomainTask::Routine;

struct RoutingDomainControllerHooks {
  // PublicInternet.
  RoutingDomainTaskRoutine bootstrap;
  RoutingDomainTaskRoutine peer_minimum_refresh;
  RoutingDomainTaskRoutine closest_peers_refresh;
  RoutingDomainTaskRoutine ping_validator_public_internet;
  RoutingDomainTaskRoutine relay_management;
  // Missing: the controller's own private route management.
  RoutingDomainTaskRoutine private_route_management;
  // LocalNetwork.
  RoutingDomainTaskRoutine ping_validator_local_network;

  // Replaces the readiness computation (tests of publication).
  std::function<RoutingDomainReadiness(const RoutingDomainController&)> compute_readiness;
  // Whether the platform network is started (the network manager's);
  // missing: it is not.
  std::function<bool()> network_started;
  // Replaces the route store's counts of answered automatic routes (short
  // class, long class) that readiness asks for; missing: the store's.
  std::function<std::pair<std::size_t, std::size_t>()> safety_route_counts;
  // While it answers yes, the allocations of a private route management run
  // are refused as TryAgain (a test holding the top-ups off); missing: no.
  std::function<bool()> hold_route_allocations;
  // Removes the entries whose peer info in the domain has a dial info on
  // one of the node info's addresses; returns how many went.
  std::function<std::size_t(RoutingDomain, const NodeInfo&)> purge_entries_with_overlapping_dial_info;
  // The route store's reset of what it published on the old peer info.
  std::function<void()> reset_after_node_info_change;
  // What a domain needs relays for; missing: the public internet computes
  // it from its dial info (compute_relay_requirements), the local network
  // needs nothing.
  RelayRequirementsComputer compute_relay_requirements;
  // The random draw of relay management's pick; missing: the toolkit's.
  RelayDraw relay_draw;
  // The period of "closest_peers_refresh_task".
  uint32_t closest_peers_refresh_period_ms = 60000;
  // The live peers a crypto kind should have (the DHT's min_peer_count).
  uint32_t min_peer_count = 20;
};

class RoutingDomainController : public DomainController,
                                public LumerkComponentRegistryAccessor,
                                public RoutingDomainHealthTarget {
 public:
  using LumerkComponentRegistryAccessor::LumerkComponentRegistryAccessor;

  virtual std::string debug_text() const = 0;

  // `f(detail)` under the detail lock taken shared (detail) or for writing
  // (detail_mut); its result is returned.
  template <class F>
  decltype(auto) detail(F&& f) const {
    return visit_detail<const RoutingDomainDetail&>(std::forward<F>(f), false);
  }
  template <class F>
  decltype(auto) detail_mut(F&& f) const {
    return visit_detail<RoutingDomainDetail&>(std::forward<F>(f), true);
  }

  // A new editor with an empty queue; it refers to this controller, which
  // must outlive it.
  virtual std::unique_ptr<RoutingDomainEditor> edit() const = 0;

  // Publishes the peer info (when ready); never fails.
  virtual Awaitable<Result<void, ErrorReport>> startup();
  // Withdraws the peer info; nothing is published again until the next
  // start-up.
  virtual Awaitable<void> shutdown();
  // Ticks the tasks in their order; the first error ends the tick.
  virtual Awaitable<Result<void, ErrorReport>> tick() = 0;
  // Stops every task, in order; failures are logged, not returned.
  virtual Awaitable<void> stop_tasks() = 0;
  // The state the domain keeps across restarts, read from the routing
  // table's own table at its load, or added to the routing table's save
  // transaction. The local network keeps none: both succeed at once.
  virtual Awaitable<Result<void, ErrorReport>> load_persisted_state(TableDB db);
  virtual Awaitable<Result<void, ErrorReport>> save_persisted_state(TableDBTransaction transaction);

  // The domain's readiness now; takes the detail's read lock, then the
  // published peer info's mutex.
  RoutingDomainReadiness compute_readiness() const;
  // From the readiness: inbound is `published` for the public internet and
  // the inbound stage ReadyToPublish for the local network.
  RoutingDomainHealth routing_domain_health() const;
  // The domain's share of the routing table's health pass
  // (routing_domain_health.cpp): entries count in the summary when their
  // peer info here is signed, in the sample when they are at least
  // Unreliable, have an LMK0 id and share no IP block with the node.
  RoutingDomainHealth update_routing_domain_health(const EntriesWithMinState& entries, uint32_t ip6_prefix_size,
                                                   bool reset_low_water_mark) override;
  std::string routing_domain_health_text(const RoutingDomainHealth& health, bool alternate) const override;

  // Publishes the current peer info when the domain is ready to publish,
  // it differs from the published one and the domain was not shut down
  // since its last start-up; true when it did.
  virtual bool publish_peer_info() = 0;
  virtual void unpublish_peer_info() = 0;
  SharedPeerInfo get_published_peer_info() const;

  // How peer A reaches peer B in this domain, most preferred first; empty
  // when it cannot. Pure computation over the request.
  virtual std::vector<ContactMethod> get_contact_method(const ContactMethodRequest& request) const = 0;
  // The first of get_contact_method's list, or none.
  std::optional<ContactMethod> get_best_contact_method(const ContactMethodRequest& request) const;
  // The target's dial info details the source can use under the sets and
  // the sequencing, in preference order (the same in both domains).
  std::vector<DialInfoDetail> reachable_dial_info_details(const NodeInfo& source, const DialInfoHolder& target,
                                                          ProtocolTypeSet protocols, AddressTypeSet address_types,
                                                          Sequencing sequencing) const;

 protected:
  RoutingDomainController(const LumerkComponentRegistry& registry, RoutingDomainControllerHooks hooks)
      : LumerkComponentRegistryAccessor(registry), hooks_(std::move(hooks)) {}

  // The snapshots and the inbound stage, common to both domains; `usable`
  // tells whether the network configuration has an outbound protocol and
  // an address type.
  RoutingDomainReadiness readiness_snapshot(bool& usable) const;
  // The domain's own readiness computation.
  virtual RoutingDomainReadiness compute_domain_readiness() const = 0;
  bool network_started() const { return hooks_.network_started && hooks_.network_started(); }

  using DetailVisitor = void (*)(void* context, RoutingDomainDetail& detail);
  // Runs `visit` under the lock; `mut` takes it for writing.
  virtual void lock_detail(DetailVisitor visit, void* context, bool mut) const = 0;

  // Publication shared by both domains; `purge` also purges overlapping
  // entries and resets the route store.
  bool publish(bool purge_and_reset);
  void unpublish(bool reset);
  // The start-up's and the shut-down's: whether publish may publish.
  void open_publication();
  void close_publication();
  // "<name> { unlocked_inner: <name>UnlockedInner { detail: ...,
  // published_peer_info: ... } }"
  std::string debug_text_of(std::string_view name) const;
  // Ticks `task`, logging nothing; its error is returned.
  static Awaitable<Result<void, ErrorReport>> tick_task(RoutingDomainTask& task);
  // "stopping ..." at debug level, then the stop; a failure is a warning
  // "<task name> not stopped: <error>".
  Awaitable<void> stop_task(RoutingDomainTask& task, std::string line) const;
  // The hook's routine, or one that succeeds at once.
  static RoutingDomainTaskRoutine routine_of(RoutingDomainTaskRoutine hook);

  const RoutingDomainControllerHooks hooks_;

 private:
  template <class Arg, class F>
  decltype(auto) visit_detail(F&& f, bool mut) const {
    using R = std::invoke_result_t<F&, Arg>;
    if constexpr (std::is_void_v<R>) {
      auto call = [&](RoutingDomainDetail& d) { f(d); };
      lock_detail(&thunk<decltype(call)>, &call, mut);
    } else {
      std::optional<R> out;
      auto call = [&](RoutingDomainDetail& d) { out.emplace(f(d)); };
      lock_detail(&thunk<decltype(call)>, &call, mut);
      return R(std::move(*out));
    }
  }
  template <class C>
  static void thunk(void* context, RoutingDomainDetail& detail) {
    (*static_cast<C*>(context))(detail);
  }

  mutable std::mutex published_peer_info_mutex_;
  SharedPeerInfo published_peer_info_;  // under published_peer_info_mutex_
  bool publication_closed_ = false;     // under published_peer_info_mutex_
};
using SharedRoutingDomainController = std::shared_ptr<RoutingDomainController>;

class PublicInternetRoutingDomainController final
    : public RoutingDomainController,
      public std::enable_shared_from_this<PublicInternetRoutingDomainController> {
 public:
  static std::shared_ptr<PublicInternetRoutingDomainController> create(const LumerkComponentRegistry& registry,
                                                                       RoutingDomainControllerHooks hooks);

  RoutingDomain routing_domain() const override { return RoutingDomain::PublicInternet; }
  std::string debug_text() const override;
  std::unique_ptr<RoutingDomainEditor> edit() const override;
  // Subscribes the commit and peer-info handlers, starts the grace
  // periods afresh and publishes; never fails.
  Awaitable<Result<void, ErrorReport>> startup() override;
  // Unsubscribes both handlers and withdraws the peer info.
  Awaitable<void> shutdown() override;
  // Logs a change of stage, feeds the three flap detectors and ticks the
  // tasks the stages call for, in order; the first failed task tick ends it.
  Awaitable<Result<void, ErrorReport>> tick() override;
  Awaitable<void> stop_tasks() override;

  // Without a stored value nothing changes; a stored one replaces the
  // low-water mark, even by a higher one. A value that does not read fails
  // with the reader's text and changes nothing.
  Awaitable<Result<void, ErrorReport>> load_persisted_state(TableDB db) override;
  // Stores the current low-water mark into the transaction.
  Awaitable<Result<void, ErrorReport>> save_persisted_state(TableDBTransaction transaction) override;

  // What each crypto kind needs now; starts or ends a kind's period
  // without a responsive peer.
  PublicInternetReadinessInputs readiness_inputs() const;
  // Whether the node holds enough tested safety routes
  // (has_enough_safety_routes).
  bool safety_routes_ready() const { return has_enough_safety_routes(); }
  // Private route management (public_internet/controller/
  // private_route_management.h). One run at `cur_ts` over the routing
  // table's route store; fails only with an allocation error other than
  // TryAgain, after the run's tests and dead-route report.
  Awaitable<Result<void, ErrorReport>> private_route_management_task_routine(StopToken stop, Timestamp last_ts,
                                                                             Timestamp cur_ts);
  // Releases the expired and dead routes of the store and returns the
  // allocated routes to test.
  std::vector<RouteId> expire_and_select_routes_to_test(Timestamp cur_ts);
  // The allocated routes with orderings due for a keepalive.
  std::vector<RouteKeepaliveCandidate> select_routes_for_keepalive(Timestamp cur_ts) const;
  // At least two answered automatic routes in each hop-count class of the
  // store (in its one class when both have the same hop count). A missing
  // routing table is a broken invariant.
  bool has_enough_safety_routes() const;
  // One run of relay management at `cur_ts` (relay_management.cpp): checks
  // the current relays, fills the needs with the fastest candidates and,
  // when the needs are met, commits the new compilation and publishes; the
  // previous compilation stays when they cannot be met. Never fails.
  Awaitable<Result<void, ErrorReport>> relay_management_task_routine(StopToken stop, Timestamp last_ts,
                                                                     Timestamp cur_ts);
  // The bootstrap (public_internet/controller/bootstrap.cpp). One run, when
  // a crypto kind needs it and bootstrap entries are configured: gathers
  // the peers of every source at once, bootstraps from them all at once
  // and keeps the ones that answered as the domain's bootstrap peers.
  // Never fails; a stop while gathering ends the run with nothing changed.
  // A run that bootstraps from nobody holds the next one off, first for a
  // second, then twice as long after each such run up to a minute; a run
  // that succeeds, or the domain becoming unusable (the network stopped or
  // restarted for a change of the machine's network), starts over at once.
  Awaitable<Result<void, ErrorReport>> bootstrap_task_routine(StopToken stop, Timestamp last_ts, Timestamp cur_ts);
  // The hold-off between two fruitless bootstrap runs.
  static constexpr TimestampDuration kBootstrapFirstWaitUs = 1'000'000;
  static constexpr TimestampDuration kBootstrapLastWaitUs = 60'000'000;
  // Forgets the hold-off: the next run may start at once.
  void reset_bootstrap_backoff();
  // One bootstrap per peer and crypto kind of `crypto_kinds` it has an id
  // of, all at once: the peers of the successful ones in completion order.
  // A stop drops the ones still running and returns what has succeeded.
  Awaitable<std::vector<NodeRef>> bootstrap_from_peers(std::vector<CryptoKind> crypto_kinds,
                                                       std::vector<SharedPeerInfo> peers, StopToken stop);
  // Registers the peer (also unsigned) and adds to `operations` one
  // bootstrap per kind; each yields the peer's reference when the peer
  // answered with a signed peer info. Call on the operations' strand.
  void bootstrap_with_peer(std::vector<CryptoKind> crypto_kinds, SharedPeerInfo peer, SharedLiveNodeIds live_node_ids,
                           TaskGroup<std::optional<NodeRef>>& operations);
  // When the current wait for a bootstrap began; 0 while none is waited for.
  Timestamp bootstrap_start_ts() const { return bootstrap_start_ts_.load(); }
  // Tick the relay management task after a commit that changed the
  // confirmation, the dial info or the relays of this domain.
  Awaitable<void> on_routing_domain_commit(const RoutingDomainCommitEvent& event);
  // Tick the peer tasks the stages call for after a new peer info was
  // published here; failures are logged and the next task still runs.
  Awaitable<void> on_peer_info_change(const PeerInfoChangeEvent& event);

  bool publish_peer_info() override { return publish(true); }
  void unpublish_peer_info() override { unpublish(true); }
  // Every direct, signalled and relayed way from A to B, most preferred
  // first (public_internet/contact_method_choice.h).
  std::vector<ContactMethod> get_contact_method(const ContactMethodRequest& request) const override;

  // The peer refreshes (peer_minimum_refresh.cpp, closest_peers_refresh.cpp),
  // through the PeerRefreshSearches of the registry. Never fail; a stop
  // drops the searches still running (the peer minimum refresh still runs
  // its health pass and reports what completed).
  Awaitable<Result<void, ErrorReport>> peer_minimum_refresh_task_routine(StopToken stop, Timestamp last_ts,
                                                                         Timestamp cur_ts);
  // Both searches through `node` for kind `kind`, their finds added to
  // `results`.
  Awaitable<bool> peer_minimum_refresh_with_node(CryptoKind kind, NodeRef node, SharedLiveNodeIds live_node_ids,
                                                 std::shared_ptr<PeerMinimumRefreshResults> results);
  Awaitable<Result<void, ErrorReport>> closest_peers_refresh_task_routine(StopToken stop, Timestamp last_ts,
                                                                          Timestamp cur_ts);
  Awaitable<bool> closest_peers_refresh_with_node(CryptoKind kind, NodeRef node, SharedLiveNodeIds live_node_ids);

  // In their order of creation.
  RoutingDomainTask& bootstrap_task() { return bootstrap_task_; }
  RoutingDomainTask& peer_minimum_refresh_task() { return peer_minimum_refresh_task_; }
  RoutingDomainTask& closest_peers_refresh_task() { return closest_peers_refresh_task_; }
  RoutingDomainTask& ping_validator_public_internet_task() { return ping_validator_public_internet_task_; }
  RoutingDomainTask& relay_management_task() { return relay_management_task_; }
  RoutingDomainTask& private_route_management_task() { return private_route_management_task_; }

  const PublicInternetDetailLock& detail_lock() const { return detail_; }

 private:
  PublicInternetRoutingDomainController(const LumerkComponentRegistry& registry, RoutingDomainControllerHooks hooks);
  void lock_detail(DetailVisitor visit, void* context, bool mut) const override;
  RoutingDomainReadiness compute_domain_readiness() const override;
  RoutingDomainReadiness readiness_with_inputs(PublicInternetReadinessInputs& inputs) const;
  void log_stages(const RoutingDomainReadiness& readiness) const;
  void watch_flapping(const RoutingDomainReadiness& readiness);
  // Whether the relay management task may run at these stages.
  static bool relay_management_due(const RoutingDomainReadiness& readiness);

  PublicInternetDetailLock detail_;
  mutable std::mutex no_responsive_since_mutex_;
  mutable std::map<CryptoKind, Timestamp> no_responsive_since_;  // under no_responsive_since_mutex_
  std::mutex ready_flap_mutex_;
  ValueFlapDetector<bool> ready_flap_detector_{3.0, 30'000'000.0};  // under ready_flap_mutex_
  std::mutex relay_set_flap_mutex_;
  ValueFlapDetector<std::set<NodeId>> relay_set_flap_detector_{4.0, 60'000'000.0};  // under relay_set_flap_mutex_
  std::mutex safety_routes_flap_mutex_;
  ValueFlapDetector<bool> safety_routes_flap_detector_{3.0, 30'000'000.0};  // under safety_routes_flap_mutex_
  mutable std::mutex last_logged_stages_mutex_;
  mutable std::optional<std::pair<PublicInternetReadinessStage, PublicInternetInboundStage>>
      last_logged_stages_;  // under last_logged_stages_mutex_
  std::mutex subscriptions_mutex_;
  std::optional<EventBusSubscription> commit_event_subscription_;      // under subscriptions_mutex_
  std::optional<EventBusSubscription> peer_info_change_subscription_;  // under subscriptions_mutex_
  std::atomic<Timestamp> bootstrap_start_ts_{0};
  std::mutex bootstrap_backoff_mutex_;
  Timestamp bootstrap_not_before_ = 0;            // under bootstrap_backoff_mutex_
  TimestampDuration bootstrap_next_wait_us_ = 0;  // under bootstrap_backoff_mutex_; 0: none yet
  RoutingDomainTask bootstrap_task_;
  RoutingDomainTask peer_minimum_refresh_task_;
  RoutingDomainTask closest_peers_refresh_task_;
  RoutingDomainTask ping_validator_public_internet_task_;
  RoutingDomainTask relay_management_task_;
  RoutingDomainTask private_route_management_task_;
};

class LocalNetworkRoutingDomainController final : public RoutingDomainController {
 public:
  static std::shared_ptr<LocalNetworkRoutingDomainController> create(const LumerkComponentRegistry& registry,
                                                                     RoutingDomainControllerHooks hooks);

  RoutingDomain routing_domain() const override { return RoutingDomain::LocalNetwork; }
  std::string debug_text() const override;
  std::unique_ptr<RoutingDomainEditor> edit() const override;
  // Ticks the ping task when the domain is ready to operate.
  Awaitable<Result<void, ErrorReport>> tick() override;
  Awaitable<void> stop_tasks() override;
  // The local network purges nothing and leaves the route store alone.
  bool publish_peer_info() override { return publish(false); }
  void unpublish_peer_info() override { unpublish(false); }
  // Direct contact only: the Direct details of B that A can use, when the
  // two share a crypto kind; a detail of another class is skipped with a
  // warning. Signalling is never offered here.
  std::vector<ContactMethod> get_contact_method(const ContactMethodRequest& request) const override;
  // The first of that list (a Direct contact method), or none; the route
  // allocation checks with it that one node of a route reaches another.
  std::optional<ContactMethod> get_first_contact_method(const ContactMethodRequest& request) const {
    return get_best_contact_method(request);
  }

  RoutingDomainTask& ping_validator_local_network_task() { return ping_validator_local_network_task_; }
  const LocalNetworkDetailLock& detail_lock() const { return detail_; }

 private:
  LocalNetworkRoutingDomainController(const LumerkComponentRegistry& registry, RoutingDomainControllerHooks hooks);
  void lock_detail(DetailVisitor visit, void* context, bool mut) const override;
  // Outbound: ReadyToOperate when usable and the network is started.
  RoutingDomainReadiness compute_domain_readiness() const override;

  LocalNetworkDetailLock detail_;
  RoutingDomainTask ping_validator_local_network_task_;
};

}  // namespace lumerk
