#include "lumerk_core/storage_manager/change_inspection/check_outbound_watches/check_outbound_watches.h"

#include <memory>
#include <utility>

#include "lumerk_core/lumerk_config/internal_config.h"

namespace lumerk {

Awaitable<void> outbound_watch_operation(OutboundWatchOperationKind kind, StorageManagerRecordLock watch_lock,
                                         LumerkComponentRegistry registry) {
  std::shared_ptr<StorageManager> storage_manager = registry_component<StorageManager>(registry);
  switch (kind) {
    case OutboundWatchOperationKind::CleanupDead: {
      auto running = StorageManager::cleanup_dead_outbound_watch(std::move(watch_lock), std::move(registry));
      co_await std::move(running);
      co_return;
    }
    case OutboundWatchOperationKind::Cancel: {
      auto running = storage_manager->cancel_outbound_watch(std::move(watch_lock));
      co_await std::move(running);
      co_return;
    }
    case OutboundWatchOperationKind::Renew: {
      auto running = storage_manager->renew_outbound_watch(std::move(watch_lock));
      co_await std::move(running);
      co_return;
    }
    case OutboundWatchOperationKind::Reconcile: {
      auto running = storage_manager->reconcile_outbound_watch(std::move(watch_lock));
      co_await std::move(running);
      co_return;
    }
  }
}

Awaitable<void> due_change_inspection_task(DueChangeInspection due, LumerkComponentRegistry registry) {
  OpaqueRecordKey key(due.record_key.kind(), due.record_key.value().key);
  if (due.membership) {
    auto inspecting = transactional_change_inspection_task(std::move(registry), std::move(due.record_key),
                                                           std::move(key), std::move(due.subkeys),
                                                           std::move(*due.membership));
    co_await std::move(inspecting);
    co_return;
  }
  auto inspecting = plain_change_inspection_task(std::move(registry), std::move(due.record_key), std::move(key),
                                                 std::move(due.subkeys));
  co_await std::move(inspecting);
}

Awaitable<Result<void, ErrorReport>> check_outbound_watches_task(StorageManager& storage_manager, StopToken, Timestamp,
                                                                 Timestamp cur_ts) {
  const LumerkComponentRegistry registry = storage_manager.registry();
  const uint64_t consensus_count = internal_config().network.dht.get_value_count;
  storage_manager.with_inner([&](StorageManagerInner& inner) {
    OutboundWatchCheckPlan plan =
        plan_outbound_watch_check_locked(inner, storage_manager.record_lock_table(), registry, consensus_count, cur_ts);
    DeferredStreamProcessor& processor = storage_manager.background_operation_processor();
    for (PlannedWatchOperation& operation : plan.operations)
      (void)processor.add_future(outbound_watch_operation(operation.kind, std::move(operation.watch_lock), registry));
    for (DueChangeInspection& due : plan.inspections)
      (void)processor.add_future(due_change_inspection_task(std::move(due), registry));
  });
  co_return Result<void, ErrorReport>{};
}

StorageManagerRoutineMaker check_outbound_watches_routine() {
  return [](WeakLumerkComponentRegistry weak) -> StorageManagerTask::Routine {
    return [weak](StopToken stop, Timestamp last_ts, Timestamp cur_ts) -> Awaitable<StorageManagerTask::RunResult> {
      LumerkComponentRegistry registry = unwrap_or_log(weak.upgrade());
      std::shared_ptr<StorageManager> storage_manager = registry_component<StorageManager>(registry);
      auto running = check_outbound_watches_task(*storage_manager, std::move(stop), last_ts, cur_ts);
      co_return co_await std::move(running);
    };
  };
}

}  // namespace lumerk
