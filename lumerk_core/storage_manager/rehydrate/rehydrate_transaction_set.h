// Rehydration of a transaction set inside an open background transaction:
// member by member, the sequence numbers the transaction recorded at its
// begin (local snapshot and the nodes' answers) decide which local values
// go out again (plan_member_subkeys); when the network holds something
// newer of any member nothing is written at all, otherwise every chosen
// value is written through the transaction, at most
// kRehydrationPushesInFlight at a time per member and one member after the
// other, and the transaction is committed.
//
// The writes of one member run in the future queue of the calling task;
// the queue, every write it started and so every subkey guard they took
// have ended before the push returns, so the commit (and a teardown's
// rollback) never waits on a subkey lock a dropped write still holds.
//
// Lock order: the storage manager's `inner`, only around the transaction
// manager's inspection and node count and never across a co_await; the
// local store's own subkey lock for each local read (a table of its own);
// the subkey's `TransactSet` lock for each write; the records'
// `TransactEndAndCommit` locks in the commit, taken after every write has
// ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/storage_manager/transaction/background/background_transaction.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/value_tally.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

inline constexpr std::size_t kRehydrationPushesInFlight = 8;
inline constexpr std::string_view kRehydrationStoppedText = "rehydration stopped, try again later";

// One member's part of a set's rehydration.
struct RehydrationMemberPlan {
  // The local values to write, in ascending subkey order.
  std::vector<std::pair<uint32_t, SharedSignedValue>> values;
  // Some subkey of the member is newer on the network than here.
  bool network_newer = false;
};

// Inspects `member` in the transaction (every subkey, with the numbers of
// the begin), decides each subkey (an equal number is pushed when fewer
// than `consensus_count` of its node transactions began with it) and reads
// the value of each subkey to push from the local store (one the store no
// longer holds is left out). Writes the member line. The inspection's, the
// node count's and the local reads' errors unchanged.
Awaitable<APIResult<RehydrationMemberPlan>> rehydrate_transaction_member(
    std::shared_ptr<StorageManager> storage_manager, OutboundTransactionHandle handle, uint64_t consensus_count,
    RecordKey member);

// Writes `values` to `member` through the transaction, each under its
// subkey's `TransactSet` lock, at most kRehydrationPushesInFlight in
// flight. The subkeys written, or the first failing write's error (the
// others then dropped), or TryAgain kRehydrationStoppedText when `stop`
// fired while writes were pending. Every write has ended when it returns.
Awaitable<APIResult<ValueSubkeyRangeSet>> push_member_values(std::shared_ptr<StorageManager> storage_manager,
                                                             OutboundTransactionHandle handle, RecordKey member,
                                                             std::vector<std::pair<uint32_t, SharedSignedValue>> values,
                                                             StopToken stop);

// The action of a set's background transaction: every member planned in
// member order (the first error returned), then the refusal when some
// member is newer on the network (success with nothing written and the
// transaction left for the teardown's rollback), else every plan pushed
// in member order and the transaction committed. The output is the set of
// `requested`'s subkeys written; `committed` only after a successful
// commit.
Awaitable<BackgroundActionResult<ValueSubkeyRangeSet>> rehydrate_transaction_set(
    std::shared_ptr<StorageManager> storage_manager, std::vector<RecordKey> members, OutboundTransactionHandle handle,
    OpaqueRecordKey requested, StopToken stop, uint64_t consensus_count);

}  // namespace lumerk
