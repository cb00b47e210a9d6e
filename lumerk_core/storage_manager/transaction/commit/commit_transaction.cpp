// The commit sequence: one check of the online state and the transaction,
// the records locked once, then end, commit and flush, each in its own
// timed section.
#include "lumerk_core/storage_manager/transaction/commit/commit_transaction.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/logging/api_call_log.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_take.h"

namespace lumerk {

namespace {

struct CommitTarget {
  std::vector<OpaqueRecordKey> keys;
  OutboundTransactionKind kind = OutboundTransactionKind::Foreground;
};

using Stage = Awaitable<APIResult<void>> (*)(std::shared_ptr<StorageManager>, OutboundTransactionHandle,
                                             SharedRecordsLock);

// One stage in its timed section.
Awaitable<APIResult<void>> timed_stage(std::shared_ptr<StorageManager> storage_manager, std::string_view name,
                                       Stage stage, OutboundTransactionHandle handle, SharedRecordsLock records_lock) {
  DurationRecorder recorder(name);
  log_transaction_stage_start(*storage_manager, recorder, "transaction_handle: " + handle.to_string());
  auto running = stage(storage_manager, handle, std::move(records_lock));
  APIResult<void> outcome = co_await std::move(running);
  log_transaction_stage_end(*storage_manager, recorder, api_outcome_text(outcome, [] { return "()"; }));
  co_return outcome;
}

}  // namespace

void log_transaction_stage_start(const StorageManager& storage_manager, const DurationRecorder& recorder,
                                 std::string_view args) {
  core_log(log::Level::Debug, StorageManager::kLogFacility, storage_manager.registry().log_key(),
           [&] { return api_call_start_text(recorder, args); });
}

void log_transaction_stage_end(const StorageManager& storage_manager, DurationRecorder& recorder,
                               std::string_view outcome) {
  if (!log::enabled(log::Level::Debug)) {
    (void)recorder.record();
    return;
  }
  core_log(log::Level::Debug, StorageManager::kLogFacility, storage_manager.registry().log_key(),
           api_call_end_text(recorder, outcome));
}

Awaitable<APIResult<void>> commit_transaction(std::shared_ptr<StorageManager> storage_manager,
                                              OutboundTransactionHandle handle) {
  StorageManager& sm = *storage_manager;
  auto entered = sm.startup_lock().enter();
  if (!entered) co_return err(LumerkAPIError::not_initialized());
  if (!sm.is_online()) co_return err(LumerkAPIError::try_again("dht is not online"));

  APIResult<CommitTarget> target = sm.with_inner([&](StorageManagerInner& inner) -> APIResult<CommitTarget> {
    APIResult<const OutboundTransactionState*> state =
        inner.outbound_transaction_manager.transaction_state_lookup(handle);
    if (!state) return err(std::move(state.error()));
    return CommitTarget{transaction_record_keys_sorted((*state)->record_states), (*state)->kind};
  });
  if (!target) co_return err(std::move(target.error()));
  if (target->kind == OutboundTransactionKind::Foreground) sm.note_foreground_activity();

  auto locking =
      sm.record_lock_table().lock_records(std::move(target->keys), StorageManagerLockPurpose::TransactEndAndCommit);
  SharedRecordsLock records_lock =
      std::make_shared<const std::vector<StorageManagerRecordLock>>(co_await std::move(locking));

  auto ending = timed_stage(storage_manager, "StorageManager::end_transaction_locked", &end_transaction_locked, handle,
                            records_lock);
  if (APIResult<void> ended = co_await std::move(ending); !ended) co_return ended;
  auto committing = timed_stage(storage_manager, "StorageManager::commit_transaction_locked",
                                &commit_transaction_locked, handle, records_lock);
  if (APIResult<void> committed = co_await std::move(committing); !committed) co_return committed;
  // The flush takes the sequence's own reference.
  auto flushing = timed_stage(storage_manager, "StorageManager::flush_committed_transaction_locked",
                              &flush_drop_transaction, handle, std::move(records_lock));
  co_return co_await std::move(flushing);
}

}  // namespace lumerk
