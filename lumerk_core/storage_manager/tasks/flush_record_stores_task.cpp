#include "lumerk_core/storage_manager/tasks/flush_record_stores_task.h"

#include <string_view>
#include <utility>

#include "lumerk_core/logging/core_log.h"

namespace lumerk {

namespace {

constexpr std::string_view kFlushLogFacility = "stor";

// Flushes the store behind a fresh copy of its handle, if there is one;
// the copy goes at the end of the store's turn.
template <class Store>
Awaitable<void> flush_one(const std::function<std::optional<Store>()>& copy_handle, std::string_view line) {
  if (!copy_handle) co_return;
  std::optional<Store> store = copy_handle();
  if (!store) co_return;
  auto flushing = store->flush();
  const APIResult<void> flushed = co_await std::move(flushing);
  if (!flushed) {
    core_log(log::Level::Error, kFlushLogFacility, store->settings().log_key,
             [&] { return std::string(line) + flushed.error().to_string(); });
  }
}

}  // namespace

Awaitable<Result<void, ErrorReport>> flush_record_stores_task_routine(RecordStoreHandleCopies handles, StopToken stop,
                                                                      Timestamp last_ts, Timestamp cur_ts) {
  (void)stop;
  (void)last_ts;
  (void)cur_ts;
  auto local = flush_one(handles.local, "Error flushing local record store during flush task: ");
  co_await std::move(local);
  // Read only now, after the local store's flush has ended.
  auto remote = flush_one(handles.remote, "Error flushing remote record store during flush task: ");
  co_await std::move(remote);
  co_return Result<void, ErrorReport>{};
}

}  // namespace lumerk
