// The WatchValue handler: another node asks this node to place, renew,
// change or cancel a watch on subkeys of a record kept for other nodes. The
// question must be signed; its signer is the watcher, and only the watcher
// that placed a watch may change or cancel it. Refusals of the store are
// answered as accepted with duration 0.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/routing_table/buckets/bucket_entry_state.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/storage_manager/dht_handlers/dht_operation_handlers.h"
#include "lumerk_core/storage_manager/dht_handlers/inbound_watch.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/storage_manager/record_store/watch_value_key_matcher.h"
#include "lumerk_core/storage_manager/schema_check.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

using WatchOutcome = APIResult<NetworkResult<InboundWatchResult>>;

InboundWatchResult rejected() { return InboundWatchResult{InboundWatchResult::Rejected{}}; }

// Ends the watch `id` for its watcher: Cancelled, or Rejected when it is
// not a watch of the record placed by that watcher.
WatchOutcome cancel_inbound_watch(const RemoteRecordStore& store, const OpaqueRecordKey& key, InboundWatchId id,
                                  const MemberId& watcher) {
  APIResult<bool> cancelled =
      store.with_inner([&](auto& inner) { return inner.inbound_watches.cancel_watch(key, id, watcher); });
  if (!cancelled) return err(std::move(cancelled.error()));
  return NetworkResult<InboundWatchResult>::ok(*cancelled ? InboundWatchResult{InboundWatchResult::Cancelled{}}
                                                          : rejected());
}

}  // namespace

Awaitable<WatchOutcome> watch_on_remote_store(const StorageManager& storage, const Crypto& crypto, OpaqueRecordKey key,
                                              InboundWatchParameters params, std::optional<InboundWatchId> watch_id) {
  using N = NetworkResult<InboundWatchResult>;
  if (params.count == 0 && (!watch_id || *watch_id == 0)) co_return N::invalid_message("can't cancel watch without id");
  // Only the handle is copied under the inner mutex.
  std::optional<RemoteRecordStore> found =
      storage.with_inner([](const StorageManagerInner& inner) { return inner.remote_record_store; });
  if (!found) co_return err(LumerkAPIError::not_initialized());
  const RemoteRecordStore store = std::move(*found);

  if (watch_id) {
    APIResult<bool> known = store.has_inbound_watch_id(*watch_id);
    if (!known) co_return err(std::move(known.error()));
    if (!*known) co_return N::ok(rejected());
  }
  APIResult<std::optional<std::shared_ptr<const SignedValueDescriptor>>> held = store.descriptor_of(key);
  if (!held) co_return err(std::move(held.error()));
  if (!*held) co_return N::ok(rejected());

  auto locking = store.record_lock_table().lock_record(key, RecordStoreLockPurpose::Watch);
  [[maybe_unused]] const auto guard = co_await std::move(locking);
  APIResult<std::optional<SchemaAndOwner>> record = store.schema_and_owner(key);
  if (!record) co_return err(std::move(record.error()));
  if (!*record) co_return N::ok(rejected());

  if (params.count == 0) co_return cancel_inbound_watch(store, key, *watch_id, params.watcher_member_id);

  const Timestamp now = monotonic_timestamp();
  const Timestamp longest = saturating_time_add(now, store.limits().max_watch_expiration);
  if (params.expiration == 0 || params.expiration > longest) params.expiration = longest;
  if (params.expiration < saturating_time_add(now, store.limits().min_watch_expiration)) {
    if (watch_id) co_return cancel_inbound_watch(store, key, *watch_id, params.watcher_member_id);
    co_return N::ok(rejected());
  }

  APIResult<MemberId> owner = generate_member_id(crypto, (*record)->owner);
  if (!owner) co_return err(std::move(owner.error()));
  const InboundWatchIsMember is_member = watch_value_key_matcher(std::move((*record)->schema), std::move(*owner));
  APIResult<InboundWatchResult> watched = store.with_inner([&](auto& inner) {
    if (watch_id) return inner.inbound_watches.update_watch(key, std::move(params), *watch_id, is_member);
    return inner.inbound_watches.add_watch(store.limits(), key, std::move(params), is_member);
  });
  if (!watched) co_return err(std::move(watched.error()));
  co_return N::ok(std::move(*watched));
}

Awaitable<RPCNetworkResult<>> DhtOperationHandlers::process_watch_value_q(RPCMessage msg) {
  using R = NetworkResult<void>;
  const DhtOperationParams& op = dht_operation_params(DhtOperation::WatchValue);
  const LumerkComponentRegistry registry =
      unwrap_or_log_with_message(registry_.upgrade(), "no component registry for the WatchValue handler");
  const std::shared_ptr<RoutingTable> table = registry_component<RoutingTable>(registry);

  RPCNetworkResult<const RPCOperationWatchValueQ*> checked = dht_question_of<RPCOperationWatchValueQ>(op, msg, *table);
  if (!checked) co_return err(std::move(checked.error()));
  if (!checked->is_value()) co_return checked->failure_as<void>();
  const WatchValueQFields q = checked->value()->fields();

  // The signer is the watcher.
  if (!msg.signer) co_return R::invalid_message("WatchValueQ must be signed");
  const std::shared_ptr<Crypto> crypto = registry_component<Crypto>(registry);
  APIResult<MemberId> watcher = generate_member_id(*crypto, *msg.signer);
  if (!watcher) co_return R::invalid_message("could not generate member id for watcher public key");

  // Where the watch's ValueChanged statements will go.
  const std::shared_ptr<RPCProcessor> processor = registry_component<RPCProcessor>(registry);
  std::shared_ptr<RpcRouteStore> found_routes = registry.component_directory()->lookup<RpcRouteStore>();
  const std::shared_ptr<RpcRouteStore> routes =
      unwrap_or_log(found_routes ? std::optional(std::move(found_routes)) : std::nullopt);
  RPCNetworkResult<Target> target = dht_respond_to_target(*processor, *routes, msg);
  if (!target) co_return err(std::move(target.error()));
  if (!target->is_value()) co_return target->failure_as<void>();

  log::debug(kDhtLog, [&] {
    return "IN <=== WatchValueQ(" + (q.watch_id ? "id=" + std::to_string(*q.watch_id) + " " : std::string()) +
           q.key.to_string() + " " + q.subkeys.debug_text() + "@" + std::to_string(q.duration) + "+" +
           std::to_string(q.count) + ") <== " + dht_sender_text(msg) + " (watcher=" + watcher->to_string() + ")";
  });

  NetworkResult<PeerList> closer = dht_closer_peers(*table, msg.header.routing_domain(), q.key);
  if (!closer.is_value()) co_return closer.failure_as<void>();
  PeerList peers = std::move(closer).value();

  // The store's expiry pass runs on the monotonic clock.
  InboundWatchParameters params{q.subkeys, q.duration == 0 ? 0 : saturating_time_add(monotonic_timestamp(), q.duration),
                                q.count, std::move(*watcher), std::move(target->value())};

  bool accepted = false;
  uint64_t watch_id = q.watch_id.value_or(0);
  Timestamp expiration = 0;
  if (dht_not_close_enough(peers.size(), consensus_width_())) {
    log::debug(kDhtLog, [] { return std::string("Not close enough for watch value"); });
  } else {
    const std::shared_ptr<StorageManager> storage = registry_component<StorageManager>(registry);
    auto watching = watch_on_remote_store(*storage, *crypto, q.key, std::move(params), q.watch_id);
    WatchOutcome watched = co_await std::move(watching);
    if (!watched) co_return err(RPCError::internal(watched.error().to_string()));
    if (!watched->is_value()) co_return watched->failure_as<void>();
    accepted = true;
    const InboundWatchResult& result = watched->value();
    if (const auto* created = std::get_if<InboundWatchResult::Created>(&result.value)) {
      watch_id = created->id;
      expiration = created->expiration;
    } else if (const auto* changed = std::get_if<InboundWatchResult::Changed>(&result.value)) {
      expiration = changed->expiration;
    }
  }
  const uint64_t duration = expiration == 0 ? 0 : saturating_time_sub(expiration, monotonic_timestamp());

  log::debug(kDhtLog, [&] {
    return "IN ===> WatchValueA(" + std::string(accepted ? "+accept " : "") + "id=" + std::to_string(watch_id) + " " +
           q.key.to_string() + " #" + q.subkeys.debug_text() + " @" + std::to_string(duration) +
           " peers=" + std::to_string(peers.size()) + ") ==> " + dht_sender_text(msg);
  });

  RPCResult<RPCOperationWatchValueA> answer =
      RPCOperationWatchValueA::create(accepted, duration, std::move(peers), watch_id);
  if (!answer) co_return err(std::move(answer.error()));
  auto answering = processor->answer(std::move(msg), RPCAnswer(RPCAnswerDetail{std::move(*answer)}));
  co_return co_await std::move(answering);
}

}  // namespace lumerk
