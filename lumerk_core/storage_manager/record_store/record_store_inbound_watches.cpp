// The record store's calls on its inbound watch table: the check of a
// received watch id and the expiry pass.
#include "lumerk_core/storage_manager/record_store/record_store.h"

namespace lumerk {

template <class Detail>
APIResult<bool> RecordStore<Detail>::has_inbound_watch_id(uint64_t id) const {
  auto held = with_inner([&](const Inner& inner) { return inner.inbound_watches.watch_id_allocator.contains(id); });
  if (!held) return err(std::move(held.error()));
  return held->second;
}

template <class Detail>
void RecordStore<Detail>::check_inbound_watches() const requires std::is_same_v<Detail, RemoteRecordDetail> {
  with_inner([&](Inner& inner) {
    inner.inbound_watches.drop_expired_inbound_watches(monotonic_timestamp(), settings_->log_key);
  });
}

template APIResult<bool> RecordStore<LocalRecordDetail>::has_inbound_watch_id(uint64_t) const;
template APIResult<bool> RecordStore<RemoteRecordDetail>::has_inbound_watch_id(uint64_t) const;
template void RecordStore<RemoteRecordDetail>::check_inbound_watches() const;

}  // namespace lumerk
