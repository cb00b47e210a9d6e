// Tests only: what the product never does to an outbound watch. Nothing
// in the network core sets desired watch parameters, so tests set them
// here on an open record, and stand in for the watch operations that give
// a watch its state.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk::testing {

// Sets the desired parameters of an open record's watch under `inner`;
// false (nothing set) when the record is not open.
inline bool drive_desired_watch(const StorageManager& sm, const RecordKey& record_key,
                                std::optional<OutboundWatchParameters> desired) {
  const OpaqueRecordKey key(record_key.kind(), record_key.value().key);
  return sm.with_inner([&](StorageManagerInner& inner) {
    if (!inner.opened_records.contains(key)) return false;
    inner.outbound_watch_manager.set_desired_watch(record_key, std::move(desired));
    return true;
  });
}

// Records per-node watches that nodes accepted for the record's watch, as
// a watch operation would: each state is kept under its key and listed by
// the watch's state, made from the desired parameters when it has none.
// False when the record has no watch with desired parameters.
inline bool drive_accepted_nodes(const StorageManager& sm, const RecordKey& record_key,
                                 std::vector<std::pair<PerNodeKey, OutboundWatchPerNodeState>> accepted) {
  const OpaqueRecordKey key(record_key.kind(), record_key.value().key);
  return sm.with_inner([&](StorageManagerInner& inner) {
    OutboundWatchManager& manager = inner.outbound_watch_manager;
    OutboundWatch* watch = manager.watch(key);
    if (!watch || !watch->desired) return false;
    if (!watch->state) watch->state.emplace(*watch->desired);
    outbound_watch_edit::ApplyResult result{*watch->desired, {}, {}};
    for (auto& [node_key, state] : accepted) {
      result.added.push_back(node_key);
      manager.per_node_states.insert_or_assign(node_key, std::move(state));
    }
    watch->state->edit(manager.per_node_states, result);
    return true;
  });
}

// For tests that run the watch operations by hand on whole cores: the
// outbound watch task does nothing, so it starts none of its own.
inline void hold_outbound_watch_task(StorageManagerTaskRoutines& routines) {
  routines.check_outbound_watches = [](WeakLumerkComponentRegistry) -> StorageManagerTask::Routine {
    return [](StopToken, Timestamp, Timestamp) -> Awaitable<StorageManagerTask::RunResult> {
      return []() -> Awaitable<StorageManagerTask::RunResult> { co_return StorageManagerTask::RunResult{}; }();
    };
  };
}

}  // namespace lumerk::testing
