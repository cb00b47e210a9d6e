// The offline write queue's operations on the storage manager's map.
#include "lumerk_core/storage_manager/offline_subkey_write_queue.h"

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

std::string WorkItem::debug_text() const {
  return "WorkItem { opaque_record_key: " + opaque_record_key.to_string() +
         ", safety_selection: " + safety_selection.debug_text() + ", subkeys: " + subkeys.debug_text() + " }";
}

void StorageManager::add_offline_subkey_write(const OpaqueRecordKey& record_key, uint32_t subkey,
                                              SafetySelection safety_selection) {
  std::lock_guard lock(inner_mutex_);
  OfflineSubkeyWriteMap& writes = inner_.offline_subkey_writes;
  // An existing entry keeps its safety selection and becomes the most
  // recent one.
  const OfflineSubkeyWrite* existing = writes.find(record_key);
  OfflineSubkeyWrite entry = existing ? *existing : OfflineSubkeyWrite{std::move(safety_selection), {}, {}};
  entry.subkeys.insert(subkey, subkey);
  writes.insert_at_end(record_key, std::move(entry));
}

void StorageManager::remove_offline_subkey_write(StorageManagerInner& inner, const OpaqueRecordKey& record_key,
                                                 uint32_t subkey) const {
  OfflineSubkeyWrite* entry = inner.offline_subkey_writes.find(record_key);
  if (entry == nullptr) return;
  entry->subkeys = entry->subkeys.difference(ValueSubkeyRangeSet::single(subkey));
  if (!entry->subkeys.empty() || !entry->subkeys_in_flight.empty()) return;
  core_log(log::Level::Debug, kLogFacility, log_key(),
           [&] { return "Dropped offline write " + record_key.to_string(); });
  drop_offline_subkey_write(inner, record_key);
}

void StorageManager::drop_offline_subkey_write(StorageManagerInner& inner, const OpaqueRecordKey& record_key) const {
  inner.offline_subkey_writes.erase(record_key);
  // Dropping the signals wakes the waiting flushes.
  inner.offline_write_waiters.erase(record_key);
}

void StorageManager::withdraw_offline_write_not_applied(StorageManagerInner& inner, const OpaqueRecordKey& record_key,
                                                        uint32_t subkey, ValueSeqNum network_seq) const {
  inner.offline_writes_not_applied[record_key][subkey] = network_seq;
  remove_offline_subkey_write(inner, record_key, subkey);
}

void StorageManager::forget_offline_write_not_applied(const OpaqueRecordKey& record_key, uint32_t subkey) {
  std::lock_guard lock(inner_mutex_);
  auto it = inner_.offline_writes_not_applied.find(record_key);
  if (it == inner_.offline_writes_not_applied.end()) return;
  it->second.erase(subkey);
  if (it->second.empty()) inner_.offline_writes_not_applied.erase(it);
}

std::optional<WorkItem> StorageManager::next_offline_work_item() {
  std::lock_guard lock(inner_mutex_);
  for (auto& [record_key, entry] : inner_.offline_subkey_writes) {
    if (entry.subkeys_in_flight.len() >= kMaxOfflineSubkeysInFlight) continue;
    // The lowest pending subkey that is not in flight already.
    const std::optional<uint32_t> subkey = entry.subkeys.difference(entry.subkeys_in_flight).nth(0);
    if (!subkey) continue;
    const ValueSubkeyRangeSet claimed = ValueSubkeyRangeSet::single(*subkey);
    entry.subkeys = entry.subkeys.difference(claimed);
    entry.subkeys_in_flight.insert(*subkey, *subkey);
    return WorkItem{record_key, entry.safety_selection, claimed};
  }
  return std::nullopt;
}

}  // namespace lumerk
