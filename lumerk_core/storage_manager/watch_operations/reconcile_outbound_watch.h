// The reconcile of an outbound watch (StorageManager::reconcile_outbound_watch
// and its fanout StorageManager::outbound_watch_value, declared with the
// storage manager) and the time of the next reconcile.
//
// Lock order: the record's `Watch` lock (handed in, held for the whole
// operation and released last), then `inner` in two short sections, one
// before and one after the fanout, never across it. The fanout records its
// nodes through the local store's own `inner`, taking no record lock: the
// `Watch` lock is never joined by another lock of the same record.
#pragma once

#include <cstdint>
#include <optional>

#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// After an attempt with a state: 5 s, or 60 s when the state holds at
// least `consensus_count` nodes.
inline constexpr TimestampDuration kReconcileRetryDelayUs = 5'000'000;
inline constexpr TimestampDuration kReconcileSettledDelayUs = 60'000'000;

// The next reconcile of a watch whose attempt began at `attempt_start`:
// the delay for `state_node_count` (none: the watch or its state is gone,
// so the short delay) past the start, at most the largest timestamp.
Timestamp outbound_watch_next_reconcile_ts(Timestamp attempt_start, std::optional<uint64_t> state_node_count,
                                           uint64_t consensus_count);

}  // namespace lumerk
