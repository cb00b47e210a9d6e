// Rehydration of one local record: the subkeys whose values the network
// lacks, holds in an older version or holds on too few nodes are written
// out again. A record that is part of a transaction set goes through a
// background transaction over the whole set; any other record takes the
// direct route: it is inspected locally and on the network with the set's
// parameters, the answering nodes are recorded in the local record, and
// the chosen subkeys go into the offline subkey write queue, whose task
// writes them.
//
// The transactional route takes no lock of its own: the background
// transaction probes and locks the members (background_transaction.h).
//
// Lock order (the direct route):
//   1. the storage manager's start-up lock, entered shared for the call;
//   2. the record's peek lock in the storage manager's table, held until
//      the route ends;
//   3. the local store's own peek of the record in its table, only for the
//      local inspection (an independent table);
//   4. the storage manager's `inner`, only for short look-ups and queue
//      updates, never across a co_await and never while a record store is
//      read.
// Nothing here takes a further lock of the record in the storage manager's
// table, so a Close queued behind the peek waits only until the route
// ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lumerk_core/storage_manager/inspect_record/outbound_inspect_value.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

// What one rehydration did.
struct RehydrationReport {
  OpaqueRecordKey record_key;
  // The effective subkeys (all of them for an empty request).
  ValueSubkeyRangeSet subkeys;
  uint64_t consensus_count = 0;
  // The subkeys queued for rewriting (direct route) or rewritten
  // (transactional route).
  ValueSubkeyRangeSet rehydrated;

  std::string debug_text() const;
  friend bool operator==(const RehydrationReport&, const RehydrationReport&) = default;
};

// The network inspection of the direct route: outbound_inspect_value with
// the set's parameters and no local seed, unless a test puts its own here.
using RehydrationInspect = std::function<Awaitable<APIResult<OutboundInspectResult>>(
    std::shared_ptr<const StorageManager> storage_manager, OpaqueRecordKey key, ValueSubkeyRangeSet subkeys,
    SafetySelection safety_selection)>;

// The subkeys of `local` to write out again: those with a local value
// where there is no network result (`network` null), the network holds no
// value, an older one, or the same one counted on fewer than
// `consensus_count` nodes. A newer value on the network is never
// overwritten. Position i of the local and the network lists name the
// same subkey; a subkey with no fanout result at its position is judged by
// sequence numbers alone.
ValueSubkeyRangeSet select_rehydration_subkeys(const InspectResult& local, const OutboundInspectResult* network,
                                               uint64_t consensus_count);

// The record counts as missing from the network: every subkey with a
// local value in `local` is queued under `safety_selection`.
RehydrationReport rehydrate_all_subkeys(StorageManager& storage_manager, const OpaqueRecordKey& key,
                                        const ValueSubkeyRangeSet& subkeys, uint64_t consensus_count,
                                        const SafetySelection& safety_selection, const InspectResult& local);

// The subkeys select_rehydration_subkeys picks are queued, then the
// network result is recorded in the local record once more. The
// recording's error is returned (what was queued stays queued); a record
// gone from the local store meanwhile is logged and still a success.
APIResult<RehydrationReport> rehydrate_required_subkeys(StorageManager& storage_manager, const OpaqueRecordKey& key,
                                                        const ValueSubkeyRangeSet& subkeys, uint64_t consensus_count,
                                                        const SafetySelection& safety_selection,
                                                        const InspectResult& local,
                                                        const OutboundInspectResult& network);

// Rehydrates one record. NotInitialized when the manager is not started
// or has no local store; the local store's errors. A member of a
// transaction set: the background transaction's errors and those of
// rehydrate_transaction_set (TryAgain "rehydration stopped, try again
// later" once `stop` fires during its writes); `rehydrated` holds the
// record's subkeys written through the transaction. The direct route: TryAgain "not
// rehydrating while records is in transaction" while an outbound
// transaction holds the record; KeyNotFound for a record neither open nor
// stored; TryAgain "offline, try again later" while offline (after the
// local inspection); the network inspection's and the recording's errors;
// Internal "record was locked for inspect but is now missing: <key>" when
// the record left the local store during the inspection. Nothing is
// undone on failure. `stop` is the calling task's stop signal, watched
// only by the transactional route's writes; the direct route runs to its
// end once started unless the caller drops it.
Awaitable<APIResult<RehydrationReport>> rehydrate_record(std::shared_ptr<StorageManager> storage_manager,
                                                         OpaqueRecordKey key, ValueSubkeyRangeSet subkeys,
                                                         uint64_t consensus_count, StopToken stop,
                                                         RehydrationInspect inspect = {});

}  // namespace lumerk
