// The record operations run under the record accessor: the per-node
// details of a local record, its transaction membership, the subkey layout,
// the schema with the owner, and the two inspections.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_core/rpc_processor/fanout/fanout_call.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"

namespace lumerk {

namespace {

// The most subkeys one inspection covers.
constexpr uint64_t kMaxInspectSubkeys = 1024;

// Keeps the `keep_count` most recently seen nodes; among equal times the
// node closer to the record key first.
void prune_nodes(std::unordered_map<NodeId, PerNodeRecordDetail>& nodes, const OpaqueRecordKey& key,
                 std::size_t keep_count) {
  if (nodes.size() <= keep_count) return;
  struct Ranked {
    Timestamp last_seen;
    HashDistance distance;
    NodeId id;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(nodes.size());
  for (const auto& [id, detail] : nodes)
    ranked.push_back(Ranked{detail.last_seen, hash_coordinate_distance(id.bytes(), key.bytes()), id});
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.last_seen != b.last_seen) return a.last_seen > b.last_seen;
    return a.distance < b.distance;
  });
  for (std::size_t i = keep_count; i < ranked.size(); ++i) nodes.erase(ranked[i].id);
}

}  // namespace

template <class Detail>
APIResult<std::optional<SubkeyLayout>> RecordStoreInner<Detail>::subkey_layout(const OpaqueRecordKey& key) {
  return with_record_mut(key, [](const Record<Detail>& r) {
    // A stored record has at least one subkey (its row does not read
    // otherwise).
    return SubkeyLayout{static_cast<uint32_t>(r.subkey_count) - 1, r.stored_subkeys};
  });
}

template <class Detail>
APIResult<bool> RecordStore<Detail>::update_per_node_details(
    const OpaqueRecordKey& key, std::span<const SubkeysFanoutResult> results, bool is_set, Timestamp cur_ts,
    std::size_t keep_count) const requires std::is_same_v<Detail, LocalRecordDetail> {
  // The node ids are read before the lock: each takes its entry's lock.
  std::vector<std::pair<NodeId, const ValueSubkeyRangeSet*>> seen;
  for (const auto& [subkeys, result] : results)
    for (const NodeRef& node : result.value_nodes)
      if (auto id = node.node_ids().typed_group_get(key.kind())) seen.emplace_back(std::move(*id), &subkeys);

  auto found = with_record_mut(key, [&](Record<Detail>& r) {
    auto& nodes = r.detail.nodes;
    for (const auto& [id, subkeys] : seen) {
      PerNodeRecordDetail& detail = nodes[id];
      if (is_set || detail.last_set == 0) detail.last_set = cur_ts;
      detail.last_seen = cur_ts;
      detail.subkeys = detail.subkeys.union_with(*subkeys);
    }
    prune_nodes(nodes, key, keep_count);
  });
  if (!found) return err(std::move(found.error()));
  return found->has_value();
}

template <class Detail>
APIResult<bool> RecordStore<Detail>::set_transaction_membership(
    const OpaqueRecordKey& key, const std::vector<OpaqueRecordKey>& record_set,
    const KeyPair& operation_signer) const requires std::is_same_v<Detail, LocalRecordDetail> {
  auto found = with_record_mut(key, [&](Record<Detail>& r) {
    r.detail.transaction_membership = TransactionMembership{record_set, operation_signer};
  });
  if (!found) return err(std::move(found.error()));
  return found->has_value();
}

template <class Detail>
APIResult<bool> RecordStore<Detail>::clear_transaction_membership(
    const OpaqueRecordKey& key) const requires std::is_same_v<Detail, LocalRecordDetail> {
  auto found = with_record_mut(key, [](Record<Detail>& r) { r.detail.transaction_membership.reset(); });
  if (!found) return err(std::move(found.error()));
  return found->has_value();
}

template <class Detail>
APIResult<std::optional<SchemaAndOwner>> RecordStore<Detail>::schema_and_owner(
    const OpaqueRecordKey& key) const requires std::is_same_v<Detail, RemoteRecordDetail> {
  // The schema is decoded outside the lock.
  auto found = with_record_mut(key, [](const Record<Detail>& r) { return r.descriptor; });
  if (!found) return err(std::move(found.error()));
  if (!*found) return std::optional<SchemaAndOwner>();
  auto schema = stored_record_schema(*settings_, key, **found);
  if (!schema) return err(std::move(schema.error()));
  return SchemaAndOwner{std::move(*schema), (**found)->owner};
}

template <class Detail>
APIResult<std::optional<std::optional<InspectResult>>> RecordStore<Detail>::inspect_for_question(
    const LumerkComponentRegistry& registry, const OpaqueRecordKey& key, const ValueSubkeyRangeSet& subkeys,
    bool want_descriptor) const requires std::is_same_v<Detail, RemoteRecordDetail> {
  return inspect(registry, key, subkeys, want_descriptor);
}

template <class Detail>
APIResult<std::optional<std::optional<InspectResult>>> RecordStore<Detail>::inspect_local(
    const LumerkComponentRegistry& registry, const OpaqueRecordKey& key, const ValueSubkeyRangeSet& subkeys,
    bool want_descriptor) const requires std::is_same_v<Detail, LocalRecordDetail> {
  return inspect(registry, key, subkeys, want_descriptor);
}

template <class Detail>
APIResult<std::optional<std::optional<InspectResult>>> RecordStore<Detail>::inspect(
    const LumerkComponentRegistry& registry, const OpaqueRecordKey& key, const ValueSubkeyRangeSet& subkeys,
    bool want_descriptor) const {
  using Inspection = std::optional<std::optional<InspectResult>>;
  struct Parts {
    ValueSubkeyRangeSet subkeys;
    std::vector<std::optional<ValueSeqNum>> seqs;
    std::shared_ptr<const SignedValueDescriptor> descriptor;
  };
  auto found = with_record_mut(key, [&](const Record<Detail>& r) -> APIResult<std::optional<Parts>> {
    auto schema = stored_record_schema(*settings_, key, r.descriptor);
    if (!schema) return err(std::move(schema.error()));
    Parts parts{schema->truncate_subkeys(subkeys, kMaxInspectSubkeys), {}, nullptr};
    if (parts.subkeys.empty()) return std::optional<Parts>();
    if (want_descriptor) parts.descriptor = r.descriptor;
    parts.seqs.reserve(parts.subkeys.len());
    for (const auto& [first, last] : parts.subkeys.ranges()) {
      for (uint64_t subkey = first; subkey <= last; ++subkey) {
        if (subkey >= r.subkey_count)
          return err(LumerkAPIError::invalid_argument("subkey out of range", "subkey", subkey));
        const ValueSeqNum seq = subkey < r.subkey_seqs.size() ? r.subkey_seqs[subkey] : kNoValueSeqNum;
        parts.seqs.push_back(seq == kNoValueSeqNum ? std::nullopt : std::optional<ValueSeqNum>(seq));
      }
    }
    return std::optional<Parts>(std::move(parts));
  });
  if (!found) return err(std::move(found.error()));
  if (!*found) return Inspection();
  if (!**found) return err(std::move((**found).error()));
  std::optional<Parts>& parts = ***found;
  if (!parts) return Inspection(std::optional<InspectResult>());
  auto checked = check_subkey_results(registry, subkeys, "inspect_record", std::move(parts->subkeys),
                                      std::move(parts->seqs), std::move(parts->descriptor));
  if (!checked) return err(std::move(checked.error()));
  return Inspection(std::optional<InspectResult>(std::move(*checked)));
}

template APIResult<std::optional<SubkeyLayout>> RecordStoreInner<LocalRecordDetail>::subkey_layout(
    const OpaqueRecordKey&);
template APIResult<std::optional<SubkeyLayout>> RecordStoreInner<RemoteRecordDetail>::subkey_layout(
    const OpaqueRecordKey&);
template APIResult<bool> RecordStore<LocalRecordDetail>::update_per_node_details(const OpaqueRecordKey&,
                                                                                 std::span<const SubkeysFanoutResult>,
                                                                                 bool, Timestamp, std::size_t) const;
template APIResult<bool> RecordStore<LocalRecordDetail>::set_transaction_membership(const OpaqueRecordKey&,
                                                                                    const std::vector<OpaqueRecordKey>&,
                                                                                    const KeyPair&) const;
template APIResult<bool> RecordStore<LocalRecordDetail>::clear_transaction_membership(const OpaqueRecordKey&) const;
template APIResult<std::optional<SchemaAndOwner>> RecordStore<RemoteRecordDetail>::schema_and_owner(
    const OpaqueRecordKey&) const;
template APIResult<std::optional<std::optional<InspectResult>>> RecordStore<RemoteRecordDetail>::inspect_for_question(
    const LumerkComponentRegistry&, const OpaqueRecordKey&, const ValueSubkeyRangeSet&, bool) const;
template APIResult<std::optional<std::optional<InspectResult>>> RecordStore<RemoteRecordDetail>::inspect(
    const LumerkComponentRegistry&, const OpaqueRecordKey&, const ValueSubkeyRangeSet&, bool) const;
template APIResult<std::optional<std::optional<InspectResult>>> RecordStore<LocalRecordDetail>::inspect(
    const LumerkComponentRegistry&, const OpaqueRecordKey&, const ValueSubkeyRangeSet&, bool) const;
template APIResult<std::optional<std::optional<InspectResult>>> RecordStore<LocalRecordDetail>::inspect_local(
    const LumerkComponentRegistry&, const OpaqueRecordKey&, const ValueSubkeyRangeSet&, bool) const;

}  // namespace lumerk
