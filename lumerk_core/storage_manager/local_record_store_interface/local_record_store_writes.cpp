// The storage manager's writes into its local record store: the local
// subkey writes and the commit of local transactions. The offline write
// queue is changed only once the local write has committed, so a failed
// write leaves the queue as it was: nothing queued for a value that is not
// stored, and a pending write kept while the local copy is not newer.
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

namespace {

OpaqueRecordKey opaque_of(const RecordKey& record_key) {
  return OpaqueRecordKey(record_key.kind(), record_key.value().key);
}

SharedRecordData record_data(std::shared_ptr<const SignedValueData> value) {
  return std::make_shared<const RecordData>(std::move(value));
}

}  // namespace

Awaitable<APIResult<void>> StorageManager::set_local_subkey(RecordKey record_key, uint32_t subkey,
                                                            std::shared_ptr<const SignedValueData> value) {
  std::optional<LocalRecordStore> store = local_record_store();
  if (!store) co_return err(LumerkAPIError::not_initialized());
  OpaqueRecordKey key = opaque_of(record_key);
  auto writing = store->set_subkey(key, subkey, record_data(std::move(value)), WatchChangeMode::no_marking(), false);
  APIResult<void> written = co_await std::move(writing);
  if (!written) co_return written;
  with_inner([&](StorageManagerInner& inner) { remove_offline_subkey_write(inner, key, subkey); });
  co_return written;
}

Awaitable<APIResult<void>> StorageManager::set_local_subkey_locked(RecordKey record_key, uint32_t subkey,
                                                                   std::shared_ptr<const SignedValueData> value,
                                                                   const LocalRecordStore::SubkeyGuard& guard) {
  std::optional<LocalRecordStore> store = local_record_store();
  if (!store) co_return err(LumerkAPIError::not_initialized());
  OpaqueRecordKey key = opaque_of(record_key);
  auto writing =
      store->set_subkey_locked(key, subkey, record_data(std::move(value)), WatchChangeMode::no_marking(), false, guard);
  APIResult<void> written = co_await std::move(writing);
  if (!written) co_return written;
  with_inner([&](StorageManagerInner& inner) { remove_offline_subkey_write(inner, key, subkey); });
  co_return written;
}

Awaitable<APIResult<void>> StorageManager::set_local_subkey_offline(RecordKey record_key, uint32_t subkey,
                                                                    std::shared_ptr<const SignedValueData> value,
                                                                    SafetySelection safety_selection,
                                                                    bool allow_offline) {
  if (!allow_offline) co_return err(LumerkAPIError::try_again("offline, try again later"));
  OpaqueRecordKey key = opaque_of(record_key);
  core_log(log::Level::Debug, kLogFacility, log_key(), [&] {
    return fmt::format("Writing subkey offline: {}:{} len={}", key.to_string(), subkey, value->value_data.data_size());
  });
  std::optional<LocalRecordStore> store = local_record_store();
  if (!store) co_return err(LumerkAPIError::not_initialized());
  auto writing = store->set_subkey(key, subkey, record_data(std::move(value)), WatchChangeMode::no_marking(), false);
  APIResult<void> written = co_await std::move(writing);
  if (!written) co_return written;
  forget_offline_write_not_applied(key, subkey);
  add_offline_subkey_write(key, subkey, std::move(safety_selection));
  co_return written;
}

Awaitable<APIResult<void>> StorageManager::commit_local_transaction(
    std::vector<CommittedRecordValues> entries, const std::vector<StorageManagerRecordLock>& records_lock) {
  std::unordered_set<OpaqueRecordKey> covered;
  for (const StorageManagerRecordLock& guard : records_lock)
    if (guard.table_identity() == record_lock_table_.identity()) covered.insert(guard.record());
  for (const CommittedRecordValues& entry : entries)
    if (!covered.contains(entry.record_key)) co_return err(LumerkAPIError::internal("invalid records lock"));

  std::vector<RecordSubkeyWrites> batch;
  std::vector<OpaqueRecordKey> record_set;
  batch.reserve(entries.size());
  record_set.reserve(entries.size());
  for (const CommittedRecordValues& entry : entries) {
    RecordSubkeyWrites writes{RecordTableKey{entry.record_key}, {}};
    writes.writes.reserve(entry.values.size());
    for (const auto& [subkey, value] : entry.values) writes.writes.push_back(SubkeyWrite{subkey, record_data(value)});
    batch.push_back(std::move(writes));
    record_set.push_back(entry.record_key);
  }

  std::optional<LocalRecordStore> store = local_record_store();
  if (!store) co_return err(LumerkAPIError::not_initialized());
  auto writing = store->set_subkeys_multiple_records(std::move(batch));
  APIResult<void> written = co_await std::move(writing);
  if (!written) co_return written;

  // The written values supersede what waited for the network.
  with_inner([&](StorageManagerInner& inner) {
    for (const CommittedRecordValues& entry : entries)
      for (const auto& [subkey, value] : entry.values) remove_offline_subkey_write(inner, entry.record_key, subkey);
  });
  for (const CommittedRecordValues& entry : entries) {
    // A record the store does not hold is passed over.
    APIResult<bool> marked = store->set_transaction_membership(entry.record_key, record_set, entry.operation_signer);
    if (!marked) co_return err(std::move(marked.error()));
  }
  co_return APIResult<void>{};
}

}  // namespace lumerk
