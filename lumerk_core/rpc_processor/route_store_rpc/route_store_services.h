// The routing table's route store behind the RPC processor's route store
// interface: this node's allocated routes and the cached remote private
// routes with their use guards, the import of a remote route, the route
// choice for a safety spec, the assembly of reply routes, the compilation
// of safety routes with its cache, the statistics of received questions
// and answered exchanges, and the periodic rolls.
//
// While the routing table (and with it the store), the crypto component or
// the public internet's controller is not there, what needs them answers
// NotInitialized and every look-up is absent.
#pragma once

#include <functional>
#include <memory>

#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/rpc_processor/route_store_rpc/safety_route_compilation.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_core/rpc_processor/rpc_neighbours.h"
#include "lumerk_core/rpc_processor/waiters/waitable_reply.h"

namespace lumerk {

class RouteStoreServices : public RpcRouteStore, public RPCReplyRouteStats, public RPCRouteStats {
 public:
  // The store, found again at each call; none while the routing table is
  // not there.
  using StoreSource = std::function<std::shared_ptr<RouteSpecStore>()>;
  // Our published public internet peer info; none before it is published.
  using OwnPeerInfoSource = std::function<SharedPeerInfo()>;
  // What route choice, assembly and compilation work with: the routing
  // table, the crypto component and the public internet as the allocation
  // reads it, found again at each call.
  using AllocationContextSource = std::function<RouteAllocationContext()>;
  explicit RouteStoreServices(StoreSource store, OwnPeerInfoSource own_peer_info = {},
                              AllocationContextSource context = {})
      : store_(std::move(store)), own_peer_info_(std::move(own_peer_info)), context_(std::move(context)) {}

  // Counted holds: the route's use counts (whole and of the key) stay
  // raised while a copy of the reference lives.
  std::optional<AllocatedRouteRef> get_allocated_route_ref(const PublicKey& key) const override;
  std::optional<RemoteRouteRef> get_remote_route_ref(const PublicKey& key) const override;
  std::optional<RouteId> get_route_id_for_key(const PublicKey& key) const override;
  bool private_route_knows_own_node_info(const PublicKey& key, const SharedPeerInfo& own_peer_info) const override;
  APIResult<RouteId> import_remote_private_route(SharedPrivateRoute route) override;
  Awaitable<APIResult<RouteForSafetySpec>> get_route_for_safety_spec(CryptoKind kind, SafetySpec spec,
                                                                     DirectionSet directions,
                                                                     std::vector<NodeId> avoid_nodes,
                                                                     bool no_widening) override;
  Awaitable<APIResult<SharedPrivateRoute>> assemble_private_route(PublicKey key, std::optional<bool> optimize) override;
  Awaitable<APIResult<SharedCompiledRoute>> compile_safety_route(SafetySelection selection,
                                                                 SharedPrivateRoute private_route,
                                                                 std::optional<PublicKey> safety_route_key) override;
  Awaitable<std::optional<ValidatedPrivateRoute>> validate_route_signatures(PublicKey private_route_key,
                                                                            std::vector<Signature> signatures,
                                                                            std::vector<uint8_t> data,
                                                                            Sequencing sequencing,
                                                                            NodeId sender_node_id) override;
  // Compiled routes kept for reuse.
  std::size_t compiled_route_count() const { return compiler_.cached_count(); }
  void roll_transfers(Timestamp last_ts, Timestamp cur_ts) override;
  void roll_answers(Timestamp cur_ts) override;

  // --- answered exchanges ---
  void record_per_route_answer(const RemoteRouteRef& remote, const PublicKey& our_route, TimestampDuration latency,
                               uint64_t bytes) override;
  void record_destination_route_answer(const WaitableReplyContext& context, const PublicKey& our_route,
                                       Timestamp recv_ts, uint64_t bytes) override;
  TimestampDuration record_route_set_answer(const AllocatedRouteRef& route, std::optional<SequenceOrdering> ordering,
                                            Timestamp recv_ts, uint64_t bytes) override;
  void record_route_set_latency(const AllocatedRouteRef& route, TimestampDuration latency) override;
  void record_remote_route_answer(const RemoteRouteRef& remote, std::optional<SequenceOrdering> ordering,
                                  Timestamp recv_ts, uint64_t bytes, TimestampDuration latency_sample) override;
  // The remote route saw our current public internet node info.
  Result<void, std::string> mark_remote_route_seen_our_node_info(const RemoteRouteRef& remote) override;
  void record_route_set_lost_answer(const AllocatedRouteRef& route, SequenceOrdering ordering,
                                    const PublicKey& target) override;
  void record_remote_route_lost_answer(const RemoteRouteRef& remote, SequenceOrdering ordering,
                                       const PublicKey& target) override;

  // --- received questions: on our allocated set owning the key, else the
  // live remote route owning it ---
  void record_question_received(const PublicKey& route, Timestamp ts, uint64_t bytes, bool ordered) override;

 private:
  RouteAllocationContext allocation_context() const { return context_ ? context_() : RouteAllocationContext{}; }

  StoreSource store_;
  OwnPeerInfoSource own_peer_info_;
  AllocationContextSource context_;
  SafetyRouteCompiler compiler_;
};

// The allocated route set's and the remote route's statistics behind the
// RPC layer's references; null for references this store did not make.
GuardedRouteStats* route_stats_of(const AllocatedRouteRef& ref);
GuardedRouteStats* route_stats_of(const RemoteRouteRef& ref);

}  // namespace lumerk
