// Undoing an outbound transaction's node transactions, and retiring a
// transaction that will not be committed.
//
// `rollback_transaction_locked` sends Rollback to every node transaction
// and records the answers; `drop_transaction_locked` removes the
// transaction and waits for the background work registered on it. The
// guard wraps a stage that talks to the nodes: after a failure
// (`rollback_guard_locked_failure`) the transaction is dropped at once and
// rolled back on the background processor, which keeps the records locked
// until it is done; after a success (`rollback_guard`) node transactions
// that fell out of step are dropped and rolled back in the background
// (`partial_drop_and_background_rollback_locked`) while the transaction
// goes on.
//
// "_locked": the caller holds the write locks of the transaction's
// records. Lock order: the records lock, then the storage manager's
// `inner`, taken only around the outbound transaction manager's
// bookkeeping and never across a co_await; the background processor's own
// lock while work is handed to it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_manager.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_take.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// The write locks of a transaction's records, shared: the records stay
// locked while any reference lives.
using SharedRecordsLock = std::shared_ptr<const std::vector<StorageManagerRecordLock>>;

// Rollback to every node transaction, all commands at once, each timed
// against the RPC time-out; every answer that came is recorded, also when
// some command failed. The first failure: the preparation's, a command's
// (in finishing order), the recording's, then TryAgain "rollback of
// <txid> got no answer from: {<lnxid>, ...}" when an addressed node
// transaction did not answer. The transaction stays in the manager.
Awaitable<APIResult<void>> rollback_transaction_locked(std::shared_ptr<StorageManager> storage_manager,
                                                       OutboundTransactionHandle handle);

// Removes the transaction and waits until every background operation
// registered on it has ended. Unknown: nothing to do.
Awaitable<void> drop_transaction_locked(std::shared_ptr<StorageManager> storage_manager,
                                        OutboundTransactionHandle handle);

// After a failed stage: drops the transaction now and queues, on the
// background processor, the Rollback of every node transaction it had and
// the wait for its background work; `records_lock` is let go when that
// has ended (at once when there is nothing to do or the processor is not
// running).
void rollback_guard_locked_failure(StorageManager& storage_manager, SharedRecordsLock records_lock,
                                   OutboundTransactionHandle handle);

// After a successful stage: the transaction's stage consensus must be
// there (Internal "no stage consensus yet for rollback guard: <txid>",
// nothing changes); node transactions out of step go to the partial drop.
// A failed look-up or partial drop drops the transaction and puts its
// clean-up list into `cleanup_slot` for the caller.
APIResult<void> rollback_guard_check(StorageManager& storage_manager, OutboundTransactionHandle handle,
                                     std::optional<OutboundTransactionCleanupList>& cleanup_slot);
template <class T>
APIResult<T> rollback_guard(StorageManager& storage_manager, OutboundTransactionHandle handle, T value,
                            std::optional<OutboundTransactionCleanupList>& cleanup_slot) {
  if (APIResult<void> checked = rollback_guard_check(storage_manager, handle, cleanup_slot); !checked)
    return err(std::move(checked.error()));
  return value;
}

// A stage's outcome through the guard: a failure is logged ("Rolling back
// due to error: ", under "network_result"), goes to
// rollback_guard_locked_failure with `records_lock` and is returned; a
// success goes to rollback_guard with an empty clean-up slot (a list put
// there is dropped unrun).
template <class T>
APIResult<T> guard_stage_result(StorageManager& storage_manager, SharedRecordsLock records_lock,
                                OutboundTransactionHandle handle, APIResult<T> body_result);

// Drops the node transactions of `drop_ids` from the transaction now and
// sends Rollback to those of `rollback_ids` (prepared before the drop) on
// the background processor, as background work registered on the
// transaction. The preparation's error (nothing dropped), or
// TransactionNotFound "missing transaction" when the transaction went
// before the work was registered (the drop done, nothing sent).
APIResult<void> partial_drop_and_background_rollback_locked(StorageManager& storage_manager,
                                                            OutboundTransactionHandle handle,
                                                            LocalNodeTransactionIdSet drop_ids,
                                                            LocalNodeTransactionIdSet rollback_ids);

// Registers `work` on the transaction (its token in the transaction's
// background list until it ends) and queues it on `processor`; under the
// storage manager's `inner`. TransactionNotFound "missing transaction":
// the work is dropped unrun.
APIResult<void> add_background_operation(OutboundTransactionManager& manager, DeferredStreamProcessor& processor,
                                         OutboundTransactionHandle handle, Awaitable<void>&& work);

// The set in its debug form: "{lnxid-1, lnxid-2}".
std::string lnxid_set_text(const LocalNodeTransactionIdSet& ids);

void log_rolling_back_due_to_error(const StorageManager& storage_manager, OutboundTransactionHandle handle,
                                   const LumerkAPIError& error);

template <class T>
APIResult<T> guard_stage_result(StorageManager& storage_manager, SharedRecordsLock records_lock,
                                OutboundTransactionHandle handle, APIResult<T> body_result) {
  if (!body_result) {
    log_rolling_back_due_to_error(storage_manager, handle, body_result.error());
    rollback_guard_locked_failure(storage_manager, std::move(records_lock), handle);
    return body_result;
  }
  std::optional<OutboundTransactionCleanupList> cleanup_slot;
  return rollback_guard(storage_manager, handle, std::move(*body_result), cleanup_slot);
}

}  // namespace lumerk
