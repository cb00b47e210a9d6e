// The end and commit stages: the parameters prepared under `inner`, every
// record's command in flight at once, the answers recorded under `inner`,
// then the rollback guard.
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "lumerk_core/storage_manager/transaction/commit/commit_transaction.h"
#include "lumerk_core/storage_manager/transaction/commit/transaction_command_steps.h"
#include "lumerk_core/storage_manager/transaction/rollback/timed_record_commands.h"

namespace lumerk {

namespace {

using ParamsList = std::vector<SharedOutboundTransactCommandParams>;

// What differs between the end and the commit stage.
struct StageSpec {
  APIResult<ParamsList> (*prepare)(OutboundTransactionManager&, OutboundTransactionHandle);
  APIResult<void> (*record)(OutboundTransactionManager&, OutboundTransactionHandle,
                            std::vector<OutboundTransactCommandResult>);
  std::string_view prepare_failed;
  std::string_view command_failed;
  std::string_view record_failed;
  std::string_view command_log;
};

const StageSpec kEndStage{
    [](OutboundTransactionManager& m, OutboundTransactionHandle h) { return m.prepare_transact_end_params(h); },
    [](OutboundTransactionManager& m, OutboundTransactionHandle h, std::vector<OutboundTransactCommandResult> r) {
      return m.record_transact_end_results(h, std::move(r));
    },
    "error in prepare_transact_end_params: ",
    "error in end transaction: ",
    "Recording end transaction failed: ",
    kEndTransactionCommandLog};

const StageSpec kCommitStage{
    [](OutboundTransactionManager& m, OutboundTransactionHandle h) { return m.prepare_transact_commit_params(h); },
    [](OutboundTransactionManager& m, OutboundTransactionHandle h, std::vector<OutboundTransactCommandResult> r) {
      return m.record_transact_commit_results(h, std::move(r));
    },
    "error in prepare_transact_commit_params: ",
    "Commit transaction failed: ",
    "Recording commit transaction failed: ",
    kCommitTransactionCommandLog};

Awaitable<APIResult<void>> run_stage_body(std::shared_ptr<StorageManager> storage_manager,
                                          OutboundTransactionHandle handle, const StageSpec& spec) {
  APIResult<ParamsList> params = storage_manager->with_inner(
      [&](StorageManagerInner& inner) { return spec.prepare(inner.outbound_transaction_manager, handle); });
  if (!params) {
    log_transaction_step(*storage_manager, spec.prepare_failed, params.error());
    co_return err(std::move(params.error()));
  }
  const TimestampDuration limit = transaction_command_limit_us();
  std::vector<OutboundTransactCommandResult> results;
  std::optional<LumerkAPIError> first_error;
  auto commands = run_timed_record_commands(
      storage_manager, *params, limit, spec.command_log, [&](APIResult<OutboundTransactCommandResult> outcome) {
        if (outcome) {
          results.push_back(std::move(*outcome));
          return;
        }
        log_transaction_step(*storage_manager, spec.command_failed, outcome.error());
        if (!first_error) first_error = std::move(outcome.error());
      });
  co_await std::move(commands);

  APIResult<void> recorded = storage_manager->with_inner([&](StorageManagerInner& inner) {
    return spec.record(inner.outbound_transaction_manager, handle, std::move(results));
  });
  if (!recorded) {
    log_transaction_step(*storage_manager, spec.record_failed, recorded.error());
    if (!first_error) first_error = std::move(recorded.error());
  }
  if (first_error) co_return err(std::move(*first_error));
  co_return APIResult<void>{};
}

Awaitable<APIResult<void>> run_guarded_stage(std::shared_ptr<StorageManager> storage_manager,
                                             OutboundTransactionHandle handle, SharedRecordsLock records_lock,
                                             const StageSpec& spec) {
  auto body = run_stage_body(storage_manager, handle, spec);
  APIResult<void> outcome = co_await std::move(body);
  APIResult<std::monostate> guarded =
      guard_stage_result<std::monostate>(*storage_manager, std::move(records_lock), handle,
                                         outcome ? APIResult<std::monostate>(std::monostate{})
                                                 : APIResult<std::monostate>(err(std::move(outcome.error()))));
  if (!guarded) co_return err(std::move(guarded.error()));
  co_return APIResult<void>{};
}

}  // namespace

Awaitable<APIResult<void>> end_transaction_locked(std::shared_ptr<StorageManager> storage_manager,
                                                  OutboundTransactionHandle handle, SharedRecordsLock records_lock) {
  return run_guarded_stage(std::move(storage_manager), handle, std::move(records_lock), kEndStage);
}

Awaitable<APIResult<void>> commit_transaction_locked(std::shared_ptr<StorageManager> storage_manager,
                                                     OutboundTransactionHandle handle, SharedRecordsLock records_lock) {
  return run_guarded_stage(std::move(storage_manager), handle, std::move(records_lock), kCommitStage);
}

}  // namespace lumerk
