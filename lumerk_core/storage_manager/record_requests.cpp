// What the storage manager keeps about its local records beside the
// stores' own state: the rehydration requests, and the nodes that answered
// a fanout about a record (the one wrapper over the local store's
// per-node update that every fanout's caller uses).
#include <algorithm>

#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

void StorageManager::add_rehydration_request(const OpaqueRecordKey& key, ValueSubkeyRangeSet subkeys,
                                             uint64_t consensus_count) {
  log(log::Level::Debug, "Adding rehydration request: " + key.to_string() + " " + subkeys.debug_text());
  with_inner([&](StorageManagerInner& inner) {
    auto [it, added] = inner.rehydration_requests.try_emplace(key, RehydrationRequest{subkeys, consensus_count});
    if (added) return;
    RehydrationRequest& request = it->second;
    request.subkeys = request.subkeys.union_with(subkeys);
    request.consensus_count = std::max(request.consensus_count, consensus_count);
  });
}

APIResult<bool> StorageManager::apply_fanout_results(const OpaqueRecordKey& key,
                                                     std::span<const SubkeysFanoutResult> results, bool is_set,
                                                     std::size_t consensus_width) const {
  std::optional<LocalRecordStore> store = local_record_store();
  if (!store) return err(LumerkAPIError::not_initialized());
  return store->update_per_node_details(key, results, is_set, raw_timestamp(), consensus_width);
}

}  // namespace lumerk
