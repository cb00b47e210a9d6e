// The stage checks, the preparation of each exchange's parameters and the
// recording of the begin results.
#include <string>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_manager.h"

namespace lumerk {

namespace {

using Stage = OutboundTransactionStage;

LumerkAPIError record_not_in_transaction(const OpaqueRecordKey& key) {
  return LumerkAPIError::invalid_argument("record not in transaction", "opaque_record_key", key.to_string());
}

// The record of a get or set, with its schema, and the subkey inside it.
APIResult<const OutboundTransactionRecordState*> transact_command_record(const OutboundTransactionState& state,
                                                                         const OpaqueRecordKey& key, uint32_t subkey) {
  const OutboundTransactionRecordState* record = state.record_state(key);
  if (record == nullptr) return err(record_not_in_transaction(key));
  if (!record->schema) return err(LumerkAPIError::internal("missing descriptor"));
  if (subkey >= record->schema->subkey_count())
    return err(LumerkAPIError::invalid_argument("subkey out of range", "subkey", subkey));
  return record;
}

}  // namespace

APIResult<void> OutboundTransactionManager::check_transaction_stage(const OutboundTransactionState& state,
                                                                    std::optional<OutboundTransactionStage> wanted) {
  const std::optional<Stage> stage = state.stage_consensus().opt_stage;
  if (stage == wanted) return {};
  if (!stage) return err(LumerkAPIError::generic("transaction not started"));
  return err(LumerkAPIError::transaction_not_found("stage was " + to_string(stage) + ", wanted " + to_string(wanted)));
}

APIResult<const OutboundTransactionState*> OutboundTransactionManager::staged_transaction_state(
    OutboundTransactionHandle handle, std::optional<OutboundTransactionStage> wanted) const {
  APIResult<const OutboundTransactionState*> state = transaction_state_lookup(handle);
  if (!state) return err(std::move(state.error()));
  if (APIResult<void> staged = check_transaction_stage(**state, wanted); !staged) return err(std::move(staged.error()));
  return state;
}

APIResult<std::vector<SharedOutboundTransactBeginParams>> OutboundTransactionManager::prepare_transact_begin_params(
    OutboundTransactionHandle handle) const {
  APIResult<const OutboundTransactionState*> state = staged_transaction_state(handle, std::nullopt);
  if (!state) return err(std::move(state.error()));
  std::vector<SharedOutboundTransactBeginParams> out;
  out.reserve((*state)->record_states.size());
  for (const OutboundTransactionRecordState& record : (*state)->record_states)
    out.push_back(
        std::make_shared<const OutboundTransactBeginParams>(OutboundTransactBeginParams{handle, record.record_params}));
  return out;
}

APIResult<std::vector<SharedOutboundTransactCommandParams>> OutboundTransactionManager::prepare_transact_end_params(
    OutboundTransactionHandle handle) {
  APIResult<const OutboundTransactionState*> state = staged_transaction_state(handle, Stage::Begin);
  if (!state) return err(std::move(state.error()));
  std::vector<SharedOutboundTransactCommandParams> out;
  out.reserve((*state)->record_states.size());
  LocalNodeTransactionIdSet ended;
  for (const OutboundTransactionRecordState& record : (*state)->record_states) {
    APIResult<std::vector<CommandNodeTransaction>> targets = record.transaction_command_node(std::nullopt);
    if (!targets) return err(std::move(targets.error()));
    for (const CommandNodeTransaction& target : *targets) ended.insert(target.lnxid);
    out.push_back(std::make_shared<const OutboundTransactCommandParams>(
        OutboundTransactCommandParams{.node_transactions = std::move(*targets),
                                      .opt_seqs = std::nullopt,
                                      .opt_subkey = std::nullopt,
                                      .safety_selection = record.record_params.safety_selection,
                                      .record_key = record.opaque_record_key(),
                                      .opt_value = nullptr,
                                      .required_consensus_count = record.record_params.required_strict_consensus_count,
                                      .initial_consensus_count = 0,
                                      .command = TransactCommandKind::End}));
  }
  // An ended node transaction needs no more keepalives.
  if (opt_keepalive_processor_)
    for (const LocalNodeTransactionId& lnxid : ended)
      opt_keepalive_processor_->with_deadlines([&](OutboundTransactionKeepaliveDeadlines& deadlines) {
        remove_node_transaction_keepalives(deadlines, lnxid);
      });
  return out;
}

APIResult<std::vector<SharedOutboundTransactCommandParams>> OutboundTransactionManager::prepare_transact_commit_params(
    OutboundTransactionHandle handle) const {
  APIResult<const OutboundTransactionState*> state = staged_transaction_state(handle, Stage::End);
  if (!state) return err(std::move(state.error()));
  std::vector<SharedOutboundTransactCommandParams> out;
  out.reserve((*state)->record_states.size());
  for (const OutboundTransactionRecordState& record : (*state)->record_states) {
    APIResult<std::vector<CommandNodeTransaction>> targets =
        record.transaction_command_node(std::nullopt, [](const NodeTransaction& node) { return needs_commit(node); });
    if (!targets) return err(std::move(targets.error()));
    const uint64_t nothing_to_commit = record.node_transactions_by_id.size() - targets->size();
    out.push_back(std::make_shared<const OutboundTransactCommandParams>(
        OutboundTransactCommandParams{.node_transactions = std::move(*targets),
                                      .opt_seqs = std::nullopt,
                                      .opt_subkey = std::nullopt,
                                      .safety_selection = record.record_params.safety_selection,
                                      .record_key = record.opaque_record_key(),
                                      .opt_value = nullptr,
                                      .required_consensus_count = record.record_params.required_strict_consensus_count,
                                      .initial_consensus_count = nothing_to_commit,
                                      .command = TransactCommandKind::Commit}));
  }
  return out;
}

APIResult<SharedOutboundTransactCommandParams> OutboundTransactionManager::prepare_transact_get_params(
    OutboundTransactionHandle handle, const OpaqueRecordKey& record_key, uint32_t subkey) const {
  APIResult<const OutboundTransactionState*> state = staged_transaction_state(handle, Stage::Begin);
  if (!state) return err(std::move(state.error()));
  APIResult<const OutboundTransactionRecordState*> record = transact_command_record(**state, record_key, subkey);
  if (!record) return err(std::move(record.error()));
  APIResult<std::vector<CommandNodeTransaction>> targets = (*record)->transaction_command_node(std::nullopt);
  if (!targets) return err(std::move(targets.error()));
  return std::make_shared<const OutboundTransactCommandParams>(
      OutboundTransactCommandParams{.node_transactions = std::move(*targets),
                                    .opt_seqs = std::nullopt,
                                    .opt_subkey = subkey,
                                    .safety_selection = (*record)->record_params.safety_selection,
                                    .record_key = (*record)->opaque_record_key(),
                                    .opt_value = nullptr,
                                    .required_consensus_count = internal_config().network.dht.get_value_count,
                                    .initial_consensus_count = 0,
                                    .command = TransactCommandKind::Get});
}

APIResult<SharedOutboundTransactCommandParams> OutboundTransactionManager::prepare_transact_set_params(
    OutboundTransactionHandle handle, const OpaqueRecordKey& record_key, uint32_t subkey,
    SharedSignedValue value) const {
  APIResult<const OutboundTransactionState*> state = staged_transaction_state(handle, Stage::Begin);
  if (!state) return err(std::move(state.error()));
  APIResult<const OutboundTransactionRecordState*> record = transact_command_record(**state, record_key, subkey);
  if (!record) return err(std::move(record.error()));
  APIResult<std::vector<CommandNodeTransaction>> targets = (*record)->transaction_command_node(
      std::nullopt, [](const NodeTransaction& node) { return node.stage == Stage::Begin; });
  if (!targets) return err(std::move(targets.error()));
  return std::make_shared<const OutboundTransactCommandParams>(OutboundTransactCommandParams{
      .node_transactions = std::move(*targets),
      .opt_seqs = std::nullopt,
      .opt_subkey = subkey,
      .safety_selection = (*record)->record_params.safety_selection,
      .record_key = (*record)->opaque_record_key(),
      .opt_value = std::move(value),
      .required_consensus_count = (*record)->record_params.required_strict_consensus_count,
      .initial_consensus_count = 0,
      .command = TransactCommandKind::Set});
}

APIResult<void> OutboundTransactionManager::record_transact_begin_results(
    std::vector<OutboundTransactBeginResult> results) {
  const std::size_t required = internal_config().network.dht.set_value_count;
  for (OutboundTransactBeginResult& result : results) {
    APIResult<OutboundTransactionState*> state = transaction_state_lookup_mut(result.params->transaction_handle);
    if (!state) return err(std::move(state.error()));
    for (AllocatedRouteRef& ref : result.route_refs) (*state)->route_refs.push_back(std::move(ref));
    result.route_refs.clear();

    const OpaqueRecordKey key = result.params->record_params.opaque_record_key();
    OutboundTransactionRecordState* record = (*state)->record_state(key);
    if (record == nullptr)
      return err(LumerkAPIError::internal("missing record during begin results recording: " + key.to_string()));
    const std::size_t count = record->node_transactions_by_id.size();
    if (count < required)
      return err(LumerkAPIError::try_again("did not get consensus of transaction ids in begin (rec=" + key.to_string() +
                                           ", count=" + std::to_string(count) +
                                           ", required_consensus=" + std::to_string(required) + ")"));
    // The descriptor first: without one the record cannot agree on Begin.
    if (APIResult<void> stored = record->set_descriptor(std::move(result.descriptor)); !stored)
      return err(std::move(stored.error()));
    if (APIResult<void> stored = record->set_begin_network_seqs(std::move(result.seqs)); !stored)
      return err(std::move(stored.error()));
    const std::optional<StageConsensus> consensus = record->stage_consensus();
    if (!consensus || !consensus->opt_stage)
      return err(LumerkAPIError::generic("record " + key.to_string() +
                                         " has no stage consensus during begin results recording"));
    if (*consensus->opt_stage != Stage::Begin)
      return err(LumerkAPIError::generic("record " + key.to_string() + " has stage consensus " +
                                         to_string(*consensus->opt_stage) +
                                         " during begin results recording, wanted Begin"));
  }
  return {};
}

}  // namespace lumerk
