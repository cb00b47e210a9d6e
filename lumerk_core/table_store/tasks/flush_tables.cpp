// The flush task: the name map written every minute, and the set-up and
// stopping of both tasks.
#include "lumerk_core/table_store/table_store.h"

namespace lumerk {

void TableStore::setup_tasks() {
  // The routines hold the registry, not the store: each run finds the store
  // there.
  log_debug("starting flush tables task");
  flush_tables_task_.set_routine(
      [registry = registry_](StopToken, Timestamp, Timestamp) { return flush_routine(registry); });
  log_debug("starting cleanup tables task");
  cleanup_tables_task_.set_routine(
      [registry = registry_](StopToken, Timestamp, Timestamp) { return cleanup_routine(registry); });
}

Awaitable<void> TableStore::cancel_tasks() {
  log_debug("stopping flush tables task");
  auto flush = co_await flush_tables_task_.stop();
  if (!flush) log_warn("flush_tables_task not stopped: " + flush.error().to_string());
  log_debug("stopping cleanup tables task");
  auto cleanup = co_await cleanup_tables_task_.stop();
  if (!cleanup) log_warn("cleanup_tables_task not stopped: " + cleanup.error().to_string());
}

Awaitable<Result<void, LumerkAPIError>> TableStore::flush_routine(TableRegistryHandle registry) {
  auto store = registry->lookup<TableStore>();
  co_await store->flush_tables();
  co_return Result<void, LumerkAPIError>{};
}

Awaitable<void> TableStore::flush_tables() { co_await save_name_table(); }

}  // namespace lumerk
