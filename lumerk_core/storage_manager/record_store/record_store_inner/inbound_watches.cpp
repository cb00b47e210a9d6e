#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_watches.h"

#include <algorithm>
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

std::vector<PendingValueChange> InboundWatches::take_changes(std::string_view log_key) {
  std::vector<OpaqueRecordKey> keys(changed_records.begin(), changed_records.end());
  changed_records.clear();
  std::sort(keys.begin(), keys.end());
  std::vector<PendingValueChange> changes;
  std::vector<InboundWatchId> exhausted;
  for (const OpaqueRecordKey& key : keys) {
    InboundWatchList* list = record_watches_get(key);
    if (list == nullptr) continue;
    for (InboundWatch& watch : list->watches) {
      if (watch.changed_subkeys.empty()) continue;
      ValueSubkeyRangeSet subkeys = std::exchange(watch.changed_subkeys, ValueSubkeyRangeSet());
      const uint32_t before = watch.params.count;
      watch.params.count = before == 0 ? 0 : before - 1;
      changes.push_back(
          PendingValueChange{watch.params.target, key, std::move(subkeys), watch.id, watch.params.count});
      if (before <= 1) exhausted.push_back(watch.id);
    }
  }
  for (InboundWatchId id : exhausted) {
    if (APIResult<void> removed = remove_watch(id); !removed) {
      core_log(log::Level::Error, "stor", log_key, removed.error().to_string());
    }
  }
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
      core_log(log::Level::Debug, "stor", log_key, [&] { return "dropped expired watch: " + std::to_string(watch.id); });
      return true;
    });
    entry = entry->second.watches.empty() ? record_watches.erase(entry) : std::next(entry);
  }
}

}  // namespace lumerk
