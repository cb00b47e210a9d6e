// The recording of a TransactCommand exchange's answers in the
// transaction's state: the stages of End, Commit and Rollback, and the
// values and subkey consensus of Get and Set.
#include <string>
#include <utility>
#include <variant>

#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_manager.h"

namespace lumerk {

namespace {

using Stage = OutboundTransactionStage;

std::optional<ValueTally> as_tally(const std::optional<SubkeyConsensus>& consensus) {
  if (!consensus) return std::nullopt;
  return ValueTally{consensus->opt_value, static_cast<std::size_t>(consensus->strict_consensus_count),
                    static_cast<std::size_t>(consensus->loose_consensus_count)};
}

std::optional<SubkeyConsensus> as_consensus(const std::optional<ValueTally>& tally) {
  if (!tally) return std::nullopt;
  return SubkeyConsensus{tally->newest_value, tally->agreeing_count, tally->value_count};
}

}  // namespace

void merge_subkey_consensus(std::optional<SubkeyConsensus>& consensus, const SharedSignedValue& value,
                            uint64_t required) {
  std::optional<ValueTally> tally = as_tally(consensus);
  fold_value_answer(tally, value, static_cast<std::size_t>(required));
  consensus = as_consensus(tally);
}

void set_subkey_consensus(OutboundTransactionConsensus& map, uint32_t subkey,
                          std::optional<SubkeyConsensus> consensus) {
  if (consensus)
    map.subkey_consensus.insert_or_assign(subkey, std::move(*consensus));
  else
    map.subkey_consensus.erase(subkey);
}

APIResult<void> OutboundTransactionManager::apply_node_transaction_results(
    OutboundTransactionState& state, const std::vector<OutboundTransactCommandResult>& results,
    NodeStageUpdater updater) {
  for (const OutboundTransactCommandResult& result : results) {
    OutboundTransactionRecordState* record = state.record_state(result.params->record_key);
    if (record == nullptr)
      return err(LumerkAPIError::internal("missing record: " + result.params->record_key.to_string()));
    APIResult<std::monostate> applied =
        node_result(record->node_transactions_by_id, result, std::monostate{},
                    [updater](std::monostate&, NodeTransaction& node, const OutboundTransactCommandPerNodeResult& pnr) {
                      return updater(node, pnr);
                    });
    if (!applied) return err(std::move(applied.error()));
  }
  return {};
}

APIResult<void> OutboundTransactionManager::record_transact_end_results(
    OutboundTransactionHandle handle, std::vector<OutboundTransactCommandResult> results) {
  if (APIResult<const OutboundTransactionState*> staged = staged_transaction_state(handle, Stage::Begin); !staged)
    return err(std::move(staged.error()));
  OutboundTransactionState& state = *transaction_state_lookup_mut(handle).value();
  return apply_node_transaction_results(state, results, &record_node_end_stage);
}

APIResult<void> OutboundTransactionManager::record_transact_commit_results(
    OutboundTransactionHandle handle, std::vector<OutboundTransactCommandResult> results) {
  if (APIResult<const OutboundTransactionState*> staged = staged_transaction_state(handle, Stage::End); !staged)
    return err(std::move(staged.error()));
  OutboundTransactionState& state = *transaction_state_lookup_mut(handle).value();
  // The node transactions the commit was not sent to had nothing to
  // commit: the same rule the preparation chose its targets by.
  const Timestamp now = raw_timestamp();
  for (OutboundTransactionRecordState& record : state.record_states)
    for (auto& [lnxid, node] : record.node_transactions_by_id)
      if (!needs_commit(node)) node.set_stage(Stage::Commit, now);
  return apply_node_transaction_results(state, results, &record_node_commit_stage);
}

APIResult<void> OutboundTransactionManager::record_transact_get_results(OutboundTransactionHandle handle,
                                                                        OutboundTransactCommandResult result) {
  if (APIResult<const OutboundTransactionState*> staged = staged_transaction_state(handle, Stage::Begin); !staged)
    return err(std::move(staged.error()));
  OutboundTransactionState& state = *transaction_state_lookup_mut(handle).value();
  const OutboundTransactCommandParams& params = *result.params;
  OutboundTransactionRecordState* record = state.record_state(params.record_key);
  if (record == nullptr)
    return err(LumerkAPIError::internal("missing record in get: " + params.record_key.to_string()));
  if (!params.opt_subkey) return err(LumerkAPIError::internal("missing subkey in get"));
  const uint32_t subkey = *params.opt_subkey;
  const std::size_t required = record->record_params.required_strict_consensus_count;

  std::optional<ValueTally> tally;
  APIResult<std::monostate> applied = node_result(
      record->node_transactions_by_id, result, std::monostate{},
      [&](std::monostate&, NodeTransaction& node, const OutboundTransactCommandPerNodeResult& pnr) -> APIResult<void> {
        handle_get_value_answer(TransactValueAnswer{pnr.opt_expiration, pnr.opt_subkey, pnr.opt_value},
                                node.opt_expiration, node.current_values, subkey, tally, required);
        return {};
      });
  if (!applied) return err(std::move(applied.error()));
  set_subkey_consensus(record->current_consensus, subkey, as_consensus(tally));
  return {};
}

APIResult<void> OutboundTransactionManager::record_transact_set_results(OutboundTransactionHandle handle,
                                                                        OutboundTransactCommandResult result) {
  if (APIResult<const OutboundTransactionState*> staged = staged_transaction_state(handle, Stage::Begin); !staged)
    return err(std::move(staged.error()));
  OutboundTransactionState& state = *transaction_state_lookup_mut(handle).value();
  const OutboundTransactCommandParams& params = *result.params;
  OutboundTransactionRecordState* record = state.record_state(params.record_key);
  if (record == nullptr)
    return err(LumerkAPIError::internal("missing record in set: " + params.record_key.to_string()));
  if (!params.opt_subkey || !params.opt_value) return err(LumerkAPIError::internal("missing subkey or value in set"));
  const uint32_t subkey = *params.opt_subkey;
  const SharedSignedValue& ours = params.opt_value;
  record->desired_subkeys.insert_or_assign(subkey, ours);
  const std::size_t required = record->record_params.required_strict_consensus_count;

  std::optional<ValueTally> tally;
  bool newer_value_seen = false;
  APIResult<std::monostate> applied = node_result(
      record->node_transactions_by_id, result, std::monostate{},
      [&](std::monostate&, NodeTransaction& node, const OutboundTransactCommandPerNodeResult& pnr) {
        return handle_set_value_answer(TransactValueAnswer{pnr.opt_expiration, pnr.opt_subkey, pnr.opt_value},
                                       node.opt_expiration, node.current_values, node.updated_values, subkey, tally,
                                       required, ours, newer_value_seen);
      });
  if (!applied) return err(std::move(applied.error()));
  if (!tally) {
    record->updated_consensus.subkey_consensus.erase(subkey);
    record->current_consensus.subkey_consensus.erase(subkey);
    return err(LumerkAPIError::try_again("set did not reach consensus for subkey: " + params.record_key.to_string() +
                                         ":" + std::to_string(subkey)));
  }
  if (newer_value_seen) {
    set_subkey_consensus(record->current_consensus, subkey, as_consensus(tally));
    record->updated_consensus.subkey_consensus.erase(subkey);
  } else {
    set_subkey_consensus(record->updated_consensus, subkey, as_consensus(tally));
  }
  return {};
}

}  // namespace lumerk
