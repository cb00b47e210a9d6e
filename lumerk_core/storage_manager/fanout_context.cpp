// The record fanout context, and the clearing of a record's transaction
// membership before a plain get or set.
#include "lumerk_core/storage_manager/fanout_context.h"

#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

APIResult<std::optional<std::vector<NodeRef>>> fanout_context_for_record(const StorageManager& storage_manager,
                                                                         const OpaqueRecordKey& key) {
  const std::optional<LocalRecordStore> store = storage_manager.local_record_store();
  if (!store) return err(LumerkAPIError::not_initialized());
  const std::shared_ptr<RoutingTable> routing_table = registry_component<RoutingTable>(storage_manager.registry());
  const Timestamp cur_ts = raw_timestamp();

  auto inner = store->lock_inner();
  // A peek: the record's place in the use order stays.
  const Record<LocalRecordDetail>* record = inner->record_index.record_cache.peek(RecordTableKey{key});
  if (record == nullptr) return std::optional<std::vector<NodeRef>>();
  std::vector<NodeRef> nodes;
  nodes.reserve(record->detail.nodes.size());
  for (const auto& [node_id, per_node] : record->detail.nodes) {
    Result<std::optional<NodeRef>, ErrorReport> found = routing_table->lookup_node_ref(node_id);
    if (!found || !*found) continue;
    const BucketEntryState state = (*found)->state(cur_ts);
    if (state == BucketEntryState::Punished || state == BucketEntryState::Dead) continue;
    nodes.push_back(std::move(**found));
  }
  return std::optional<std::vector<NodeRef>>(std::move(nodes));
}

APIResult<void> StorageManager::clear_transaction_membership(const OpaqueRecordKey& key) const {
  const std::optional<LocalRecordStore> store = local_record_store();
  if (!store) return err(LumerkAPIError::not_initialized());
  // The first update only touches the record; a record outside any
  // transaction is not written a second time.
  APIResult<std::optional<bool>> member = store->with_record_mut(
      key, [](const Record<LocalRecordDetail>& r) { return r.detail.transaction_membership.has_value(); });
  if (!member) return err(std::move(member.error()));
  if (!*member || !**member) return {};
  APIResult<bool> cleared = store->clear_transaction_membership(key);
  if (!cleared) return err(std::move(cleared.error()));
  return {};
}

}  // namespace lumerk
