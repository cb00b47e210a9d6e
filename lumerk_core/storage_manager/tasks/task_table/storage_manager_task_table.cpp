#include "lumerk_core/storage_manager/tasks/task_table/storage_manager_task_table.h"

#include "lumerk_core/storage_manager/storage_manager_component.h"
#include "lumerk_core/storage_manager/change_inspection/check_outbound_watches/check_outbound_watches.h"
#include "lumerk_core/storage_manager/tasks/offline_subkey_writes/offline_subkey_writes.h"
#include "lumerk_core/storage_manager/rehydrate/rehydrate_records/rehydrate_records_task.h"

namespace lumerk {

StorageManagerTaskRoutines storage_manager_task_routines() {
  StorageManagerTaskRoutines routines;
  routines.offline_subkey_writes = [](WeakLumerkComponentRegistry weak) -> StorageManagerTask::Routine {
    return [weak](StopToken stop, Timestamp last_ts, Timestamp cur_ts) -> Awaitable<StorageManagerTask::RunResult> {
      LumerkComponentRegistry registry = unwrap_or_log(weak.upgrade());
      (void)registry_component<StorageManager>(registry);
      auto running = offline_subkey_writes_task_routine(std::move(registry), std::move(stop), last_ts, cur_ts);
      co_return co_await std::move(running);
    };
  };
  routines.check_outbound_watches = check_outbound_watches_routine();
  routines.rehydrate_records = [](WeakLumerkComponentRegistry weak) -> StorageManagerTask::Routine {
    return [weak](StopToken stop, Timestamp last_ts, Timestamp cur_ts) -> Awaitable<StorageManagerTask::RunResult> {
      LumerkComponentRegistry registry = unwrap_or_log(weak.upgrade());
      auto running = rehydrate_records_task_routine(std::move(registry), std::move(stop), last_ts, cur_ts);
      co_return co_await std::move(running);
    };
  };
  return routines;
}

std::shared_ptr<LumerkComponent> make_storage_manager(const LumerkComponentRegistry& registry) {
  return std::make_shared<StorageManager>(registry, storage_manager_task_routines());
}

}  // namespace lumerk
