// What the storage manager keeps about its local records beside the
// stores' own state: the rehydration requests (and the rehydrations served
// lately, which a record's next opens leave out), and the nodes that answered
// a fanout about a record (the one wrapper over the local store's
// per-node update that every fanout's caller uses).
#include <algorithm>
#include <utility>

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

bool StorageManager::request_rehydration_on_open(const OpaqueRecordKey& key, ValueSubkeyRangeSet subkeys,
                                                 uint64_t consensus_count) {
  const Timestamp now = monotonic_timestamp();
  const bool served_lately = with_inner([&](const StorageManagerInner& inner) {
    const auto it = inner.served_rehydrations.find(key);
    if (it == inner.served_rehydrations.end()) return false;
    const ServedRehydration& served = it->second;
    return now >= served.served_at && now - served.served_at < kServedRehydrationStandsUs &&
           served.consensus_count >= consensus_count && subkeys.difference(served.subkeys).empty();
  });
  if (served_lately) {
    log(log::Level::Debug, "Rehydration served lately, not requested again: " + key.to_string());
    return false;
  }
  add_rehydration_request(key, std::move(subkeys), consensus_count);
  return true;
}

void StorageManager::note_rehydration_served(const OpaqueRecordKey& key, ValueSubkeyRangeSet subkeys,
                                             uint64_t consensus_count) {
  const Timestamp now = monotonic_timestamp();
  with_inner([&](StorageManagerInner& inner) {
    std::erase_if(inner.served_rehydrations, [&](const auto& entry) {
      return now < entry.second.served_at || now - entry.second.served_at >= kServedRehydrationStandsUs;
    });
    inner.served_rehydrations.insert_or_assign(key, ServedRehydration{now, std::move(subkeys), consensus_count});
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
