// The cleanup task: every ten minutes, the database maintenance of every
// table that is open at the time.
#include <fmt/format.h>

#include "lumerk_core/table_store/table_store.h"

namespace lumerk {

Awaitable<Result<void, LumerkAPIError>> TableStore::cleanup_routine(TableRegistryHandle registry) {
  auto store = registry->lookup<TableStore>();
  co_await store->cleanup_tables();
  co_return Result<void, LumerkAPIError>{};
}

Awaitable<void> TableStore::cleanup_tables() {
  std::vector<std::shared_ptr<TableDBUnlockedInner>> live;
  {
    std::lock_guard lock(inner_mutex_);
    for (const auto& [storage, weak] : inner_.opened)
      if (auto table = weak.lock()) live.push_back(std::move(table));
  }
  for (auto& table : live) {
    // A table whose stored count cannot be read gets no maintenance now.
    auto handle = co_await TableDB::from_unlocked_inner(table, 0);
    if (!handle) continue;
    auto cleaned = co_await handle->cleanup();
    if (!cleaned)
      log_error(fmt::format("Error cleaning up database '{}': {}", table->table, cleaned.error().to_string()));
  }
}

}  // namespace lumerk
