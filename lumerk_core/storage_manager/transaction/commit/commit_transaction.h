// The last stages of an outbound transaction and the sequence that runs
// them: the end and commit stages (one timed record command per record,
// all at once, inside the rollback guard), the flush that retires a
// committed transaction and writes what it committed into the local
// store, and `commit_transaction`, which locks every record of the
// transaction once and runs end, commit and flush under those locks.
//
// "_locked": the caller holds the records lock (the `TransactEndAndCommit`
// locks of all the transaction's records) and hands each stage its own
// reference. Lock order: the start-up lock (shared), the records lock,
// then the storage manager's `inner`, taken only around the outbound
// transaction manager's bookkeeping and never across a co_await; the
// local store's own lock table and `inner` during the flush's write (a
// table of its own, so the held records lock never makes it wait).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/storage_manager/transaction/rollback/transaction_rollback.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// The End command to every node transaction of each record, all at once
// under the RPC time-out, the answers recorded (also when some command
// failed), inside the rollback guard. Needs the stage Begin. The first
// failure is returned (a command's in finishing order, else the
// recording's, else the guard's); after a failed body the failure
// rollback has started and holds its own reference to `records_lock`.
Awaitable<APIResult<void>> end_transaction_locked(std::shared_ptr<StorageManager> storage_manager,
                                                  OutboundTransactionHandle handle, SharedRecordsLock records_lock);
// The same with Commit; needs the stage End.
Awaitable<APIResult<void>> commit_transaction_locked(std::shared_ptr<StorageManager> storage_manager,
                                                     OutboundTransactionHandle handle, SharedRecordsLock records_lock);

// Removes the transaction from the manager and writes the values it
// leaves in each record into the local store in one commit (the timed
// section "StorageManager::flush_local_set"), each record then a member
// of the transaction's set; the transaction's remaining clean-up is
// queued on the background processor whatever the write did. Afterwards
// the manager no longer knows the transaction. Errors: TransactionNotFound
// "missing transaction" (nothing written, nothing queued), the record
// state's (the same), the local write's.
Awaitable<APIResult<void>> flush_drop_transaction(std::shared_ptr<StorageManager> storage_manager,
                                                  OutboundTransactionHandle handle, SharedRecordsLock records_lock);

// End, commit and flush of an open transaction under the
// `TransactEndAndCommit` locks of all its records, each stage timed and
// logged. NotInitialized when the storage manager is not started; TryAgain
// "dht is not online" before anything is locked; TransactionNotFound
// "missing transaction"; then the first failing stage's error (a failed
// end runs no commit, a failed commit no flush). A foreground transaction
// stamps the foreground activity before the records are locked.
Awaitable<APIResult<void>> commit_transaction(std::shared_ptr<StorageManager> storage_manager,
                                              OutboundTransactionHandle handle);

// The start line of a timed stage of the sequence: `name`, "[start=", the
// start time, "](", `args`, ")"; and its end line: `name`, "[start=", the
// start time, " dur=", the elapsed time, "](ret: ", `outcome`, ")". Debug
// lines under "stor".
void log_transaction_stage_start(const StorageManager& storage_manager, const DurationRecorder& recorder,
                                 std::string_view args);
void log_transaction_stage_end(const StorageManager& storage_manager, DurationRecorder& recorder,
                               std::string_view outcome);

}  // namespace lumerk
