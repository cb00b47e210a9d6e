// The inbound watches of a record store: the watches other nodes placed on
// its records, the records with changes to report, and the ids in use; and
// the marking of a written subkey for the watches that cover it.
//
// Lock order: plain values with no lock; held in the record store's inner
// state and only read or changed under its inner mutex, never across a
// wait.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "lumerk_core/crypto/typed_key.h"
#include "lumerk_core/lumerk_api/types/dht_value_types.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_id_allocators.h"
#include "lumerk_core/rpc_processor/coders/target.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// What the watcher asked for.
struct InboundWatchParameters {
  ValueSubkeyRangeSet subkeys;
  Timestamp expiration = 0;
  uint32_t count = 0;
  MemberId watcher_member_id;
  Target target;

  friend bool operator==(const InboundWatchParameters&, const InboundWatchParameters&) = default;
};

struct InboundWatch {
  InboundWatchParameters params;
  InboundWatchId id = 0;
  // The watched subkeys written since the changes were last taken.
  ValueSubkeyRangeSet changed_subkeys;

  friend bool operator==(const InboundWatch&, const InboundWatch&) = default;
};

// The watches of one record, in the order they were added.
struct InboundWatchList {
  std::vector<InboundWatch> watches;
};

// How a subkey write marks the watches of its record.
struct WatchChangeMode {
  struct NoMarking {};
  // Every watch of the record that covers the subkey.
  struct MarkAll {};
  // As MarkAll, skipping the watches whose target equals this one.
  struct MarkExceptTarget {
    Target target;
  };

  std::variant<NoMarking, MarkAll, MarkExceptTarget> mode;

  static WatchChangeMode no_marking() { return {NoMarking{}}; }
  static WatchChangeMode mark_all() { return {MarkAll{}}; }
  static WatchChangeMode mark_except_target(Target target) { return {MarkExceptTarget{std::move(target)}}; }
};

// A new table is empty.
struct InboundWatches {
  std::unordered_map<OpaqueRecordKey, InboundWatchList> record_watches;
  // Records with at least one watch whose changed_subkeys is not empty.
  std::unordered_set<OpaqueRecordKey> changed_records;
  InboundWatchIdAllocator watch_id_allocator;

  // The record's watches, or null.
  InboundWatchList* record_watches_get(const OpaqueRecordKey& key);
  const InboundWatchList* record_watches_get(const OpaqueRecordKey& key) const;
  void mark_record_changed(const OpaqueRecordKey& key);
  // A new watch on `key` (push_inbound_watch below).
  APIResult<InboundWatchId> push_watch(const OpaqueRecordKey& key, InboundWatchParameters params);
};

// A new watch on `key`: its id drawn from watch_id_allocator for the
// record, then the watch, with nothing changed yet, appended to the
// record's list, which is made when the record has none. The allocator's
// error as it comes, with nothing changed and `params` released.
// `Watches` is InboundWatches, or a test's stand-in with its
// record_watches and watch_id_allocator.
template <class Watches>
APIResult<InboundWatchId> push_inbound_watch(Watches& watches, const OpaqueRecordKey& key,
                                             InboundWatchParameters params) {
  APIResult<InboundWatchId> id = watches.watch_id_allocator.allocate(key);
  if (!id) return id;
  watches.record_watches[key].watches.push_back(InboundWatch{std::move(params), *id, ValueSubkeyRangeSet()});
  return id;
}

// Adds `subkey` to the changed_subkeys of every watch of the record that
// covers it (skipping, with MarkExceptTarget, the watches of that target)
// and, when one was marked, the record to changed_records. NoMarking looks
// nothing up. `Watches` is InboundWatches, or a test's stand-in with its
// two operations.
template <class Watches>
void mark_changed_subkeys(Watches& watches, const OpaqueRecordKey& key, uint32_t subkey, const WatchChangeMode& mode) {
  if (std::holds_alternative<WatchChangeMode::NoMarking>(mode.mode)) return;
  const auto* except = std::get_if<WatchChangeMode::MarkExceptTarget>(&mode.mode);
  InboundWatchList* list = watches.record_watches_get(key);
  if (list == nullptr) return;
  bool changed = false;
  for (InboundWatch& watch : list->watches) {
    if (except != nullptr && watch.params.target == except->target) continue;
    if (!watch.params.subkeys.contains(subkey)) continue;
    watch.changed_subkeys.insert(subkey, subkey);
    changed = true;
  }
  if (changed) watches.mark_record_changed(key);
}

}  // namespace lumerk
