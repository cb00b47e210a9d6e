// The record store's helpers of the server side: the presence probe and
// the expiry run of the inbound transactions.
#include "lumerk_core/storage_manager/record_store/record_store.h"

namespace lumerk {

template <class Detail>
bool RecordStore<Detail>::has_record(const OpaqueRecordKey& key) const {
  // contains, not get_and_touch: the probe leaves the use order alone.
  return with_inner([&](const Inner& inner) { return inner.record_index.record_cache.contains(RecordTableKey{key}); });
}

template <class Detail>
void RecordStore<Detail>::drop_expired_transactions() const requires std::is_same_v<Detail, RemoteRecordDetail> {
  with_inner([&](Inner& inner) {
    inner.inbound_transactions.drop_expired_transactions(monotonic_timestamp(), settings_->log_key);
  });
}

template bool RecordStore<LocalRecordDetail>::has_record(const OpaqueRecordKey&) const;
template bool RecordStore<RemoteRecordDetail>::has_record(const OpaqueRecordKey&) const;
template void RecordStore<RemoteRecordDetail>::drop_expired_transactions() const;

}  // namespace lumerk
