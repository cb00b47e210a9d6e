// The parts of a record inspection that need no I/O: which requested
// subkeys still carry a local write the network has not accepted (from the
// record's lock purposes, an in-flight outbound transaction and the
// offline write queue), and the advance of the local sequence numbers that
// seeds a set-parameter inspection.
//
// Plain functions; the caller holds the storage manager's `inner` mutex
// while it gathers their inputs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/record_lock_table/record_lock_table.h"
#include "lumerk_core/storage_manager/metadata/storage_metadata.h"
#include "lumerk_core/core_types/values/value_seq_num.h"

namespace lumerk {

using StorageManagerLockPurposeState =
    RecordLockPurposeState<StorageManagerLockPurpose, StorageManagerSubkeyLockPurpose>;

// The requested subkeys that are offline: every subkey while a transaction
// is in flight or the whole-record purpose is a transaction purpose (the
// latter without a transaction logged); none under another whole-record
// purpose; otherwise the subkeys locked for Set or TransactSet (the
// TransactSet and TransactGet locks logged, TransactGet not counted);
// joined with the queued write's pending and in-flight subkeys, then cut
// to `requested`. `debug_log` takes each debug line.
ValueSubkeyRangeSet inspect_offline_subkeys(const OpaqueRecordKey& key, const StorageManagerLockPurposeState& purposes,
                                            bool transaction_in_flight, const OfflineSubkeyWrite* queued,
                                            const ValueSubkeyRangeSet& requested,
                                            const std::function<void(std::string)>& debug_log);

// The sequence number a set would write next, for seeding: absent and the
// reserved 4294967295 become 0, 4294967294 stays, any other is one more.
std::optional<ValueSeqNum> advance_seeded_seq(std::optional<ValueSeqNum> seq);

}  // namespace lumerk
