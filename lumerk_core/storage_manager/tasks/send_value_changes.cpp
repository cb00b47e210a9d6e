#include "lumerk_core/storage_manager/tasks/send_value_changes.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/storage_manager/tasks/storage_manager_tasks.h"
#include "lumerk_tools/future_queue.h"

namespace lumerk {

Awaitable<Result<void, ErrorReport>> send_value_changes_task_routine(const StorageManager& storage_manager,
                                                                     StopToken stop, Timestamp, Timestamp,
                                                                     ValueChangeSend send) {
  std::optional<RemoteRecordStore> store = storage_manager.remote_record_store();
  if (!store) co_return Result<void, ErrorReport>{};
  std::vector<ValueChangedInfo> changes;
  auto taking = store->take_value_changes(changes);
  co_await std::move(taking);
  if (changes.empty()) co_return Result<void, ErrorReport>{};

  if (!send) {
    // Each send keeps the storage manager alive until it ends.
    std::shared_ptr<const StorageManager> sm =
        std::static_pointer_cast<const StorageManager>(storage_manager.shared_from_this());
    send = [sm](ValueChangedInfo info) { return sm->send_value_change(std::move(info)); };
  }
  std::vector<Awaitable<void>> sends;
  sends.reserve(changes.size());
  for (ValueChangedInfo& info : changes) sends.push_back(send(std::move(info)));
  co_await drain_future_queue(std::move(sends), kMaxValueChangeSends, std::move(stop));
  co_return Result<void, ErrorReport>{};
}

Awaitable<Result<void, ErrorReport>> send_value_changes_task(const StorageManager& storage_manager, StopToken stop,
                                                             Timestamp last_ts, Timestamp cur_ts) {
  return send_value_changes_task_routine(storage_manager, std::move(stop), last_ts, cur_ts);
}

}  // namespace lumerk
