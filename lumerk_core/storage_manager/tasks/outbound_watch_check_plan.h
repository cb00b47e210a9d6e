// The decisions of one run of the outbound watch task: the per-node
// states pruned, the silent watches queued for a fallback inspection,
// each watch whose record could be locked for `Watch` given the one
// operation it needs next (with that lock), and the change inspections
// that have fallen due taken off the queue. Nothing here waits or starts
// anything: the task hands what the plan holds to the background
// processor (change_inspection/check_outbound_watches/).
//
// Locks: the caller holds the storage manager's `inner` for the whole
// plan. Record locks are only tried (never awaited) under it; the local
// store's own mutex is taken under it for the membership look-up, which
// reads the store's in-memory records only (a record is never loaded from
// the table here).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

// The one operation a watch gets in a run, in the order they are asked.
enum class OutboundWatchOperationKind : uint8_t { CleanupDead, Cancel, Renew, Reconcile };
// "cleanup dead", "cancel", "renew", "reconcile"
std::string_view to_string(OutboundWatchOperationKind kind);

struct PlannedWatchOperation {
  OutboundWatchOperationKind kind;
  // The record's `Watch` lock; it goes with the operation.
  StorageManagerRecordLock watch_lock;
};

// A queued change inspection whose time has come.
struct DueChangeInspection {
  RecordKey record_key;
  ValueSubkeyRangeSet subkeys;
  // The transaction the local record is a member of; nothing when it is in
  // none, is not held in memory, or the look-up failed.
  std::optional<TransactionMembership> membership;
};

struct OutboundWatchCheckPlan {
  std::vector<PlannedWatchOperation> operations;
  std::vector<DueChangeInspection> inspections;
};

// One run's plan at `cur_ts`, with `inner` held by the caller. Without a
// local record store (not started) nothing is looked at or changed. A
// watch whose desired parameters have expired (an expiration that is not
// 0 and not later than `cur_ts`) or whose established count is used up
// loses them first; a record whose lock is taken is left for a later run.
// `consensus_count` is the get-value consensus of the renew and reconcile
// tests.
OutboundWatchCheckPlan plan_outbound_watch_check_locked(StorageManagerInner& inner,
                                                        const StorageManagerRecordLockTable& lock_table,
                                                        const LumerkComponentRegistry& registry,
                                                        uint64_t consensus_count, Timestamp cur_ts);

}  // namespace lumerk
