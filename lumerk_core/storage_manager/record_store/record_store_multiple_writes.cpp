// The multi-record subkey write of a record store under its own records
// lock.
#include <utility>

#include "lumerk_core/storage_manager/record_store/record_store.h"

namespace lumerk {

template <class Detail>
Awaitable<APIResult<void>> RecordStore<Detail>::set_subkeys_multiple_records(
    std::vector<RecordSubkeyWrites> batch) const {
  std::vector<OpaqueRecordKey> keys;
  keys.reserve(batch.size());
  for (const RecordSubkeyWrites& record : batch) keys.push_back(record.key.record_key);
  auto locking = record_lock_table_.lock_records(std::move(keys), RecordStoreLockPurpose::Set);
  auto timed = timed_lock_wait(settings_, log_set_subkeys_multiple_records_lock, std::move(locking));
  const std::vector<RecordGuard> guards = co_await std::move(timed);
  // The commit is awaited to its end before the guards go.
  auto writing = set_subkeys_multiple_records_locked(std::move(batch), WatchChangeMode::no_marking(), false, guards);
  APIResult<void> written = co_await std::move(writing);
  co_return written;
}

template Awaitable<APIResult<void>> RecordStore<LocalRecordDetail>::set_subkeys_multiple_records(
    std::vector<RecordSubkeyWrites>) const;
template Awaitable<APIResult<void>> RecordStore<RemoteRecordDetail>::set_subkeys_multiple_records(
    std::vector<RecordSubkeyWrites>) const;

}  // namespace lumerk
