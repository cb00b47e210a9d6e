// The transactional set and the write step that runs it under the
// subkey's lock.
#include <optional>
#include <string>
#include <utility>

#include "lumerk_core/storage_manager/transaction/command/outbound_transact_command.h"
#include "lumerk_core/storage_manager/transaction/commit/transaction_command_steps.h"
#include "lumerk_core/storage_manager/transaction/commit/transaction_values.h"

namespace lumerk {

Awaitable<APIResult<SharedSignedValue>> transaction_set(std::shared_ptr<StorageManager> storage_manager,
                                                        OutboundTransactionHandle handle, RecordKey record_key,
                                                        uint32_t subkey, SharedSignedValue value) {
  StorageManager& sm = *storage_manager;
  const TimestampDuration limit = transaction_command_limit_us();
  const std::size_t size = value->value_data.data_size();
  const OpaqueRecordKey key(record_key.kind(), record_key.value().key);

  APIResult<SharedOutboundTransactCommandParams> params = sm.with_inner([&](StorageManagerInner& inner) {
    return inner.outbound_transaction_manager.prepare_transact_set_params(handle, key, subkey, std::move(value));
  });
  if (!params) {
    log_transaction_step(sm, "error in prepare_transact_set_params: ", params.error());
    co_return err(std::move(params.error()));
  }
  const uint64_t upload = transaction_set_upload_estimate(size, (*params)->node_transactions.size());
  auto command = admitted_transaction_command(storage_manager, std::move(*params), upload, std::nullopt, limit,
                                              kTransactionSetCommandLog);
  APIResult<OutboundTransactCommandResult> result = co_await std::move(command);
  if (!result) {
    log_transaction_step(sm, "Transaction set failed: ", result.error());
    co_return err(std::move(result.error()));
  }

  co_return recorded_subkey_outcome(
      sm, handle, key, "Recording set transaction failed: ",
      [&](OutboundTransactionManager& manager) {
        return manager.record_transact_set_results(handle, std::move(*result));
      },
      [&](const OutboundTransactionRecordState& record) { return transaction_set_decision(record, subkey); },
      LumerkAPIError::internal("missing record state"));
}

Awaitable<APIResult<uint32_t>> transaction_set_write_step(std::shared_ptr<StorageManager> storage_manager,
                                                          OutboundTransactionHandle handle, RecordKey record_key,
                                                          OpaqueRecordKey opaque_record_key, uint32_t subkey,
                                                          SharedSignedValue value) {
  auto locking = storage_manager->record_lock_table().lock_subkey(std::move(opaque_record_key), subkey,
                                                                  StorageManagerSubkeyLockPurpose::TransactSet);
  const auto guard = co_await std::move(locking);
  auto setting = transaction_set(std::move(storage_manager), handle, std::move(record_key), subkey, std::move(value));
  APIResult<SharedSignedValue> set = co_await std::move(setting);
  if (!set) co_return err(std::move(set.error()));
  co_return subkey;
}

}  // namespace lumerk
