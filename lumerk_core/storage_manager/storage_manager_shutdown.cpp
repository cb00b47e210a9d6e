// The storage manager's shut-down.
#include <array>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/tick_task_stops.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

namespace {

template <class Store>
Awaitable<void> flush_at_shutdown(std::optional<Store> store, std::string_view failed_line, std::string log_key) {
  if (!store) co_return;
  auto flushing = store->flush();
  APIResult<void> flushed = co_await std::move(flushing);
  if (!flushed)
    core_log(log::Level::Error, StorageManager::kLogFacility, log_key,
             std::string(failed_line) + flushed.error().to_string());
}

}  // namespace

Awaitable<void> StorageManager::shutdown() {
  log(log::Level::Debug, "starting storage manager shutdown");
  // Every operation inside has left once this returns; none enters again.
  auto closing = startup_lock_.shutdown();
  auto locked = co_await std::move(closing);
  StartupLockGuard guard = unwrap_or_log_with_message(std::move(locked), "should be started up");

  // Rehydration is stopped last: it may still be writing records back.
  const std::array<TickTaskStop, 9> stops = {{
      {&check_inbound_transactions_task_, "stopping check inbound transactions task",
       "check_inbound_transactions_task not stopped: "},
      {&check_outbound_transactions_task_, "stopping check outbound transactions task",
       "check_outbound_transactions_task not stopped: "},
      {&check_inbound_watches_task_, "stopping check inbound watches task", "check_inbound_watches_task not stopped: "},
      {&check_outbound_watches_task_, "stopping check outbound watches task",
       "check_outbound_watches_task not stopped: "},
      {&send_value_changes_task_, "stopping send value changes task", "send_value_changes_task not stopped: "},
      {&flush_record_stores_task_, "stopping flush record stores task", "flush_record_stores_task not stopped: "},
      {&offline_subkey_writes_task_, "stopping offline subkey writes task", "offline_subkey_writes_task not stopped: "},
      {&save_metadata_task_, "stopping save metadata task", "save_metadata_task not stopped: "},
      {&rehydrate_records_task_, "stopping record rehydration task", "rehydrate_records_task not stopped: "},
  }};
  auto stopping_tasks = stop_tick_tasks(stops, kLogFacility, log_key());
  co_await std::move(stopping_tasks);

  std::optional<Awaitable<void>> keepalives_stopping;
  with_inner(
      [&](StorageManagerInner& inner) { keepalives_stopping.emplace(inner.outbound_transaction_manager.shutdown()); });
  co_await std::move(*keepalives_stopping);
  auto processor_stopping = background_operation_processor_.terminate();
  co_await std::move(processor_stopping);

  std::optional<LocalRecordStore> local;
  std::optional<RemoteRecordStore> remote;
  with_inner([&](StorageManagerInner& inner) {
    local = std::exchange(inner.local_record_store, std::nullopt);
    remote = std::exchange(inner.remote_record_store, std::nullopt);
  });
  // What the stores still hold uncommitted is written before they go.
  auto local_flushing = flush_at_shutdown(
      std::move(local), "Error flushing local record store during storage manager shutdown: ", std::string(log_key()));
  co_await std::move(local_flushing);
  auto remote_flushing =
      flush_at_shutdown(std::move(remote),
                        "Error flushing remote record store during storage manager shutdown: ", std::string(log_key()));
  co_await std::move(remote_flushing);

  auto saving = save_metadata();
  Result<void, ErrorReport> saved = co_await std::move(saving);
  if (!saved) log(log::Level::Error, "termination metadata save failed: " + saved.error().to_string());

  StorageManagerInner fresh;
  fresh.outbound_transaction_manager = OutboundTransactionManager::create(registry());
  StorageManagerInner released;
  with_inner([&](StorageManagerInner& inner) { released = std::exchange(inner, std::move(fresh)); });
  {
    // Let go outside the lock: the old state's waiters, stores and table.
    StorageManagerInner gone = std::move(released);
  }
  std::move(guard).success();
  log(log::Level::Debug, "finished storage manager shutdown");
}

}  // namespace lumerk
