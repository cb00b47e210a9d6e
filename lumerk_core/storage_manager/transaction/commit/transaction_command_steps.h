// The steps the transactional get and set share: the time limit of their
// timed parts, their debug lines, and the command run under its
// admission.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transact_params.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_manager.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// The RPC time-out in microseconds, read now.
TimestampDuration transaction_command_limit_us();

// `line` and the error's text, at debug under "stor".
void log_transaction_step(const StorageManager& storage_manager, std::string_view line, const LumerkAPIError& error);

// The admission of get_set_prologue with the two estimates, then the
// timed record command of `params` under `limit_us` (slow ones logged
// behind `prefix`); the admission is given back as soon as the command's
// result is in.
Awaitable<APIResult<OutboundTransactCommandResult>> admitted_transaction_command(
    std::shared_ptr<StorageManager> storage_manager, SharedOutboundTransactCommandParams params,
    std::optional<uint64_t> upload_estimate, std::optional<uint64_t> download_estimate, TimestampDuration limit_us,
    std::string_view prefix);

// What a get or a set reads off its record once the answers are in, in
// one hold of `inner`: `record` (its failure logged behind
// `record_failed`), the transaction looked up ("Missing transaction
// state: " logged), then `decide` on the state of the record `key`, or
// `missing_record` when the transaction does not hold it.
APIResult<SharedSignedValue> recorded_subkey_outcome(
    const StorageManager& storage_manager, OutboundTransactionHandle handle, const OpaqueRecordKey& key,
    std::string_view record_failed, const std::function<APIResult<void>(OutboundTransactionManager&)>& record,
    const std::function<APIResult<SharedSignedValue>(const OutboundTransactionRecordState&)>& decide,
    const LumerkAPIError& missing_record);

}  // namespace lumerk
