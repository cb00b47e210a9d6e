// The flush of a committed transaction: the transaction taken out of the
// manager with the values it leaves in each record, those values written
// into the local store under the caller's records lock, and the
// transaction's remaining clean-up queued on the background processor.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/logging/api_call_log.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/local_record_store_interface/local_record_store_interface.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_take.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/transaction_cleanup.h"
#include "lumerk_core/storage_manager/transaction/commit/commit_transaction.h"

namespace lumerk {

namespace {

void log_flush_error(const StorageManager& storage_manager, std::string message) {
  core_log(log::Level::Error, StorageManager::kLogFacility, storage_manager.registry().log_key(), std::move(message));
}

// The local commit items of a dropped transaction, one per record in
// record order; the first record whose values cannot be had ends it.
APIResult<std::vector<CommittedRecordValues>> local_commit_items(const OutboundTransactionState& state) {
  std::vector<CommittedRecordValues> items;
  items.reserve(state.record_states.size());
  for (const OutboundTransactionRecordState& record : state.record_states) {
    APIResult<std::vector<std::pair<uint32_t, SharedSignedValue>>> values = record.changed_subkey_values();
    if (!values) return err(std::move(values.error()));
    CommittedRecordValues item{record.opaque_record_key(), {}, record.record_params.signing_keypair};
    item.values.reserve(values->size());
    for (auto& [subkey, value] : *values) item.values.emplace_back(subkey, std::move(value));
    items.push_back(std::move(item));
  }
  return items;
}

struct Drained {
  std::vector<CommittedRecordValues> items;
  OutboundTransactionCleanupList cleanup;
};

// Drops the transaction and takes what the flush writes; the failure is
// logged here.
APIResult<Drained> drain_transaction(const StorageManager& storage_manager, OutboundTransactionHandle handle) {
  std::optional<OutboundTransactionState> state = storage_manager.with_inner(
      [&](StorageManagerInner& inner) { return inner.outbound_transaction_manager.drop_transaction(handle); });
  if (!state) {
    log_flush_error(storage_manager, "missing transaction in flush: " + handle.to_string());
    return err(LumerkAPIError::transaction_not_found("missing transaction"));
  }
  APIResult<std::vector<CommittedRecordValues>> items = local_commit_items(*state);
  if (!items) {
    log_flush_error(storage_manager, "failed to get local commit results for transaction " + handle.to_string() + ": " +
                                         items.error().to_string());
    // The state goes with its clean-up unrun.
    return err(std::move(items.error()));
  }
  return Drained{std::move(*items), outbound_transaction_take(std::move(*state))};
}

}  // namespace

Awaitable<APIResult<void>> flush_drop_transaction(std::shared_ptr<StorageManager> storage_manager,
                                                  OutboundTransactionHandle handle, SharedRecordsLock records_lock) {
  StorageManager& sm = *storage_manager;
  DurationRecorder draining("StorageManager::flush_drop_transaction");
  log_transaction_stage_start(sm, draining, "handle: " + handle.to_string());
  APIResult<Drained> drained = drain_transaction(sm, handle);
  log_transaction_stage_end(sm, draining, drained ? "drained" : "missing");
  if (!drained) co_return err(std::move(drained.error()));

  DurationRecorder writing("StorageManager::flush_local_set");
  log_transaction_stage_start(
      sm, writing, "handle: " + handle.to_string() + ", record_count: " + std::to_string(drained->items.size()));
  auto committing = sm.commit_local_transaction(std::move(drained->items), *records_lock);
  APIResult<void> written = co_await std::move(committing);
  log_transaction_stage_end(sm, writing, api_outcome_text(written, [] { return "()"; }));
  if (!written)
    log_flush_error(sm, "failed to set local values with commit results for transaction " + handle.to_string() + ": " +
                            written.error().to_string());

  // Not running: the clean-up is dropped unrun.
  (void)sm.background_operation_processor().add_future(transaction_cleanup(std::move(drained->cleanup)));
  records_lock.reset();
  co_return written;
}

}  // namespace lumerk
