#include "lumerk_core/storage_manager/transaction/commit/transaction_command_steps.h"

#include <string>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/storage_manager/transaction/command/outbound_transact_command.h"

namespace lumerk {

TimestampDuration transaction_command_limit_us() {
  return static_cast<TimestampDuration>(internal_config().network.rpc.timeout_ms) * 1000;
}

void log_transaction_step(const StorageManager& storage_manager, std::string_view line, const LumerkAPIError& error) {
  core_log(log::Level::Debug, StorageManager::kLogFacility, storage_manager.registry().log_key(),
           [&] { return std::string(line) + error.to_string(); });
}

Awaitable<APIResult<OutboundTransactCommandResult>> admitted_transaction_command(
    std::shared_ptr<StorageManager> storage_manager, SharedOutboundTransactCommandParams params,
    std::optional<uint64_t> upload_estimate, std::optional<uint64_t> download_estimate, TimestampDuration limit_us,
    std::string_view prefix) {
  auto admitting = storage_manager->get_set_prologue(upload_estimate, download_estimate);
  std::optional<GetSetAdmission> admission(co_await std::move(admitting));
  const std::string log_key(storage_manager->registry().log_key());
  auto command = transaction_duration_recorder(std::move(storage_manager), std::move(params), limit_us,
                                               transaction_command_log(log_key, prefix));
  APIResult<OutboundTransactCommandResult> result = co_await std::move(command);
  admission.reset();
  co_return result;
}

APIResult<SharedSignedValue> recorded_subkey_outcome(
    const StorageManager& storage_manager, OutboundTransactionHandle handle, const OpaqueRecordKey& key,
    std::string_view record_failed, const std::function<APIResult<void>(OutboundTransactionManager&)>& record,
    const std::function<APIResult<SharedSignedValue>(const OutboundTransactionRecordState&)>& decide,
    const LumerkAPIError& missing_record) {
  return storage_manager.with_inner([&](StorageManagerInner& inner) -> APIResult<SharedSignedValue> {
    OutboundTransactionManager& manager = inner.outbound_transaction_manager;
    if (APIResult<void> recorded = record(manager); !recorded) {
      log_transaction_step(storage_manager, record_failed, recorded.error());
      return err(std::move(recorded.error()));
    }
    APIResult<const OutboundTransactionState*> state = manager.transaction_state_lookup(handle);
    if (!state) {
      log_transaction_step(storage_manager, "Missing transaction state: ", state.error());
      return err(std::move(state.error()));
    }
    const OutboundTransactionRecordState* found = (*state)->record_state(key);
    if (found == nullptr) return err(missing_record);
    return decide(*found);
  });
}

}  // namespace lumerk
