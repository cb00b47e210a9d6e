#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_record_state.h"

#include <algorithm>

#include "lumerk_core/routing_table/buckets/bucket_entry_inner.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/storage_manager/record_store/record.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

std::optional<ValueSeqNum> record_value_seq(const SharedSignedValue& value) {
  if (!value) return std::nullopt;
  return value->value_data.seq();
}

// The local value of `subkey` when the transaction began (null: none), or
// InvalidArgument for a subkey beyond the snapshot.
APIResult<SharedSignedValue> record_snapshot_value(const SharedRecordSnapshot& snapshot, uint32_t subkey) {
  if (!snapshot || subkey >= snapshot->all_value_data.size())
    return err(LumerkAPIError::invalid_argument("subkey out of range", "subkey", subkey));
  const std::optional<SharedRecordData>& slot = snapshot->all_value_data[subkey];
  if (!slot || !*slot) return SharedSignedValue{};
  return (*slot)->signed_value_data;
}

SharedSignedValue agreed_subkey_value(const OutboundTransactionConsensus& consensus, uint32_t subkey) {
  auto it = consensus.subkey_consensus.find(subkey);
  return it == consensus.subkey_consensus.end() ? nullptr : it->second.opt_value;
}

}  // namespace

bool has_newer_updated_value(const NodeTransaction& node) {
  for (const auto& [subkey, updated] : node.updated_values) {
    const std::optional<ValueSeqNum> updated_seq = record_value_seq(updated);
    if (!updated_seq) continue;
    auto current = node.current_values.find(subkey);
    if (current == node.current_values.end()) return true;
    const std::optional<ValueSeqNum> current_seq = record_value_seq(current->second);
    if (!current_seq || *current_seq < *updated_seq) return true;
  }
  return false;
}

bool needs_commit(const NodeTransaction& node) {
  if (has_newer_updated_value(node)) return true;
  // An ended transaction the node keeps has values staged; one without
  // staged values is over on the node, which reports no expiration.
  return node.stage == OutboundTransactionStage::End && node.opt_expiration && *node.opt_expiration != 0;
}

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
  if (node_transactions_by_id.contains(lnxid)) return err(LumerkAPIError::internal("node transaction already exists"));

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
                       .begin_seqs = params.begin_seqs,
                       .opt_safety_selection = params.dest.get_safety_selection()};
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
    case Stage::Commit: out.rollback_node_ids = rollback_node_transaction_ids(); break;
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

APIResult<void> OutboundTransactionRecordState::set_descriptor(
    std::shared_ptr<const SignedValueDescriptor> new_descriptor) {
  if (!new_descriptor) return err(LumerkAPIError::internal("missing descriptor"));
  APIResult<DHTSchema> decoded = DHTSchema::decode(new_descriptor->schema_data);
  if (!decoded) return err(std::move(decoded.error()));
  if (descriptor && descriptor != new_descriptor && !(*descriptor == *new_descriptor))
    return err(LumerkAPIError::internal("mismatched descriptor " + record_detail::descriptor_debug_text(*descriptor) +
                                        " != " + record_detail::descriptor_debug_text(*new_descriptor)));
  descriptor = std::move(new_descriptor);
  schema = std::move(*decoded);
  return {};
}

APIResult<void> OutboundTransactionRecordState::set_begin_network_seqs(std::vector<std::optional<ValueSeqNum>> seqs) {
  if (!schema) return err(LumerkAPIError::internal("should have schema before seqs"));
  const std::size_t subkey_count = schema->subkey_count();
  if (seqs.size() != subkey_count)
    return err(LumerkAPIError::internal("mismatched subkey count " + std::to_string(seqs.size()) +
                                        " != " + std::to_string(subkey_count)));
  if (begin_network_seqs.empty()) {
    begin_network_seqs = std::move(seqs);
    return {};
  }
  if (begin_network_seqs.size() != seqs.size())
    return err(LumerkAPIError::internal("mismatched subkey count that should have been verified already " +
                                        std::to_string(seqs.size()) +
                                        " != " + std::to_string(begin_network_seqs.size())));
  for (std::size_t i = 0; i < seqs.size(); ++i)
    if (seqs[i] && (!begin_network_seqs[i] || *begin_network_seqs[i] < *seqs[i])) begin_network_seqs[i] = seqs[i];
  return {};
}

APIResult<std::vector<CommandNodeTransaction>> OutboundTransactionRecordState::transaction_command_node(
    const std::optional<LocalNodeTransactionIdSet>& ids,
    const std::function<bool(const NodeTransaction&)>& predicate) const {
  LocalNodeTransactionIdSet chosen;
  if (!ids) {
    for (const auto& [id, node] : node_transactions_by_id) chosen.insert(id);
  } else {
    for (const LocalNodeTransactionId& id : *ids) {
      if (!node_transactions_by_id.contains(id))
        return err(LumerkAPIError::internal("tried to get command node for transaction id " + id.to_string() +
                                            " not in record " + opaque_record_key().to_string()));
    }
    chosen = *ids;
  }
  return collect_command_node_transactions(node_transactions_by_id, chosen, predicate);
}

std::size_t OutboundTransactionRecordState::count_begin_seqs_at_least(uint32_t subkey,
                                                                      std::optional<ValueSeqNum> seq) const {
  if (!seq) return node_transactions_by_id.size();
  return static_cast<std::size_t>(
      std::count_if(node_transactions_by_id.begin(), node_transactions_by_id.end(), [&](const auto& entry) {
        const std::vector<std::optional<ValueSeqNum>>& begin_seqs = entry.second.begin_seqs;
        return subkey < begin_seqs.size() && begin_seqs[subkey] && *begin_seqs[subkey] >= *seq;
      }));
}

ConsensusExpiration OutboundTransactionRecordState::consensus_expiration() const {
  std::vector<Timestamp> expirations;
  for (const auto& [id, node] : node_transactions_by_id) {
    if (node.stage != OutboundTransactionStage::Begin && node.stage != OutboundTransactionStage::End) continue;
    if (node.opt_expiration) expirations.push_back(*node.opt_expiration);
  }
  if (expirations.empty()) return ConsensusExpiration::no_expiration();
  const std::size_t required = record_params.required_strict_consensus_count;
  if (expirations.size() < required) return ConsensusExpiration::insufficient();
  std::sort(expirations.begin(), expirations.end());
  return ConsensusExpiration::at_time(expirations[expirations.size() - required]);
}

APIResult<std::vector<std::pair<uint32_t, SharedSignedValue>>> OutboundTransactionRecordState::changed_subkey_values()
    const {
  std::vector<std::pair<uint32_t, SharedSignedValue>> out;
  if (!schema) return out;
  const std::size_t subkey_count = schema->subkey_count();
  for (std::size_t i = 0; i < subkey_count; ++i) {
    const auto subkey = static_cast<uint32_t>(i);
    if (SharedSignedValue updated = agreed_subkey_value(updated_consensus, subkey)) {
      out.emplace_back(subkey, std::move(updated));
      continue;
    }
    SharedSignedValue current = agreed_subkey_value(current_consensus, subkey);
    if (!current) continue;
    APIResult<SharedSignedValue> local = record_snapshot_value(record_params.local_snapshot, subkey);
    if (!local) return err(std::move(local.error()));
    if (!*local) {
      out.emplace_back(subkey, std::move(current));
      continue;
    }
    const std::optional<ValueSeqNum> current_seq = record_value_seq(current);
    const std::optional<ValueSeqNum> local_seq = record_value_seq(*local);
    if (current_seq && (!local_seq || *local_seq < *current_seq)) out.emplace_back(subkey, std::move(current));
  }
  return out;
}

APIResult<std::pair<SharedSignedValue, std::shared_ptr<const SignedValueDescriptor>>>
OutboundTransactionRecordState::transaction_subkey_value(uint32_t subkey) const {
  std::shared_ptr<const SignedValueDescriptor> descriptor_copy = descriptor;
  APIResult<SharedSignedValue> local = record_snapshot_value(record_params.local_snapshot, subkey);
  if (!local) return err(std::move(local.error()));
  SharedSignedValue agreed = agreed_subkey_value(current_consensus, subkey);
  SharedSignedValue chosen;
  if (*local && agreed) {
    const std::optional<ValueSeqNum> local_seq = record_value_seq(*local);
    const std::optional<ValueSeqNum> agreed_seq = record_value_seq(agreed);
    chosen = (!local_seq || (agreed_seq && *agreed_seq >= *local_seq)) ? agreed : *local;
  } else {
    chosen = *local ? *local : agreed;
  }
  return std::make_pair(std::move(chosen), std::move(descriptor_copy));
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
