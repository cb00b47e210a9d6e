#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_watches.h"

#include <algorithm>
#include <utility>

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

}  // namespace lumerk
