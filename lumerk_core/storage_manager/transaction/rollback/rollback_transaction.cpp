// The rollback of one whole transaction under its records'
// `TransactRollback` locks.
#include "lumerk_core/storage_manager/transaction/rollback/rollback_transaction.h"

#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/storage_manager/transaction/rollback/transaction_rollback.h"

namespace lumerk {

namespace {

struct RollbackTarget {
  std::vector<OpaqueRecordKey> keys;
  OutboundTransactionKind kind = OutboundTransactionKind::Background;
};

std::optional<RollbackTarget> rollback_target(const StorageManager& storage_manager, OutboundTransactionHandle handle) {
  return storage_manager.with_inner([&](const StorageManagerInner& inner) -> std::optional<RollbackTarget> {
    const OutboundTransactionManager& manager = inner.outbound_transaction_manager;
    std::optional<std::vector<OpaqueRecordKey>> keys = manager.transaction_record_keys(handle);
    std::optional<OutboundTransactionKind> kind = manager.transaction_kind(handle);
    if (!keys || !kind) return std::nullopt;
    return RollbackTarget{std::move(*keys), *kind};
  });
}

}  // namespace

Awaitable<APIResult<void>> rollback_transaction(std::shared_ptr<StorageManager> storage_manager,
                                                OutboundTransactionHandle handle) {
  auto entered = storage_manager->startup_lock().enter();
  if (!entered) co_return err(LumerkAPIError::not_initialized());
  auto rolling_back =
      rollback_transaction_entered(storage_manager, *entered, handle, RollbackFailurePolicy::KeepRegistered);
  co_return co_await std::move(rolling_back);
}

Awaitable<APIResult<void>> rollback_transaction_entered(std::shared_ptr<StorageManager> storage_manager,
                                                        const StartupLockEnterGuard& entered,
                                                        OutboundTransactionHandle handle,
                                                        RollbackFailurePolicy on_failure) {
  (void)entered;
  StorageManager& sm = *storage_manager;
  std::optional<RollbackTarget> target = rollback_target(sm, handle);
  if (!target) co_return APIResult<void>{};
  if (target->kind == OutboundTransactionKind::Foreground) sm.note_foreground_activity();

  auto locking =
      sm.record_lock_table().lock_records(std::move(target->keys), StorageManagerLockPurpose::TransactRollback);
  const std::vector<StorageManagerRecordLock> records_lock = co_await std::move(locking);

  APIResult<void> rolled{};
  if (!sm.is_online()) {
    rolled = err(LumerkAPIError::try_again("dht is not online"));
  } else {
    auto rolling_back = rollback_transaction_locked(storage_manager, handle);
    rolled = co_await std::move(rolling_back);
  }
  if (rolled || on_failure == RollbackFailurePolicy::DropLocally) {
    auto dropping = drop_transaction_locked(storage_manager, handle);
    co_await std::move(dropping);
  }
  co_return rolled;
}

}  // namespace lumerk
