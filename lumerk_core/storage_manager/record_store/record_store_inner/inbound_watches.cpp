#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_watches.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "lumerk_core/logging/core_log.h"

namespace lumerk {

InboundWatchList* InboundWatches::record_watches_get(const OpaqueRecordKey& key) {
  auto it = record_watches.find(key);
  return it == record_watches.end() ? nullptr : &it->second;
}

const InboundWatchList* InboundWatches::record_watches_get(const OpaqueRecordKey& key) const {
  auto it = record_watches.find(key);
  return it == record_watches.end() ? nullptr : &it->second;
}

void InboundWatches::mark_record_changed(const OpaqueRecordKey& key) { changed_records.insert(key); }

APIResult<InboundWatchId> InboundWatches::push_watch(const OpaqueRecordKey& key, InboundWatchParameters params) {
  return push_inbound_watch(*this, key, std::move(params));
}

APIResult<InboundWatchResult> InboundWatches::add_watch(const RecordStoreLimits& limits, const OpaqueRecordKey& key,
                                                        InboundWatchParameters params,
                                                        const InboundWatchIsMember& is_member) {
  return add_inbound_watch(*this, limits, key, std::move(params), is_member);
}

namespace {

// The watch `id` in the record's list, or null.
const InboundWatch* listed_watch(const InboundWatches& watches, const OpaqueRecordKey& key, InboundWatchId id) {
  const InboundWatchList* list = watches.record_watches_get(key);
  if (list == nullptr) return nullptr;
  auto it = std::find_if(list->watches.begin(), list->watches.end(),
                         [id](const InboundWatch& watch) { return watch.id == id; });
  return it == list->watches.end() ? nullptr : &*it;
}

// Whether the allocator holds `id` for `key`.
bool id_held_for(const InboundWatches& watches, const OpaqueRecordKey& key, InboundWatchId id) {
  const auto& ids = watches.watch_id_allocator.all_watch_ids();
  auto owner = ids.find(id);
  return owner != ids.end() && owner->second == key;
}

}  // namespace

bool InboundWatches::watch_placed_by(const OpaqueRecordKey& key, InboundWatchId id, const MemberId& watcher) const {
  if (!id_held_for(*this, key, id)) return false;
  const InboundWatch* watch = listed_watch(*this, key, id);
  return watch != nullptr && watch->params.watcher_member_id == watcher;
}

APIResult<bool> InboundWatches::cancel_watch(const OpaqueRecordKey& key, InboundWatchId id, const MemberId& watcher) {
  if (!id_held_for(*this, key, id)) return false;
  // A listed watch of another watcher stays. One the list lacks is left to
  // remove_watch, which reports the tables' disagreement.
  const InboundWatch* watch = listed_watch(*this, key, id);
  if (watch != nullptr && watch->params.watcher_member_id != watcher) return false;
  if (APIResult<void> removed = remove_watch(id); !removed) return err(std::move(removed.error()));
  return true;
}

APIResult<void> InboundWatches::remove_watch(InboundWatchId id) { return remove_inbound_watch(*this, id); }

APIResult<InboundWatchResult> InboundWatches::update_watch(const OpaqueRecordKey& key, InboundWatchParameters params,
                                                           InboundWatchId id, const InboundWatchIsMember& is_member) {
  if (params.count == 0) return err(LumerkAPIError::internal("cancel watch should not have gotten here"));
  if (params.expiration == 0) {
    return err(LumerkAPIError::internal("zero expiration should have been resolved to max by now"));
  }
  const InboundWatchResult rejected{InboundWatchResult::Rejected{}};
  if (!watch_placed_by(key, id, params.watcher_member_id)) return rejected;
  InboundWatchList& list = *record_watches_get(key);
  // Moving onto a target its class already watches would let one watcher
  // hold two watches of one target, which admission refuses.
  const bool member = is_member(params.watcher_member_id);
  InboundWatch* updated = nullptr;
  for (InboundWatch& watch : list.watches) {
    if (watch.id == id) {
      if (updated == nullptr) updated = &watch;
      continue;
    }
    if (watch.params.target != params.target) continue;
    const bool in_class = member ? watch.params.watcher_member_id == params.watcher_member_id
                                 : !is_member(watch.params.watcher_member_id);
    if (in_class) return rejected;
  }
  // A pending change of a subkey no longer watched is not reported.
  updated->changed_subkeys = updated->changed_subkeys.intersection(params.subkeys);
  const Timestamp expiration = params.expiration;
  updated->params = std::move(params);
  return InboundWatchResult{InboundWatchResult::Changed{expiration}};
}

namespace {

// A changed record's place in the taking order: its kind and first eight
// bytes (big-endian, zero-padded) kept beside a pointer to the key, so the
// sort compares two integers and reaches the key's bytes only on a tie.
struct ChangedRecordOrder {
  uint64_t head = 0;
  uint32_t kind = 0;
  const OpaqueRecordKey* key = nullptr;
};

uint64_t leading_key_bytes(std::span<const uint8_t> bytes) {
  uint64_t head = 0;
  const std::size_t n = std::min<std::size_t>(bytes.size(), 8);
  for (std::size_t i = 0; i < n; ++i) head |= static_cast<uint64_t>(bytes[i]) << (56 - 8 * i);
  return head;
}

}  // namespace

std::vector<const OpaqueRecordKey*> InboundWatches::changed_records_in_order() const {
  std::vector<ChangedRecordOrder> order;
  order.reserve(changed_records.size());
  for (const OpaqueRecordKey& key : changed_records) {
    order.push_back(ChangedRecordOrder{leading_key_bytes(key.bytes()), key.kind().to_u32(), &key});
  }
  // Ascending record-key order. Within one kind, differing heads order the
  // keys as their bytes do (a zero pad sorts like the end of a shorter key);
  // anything else is left to the keys' own order.
  std::sort(order.begin(), order.end(), [](const ChangedRecordOrder& a, const ChangedRecordOrder& b) {
    if (a.kind == b.kind && a.head != b.head) return a.head < b.head;
    return *a.key < *b.key;
  });
  std::vector<const OpaqueRecordKey*> keys;
  keys.reserve(order.size());
  for (const ChangedRecordOrder& entry : order) keys.push_back(entry.key);
  return keys;
}

void InboundWatches::remove_exhausted_watches(const std::vector<InboundWatchId>& ids, std::string_view log_key) {
  for (InboundWatchId id : ids) {
    if (APIResult<void> removed = remove_watch(id); !removed) {
      core_log(log::Level::Error, "stor", log_key, removed.error().to_string());
    }
  }
}

std::vector<PendingValueChange> InboundWatches::take_changes(std::string_view log_key) {
  std::vector<PendingValueChange> changes;
  changes.reserve(changed_records.size());
  take_changes_each(log_key, [&](const Target& target, const OpaqueRecordKey& key, ValueSubkeyRangeSet subkeys,
                                 InboundWatchId id, uint32_t count) {
    changes.push_back(PendingValueChange{target, key, std::move(subkeys), id, count});
  });
  return changes;
}

bool inbound_watch_alive(const InboundWatch& watch, Timestamp now) {
  return watch.params.count != 0 && watch.params.expiration > now && !watch.params.subkeys.empty();
}

void InboundWatches::drop_expired_inbound_watches(Timestamp now, std::string_view log_key) {
  for (auto entry = record_watches.begin(); entry != record_watches.end();) {
    std::erase_if(entry->second.watches, [&](const InboundWatch& watch) {
      if (inbound_watch_alive(watch, now)) return false;
      if (APIResult<void> freed = watch_id_allocator.release(watch.id); !freed) {
        core_log(log::Level::Error, "stor", log_key,
                 "error in drop_expired_inbound_watches: " + freed.error().to_string());
      }
      core_log(log::Level::Debug, "stor", log_key,
               [&] { return "dropped expired watch: " + std::to_string(watch.id); });
      return true;
    });
    entry = entry->second.watches.empty() ? record_watches.erase(entry) : std::next(entry);
  }
}

}  // namespace lumerk
