#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_watches.h"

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

}  // namespace lumerk
