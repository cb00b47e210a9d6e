// Inspection of a record held by an open transaction, from what the
// transaction saw at begin, and the count of its nodes by begin sequence
// number.
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_manager.h"
#include "lumerk_core/storage_manager/record_store/record.h"

namespace lumerk {

namespace {

// The greater of two numbers, `b` on a tie; an absent one is the lesser.
std::optional<ValueSeqNum> inspect_newer_seq(std::optional<ValueSeqNum> a, std::optional<ValueSeqNum> b) {
  return compare_seqs(a, b) > 0 ? a : b;
}

}  // namespace

APIResult<RecordReport> OutboundTransactionManager::inspect_transaction_record(
    OutboundTransactionHandle handle, const OpaqueRecordKey& record_key,
    const std::optional<ValueSubkeyRangeSet>& subkeys, InspectScope scope) const {
  APIResult<const OutboundTransactionState*> state = transaction_state_lookup(handle);
  if (!state) return err(std::move(state.error()));
  if (APIResult<void> staged = check_transaction_stage(**state, OutboundTransactionStage::Begin); !staged)
    return err(std::move(staged.error()));
  const OutboundTransactionRecordState* record = (*state)->record_state(record_key);
  if (record == nullptr)
    return err(
        LumerkAPIError::invalid_argument("record not in transaction", "opaque_record_key", record_key.to_string()));
  if (!record->schema) return err(LumerkAPIError::internal("no schema for transaction"));

  ValueSubkeyRangeSet in_schema;
  if (const std::size_t count = record->schema->subkey_count(); count > 0)
    in_schema.insert(0, static_cast<uint32_t>(count - 1));
  ValueSubkeyRangeSet inspected = in_schema.intersection(subkeys ? *subkeys : ValueSubkeyRangeSet::full());

  const SharedRecordSnapshot& snapshot = record->record_params.local_snapshot;
  std::vector<std::optional<ValueSeqNum>> local_seqs;
  std::vector<std::optional<ValueSeqNum>> network_seqs;
  for (const auto& [first, last] : inspected.ranges()) {
    for (uint64_t s = first; s <= last; ++s) {
      const auto subkey = static_cast<uint32_t>(s);
      if (!snapshot || subkey >= snapshot->all_value_data.size())
        return err(LumerkAPIError::invalid_argument("subkey out of range", "subkey", subkey));
      const std::optional<SharedRecordData>& slot = snapshot->all_value_data[subkey];
      const std::optional<ValueSeqNum> local = slot && *slot ? (*slot)->value_data().seq()
                                                             : std::optional<ValueSeqNum>{};
      if (scope == InspectScope::Local) {
        local_seqs.push_back(local);
        network_seqs.push_back(std::nullopt);
        continue;
      }
      if (subkey >= record->begin_network_seqs.size()) return err(LumerkAPIError::internal("subkey out of range"));
      const std::optional<ValueSeqNum> network = record->begin_network_seqs[subkey];
      switch (scope) {
        case InspectScope::Local:
        case InspectScope::FreshGet:
        case InspectScope::FreshSet:
          local_seqs.push_back(local);
          network_seqs.push_back(network);
          break;
        case InspectScope::SeededGet:
          local_seqs.push_back(inspect_newer_seq(local, network));
          network_seqs.push_back(network);
          break;
        case InspectScope::SeededSet: {
          APIResult<ValueSeqNum> next = next_seq(local);
          if (!next) return err(std::move(next.error()));
          local_seqs.push_back(*next);
          network_seqs.push_back(inspect_newer_seq(network, *next));
          break;
        }
      }
    }
  }
  return check_inspect_result(std::move(inspected), ValueSubkeyRangeSet{}, std::move(local_seqs),
                              std::move(network_seqs));
}

APIResult<std::size_t> OutboundTransactionManager::count_nodes_with_begin_seq(OutboundTransactionHandle handle,
                                                                              const OpaqueRecordKey& record_key,
                                                                              uint32_t subkey,
                                                                              std::optional<ValueSeqNum> seq) const {
  APIResult<const OutboundTransactionState*> state = transaction_state_lookup(handle);
  if (!state) return err(std::move(state.error()));
  const OutboundTransactionRecordState* record = (*state)->record_state(record_key);
  if (record == nullptr)
    return err(
        LumerkAPIError::invalid_argument("record not in transaction", "opaque_record_key", record_key.to_string()));
  return record->count_begin_seqs_at_least(subkey, seq);
}

}  // namespace lumerk
