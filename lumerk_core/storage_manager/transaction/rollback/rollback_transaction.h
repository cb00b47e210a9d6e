// The rollback of one whole outbound transaction from outside a stage:
// its records locked for `TransactRollback`, every node transaction rolled
// back, the transaction dropped.
//
// Lock order: the start-up lock (shared), the records' `TransactRollback`
// locks (waited for as long as it takes), then the storage manager's
// `inner`, taken only around bookkeeping and never across a co_await. The
// caller holds no lock of the transaction's records.
#pragma once

#include <memory>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// What becomes of a transaction whose rollback failed once its records
// were locked: it stays registered (a caller may try again), or it is
// dropped here all the same and its node transactions left to expire on
// their servers.
enum class RollbackFailurePolicy { KeepRegistered, DropLocally };

// Rolls the transaction back and drops it. A transaction of foreground
// kind stamps the foreground activity. An unknown transaction succeeds
// with nothing done. NotInitialized when the manager is not started;
// TryAgain "dht is not online"; the error of rollback_transaction_locked.
// On a failure the transaction stays registered.
Awaitable<APIResult<void>> rollback_transaction(std::shared_ptr<StorageManager> storage_manager,
                                                OutboundTransactionHandle handle);

// The same inside a start-up lock entry the caller holds, with the policy
// for a failure once the records are locked. The error is returned under
// either policy.
Awaitable<APIResult<void>> rollback_transaction_entered(std::shared_ptr<StorageManager> storage_manager,
                                                        const StartupLockEnterGuard& entered,
                                                        OutboundTransactionHandle handle,
                                                        RollbackFailurePolicy on_failure);

}  // namespace lumerk
