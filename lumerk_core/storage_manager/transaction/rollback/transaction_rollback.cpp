// The rollback of a whole transaction, its drop, and the background
// rollbacks of the guard: after a failed stage and of a partial drop.
#include "lumerk_core/storage_manager/transaction/rollback/transaction_rollback.h"

#include <string_view>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/transaction_cleanup.h"
#include "lumerk_core/storage_manager/transaction/command/outbound_transact_command.h"
#include "lumerk_core/storage_manager/transaction/rollback/timed_record_commands.h"

namespace lumerk {

namespace {

constexpr std::string_view kNetworkResultFacility = "network_result";
using SharedParamsList = std::vector<SharedOutboundTransactCommandParams>;
using CommandOutcome = APIResult<OutboundTransactCommandResult>;

void log_stor(const LumerkComponentRegistry& registry, std::string message) {
  core_log(log::Level::Debug, StorageManager::kLogFacility, registry.log_key(), std::move(message));
}

TimestampDuration rollback_limit_us() {
  return static_cast<TimestampDuration>(internal_config().network.rpc.timeout_ms) * 1000;
}

// One timed record command per parameter set under the RPC time-out.
template <class OnOutcome>
Awaitable<void> run_rollback_commands(std::shared_ptr<StorageManager> storage_manager, const SharedParamsList& params,
                                      std::string_view prefix, OnOutcome on_outcome) {
  return run_timed_record_commands(std::move(storage_manager), params, rollback_limit_us(), prefix,
                                   std::move(on_outcome));
}

// The parameters of the whole transaction and its dropped state, under
// one hold of `inner`.
struct DroppedForRollback {
  SharedParamsList params;
  std::optional<OutboundTransactionState> state;
};

// The background rollback after a failed stage.
Awaitable<void> failed_stage_rollback(LumerkComponentRegistry registry, SharedParamsList params,
                                      std::optional<OutboundTransactionCleanupList> cleanup,
                                      SharedRecordsLock records_lock) {
  std::shared_ptr<StorageManager> storage_manager = registry.lookup<StorageManager>();
  if (storage_manager) {
    auto commands =
        run_rollback_commands(storage_manager, params, kRollbackGuardCommandLog, [&](CommandOutcome outcome) {
          if (!outcome) log_stor(registry, "Error in rollback_guard_locked_failure: " + outcome.error().to_string());
        });
    co_await std::move(commands);
  }
  if (cleanup) {
    auto cleaning = transaction_cleanup(std::move(*cleanup));
    co_await std::move(cleaning);
  }
  records_lock.reset();
}

// The background rollback of a partial drop; its end prunes the
// transaction's finished background tokens.
Awaitable<void> partial_drop_rollback(LumerkComponentRegistry registry, SharedParamsList params,
                                      OutboundTransactionHandle handle) {
  std::shared_ptr<StorageManager> storage_manager = registry.lookup<StorageManager>();
  if (!storage_manager) co_return;
  auto commands = run_rollback_commands(storage_manager, params, kPartialDropCommandLog, [&](CommandOutcome outcome) {
    if (!outcome) {
      log_stor(registry, "Error in partial_drop_and_background_rollback_locked: " + outcome.error().to_string());
      return;
    }
    const RollbackAnswerCheck check = check_rollback_answers(*outcome);
    for (const OutboundTransactCommandPerNodeResult& pnr : check.unexpected)
      log_stor(registry, "node transaction has multiple results: " + outcome->params->record_key.to_string() +
                             " pnr=" + pnr.debug_text());
    if (!check.unanswered.empty())
      log_stor(registry,
               "Partial rollback of " + handle.to_string() + " failed for: " + lnxid_set_text(check.unanswered));
  });
  co_await std::move(commands);
  storage_manager->with_inner([&](StorageManagerInner& inner) {
    APIResult<OutboundTransactionState*> state =
        inner.outbound_transaction_manager.transaction_state_lookup_mut(handle);
    if (!state) return;
    std::erase_if((*state)->background_tokens, [](const OutboundTransactionBackgroundToken& token) {
      const auto* future = std::get_if<OutboundTransactionBackgroundToken::Future>(&token.value);
      return future == nullptr || !future->done || future->done->is_stopped();
    });
  });
}

// Drops the transaction under `inner`; the clean-up list is taken after.
std::optional<OutboundTransactionCleanupList> take_dropped(std::optional<OutboundTransactionState> state) {
  if (!state) return std::nullopt;
  return outbound_transaction_take(std::move(*state));
}

}  // namespace

std::string lnxid_set_text(const LocalNodeTransactionIdSet& ids) {
  std::string out = "{";
  for (const LocalNodeTransactionId& id : ids) {
    if (out.size() > 1) out += ", ";
    out += id.to_string();
  }
  return out + "}";
}

void log_rolling_back_due_to_error(const StorageManager& storage_manager, OutboundTransactionHandle handle,
                                   const LumerkAPIError& error) {
  core_log(log::Level::Debug, kNetworkResultFacility, storage_manager.registry().log_key(),
           "Rolling back due to error: " + handle.debug_text() + ": " + error.to_string());
}

Awaitable<APIResult<void>> rollback_transaction_locked(std::shared_ptr<StorageManager> storage_manager,
                                                       OutboundTransactionHandle handle) {
  const LumerkComponentRegistry registry = storage_manager->registry();
  APIResult<SharedParamsList> params = storage_manager->with_inner([&](StorageManagerInner& inner) {
    return inner.outbound_transaction_manager.prepare_rollback_transact_value_params(handle, std::nullopt);
  });
  if (!params) {
    log_stor(registry, "error in prepare_rollback_transact_value_params: " + params.error().to_string());
    co_return err(std::move(params.error()));
  }

  std::vector<OutboundTransactCommandResult> results;
  std::optional<LumerkAPIError> first_error;
  auto commands =
      run_rollback_commands(storage_manager, *params, kRollbackTransactionCommandLog, [&](CommandOutcome outcome) {
        if (outcome)
          results.push_back(std::move(*outcome));
        else if (!first_error)
          first_error = std::move(outcome.error());
      });
  co_await std::move(commands);

  // A Rollback a node did not confirm is not done.
  LocalNodeTransactionIdSet unanswered;
  for (const OutboundTransactCommandResult& result : results)
    unanswered.merge(check_rollback_answers(result).unanswered);
  APIResult<void> recorded = storage_manager->with_inner([&](StorageManagerInner& inner) {
    return inner.outbound_transaction_manager.record_transact_rollback_results(handle, std::move(results));
  });
  if (!recorded && !first_error) first_error = std::move(recorded.error());
  if (!unanswered.empty() && !first_error)
    first_error = LumerkAPIError::try_again("rollback of " + handle.to_string() +
                                            " got no answer from: " + lnxid_set_text(unanswered));
  if (first_error) co_return err(std::move(*first_error));
  co_return APIResult<void>{};
}

Awaitable<void> drop_transaction_locked(std::shared_ptr<StorageManager> storage_manager,
                                        OutboundTransactionHandle handle) {
  std::optional<OutboundTransactionState> state = storage_manager->with_inner(
      [&](StorageManagerInner& inner) { return inner.outbound_transaction_manager.drop_transaction(handle); });
  std::optional<OutboundTransactionCleanupList> cleanup = take_dropped(std::move(state));
  if (!cleanup) co_return;
  auto cleaning = transaction_cleanup(std::move(*cleanup));
  co_await std::move(cleaning);
}

void rollback_guard_locked_failure(StorageManager& storage_manager, SharedRecordsLock records_lock,
                                   OutboundTransactionHandle handle) {
  const LumerkComponentRegistry registry = storage_manager.registry();
  DroppedForRollback dropped = storage_manager.with_inner([&](StorageManagerInner& inner) {
    DroppedForRollback out;
    APIResult<SharedParamsList> params =
        inner.outbound_transaction_manager.prepare_rollback_transact_value_params(handle, std::nullopt);
    if (params)
      out.params = std::move(*params);
    else
      log_stor(registry, "error preparing rollback after failure: " + params.error().to_string());
    out.state = inner.outbound_transaction_manager.drop_transaction(handle);
    return out;
  });
  std::optional<OutboundTransactionCleanupList> cleanup = take_dropped(std::move(dropped.state));
  if (dropped.params.empty() && !cleanup) return;  // the records lock goes now
  // Not running: the work is dropped unrun and the records lock goes with it.
  (void)storage_manager.background_operation_processor().add_future(
      failed_stage_rollback(registry, std::move(dropped.params), std::move(cleanup), std::move(records_lock)));
}

APIResult<void> rollback_guard_check(StorageManager& storage_manager, OutboundTransactionHandle handle,
                                     std::optional<OutboundTransactionCleanupList>& cleanup_slot) {
  const LumerkComponentRegistry registry = storage_manager.registry();
  auto drop_into_slot = [&] {
    std::optional<OutboundTransactionState> state = storage_manager.with_inner(
        [&](StorageManagerInner& inner) { return inner.outbound_transaction_manager.drop_transaction(handle); });
    if (state) cleanup_slot = outbound_transaction_take(std::move(*state));
  };
  std::optional<LumerkAPIError> lookup_error;
  std::optional<StageConsensus> consensus;
  storage_manager.with_inner([&](StorageManagerInner& inner) {
    APIResult<const OutboundTransactionState*> state =
        inner.outbound_transaction_manager.transaction_state_lookup(handle);
    if (!state)
      lookup_error = std::move(state.error());
    else
      consensus = (*state)->stage_consensus();
  });
  if (lookup_error) {
    log_stor(registry, "Error getting transaction state in guard: " + lookup_error->to_string());
    drop_into_slot();
    return err(std::move(*lookup_error));
  }
  if (!consensus->opt_stage)
    return err(LumerkAPIError::internal("no stage consensus yet for rollback guard: " + handle.to_string()));
  if (consensus->out_of_step_node_ids.empty() && consensus->rollback_node_ids.empty()) return {};
  APIResult<void> partial = partial_drop_and_background_rollback_locked(
      storage_manager, handle, consensus->out_of_step_node_ids, consensus->rollback_node_ids);
  if (partial) return {};
  log_stor(registry, "Error in partial drop and roll back transaction: " + partial.error().to_string());
  drop_into_slot();
  return partial;
}

APIResult<void> partial_drop_and_background_rollback_locked(StorageManager& storage_manager,
                                                            OutboundTransactionHandle handle,
                                                            LocalNodeTransactionIdSet drop_ids,
                                                            LocalNodeTransactionIdSet rollback_ids) {
  const LumerkComponentRegistry registry = storage_manager.registry();
  APIResult<SharedParamsList> params = storage_manager.with_inner([&](StorageManagerInner& inner) {
    OutboundTransactionManager& manager = inner.outbound_transaction_manager;
    APIResult<SharedParamsList> prepared = manager.prepare_rollback_transact_value_params(handle, rollback_ids);
    // Prepared first: the dropped node transactions can still be addressed.
    if (prepared) manager.background_drop_node_transactions(handle, std::move(drop_ids));
    return prepared;
  });
  if (!params) {
    log_stor(registry, "error in prepare_rollback_transact_value_params: " + params.error().to_string());
    return err(std::move(params.error()));
  }
  Awaitable<void> work = partial_drop_rollback(registry, std::move(*params), handle);
  return storage_manager.with_inner([&](StorageManagerInner& inner) {
    return add_background_operation(inner.outbound_transaction_manager,
                                    storage_manager.background_operation_processor(), handle, std::move(work));
  });
}

APIResult<void> add_background_operation(OutboundTransactionManager& manager, DeferredStreamProcessor& processor,
                                         OutboundTransactionHandle handle, Awaitable<void>&& work) {
  APIResult<OutboundTransactionState*> state = manager.transaction_state_lookup_mut(handle);
  if (!state) return err(std::move(state.error()));
  OutboundTransactionBackgroundWork registered = outbound_transaction_background_work(std::move(work));
  (*state)->background_tokens.push_back(std::move(registered.token));
  (void)processor.add_future(std::move(registered.work));
  return {};
}

}  // namespace lumerk
