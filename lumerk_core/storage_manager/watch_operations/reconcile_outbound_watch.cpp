// The reconcile of one outbound watch: its inputs copied under `inner`, the
// WatchValue fanout without it, the answers recorded and the next attempt
// scheduled under `inner` again, and the record's `Watch` lock released
// last.
#include "lumerk_core/storage_manager/watch_operations/reconcile_outbound_watch.h"

#include <string>
#include <utility>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/routing_table/buckets/bucket_entry_state.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

namespace {

// What the reconcile reads under `inner` before the fanout.
struct ReconcileInputs {
  RecordKey record_key;
  OutboundWatchParameters params;
  OutboundWatchPerNodeStates per_node;
};

}  // namespace

Timestamp outbound_watch_next_reconcile_ts(Timestamp attempt_start, std::optional<uint64_t> state_node_count,
                                           uint64_t consensus_count) {
  const bool settled = state_node_count && *state_node_count >= consensus_count;
  return saturating_time_add(attempt_start, settled ? kReconcileSettledDelayUs : kReconcileRetryDelayUs);
}

Awaitable<void> StorageManager::reconcile_outbound_watch(StorageManagerRecordLock watch_lock) const {
  // Every path ends by letting the lock go, after `inner`.
  auto release = [&watch_lock] { StorageManagerRecordLock released = std::move(watch_lock); };
  if (!is_online()) {
    release();
    co_return;
  }
  const OpaqueRecordKey key = watch_lock.record();

  std::optional<std::string> skipped;
  std::optional<ReconcileInputs> inputs = with_inner([&](StorageManagerInner& inner) -> std::optional<ReconcileInputs> {
    const OutboundWatchManager& manager = inner.outbound_watch_manager;
    const OutboundWatch* watch = manager.watch(key);
    if (!watch) {
      skipped = "watch being reconciled should have still been in the table";
      return std::nullopt;
    }
    if (!watch->desired) {
      skipped = "watch being reconciled should have had desired parameters";
      return std::nullopt;
    }
    ReconcileInputs in{watch->record_key, *watch->desired, {}};
    if (watch->state) {
      in.per_node = manager.copy_per_node_states(watch->state->nodes());
      // Unchanged parameters ask only for the notifications still owed.
      if (watch->state->params() == *watch->desired) in.params.count = watch->state->remaining_count();
    }
    // Per-node watches of the record that the state no longer lists are
    // offered too: their nodes are asked under the ids they gave.
    for (const auto& [node_key, per_node] : manager.per_node_states)
      if (node_key.record_key == watch->record_key && !in.per_node.contains(node_key))
        in.per_node.emplace(node_key, per_node);
    return in;
  });
  if (!inputs) {
    log(log::Level::Warn, std::move(*skipped));
    release();
    co_return;
  }

  const Timestamp attempt_start = monotonic_timestamp();
  const RecordKey record_key = inputs->record_key;
  auto fanning =
      outbound_watch_value(std::move(inputs->record_key), std::move(inputs->params), std::move(inputs->per_node));
  APIResult<OutboundWatchValueResult> fanned = co_await std::move(fanning);
  if (!fanned) log(log::Level::Debug, "Outbound watch fanout error: " + fanned.error().to_string());

  const uint64_t consensus_count = internal_config().network.dht.get_value_count;
  with_inner([&](StorageManagerInner& inner) {
    OutboundWatchManager& manager = inner.outbound_watch_manager;
    if (fanned) {
      manager.set_watch_result(record_key, std::move(*fanned));
      OutboundWatch* watch = manager.watch(key);
      if (!watch) {
        skipped = "watch being reconciled should have still been in the table";
        return;
      }
      if (!watch->state) {
        skipped = "watch being reconciled should have had a state";
        return;
      }
      watch->state->edit(manager.per_node_states, outbound_watch_edit::RecordConsensus{});
    }
    const OutboundWatch* watch = manager.watch(key);
    std::optional<uint64_t> node_count;
    if (watch && watch->state) node_count = watch->state->nodes().size();
    manager.set_next_reconcile_ts(key, outbound_watch_next_reconcile_ts(attempt_start, node_count, consensus_count));
  });
  if (skipped) log(log::Level::Warn, std::move(*skipped));
  release();
}

}  // namespace lumerk
