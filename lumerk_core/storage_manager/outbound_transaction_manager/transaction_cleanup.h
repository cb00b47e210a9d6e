// What is left of a dropped outbound transaction: its background work,
// awaited before the records it held are free again.
//
// `outbound_transaction_take` empties a dropped state (its routes let go,
// its still running work handed back); `transaction_cleanup` awaits that
// work; `expired_transaction_cleanup_job` does so on the storage manager's
// background processor holding the dropped transaction's records lock, so
// no new transaction takes those records before the old one's work has
// ended. None of them holds a lock of their own; call the take outside the
// storage manager's `inner` (releasing routes reaches the route store).
#pragma once

#include <vector>

#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_state.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_take.h"
#include "lumerk_core/storage_manager/record_lock_table/record_lock_table.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// A piece of background work for a transaction and the token it is known
// by: the token's stop source cancels the work, and its `done` fires once
// the work has ended or was dropped unrun.
struct OutboundTransactionBackgroundWork {
  OutboundTransactionBackgroundToken token;
  Awaitable<void> work;
};
OutboundTransactionBackgroundWork outbound_transaction_background_work(Awaitable<void> work);

// Completes once every token's work has ended, in whatever order (at once
// for none); a token without a `done` signal has nothing to wait for.
Awaitable<void> transaction_cleanup(OutboundTransactionCleanupList tokens);

// transaction_cleanup, then the records lock is let go. Queued on the
// background processor; when that is not running the job is dropped
// unrun, which lets the lock go at once.
Awaitable<void> expired_transaction_cleanup_job(OutboundTransactionCleanupList tokens,
                                                std::vector<StorageManagerRecordLockTable::RecordGuard> records_lock);

}  // namespace lumerk
