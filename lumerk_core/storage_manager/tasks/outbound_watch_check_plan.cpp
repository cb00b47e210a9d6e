#include "lumerk_core/storage_manager/tasks/outbound_watch_check_plan.h"

#include <string>
#include <utility>

#include "lumerk_core/logging/core_log.h"

namespace lumerk {

namespace {

constexpr std::string_view kCheckPlanLog = "watch";

OpaqueRecordKey check_plan_opaque_key(const RecordKey& key) { return OpaqueRecordKey(key.kind(), key.value().key); }

// Queues a fallback inspection of every established watch that has been
// silent too long, and makes `cur_ts` its new base.
void trigger_fallback_inspections(OutboundWatchManager& manager, const LumerkComponentRegistry& registry,
                                  Timestamp cur_ts) {
  std::vector<std::pair<RecordKey, ValueSubkeyRangeSet>> silent;
  for (const auto& [key, watch] : manager.outbound_watches)
    if (watch.state && outbound_watch_silent_too_long(*watch.state, cur_ts))
      silent.emplace_back(watch.record_key, watch.state->params().subkeys);
  for (auto& [record_key, subkeys] : silent) {
    core_log(log::Level::Debug, kCheckPlanLog, registry.log_key(),
             "Fallback inspection triggered for watch: " + record_key.masked_text());
    const OpaqueRecordKey key = check_plan_opaque_key(record_key);
    manager.enqueue_change_inspect(std::move(record_key), std::move(subkeys), 0);
    if (OutboundWatch* watch = manager.watch(key); watch && watch->state)
      watch->state->edit(manager.per_node_states, outbound_watch_edit::FallbackInspection{cur_ts});
  }
}

// The operation the watch needs next, after its desired parameters were
// cleared when they ran out; nothing when it needs none.
std::optional<OutboundWatchOperationKind> next_watch_operation(OutboundWatch& watch,
                                                               const LumerkComponentRegistry& registry,
                                                               uint64_t consensus_count, Timestamp cur_ts) {
  if (watch.desired) {
    const bool expired = watch.desired->expiration != 0 && watch.desired->expiration <= cur_ts;
    const bool used_up = watch.state && watch.state->remaining_count() == 0;
    if (expired || used_up) watch.desired.reset();
  }
  if (watch.is_dead()) return OutboundWatchOperationKind::CleanupDead;
  if (watch.needs_cancel(registry)) return OutboundWatchOperationKind::Cancel;
  if (watch.needs_renew(registry, consensus_count, cur_ts)) return OutboundWatchOperationKind::Renew;
  if (watch.needs_reconcile(registry, consensus_count, cur_ts)) return OutboundWatchOperationKind::Reconcile;
  return std::nullopt;
}

std::vector<DueChangeInspection> take_due_inspections(OutboundWatchManager& manager, const LocalRecordStore& store,
                                                      Timestamp cur_ts) {
  std::vector<RecordKey> due;
  for (const auto& [record_key, inspection] : manager.needs_change_inspection)
    if (inspection.not_before <= cur_ts) due.push_back(record_key);
  std::vector<DueChangeInspection> out;
  out.reserve(due.size());
  for (RecordKey& record_key : due) {
    auto entry = manager.needs_change_inspection.extract(record_key);
    // The store reads its in-memory records only: no table load while the
    // storage manager's `inner` is held. A failed look-up counts as none.
    APIResult<std::optional<TransactionMembership>> membership =
        store.transaction_membership_of(check_plan_opaque_key(record_key));
    out.push_back(DueChangeInspection{std::move(record_key), std::move(entry.mapped().subkeys),
                                      membership ? std::move(*membership) : std::nullopt});
  }
  return out;
}

}  // namespace

std::string_view to_string(OutboundWatchOperationKind kind) {
  switch (kind) {
    case OutboundWatchOperationKind::CleanupDead: return "cleanup dead";
    case OutboundWatchOperationKind::Cancel: return "cancel";
    case OutboundWatchOperationKind::Renew: return "renew";
    case OutboundWatchOperationKind::Reconcile: return "reconcile";
  }
  return "unknown";
}

OutboundWatchCheckPlan plan_outbound_watch_check_locked(StorageManagerInner& inner,
                                                        const StorageManagerRecordLockTable& lock_table,
                                                        const LumerkComponentRegistry& registry,
                                                        uint64_t consensus_count, Timestamp cur_ts) {
  OutboundWatchCheckPlan plan;
  if (!inner.local_record_store) return plan;
  const LocalRecordStore store = *inner.local_record_store;
  OutboundWatchManager& manager = inner.outbound_watch_manager;

  manager.prune_per_node_states(cur_ts);
  trigger_fallback_inspections(manager, registry, cur_ts);

  for (auto& [key, watch] : manager.outbound_watches) {
    std::optional<StorageManagerRecordLock> watch_lock =
        lock_table.try_lock_record(key, StorageManagerLockPurpose::Watch);
    // An operation of the watch still runs (or something else holds the
    // record): a later run looks again.
    if (!watch_lock) continue;
    std::optional<OutboundWatchOperationKind> kind = next_watch_operation(watch, registry, consensus_count, cur_ts);
    if (!kind) continue;  // the lock goes at once
    plan.operations.push_back(PlannedWatchOperation{*kind, std::move(*watch_lock)});
  }

  plan.inspections = take_due_inspections(manager, store, cur_ts);
  return plan;
}

}  // namespace lumerk
