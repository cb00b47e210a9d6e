#include "lumerk_core/rpc_processor/route_store_rpc/route_store_services.h"

#include <variant>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/buckets/bucket_entry_inner.h"
#include "lumerk_core/rpc_processor/route_store_rpc/route_assembly.h"
#include "lumerk_core/rpc_processor/route_store_rpc/route_validation.h"

namespace lumerk {

namespace {

SequenceOrdering route_record_ordering(bool ordered) {
  return ordered ? SequenceOrdering::Ordered : SequenceOrdering::Unordered;
}

// One handed-out use of an allocated set, shared by the reference's copies:
// the use guard ends with the last copy.
class AllocatedRouteHold final : public AllocatedRouteRecord {
 public:
  explicit AllocatedRouteHold(AllocatedRouteUse use) : use_(std::move(use)) {}

  std::vector<NodeId> hop_node_ids() const override { return use_.hop_node_ids(); }
  void record_send_failed(bool ordered) override {
    stats().write([&](RouteStats& s) { s.record_send_failed(route_record_ordering(ordered)); });
  }
  void record_sent(bool ordered, Timestamp send_ts, ByteCount bytes) override {
    stats().write([&](RouteStats& s) { s.record_question_sent(route_record_ordering(ordered), send_ts, bytes); });
  }
  GuardedRouteStats& stats() const { return use_.info()->stats; }

 private:
  AllocatedRouteUse use_;
};

class RemoteRouteHold final : public RemoteRouteRecord {
 public:
  explicit RemoteRouteHold(RemoteRouteUse use) : use_(std::move(use)) {}

  SharedPrivateRoute private_route(CryptoKind kind) const override { return use_.info()->private_route(kind); }
  void record_transfer_sent(const PublicKey& safety_route_key, ByteCount bytes) override {
    stats().write([&](RouteStats& s) { s.record_transfer_sent(safety_route_key, bytes); });
  }
  void set_last_seen_our_node_info_ts(Timestamp ts) override { use_.info()->seen_node_info_ts.store(ts); }
  void record_send_failed(bool ordered) override {
    stats().write([&](RouteStats& s) { s.record_send_failed(route_record_ordering(ordered)); });
  }
  void record_sent(bool ordered, Timestamp send_ts, ByteCount bytes) override {
    stats().write([&](RouteStats& s) { s.record_question_sent(route_record_ordering(ordered), send_ts, bytes); });
  }
  GuardedRouteStats& stats() const { return use_.info()->stats; }

 private:
  RemoteRouteUse use_;
};

}  // namespace

GuardedRouteStats* route_stats_of(const AllocatedRouteRef& ref) {
  const auto* hold = dynamic_cast<const AllocatedRouteHold*>(ref.record.get());
  return hold ? &hold->stats() : nullptr;
}

GuardedRouteStats* route_stats_of(const RemoteRouteRef& ref) {
  const auto* hold = dynamic_cast<const RemoteRouteHold*>(ref.record.get());
  return hold ? &hold->stats() : nullptr;
}

std::optional<AllocatedRouteRef> RouteStoreServices::get_allocated_route_ref(const PublicKey& key) const {
  std::shared_ptr<RouteSpecStore> store = store_();
  if (!store) return std::nullopt;
  std::optional<AllocatedRouteUse> use = store->acquire_allocated_route_use(key);
  if (!use) return std::nullopt;
  const RouteId id = use->set_id();
  return AllocatedRouteRef{id, key, std::make_shared<AllocatedRouteHold>(std::move(*use))};
}

std::optional<RemoteRouteRef> RouteStoreServices::get_remote_route_ref(const PublicKey& key) const {
  std::shared_ptr<RouteSpecStore> store = store_();
  if (!store) return std::nullopt;
  std::optional<RemoteRouteUse> use = store->acquire_remote_route_use(key);
  if (!use) return std::nullopt;
  const RouteId id = use->set_id();
  return RemoteRouteRef{id, key, std::make_shared<RemoteRouteHold>(std::move(*use))};
}

std::optional<RouteId> RouteStoreServices::get_route_id_for_key(const PublicKey& key) const {
  std::shared_ptr<RouteSpecStore> store = store_();
  return store ? store->route_id_for_key(key) : std::nullopt;
}

bool RouteStoreServices::private_route_knows_own_node_info(const PublicKey& key,
                                                           const SharedPeerInfo& own_peer_info) const {
  std::shared_ptr<RouteSpecStore> store = store_();
  return store && store->remote_route_has_seen_peer_info(key, own_peer_info);
}

APIResult<RouteId> RouteStoreServices::import_remote_private_route(SharedPrivateRoute route) {
  std::shared_ptr<RouteSpecStore> store = store_();
  if (!store) return err(LumerkAPIError::not_initialized());
  APIResult<RouteId> id = route_id_for_keys({route->public_key});
  if (!id) return id;
  if (!std::holds_alternative<RouteHop>(route->hops.value))
    return err(LumerkAPIError::generic("private route must have first hop"));
  const PublicKey key = route->public_key;
  store->add_remote_route(store->now(), *id, {RemoteRouteEntry{key, std::move(route)}});
  return id;
}

Awaitable<APIResult<RouteForSafetySpec>> RouteStoreServices::get_route_for_safety_spec(CryptoKind kind, SafetySpec spec,
                                                                                       DirectionSet directions,
                                                                                       std::vector<NodeId> avoid_nodes,
                                                                                       bool no_widening) {
  std::shared_ptr<RouteSpecStore> store = store_();
  if (!store) co_return err(LumerkAPIError::not_initialized());
  auto choosing = store->get_route_for_safety_spec(allocation_context(), kind, std::move(spec), directions,
                                                   std::move(avoid_nodes), no_widening);
  APIResult<AllocatedRoute> chosen = co_await std::move(choosing);
  if (!chosen) co_return err(std::move(chosen.error()));
  PublicKeyGroup keys;
  for (const PublicKey& key : chosen->keys) keys.typed_group_add(key);
  co_return RouteForSafetySpec{std::move(keys), std::move(chosen->id)};
}

Awaitable<APIResult<SharedPrivateRoute>> RouteStoreServices::assemble_private_route(PublicKey key,
                                                                                    std::optional<bool> optimize) {
  std::shared_ptr<RouteSpecStore> store = store_();
  const RouteAllocationContext context = allocation_context();
  if (!store || !context.routing_table || !context.crypto) co_return err(LumerkAPIError::not_initialized());
  auto assembling = lumerk::assemble_private_route(*store, RouteAssemblyParts{*context.routing_table, *context.crypto},
                                                   std::move(key), optimize);
  co_return co_await std::move(assembling);
}

Awaitable<APIResult<SharedCompiledRoute>> RouteStoreServices::compile_safety_route(
    SafetySelection selection, SharedPrivateRoute private_route, std::optional<PublicKey> safety_route_key) {
  std::shared_ptr<RouteSpecStore> store = store_();
  const RouteAllocationContext context = allocation_context();
  if (!store || !context.routing_table || !context.crypto) co_return err(LumerkAPIError::not_initialized());
  SafetyRouteCompileParts parts{context.routing_table, context.crypto, [this] { return allocation_context(); }};
  auto compiling = compiler_.compile(
      std::move(store), std::move(parts),
      SafetyRouteCompileRequest{std::move(safety_route_key), std::move(private_route), std::move(selection)});
  co_return co_await std::move(compiling);
}

Awaitable<std::optional<ValidatedPrivateRoute>> RouteStoreServices::validate_route_signatures(
    PublicKey private_route_key, std::vector<Signature> signatures, std::vector<uint8_t> data, Sequencing sequencing,
    NodeId sender_node_id) {
  std::shared_ptr<RouteSpecStore> store = store_();
  const RouteAllocationContext context = allocation_context();
  if (!store || !context.crypto) co_return std::nullopt;
  auto validating = lumerk::validate_route_signatures(*store, *context.crypto, std::move(private_route_key),
                                                      std::move(signatures), std::move(data), sequencing,
                                                      std::move(sender_node_id));
  co_return co_await std::move(validating);
}

void RouteStoreServices::roll_transfers(Timestamp last_ts, Timestamp cur_ts) {
  if (std::shared_ptr<RouteSpecStore> store = store_()) store->roll_transfers(last_ts, cur_ts);
}

void RouteStoreServices::roll_answers(Timestamp cur_ts) {
  if (std::shared_ptr<RouteSpecStore> store = store_()) store->update_state_stats(cur_ts);
}

void RouteStoreServices::record_per_route_answer(const RemoteRouteRef& remote, const PublicKey& our_route,
                                                 TimestampDuration latency, uint64_t bytes) {
  if (GuardedRouteStats* stats = route_stats_of(remote))
    stats->write([&](RouteStats& s) { s.record_round_trip(our_route, latency, bytes); });
}

void RouteStoreServices::record_destination_route_answer(const WaitableReplyContext& context,
                                                         const PublicKey& our_route, Timestamp, uint64_t bytes) {
  // Our route towards a node (no remote route): the node keeps the bytes
  // received over it, as it keeps those sent.
  if (!context.destination) return;
  const Destination::Direct* direct = context.destination->as_direct();
  if (!direct) return;
  const RouteId route(our_route.kind(), BareRouteId(our_route.value().bytes()));
  direct->node.node_ref().operate_mut([&](BucketEntryInner& e) { e.record_route_bytes_received(route, bytes); });
}

TimestampDuration RouteStoreServices::record_route_set_answer(const AllocatedRouteRef& route,
                                                              std::optional<SequenceOrdering> ordering,
                                                              Timestamp recv_ts, uint64_t bytes) {
  GuardedRouteStats* stats = route_stats_of(route);
  if (!stats) return 0;
  TimestampDuration average = 0;
  stats->write([&](RouteStats& s) { s.record_answer_received_allocated(ordering, recv_ts, bytes, average); });
  return average;
}

void RouteStoreServices::record_route_set_latency(const AllocatedRouteRef& route, TimestampDuration latency) {
  if (GuardedRouteStats* stats = route_stats_of(route)) stats->write([&](RouteStats& s) { s.record_latency(latency); });
}

void RouteStoreServices::record_remote_route_answer(const RemoteRouteRef& remote,
                                                    std::optional<SequenceOrdering> ordering, Timestamp recv_ts,
                                                    uint64_t bytes, TimestampDuration latency_sample) {
  // The sample has our routes' latencies taken off already.
  if (GuardedRouteStats* stats = route_stats_of(remote))
    stats->write([&](RouteStats& s) { s.record_answer_received_remote(ordering, recv_ts, bytes, latency_sample, 0); });
}

void RouteStoreServices::record_route_set_lost_answer(const AllocatedRouteRef& route, SequenceOrdering ordering,
                                                      const PublicKey& target) {
  if (GuardedRouteStats* stats = route_stats_of(route))
    stats->write([&](RouteStats& s) { s.record_lost_answer(ordering, target); });
}

void RouteStoreServices::record_remote_route_lost_answer(const RemoteRouteRef& remote, SequenceOrdering ordering,
                                                         const PublicKey& target) {
  if (GuardedRouteStats* stats = route_stats_of(remote))
    stats->write([&](RouteStats& s) { s.record_lost_answer(ordering, target); });
}

Result<void, std::string> RouteStoreServices::mark_remote_route_seen_our_node_info(const RemoteRouteRef& remote) {
  const SharedPeerInfo own = own_peer_info_ ? own_peer_info_() : nullptr;
  if (!own) return err(std::string("peer info is not yet published"));
  remote.record->set_last_seen_our_node_info_ts(own->node_info().timestamp());
  return {};
}

void RouteStoreServices::record_question_received(const PublicKey& route, Timestamp ts, uint64_t bytes, bool ordered) {
  std::shared_ptr<RouteSpecStore> store = store_();
  if (!store) return;
  const SequenceOrdering ordering = route_record_ordering(ordered);
  const RouteSpecStore::RouteStatsUpdate update = [&](RouteStats& s) -> APIResult<void> {
    s.record_question_received(ordering, ts, bytes);
    return {};
  };
  if (store->allocated_route_id_for_key(route))
    store->with_allocated_route_stats_mut(route, update);
  else
    store->with_remote_route_stats_mut(store->now(), route, update);
}

}  // namespace lumerk
