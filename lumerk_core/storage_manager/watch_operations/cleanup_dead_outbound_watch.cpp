// The cleanup of a dead outbound watch: out of the table under `inner`,
// then its end reported to the application once the record's `Watch` lock
// is released. Nothing here waits.
#include <memory>
#include <optional>
#include <utility>

#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

Awaitable<void> StorageManager::cleanup_dead_outbound_watch(StorageManagerRecordLock watch_lock,
                                                            LumerkComponentRegistry registry) {
  const std::shared_ptr<StorageManager> storage_manager = registry_component<StorageManager>(registry);
  const StorageManager& self = *storage_manager;
  const OpaqueRecordKey key = watch_lock.record();

  std::optional<OutboundWatch> removed =
      self.with_inner([&](StorageManagerInner& inner) -> std::optional<OutboundWatch> {
        auto& watches = inner.outbound_watch_manager.outbound_watches;
        auto it = watches.find(key);
        if (it == watches.end()) return std::nullopt;
        OutboundWatch watch = std::move(it->second);
        watches.erase(it);
        return watch;
      });
  if (!removed) {
    self.log(log::Level::Warn, "dead watch should have still been in the table");
    StorageManagerRecordLock released = std::move(watch_lock);
    co_return;
  }
  if (removed->state) self.log(log::Level::Warn, "dead watch still had current state");
  if (removed->desired) self.log(log::Level::Warn, "dead watch still had desired params");
  self.check_record_lock_key(std::move(watch_lock), removed->record_key, ValueSubkeyRangeSet{}, 0, std::nullopt);
  co_return;
}

}  // namespace lumerk
