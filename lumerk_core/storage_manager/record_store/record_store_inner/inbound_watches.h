// The inbound watches of a record store: the watches other nodes placed on
// its records, the records with changes to report, and the ids in use; the
// admission of a new watch under the store's limits, the check of who
// placed a watch, its change, cancellation and removal; the marking of a
// written subkey for the watches that cover it, the taking of the marked
// changes as one notification per watch, and the expiry pass.
//
// The table is never persisted: a store starts with an empty one.
//
// Lock order: plain values with no lock; held in the record store's inner
// state and only read or changed under its inner mutex, never across a
// wait. A caller that also holds a record lock took it first: record lock,
// then the store's inner mutex.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_id_allocators.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_limits.h"
#include "lumerk_core/rpc_coders/target.h"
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

  // Adds `subkey` to changed_subkeys, merged with a range it touches.
  void add_changed_subkey(uint32_t subkey) { changed_subkeys.insert(subkey, subkey); }

  friend bool operator==(const InboundWatch&, const InboundWatch&) = default;
};

// One notification taken from the table, before its value is read.
struct PendingValueChange {
  Target target;
  OpaqueRecordKey record_key;
  // The watch's changed subkeys, as taken.
  ValueSubkeyRangeSet subkeys;
  InboundWatchId watch_id = 0;
  // The watch's count once this notification is charged: 0 on its last.
  uint32_t count = 0;

  friend bool operator==(const PendingValueChange&, const PendingValueChange&) = default;
};

// The watches of one record, in the order they were added.
struct InboundWatchList {
  std::vector<InboundWatch> watches;
};

// The outcome of adding, changing or cancelling an inbound watch.
struct InboundWatchResult {
  // A new watch: its id and when it ends.
  struct Created {
    InboundWatchId id = 0;
    Timestamp expiration = 0;
    friend bool operator==(const Created&, const Created&) = default;
  };
  // A watch renewed or changed: when it now ends.
  struct Changed {
    Timestamp expiration = 0;
    friend bool operator==(const Changed&, const Changed&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  // Refused; nothing was changed.
  struct Rejected {
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };

  std::variant<Created, Changed, Cancelled, Rejected> value;

  friend bool operator==(const InboundWatchResult&, const InboundWatchResult&) = default;
};

// Whether a watcher is a member of the record (its owner or one of its
// schema's members).
using InboundWatchIsMember = std::function<bool(const MemberId&)>;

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

// The record-key hash of the table's maps. Deliberately not noexcept: the
// standard library then keeps each entry's hash beside it, so a look-up
// compares hashes before keys and never hashes a neighbouring entry again.
struct InboundWatchKeyHash {
  std::size_t operator()(const OpaqueRecordKey& key) const { return key.hash(); }
};

// A new table is empty.
struct InboundWatches {
  std::unordered_map<OpaqueRecordKey, InboundWatchList, InboundWatchKeyHash> record_watches;
  // Records with at least one watch whose changed_subkeys is not empty.
  std::unordered_set<OpaqueRecordKey, InboundWatchKeyHash> changed_records;
  InboundWatchIdAllocator watch_id_allocator;

  // The record's watches, or null.
  InboundWatchList* record_watches_get(const OpaqueRecordKey& key);
  const InboundWatchList* record_watches_get(const OpaqueRecordKey& key) const;
  void mark_record_changed(const OpaqueRecordKey& key);
  // A new watch on `key` (push_inbound_watch below).
  APIResult<InboundWatchId> push_watch(const OpaqueRecordKey& key, InboundWatchParameters params);

  // Admits a new watch on `key` under `limits` (add_inbound_watch below).
  APIResult<InboundWatchResult> add_watch(const RecordStoreLimits& limits, const OpaqueRecordKey& key,
                                          InboundWatchParameters params, const InboundWatchIsMember& is_member);
  // Replaces the parameters of the watch `id` on `key` whole, keeping its id
  // and those of its pending changes the new subkeys still cover: Changed
  // with the new expiration. Rejected, with nothing changed, when the id is
  // not a watch of `key`, when another watcher placed it, or when another
  // watch of its class on the record (as add_watch counts it, `is_member`
  // telling members apart) already has the new target. Internal "cancel
  // watch should not have gotten here" for a count of 0 and "zero
  // expiration should have been resolved to max by now" for an expiration
  // of 0: the caller turns those into a cancellation or the longest time.
  APIResult<InboundWatchResult> update_watch(const OpaqueRecordKey& key, InboundWatchParameters params,
                                             InboundWatchId id, const InboundWatchIsMember& is_member);
  // Whether `id` is a live watch on `key` placed by `watcher`. Only the
  // watcher that placed a watch may change or cancel it.
  bool watch_placed_by(const OpaqueRecordKey& key, InboundWatchId id, const MemberId& watcher) const;
  // Ends the watch `id` on `key` for `watcher`: false, with nothing
  // changed, when the id is not in use, is another record's or names a
  // watch another watcher placed; else remove_watch, true or its error.
  APIResult<bool> cancel_watch(const OpaqueRecordKey& key, InboundWatchId id, const MemberId& watcher);
  // Removes the watch `id` (remove_inbound_watch below).
  APIResult<void> remove_watch(InboundWatchId id);
  // The watches of the store, on all its records.
  std::size_t watch_count() const { return watch_id_allocator.all_watch_ids().size(); }

  // Takes every marked change: the changed records in record-key order,
  // within a record its watches in the order they were added, one
  // notification per watch with changes, each charging the watch one count.
  // A watch whose count ran out (its count was 0 or 1) gets its last
  // notification with count 0 and is removed afterwards; a removal error
  // is logged at error level under `log_key` (the store's) and the others
  // go on. Leaves changed_records and every changed_subkeys empty.
  std::vector<PendingValueChange> take_changes(std::string_view log_key);
  // take_changes handing each notification, as it is taken and in the same
  // order, to `emit(target, record_key, subkeys, watch_id, count)` instead
  // of listing it: the target and key are the table's own (to be copied),
  // the subkeys moved out of the watch. `emit` must not touch the table.
  template <class Emit>
  void take_changes_each(std::string_view log_key, Emit&& emit);
  // The keys of changed_records in ascending record-key order, pointing
  // into the set.
  std::vector<const OpaqueRecordKey*> changed_records_in_order() const;
  // remove_watch for each id in turn; a failure is logged at error level
  // under `log_key` and the others go on.
  void remove_exhausted_watches(const std::vector<InboundWatchId>& ids, std::string_view log_key);

  // The expiry pass at `now` (a reading of monotonic_timestamp): keeps, in
  // their order, the watches whose count is not 0, whose expiration is
  // later than `now` and whose subkeys are not empty; frees the ids of the
  // others ("dropped expired watch: {id}" at debug level; an id the
  // allocator lacks is logged at error level, "error in
  // drop_expired_inbound_watches: ...", and the watch dropped all the
  // same), then removes the lists left empty. changed_records is left as
  // it is: take_changes passes over records without a list.
  void drop_expired_inbound_watches(Timestamp now, std::string_view log_key);
};

template <class Emit>
void InboundWatches::take_changes_each(std::string_view log_key, Emit&& emit) {
  const std::vector<const OpaqueRecordKey*> order = changed_records_in_order();
  std::vector<InboundWatchId> exhausted;
  for (const OpaqueRecordKey* key : order) {
    InboundWatchList* list = record_watches_get(*key);
    if (list == nullptr) continue;
    for (InboundWatch& watch : list->watches) {
      if (watch.changed_subkeys.empty()) continue;
      const uint32_t before = watch.params.count;
      watch.params.count = before == 0 ? 0 : before - 1;
      emit(std::as_const(watch.params.target), std::as_const(*key),
           std::exchange(watch.changed_subkeys, ValueSubkeyRangeSet()), watch.id, watch.params.count);
      if (before <= 1) exhausted.push_back(watch.id);
    }
  }
  // `order` points into the set: emptied only once the walk is done.
  changed_records.clear();
  remove_exhausted_watches(exhausted, log_key);
}

// Whether the expiry pass at `now` keeps `watch`.
bool inbound_watch_alive(const InboundWatch& watch, Timestamp now);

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

// Admission of a new watch on `key`. The watcher is a member when
// `is_member` says so of its member id. The watches of the same class on the
// record are, for a member, that member's own, and for a non-member, those
// of every non-member. Rejected, with nothing changed, when a watch of the
// class already has the new target, when the class holds its limit
// (member_watch_limit or public_watch_limit; 0 refuses the class), when a
// non-member already holds kMaxPublicWatchesPerWatcher public watches on
// the record, or when the store holds kMaxInboundWatchesPerStore watches.
// Else push_inbound_watch, and Created with the id and the given
// expiration; the allocator's error as it comes, nothing added.
// `Watches` is InboundWatches, or a test's stand-in with its
// record_watches and a watch_id_allocator with allocate and all_watch_ids.
template <class Watches, class IsMember>
APIResult<InboundWatchResult> add_inbound_watch(Watches& watches, const RecordStoreLimits& limits,
                                                const OpaqueRecordKey& key, InboundWatchParameters params,
                                                const IsMember& is_member) {
  const bool member = is_member(params.watcher_member_id);
  uint64_t in_class = 0;
  uint64_t same_target = 0;
  uint64_t same_watcher = 0;
  if (auto it = watches.record_watches.find(key); it != watches.record_watches.end()) {
    for (const InboundWatch& watch : it->second.watches) {
      const bool by_watcher = watch.params.watcher_member_id == params.watcher_member_id;
      if (member ? !by_watcher : is_member(watch.params.watcher_member_id)) continue;
      ++in_class;
      if (watch.params.target == params.target) ++same_target;
      if (by_watcher) ++same_watcher;
    }
  }
  const uint64_t class_limit = member ? limits.member_watch_limit : limits.public_watch_limit;
  const InboundWatchResult rejected{InboundWatchResult::Rejected{}};
  if (same_target > 0 || in_class >= class_limit) return rejected;
  if (!member && same_watcher >= kMaxPublicWatchesPerWatcher) return rejected;
  if (watches.watch_id_allocator.all_watch_ids().size() >= kMaxInboundWatchesPerStore) return rejected;
  const Timestamp expiration = params.expiration;
  APIResult<InboundWatchId> id = push_inbound_watch(watches, key, std::move(params));
  if (!id) return err(std::move(id.error()));
  return InboundWatchResult{InboundWatchResult::Created{*id, expiration}};
}

// Removes the watch `id`: finds its record in watch_id_allocator (absent:
// Internal "watch id does not exist") and that record's list (absent:
// Internal "record does not exist for watch id"), drops every watch with
// the id from the list, keeping the order of the others, and frees the id
// (not in the allocator's table: Internal "freeing non-existent inbound
// watch id", the list already without it). A list left empty leaves
// record_watches, and its record changed_records. Any error means the two
// tables disagree. `Watches` is InboundWatches, or a test's stand-in with
// its record_watches, changed_records and a watch_id_allocator with
// all_watch_ids and release.
template <class Watches>
APIResult<void> remove_inbound_watch(Watches& watches, InboundWatchId id) {
  const auto& ids = watches.watch_id_allocator.all_watch_ids();
  auto owner = ids.find(id);
  if (owner == ids.end()) return err(LumerkAPIError::internal("watch id does not exist"));
  const OpaqueRecordKey key = owner->second;
  auto list = watches.record_watches.find(key);
  if (list == watches.record_watches.end()) {
    return err(LumerkAPIError::internal("record does not exist for watch id"));
  }
  std::erase_if(list->second.watches, [id](const InboundWatch& watch) { return watch.id == id; });
  if (APIResult<void> freed = watches.watch_id_allocator.release(id); !freed) return freed;
  if (list->second.watches.empty()) {
    watches.record_watches.erase(list);
    watches.changed_records.erase(key);
  }
  return {};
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
    watch.add_changed_subkey(subkey);
    changed = true;
  }
  if (changed) watches.mark_record_changed(key);
}

}  // namespace lumerk
