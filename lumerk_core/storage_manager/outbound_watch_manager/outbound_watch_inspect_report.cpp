// The report of a change that a change inspection found on a watched
// record: the watch's bookkeeping, then one value change to the
// application; and the silence rule it shares with the watch task. A
// subkey the watch does not want now (none once it is no longer wanted),
// or one whose value of that sequence number or a newer one the watch
// reported already, is not reported again; the reported subkeys are
// those the watch wants.
//
// Lock order: the record's `Watch` lock (waited for: a running watch
// operation of the record ends first), then `inner` for one short
// section; the update reaches the application after both are released.
#include <algorithm>
#include <limits>
#include <string>

#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

bool outbound_watch_silent_too_long(const OutboundWatchState& state, Timestamp now) {
  Timestamp base = state.watch_established_ts();
  if (const std::optional<Timestamp> inspected = state.last_fallback_inspect_ts()) base = std::max(base, *inspected);
  const std::optional<Timestamp> changed = state.last_value_changed_ts();
  if (changed && *changed >= base) return false;
  const Timestamp limit = base > std::numeric_limits<Timestamp>::max() - kOutboundWatchSilenceLimitUs
                              ? std::numeric_limits<Timestamp>::max()
                              : base + kOutboundWatchSilenceLimitUs;
  return now >= limit;
}

Awaitable<void> StorageManager::change_inspect_report(ValueData value, RecordKey record_key, OpaqueRecordKey key,
                                                      ValueSubkeyRangeSet subkeys, uint32_t subkey,
                                                      bool record_reported_seq) const {
  auto locking = record_lock_table().lock_record(key, StorageManagerLockPurpose::Watch);
  StorageManagerRecordLock record_lock = co_await std::move(locking);

  std::optional<std::string> skipped;
  const uint32_t count = with_inner([&](StorageManagerInner& inner) -> uint32_t {
    OutboundWatchManager& manager = inner.outbound_watch_manager;
    OutboundWatch* watch = manager.watch(key);
    if (!watch) {
      skipped = "change inspect report skipped: no outbound watch for " + key.to_string();
      return 0;
    }
    if (!watch->state) {
      skipped = "change inspect report skipped: no outbound watch state for " + key.to_string();
      return 0;
    }
    OutboundWatchState& state = *watch->state;
    // Only a change of a subkey the watch wants now (nothing once it is no
    // longer wanted), not reported yet: an inspection begun before the
    // watch's subkeys changed, or before a node's notification of the same
    // value came, has nothing new.
    const ValueSubkeyRangeSet watched = watch->desired ? watch->desired->subkeys : ValueSubkeyRangeSet{};
    if (!watched.contains(subkey)) {
      skipped = "change inspect report skipped: subkey " + std::to_string(subkey) +
                " is not watched: " + key.to_string();
      return 0;
    }
    const auto& reported = state.last_reported_subkey_seqs();
    if (auto last = reported.find(subkey); last != reported.end() && last->second && *last->second >= value.seq) {
      skipped = "change inspect report skipped: subkey " + std::to_string(subkey) + " was reported: " + key.to_string();
      return 0;
    }
    subkeys = subkeys.intersection(watched);
    const uint32_t remaining = state.remaining_count();
    const uint32_t next = remaining == 0 ? 0 : remaining - 1;
    const bool force = outbound_watch_silent_too_long(state, monotonic_timestamp());
    state.edit(manager.per_node_states,
               outbound_watch_edit::InspectionReport{next, record_reported_seq, subkey, value.seq, force});
    return next;
  });
  if (skipped) {
    log(log::Level::Debug, std::move(*skipped));
    StorageManagerRecordLock released = std::move(record_lock);
    co_return;
  }
  check_record_lock_key(std::move(record_lock), std::move(record_key), std::move(subkeys), count, std::move(value));
}

}  // namespace lumerk
