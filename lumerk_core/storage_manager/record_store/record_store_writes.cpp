// Record creation and subkey writes of a record store, each bracketed by
// its lock in the store's own lock table and the commit of what it handed
// over.
#include <utility>

#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_core/storage_manager/record_store/record_store_lock_wait.h"

namespace lumerk {

namespace {

LumerkAPIError invalid_records_lock() { return LumerkAPIError::internal("invalid records lock"); }

template <class Guard>
std::shared_ptr<void> hold(Guard guard) {
  return std::make_shared<Guard>(std::move(guard));
}

}  // namespace

template <class Detail>
Awaitable<APIResult<void>> RecordStore<Detail>::commit_if_any(std::optional<CommitAction<Detail>> action,
                                                              std::shared_ptr<void> held_locks) const {
  if (!action) co_return APIResult<void>{};
  auto committing = CommitAction<Detail>::commit(*this, std::move(*action), std::move(held_locks));
  co_return co_await std::move(committing);
}

template <class Detail>
Awaitable<APIResult<void>> RecordStore<Detail>::write_new_record(OpaqueRecordKey key, Record<Detail> record,
                                                                 std::shared_ptr<void> held_locks) const {
  auto changed = with_inner([&](Inner& inner) -> APIResult<std::optional<CommitAction<Detail>>> {
    RecordIndex<Detail>& index = inner.record_index;
    if (auto created = index.new_record(RecordTableKey{key}, std::move(record)); !created)
      return err(std::move(created.error()));
    if (index.uncommitted_record_change_count() < RecordIndex<Detail>::kRecordChangesPerCommit)
      return std::optional<CommitAction<Detail>>();
    return index.prepare_commit_action(true);
  });
  if (!changed) co_return err(std::move(changed.error()));
  auto committing = commit_if_any(std::move(*changed), std::move(held_locks));
  co_return co_await std::move(committing);
}

template <class Detail>
Awaitable<APIResult<void>> RecordStore<Detail>::write_subkey(OpaqueRecordKey key, uint32_t subkey,
                                                             SharedRecordData data, WatchChangeMode mode,
                                                             bool defer_commit,
                                                             std::shared_ptr<void> held_locks) const {
  auto changed = with_inner([&](Inner& inner) -> APIResult<std::optional<CommitAction<Detail>>> {
    RecordIndex<Detail>& index = inner.record_index;
    if (auto set = index.set_subkey(RecordTableKey{key}, subkey, std::move(data)); !set)
      return err(std::move(set.error()));
    mark_changed_subkeys(inner.inbound_watches, key, subkey, mode);
    if (defer_commit) return std::optional<CommitAction<Detail>>();
    return index.prepare_commit_action(true);
  });
  if (!changed) co_return err(std::move(changed.error()));
  auto committing = commit_if_any(std::move(*changed), std::move(held_locks));
  co_return co_await std::move(committing);
}

template <class Detail>
Awaitable<APIResult<void>> RecordStore<Detail>::new_record(OpaqueRecordKey key, Record<Detail> record) const {
  auto waiting =
      timed_lock_wait(settings_, log_new_record_lock, record_lock_table_.lock_record(key, RecordStoreLockPurpose::New));
  RecordGuard guard = co_await std::move(waiting);
  auto writing = write_new_record(std::move(key), std::move(record), hold(std::move(guard)));
  co_return co_await std::move(writing);
}

template <class Detail>
Awaitable<APIResult<void>> RecordStore<Detail>::new_record_locked(OpaqueRecordKey key, Record<Detail> record,
                                                                  const RecordGuard& guard) const {
  if (guard.table_identity() != record_lock_table_.identity() || guard.record() != key)
    co_return err(invalid_records_lock());
  auto writing = write_new_record(std::move(key), std::move(record), nullptr);
  co_return co_await std::move(writing);
}

template <class Detail>
Awaitable<APIResult<void>> RecordStore<Detail>::set_subkey(OpaqueRecordKey key, uint32_t subkey, SharedRecordData data,
                                                           WatchChangeMode mode, bool defer_commit) const {
  auto waiting = timed_lock_wait(settings_, log_set_subkey_lock,
                                 record_lock_table_.lock_subkey(key, subkey, RecordStoreSubkeyLockPurpose::Set));
  SubkeyGuard guard = co_await std::move(waiting);
  auto writing =
      write_subkey(std::move(key), subkey, std::move(data), std::move(mode), defer_commit, hold(std::move(guard)));
  co_return co_await std::move(writing);
}

template <class Detail>
Awaitable<APIResult<void>> RecordStore<Detail>::set_subkey_locked(OpaqueRecordKey key, uint32_t subkey,
                                                                  SharedRecordData data, WatchChangeMode mode,
                                                                  bool defer_commit, const SubkeyGuard& guard) const {
  if (guard.table_identity() != record_lock_table_.identity() || guard.record() != key || guard.subkey() != subkey)
    co_return err(invalid_records_lock());
  auto writing = write_subkey(std::move(key), subkey, std::move(data), std::move(mode), defer_commit, nullptr);
  co_return co_await std::move(writing);
}

template <class Detail>
Awaitable<APIResult<void>> RecordStore<Detail>::set_subkey_locked(OpaqueRecordKey key, uint32_t subkey,
                                                                  SharedRecordData data, WatchChangeMode mode,
                                                                  bool defer_commit, const RecordGuard& guard) const {
  if (guard.table_identity() != record_lock_table_.identity() || guard.record() != key)
    co_return err(invalid_records_lock());
  auto writing = write_subkey(std::move(key), subkey, std::move(data), std::move(mode), defer_commit, nullptr);
  co_return co_await std::move(writing);
}

template <class Detail>
Awaitable<APIResult<void>> RecordStore<Detail>::set_subkeys_multiple_records_locked(
    std::vector<RecordSubkeyWrites> batch, WatchChangeMode mode, bool defer_commit,
    const std::vector<RecordGuard>& guards) const {
  const auto covered = [&](const OpaqueRecordKey& key) {
    for (const RecordGuard& guard : guards)
      if (guard.table_identity() == record_lock_table_.identity() && guard.record() == key) return true;
    return false;
  };
  std::vector<std::pair<OpaqueRecordKey, uint32_t>> written;
  for (const RecordSubkeyWrites& record : batch) {
    if (!covered(record.key.record_key)) co_return err(invalid_records_lock());
    for (const SubkeyWrite& write : record.writes) written.emplace_back(record.key.record_key, write.subkey);
  }
  auto changed = with_inner([&](Inner& inner) -> APIResult<std::optional<CommitAction<Detail>>> {
    RecordIndex<Detail>& index = inner.record_index;
    if (auto set = index.set_subkeys_multiple_records(std::move(batch)); !set) return err(std::move(set.error()));
    for (const auto& [key, subkey] : written) mark_changed_subkeys(inner.inbound_watches, key, subkey, mode);
    if (defer_commit) return std::optional<CommitAction<Detail>>();
    return index.prepare_commit_action(true);
  });
  if (!changed) co_return err(std::move(changed.error()));
  auto committing = commit_if_any(std::move(*changed), nullptr);
  co_return co_await std::move(committing);
}

#define LUMERK_RECORD_STORE_WRITES(Detail)                                                                         \
  template Awaitable<APIResult<void>> RecordStore<Detail>::commit_if_any(std::optional<CommitAction<Detail>>,      \
                                                                         std::shared_ptr<void>) const;             \
  template Awaitable<APIResult<void>> RecordStore<Detail>::write_new_record(OpaqueRecordKey, Record<Detail>,       \
                                                                            std::shared_ptr<void>) const;          \
  template Awaitable<APIResult<void>> RecordStore<Detail>::write_subkey(                                           \
      OpaqueRecordKey, uint32_t, SharedRecordData, WatchChangeMode, bool, std::shared_ptr<void>) const;            \
  template Awaitable<APIResult<void>> RecordStore<Detail>::new_record(OpaqueRecordKey, Record<Detail>) const;      \
  template Awaitable<APIResult<void>> RecordStore<Detail>::new_record_locked(OpaqueRecordKey, Record<Detail>,      \
                                                                             const RecordGuard&) const;            \
  template Awaitable<APIResult<void>> RecordStore<Detail>::set_subkey(OpaqueRecordKey, uint32_t, SharedRecordData, \
                                                                      WatchChangeMode, bool) const;                \
  template Awaitable<APIResult<void>> RecordStore<Detail>::set_subkey_locked(                                      \
      OpaqueRecordKey, uint32_t, SharedRecordData, WatchChangeMode, bool, const SubkeyGuard&) const;               \
  template Awaitable<APIResult<void>> RecordStore<Detail>::set_subkey_locked(                                      \
      OpaqueRecordKey, uint32_t, SharedRecordData, WatchChangeMode, bool, const RecordGuard&) const;               \
  template Awaitable<APIResult<void>> RecordStore<Detail>::set_subkeys_multiple_records_locked(                    \
      std::vector<RecordSubkeyWrites>, WatchChangeMode, bool, const std::vector<RecordGuard>&) const;

LUMERK_RECORD_STORE_WRITES(LocalRecordDetail)
LUMERK_RECORD_STORE_WRITES(RemoteRecordDetail)

#undef LUMERK_RECORD_STORE_WRITES

}  // namespace lumerk
