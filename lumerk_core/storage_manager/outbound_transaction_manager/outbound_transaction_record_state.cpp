#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_record_state.h"

#include "lumerk_core/routing_table/bucket_entry_inner.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

OutboundTransactionRecordState::OutboundTransactionRecordState(TransactionRegistry registry,
                                                               OutboundTransactionRecordParams params, Timestamp now)
    : opt_registry(std::move(registry)), record_params(std::move(params)), created_ts(now) {}

APIResult<NodeTransaction*> OutboundTransactionRecordState::add_node_transaction(LocalNodeTransactionId lnxid,
                                                                                 const NodeTransactionParams& params) {
  const CryptoKind kind = record_params.record_key.kind();
  std::optional<NodeId> found_id =
      params.node_ref.operate([&](const BucketEntryInner& e) { return e.node_ids().typed_group_get(kind); });
  const NodeId node_id = unwrap_or_log_with_message(std::move(found_id), "node has no node id of the record's kind");

  for (const auto& [id, node] : node_transactions_by_id) {
    if (node.rnxid.xid == params.xid && node.rnxid.node_id == node_id)
      return err(LumerkAPIError::internal("node transaction already exists: lnxid=" + id.to_string() +
                                          ", rnxid=" + node.rnxid.to_string()));
  }
  const TransactionRegistry& registry = unwrap_or_log_with_message(opt_registry, "record state without registry");
  if (node_transactions_by_id.contains(lnxid))
    return err(LumerkAPIError::internal("node transaction already exists"));

  const Timestamp now = raw_timestamp();
  NodeTransaction node{.opt_registry = registry,
                       .rnxid = RemoteNodeTransactionId{node_id, params.xid},
                       .node_ref = params.node_ref,
                       .opt_expiration = params.expiration,
                       .created_ts = now,
                       .stage_ts = now,
                       .stage = OutboundTransactionStage::Begin,
                       .current_values = {},
                       .updated_values = {},
                       .opt_last_rtt = params.opt_rtt,
                       .begin_seqs = params.begin_seqs};
  auto [it, inserted] = node_transactions_by_id.emplace(lnxid, std::move(node));
  return &it->second;
}

std::map<OutboundTransactionStage, LocalNodeTransactionIdSet>
OutboundTransactionRecordState::node_transaction_ids_by_stage() const {
  std::map<OutboundTransactionStage, LocalNodeTransactionIdSet> out;
  for (const auto& [id, node] : node_transactions_by_id) out[node.stage].insert(id);
  return out;
}

LocalNodeTransactionIdSet OutboundTransactionRecordState::rollback_node_transaction_ids() const {
  LocalNodeTransactionIdSet out;
  for (const auto& [id, node] : node_transactions_by_id)
    if (node.stage != OutboundTransactionStage::Rollback && node.stage != OutboundTransactionStage::Commit)
      out.insert(id);
  return out;
}

std::optional<StageConsensus> OutboundTransactionRecordState::stage_consensus() const {
  using Stage = OutboundTransactionStage;
  if (node_transactions_by_id.empty()) return std::nullopt;
  const auto by_stage = node_transaction_ids_by_stage();
  const std::size_t required = record_params.required_strict_consensus_count;

  std::optional<Stage> agreed;
  bool several = false;
  for (const auto& [stage, ids] : by_stage) {
    if (ids.size() < required) continue;
    if (agreed) several = true;
    agreed = stage;
  }
  Stage stage = (!agreed || several) ? Stage::Failed : *agreed;
  if ((stage == Stage::Begin || stage == Stage::End) && !descriptor) stage = Stage::Failed;
  auto has = [&](Stage s) { return by_stage.contains(s); };
  if ((stage == Stage::Begin && (has(Stage::End) || has(Stage::Commit))) || (stage == Stage::End && has(Stage::Commit)))
    stage = Stage::Failed;

  auto ids_at = [&](std::initializer_list<Stage> stages) {
    LocalNodeTransactionIdSet out;
    for (Stage s : stages) {
      auto it = by_stage.find(s);
      if (it != by_stage.end()) out.insert(it->second.begin(), it->second.end());
    }
    return out;
  };
  StageConsensus out{stage, {}, {}};
  switch (stage) {
    case Stage::Failed:
    case Stage::Rollback:
    case Stage::Commit:
      out.rollback_node_ids = rollback_node_transaction_ids();
      break;
    case Stage::Begin:
      out.rollback_node_ids = ids_at({Stage::Failed});
      out.out_of_step_node_ids = ids_at({Stage::Failed, Stage::Rollback});
      break;
    case Stage::End:
      out.rollback_node_ids = ids_at({Stage::Failed, Stage::Begin});
      out.out_of_step_node_ids = ids_at({Stage::Failed, Stage::Begin, Stage::Rollback});
      break;
  }
  return out;
}

void OutboundTransactionRecordState::reattach(const TransactionRegistry& registry, const RoutingTable& routing_table,
                                              Timestamp now) {
  opt_registry = registry;
  for (auto it = node_transactions_by_id.begin(); it != node_transactions_by_id.end();) {
    NodeTransaction& node = it->second;
    std::optional<NodeRef> found;
    if (node.opt_expiration && *node.opt_expiration >= now) {
      auto looked_up = routing_table.lookup_node_ref(node.rnxid.node_id);
      if (looked_up) found = std::move(*looked_up);
    }
    if (!found) {
      it = node_transactions_by_id.erase(it);
      continue;
    }
    node.opt_registry = registry;
    node.node_ref = std::move(*found);
    ++it;
  }
}

}  // namespace lumerk
