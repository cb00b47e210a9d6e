// The transactional get: under the start-up lock and the subkey's
// `TransactGet` lock, the Get command, its answers recorded, and the value
// the transaction now sees, decrypted.
#include <optional>
#include <string>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/logging/duration_recorder.h"
#include "lumerk_core/storage_manager/record_encryption.h"
#include "lumerk_core/storage_manager/transaction/command/outbound_transact_command.h"
#include "lumerk_core/storage_manager/transaction/commit/transaction_command_steps.h"
#include "lumerk_core/storage_manager/transaction/commit/transaction_values.h"

namespace lumerk {

namespace {

constexpr std::string_view kLockSubkeyLog = "StorageManager::transaction_get lock_subkey: ";

}  // namespace

Awaitable<APIResult<std::optional<ValueData>>> transaction_get(std::shared_ptr<StorageManager> storage_manager,
                                                               OutboundTransactionHandle handle, RecordKey record_key,
                                                               uint32_t subkey) {
  StorageManager& sm = *storage_manager;
  auto entered = sm.startup_lock().enter();
  if (!entered) co_return err(LumerkAPIError::not_initialized());
  const TimestampDuration limit = transaction_command_limit_us();
  const OpaqueRecordKey key(record_key.kind(), record_key.value().key);

  auto locking =
      with_duration_limit(sm.record_lock_table().lock_subkey(key, subkey, StorageManagerSubkeyLockPurpose::TransactGet),
                          limit, transaction_command_log(std::string(sm.registry().log_key()), kLockSubkeyLog));
  const auto guard = co_await std::move(locking);
  if (!sm.is_online()) co_return err(LumerkAPIError::try_again("dht is not online"));

  APIResult<SharedOutboundTransactCommandParams> params = sm.with_inner([&](StorageManagerInner& inner) {
    return inner.outbound_transaction_manager.prepare_transact_get_params(handle, key, subkey);
  });
  if (!params) {
    log_transaction_step(sm, "error in prepare_transact_get_params: ", params.error());
    co_return err(std::move(params.error()));
  }
  const uint64_t download = transaction_get_download_estimate((*params)->node_transactions.size());
  auto command = admitted_transaction_command(storage_manager, std::move(*params), std::nullopt, download, limit,
                                              kTransactionGetCommandLog);
  APIResult<OutboundTransactCommandResult> result = co_await std::move(command);
  if (!result) {
    log_transaction_step(sm, "Transaction get failed: ", result.error());
    co_return err(std::move(result.error()));
  }

  APIResult<SharedSignedValue> chosen = recorded_subkey_outcome(
      sm, handle, key, "Recording get transaction failed: ",
      [&](OutboundTransactionManager& manager) {
        return manager.record_transact_get_results(handle, std::move(*result));
      },
      [&](const OutboundTransactionRecordState& record) { return transaction_get_choice(record, subkey); },
      LumerkAPIError::internal("missing record in get: " + key.to_string()));
  if (!chosen) co_return err(std::move(chosen.error()));
  if (!*chosen) co_return std::optional<ValueData>{};
  auto decrypting =
      decrypt_value_data(sm.registry().component_directory(), std::move(record_key), (*chosen)->value_data);
  APIResult<ValueData> plain = co_await std::move(decrypting);
  if (!plain) co_return err(std::move(plain.error()));
  co_return std::optional<ValueData>(std::move(*plain));
}

APIResult<RecordReport> inspect_transaction_record(const StorageManager& storage_manager,
                                                   OutboundTransactionHandle handle, OpaqueRecordKey record_key,
                                                   std::optional<ValueSubkeyRangeSet> subkeys, InspectScope scope) {
  auto entered = storage_manager.startup_lock().enter();
  if (!entered) return err(LumerkAPIError::not_initialized());
  return storage_manager.with_inner([&](StorageManagerInner& inner) {
    return inner.outbound_transaction_manager.inspect_transaction_record(handle, record_key, subkeys, scope);
  });
}

}  // namespace lumerk
