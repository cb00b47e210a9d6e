// The manager's part in undoing node transactions: the Rollback commands'
// parameters, the recording of their answers, and the removal of node
// transactions from a transaction that goes on.
#include <map>
#include <string>
#include <utility>

#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_manager.h"

namespace lumerk {

APIResult<std::vector<SharedOutboundTransactCommandParams>>
OutboundTransactionManager::prepare_rollback_transact_value_params(
    OutboundTransactionHandle handle, const std::optional<LocalNodeTransactionIdSet>& opt_lnxids) {
  APIResult<OutboundTransactionState*> state = transaction_state_lookup_mut(handle);
  if (!state) return err(std::move(state.error()));

  LocalNodeTransactionIdSet lnxids;
  if (opt_lnxids) {
    lnxids = *opt_lnxids;
  } else {
    for (const OutboundTransactionRecordState& record : (*state)->record_states)
      for (const auto& [lnxid, node] : record.node_transactions_by_id) lnxids.insert(lnxid);
  }

  // Each id that still resolves, under its record; the misses are logged
  // by the resolution and left out.
  std::map<OpaqueRecordKey, LocalNodeTransactionIdSet> by_record;
  for (const LocalNodeTransactionId& lnxid : lnxids) {
    const OutboundTransactionRecordState* record = record_state_for_node_transaction(handle, lnxid);
    if (record != nullptr) by_record[record->opaque_record_key()].insert(lnxid);
  }

  std::vector<SharedOutboundTransactCommandParams> out;
  out.reserve(by_record.size());
  for (const auto& [key, ids] : by_record) {
    const OutboundTransactionRecordState* record = (*state)->record_state(key);
    if (record == nullptr)
      return err(LumerkAPIError::internal("Missing record state for " + key.to_string() +
                                          " in rollback for transaction " + handle.to_string() + ": "));
    APIResult<std::vector<CommandNodeTransaction>> targets = record->transaction_command_node(ids);
    if (!targets) return err(std::move(targets.error()));
    // Every addressed node's answer is waited for: a Rollback nobody
    // confirmed is not done, and the answers are what the caller records.
    const uint64_t addressed = targets->size();
    out.push_back(std::make_shared<const OutboundTransactCommandParams>(
        OutboundTransactCommandParams{.node_transactions = std::move(*targets),
                                      .opt_seqs = std::nullopt,
                                      .opt_subkey = std::nullopt,
                                      .safety_selection = record->record_params.safety_selection,
                                      .record_key = key,
                                      .opt_value = nullptr,
                                      .required_consensus_count = addressed,
                                      .initial_consensus_count = 0,
                                      .command = TransactCommandKind::Rollback}));
  }
  return out;
}

APIResult<void> OutboundTransactionManager::record_transact_rollback_results(
    OutboundTransactionHandle handle, std::vector<OutboundTransactCommandResult> results) {
  APIResult<OutboundTransactionState*> state = transaction_state_lookup_mut(handle);
  if (!state) return err(std::move(state.error()));
  if (results.empty()) return {};
  return apply_node_transaction_results(**state, results, &record_node_rollback_stage);
}

void OutboundTransactionManager::background_drop_node_transactions(OutboundTransactionHandle handle,
                                                                   LocalNodeTransactionIdSet lnxids) {
  for (const LocalNodeTransactionId& lnxid : lnxids) {
    OutboundTransactionRecordState* record = record_state_for_node_transaction(handle, lnxid);
    if (record == nullptr) continue;
    const std::string ids = lnxid.to_string() + " for transaction " + handle.to_string() + " in background drop";
    if (record->node_transactions_by_id.erase(lnxid) == 0) log_debug("Missing node transaction " + ids);
    if (opt_keepalive_processor_)
      opt_keepalive_processor_->with_deadlines([&](OutboundTransactionKeepaliveDeadlines& deadlines) {
        remove_node_transaction_keepalives(deadlines, lnxid);
      });
    if (local_node_transaction_mappings_.erase(lnxid) == 0) log_debug("Missing mapping for node transaction " + ids);
  }
}

// The addressed node transactions of a record's command result that gave
// no answer (none, or Skipped), and the answers that came from a node
// transaction not addressed or a second time.
RollbackAnswerCheck check_rollback_answers(const OutboundTransactCommandResult& result) {
  RollbackAnswerCheck check;
  LocalNodeTransactionIdSet expected;
  for (const CommandNodeTransaction& sent : result.params->node_transactions) expected.insert(sent.lnxid);
  for (const OutboundTransactCommandPerNodeResult& pnr : result.per_node_results) {
    if (expected.erase(pnr.lnxid) == 0) {
      check.unexpected.push_back(pnr);
      continue;
    }
    if (pnr.disposition == TransactCommandDisposition::Skipped) check.unanswered.insert(pnr.lnxid);
  }
  check.unanswered.merge(expected);
  return check;
}

}  // namespace lumerk
