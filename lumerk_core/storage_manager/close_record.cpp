// Closing a record: the opened entry forgotten, the record's watch no
// longer wanted, an outbound transaction it is part of dropped, and the
// local store's pending changes committed.
#include "lumerk_core/storage_manager/outbound_transaction_manager/transaction_cleanup.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

APIResult<std::vector<OutboundTransactionBackgroundToken>> StorageManager::close_record_locked(
    const StorageManagerRecordLock& record_lock) {
  using R = APIResult<std::optional<OutboundTransactionState>>;
  const OpaqueRecordKey& key = record_lock.record();
  std::optional<LocalRecordStore> store = local_record_store();
  if (!store) return err(LumerkAPIError::not_initialized());
  // The store's lock is never taken under `inner`.
  if (!store->has_record(key)) return err(LumerkAPIError::key_not_found(key));
  R closed = with_inner([&](StorageManagerInner& inner) -> R {
    if (inner.opened_records.erase(key) == 0) return R(std::nullopt);
    // A closed record is watched no longer; the watch is found by the key
    // without its encryption part.
    inner.outbound_watch_manager.set_desired_watch(RecordKey(key.kind(), BareRecordKey{key.value(), std::nullopt}),
                                                   std::nullopt);
    OutboundTransactionManager& transactions = inner.outbound_transaction_manager;
    const std::optional<OutboundTransactionHandle> handle = transactions.transaction_handle_for_record(key);
    if (!handle) return R(std::nullopt);
    return R(transactions.drop_transaction(*handle));
  });
  if (!closed) return err(std::move(closed.error()));
  // Its routes are let go and its running work handed back outside
  // `inner`.
  if (!*closed) return std::vector<OutboundTransactionBackgroundToken>{};
  return outbound_transaction_take(std::move(**closed));
}

Awaitable<APIResult<void>> StorageManager::close_record(RecordKey record_key) {
  auto entered = startup_lock_.enter();
  if (!entered) co_return err(LumerkAPIError::not_initialized());
  const OpaqueRecordKey opaque(record_key.kind(), record_key.value().key);
  auto locking = record_lock_table_.lock_record(opaque, StorageManagerLockPurpose::Close);
  const StorageManagerRecordLock record_lock = co_await std::move(locking);

  APIResult<std::vector<OutboundTransactionBackgroundToken>> closed = close_record_locked(record_lock);
  if (!closed) co_return err(std::move(closed.error()));
  // The dropped transaction's background work ends before the close does.
  auto cleaning = transaction_cleanup(std::move(*closed));
  co_await std::move(cleaning);

  std::optional<LocalRecordStore> store = local_record_store();
  if (!store) co_return err(LumerkAPIError::not_initialized());
  // The whole store's log, not only this record's; a commit already under
  // way is not doubled.
  auto flushing = store->flush();
  co_return co_await std::move(flushing);
}

}  // namespace lumerk
