// The begin's fanout: one timed TransactBegin fanout per record, all in
// flight at once inside the caller's task, each result checked against
// the record's schema and its nodes noted with the local record, then the
// recording of every result with the transaction.
#include <optional>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/rpc_processor/fanout/fanout_result_text.h"
#include "lumerk_core/storage_manager/transaction/begin/begin_transaction.h"
#include "lumerk_core/storage_manager/transaction/node_begin/outbound_transact_begin.h"
#include "lumerk_tools/task_group.h"

namespace lumerk {

namespace {

using BeginOutcome = APIResult<OutboundTransactBeginResult>;

void log_begin_fanout(const StorageManager& storage_manager, std::string message) {
  core_log(log::Level::Debug, StorageManager::kLogFacility, storage_manager.registry().log_key(), std::move(message));
}

// The result in its debug form; the signer shows masked.
std::string begin_result_text(const OutboundTransactBeginResult& r) {
  std::string seqs = "[";
  for (const std::optional<ValueSeqNum>& seq : r.seqs) {
    if (seqs.size() > 1) seqs += ", ";
    seqs += seq ? std::to_string(*seq) : "None";
  }
  seqs += "]";
  const std::string record = r.params ? r.params->record_params.opaque_record_key().to_string() : "None";
  const std::string txid = r.params ? r.params->transaction_handle.to_string() : "None";
  return "OutboundTransactBeginResult { transaction: " + txid + ", record: " + record +
         ", fanout_result: " + fanout_result_long_text(r.fanout_result) + ", seqs: " + seqs +
         ", route_refs: " + std::to_string(r.route_refs.size()) + " }";
}

// What an accepted result means for the local record: the schema's subkey
// count against the numbers the nodes sent, and the answering nodes noted.
// An error ends the whole fanout.
APIResult<void> accept_begin_result(const StorageManager& storage_manager, const OutboundTransactBeginResult& r,
                                    std::size_t consensus_width) {
  if (!r.descriptor) return err(LumerkAPIError::internal("missing descriptor after begin fanout"));
  APIResult<DHTSchema> schema = DHTSchema::decode(r.descriptor->schema_data);
  if (!schema) return err(std::move(schema.error()));
  const std::size_t subkey_count = schema->subkey_count();
  if (r.seqs.size() != subkey_count && !r.fanout_result.value_nodes.empty())
    return err(LumerkAPIError::internal("seqs returned does not match subkey count: " + std::to_string(r.seqs.size()) +
                                        " != " + std::to_string(subkey_count) + ": " + begin_result_text(r)));
  const OpaqueRecordKey key = r.params->record_params.opaque_record_key();
  ValueSubkeyRangeSet subkeys;
  if (subkey_count > 0) subkeys.insert(0, schema->max_subkey());
  const std::vector<SubkeysFanoutResult> results{SubkeysFanoutResult{std::move(subkeys), r.fanout_result}};
  APIResult<bool> applied = storage_manager.apply_fanout_results(key, results, false, consensus_width);
  if (!applied) return err(std::move(applied.error()));
  if (!*applied)
    return err(LumerkAPIError::internal("Record went missing during transaction despite lock: " + key.to_string()));
  return {};
}

}  // namespace

void begin_transaction_slow_log(std::string_view log_key, std::string message) {
  core_log(log::Level::Debug, StorageManager::kLogFacility, log_key,
           "StorageManager::begin_transaction outbound_transact_begin: " + std::move(message));
}

Awaitable<BeginOutcome> timed_record_begin(std::shared_ptr<StorageManager> storage_manager,
                                           SharedOutboundTransactBeginParams params, TimestampDuration limit_us) {
  std::string log_key(storage_manager->registry().log_key());
  DurationLimitLog log = [log_key = std::move(log_key)](std::string line) {
    begin_transaction_slow_log(log_key, std::move(line));
  };
  return with_duration_limit(outbound_transact_begin(std::move(storage_manager), std::move(params)), limit_us,
                             std::move(log));
}

Awaitable<APIResult<void>> run_begin_fanout(std::shared_ptr<StorageManager> storage_manager,
                                            std::vector<SharedOutboundTransactBeginParams> params,
                                            TimestampDuration limit_us, std::size_t consensus_width) {
  std::vector<OutboundTransactBeginResult> results;
  std::optional<LumerkAPIError> first_error;
  std::optional<LumerkAPIError> aborted;
  {
    TaskGroup<BeginOutcome> group(co_await asio::this_coro::executor);
    for (SharedOutboundTransactBeginParams& p : params)
      group.add(timed_record_begin(storage_manager, std::move(p), limit_us));
    while (!aborted) {
      std::optional<BeginOutcome> next = group.try_next();
      if (!next) {
        if (group.size() == 0) break;
        auto activity = group.wait_activity();
        co_await std::move(activity);
        continue;
      }
      if (!*next) {
        log_begin_fanout(*storage_manager, "error in outbound_transact_begin: " + next->error().to_string());
        if (!first_error) first_error = std::move(next->error());
        continue;
      }
      if (APIResult<void> accepted = accept_begin_result(*storage_manager, **next, consensus_width); !accepted) {
        aborted = std::move(accepted.error());
        break;
      }
      results.push_back(std::move(**next));
    }
    // An abort cancels the begins still in flight.
    auto ending = group.shutdown();
    co_await std::move(ending);
  }
  if (aborted) co_return err(std::move(*aborted));

  APIResult<void> recorded = storage_manager->with_inner([&](StorageManagerInner& inner) {
    return inner.outbound_transaction_manager.record_transact_begin_results(std::move(results));
  });
  if (!recorded) {
    log_begin_fanout(*storage_manager, "error in record_transact_begin_results: " + recorded.error().to_string());
    if (!first_error) first_error = std::move(recorded.error());
  }
  if (first_error) co_return err(std::move(*first_error));
  co_return APIResult<void>{};
}

}  // namespace lumerk
