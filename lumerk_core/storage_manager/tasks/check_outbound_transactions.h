// The storage manager's once-a-second check of its open outbound
// transactions: the expired ones are dropped and their records stay locked
// until the dropped transaction's background work has ended.
//
// A transaction has expired when one of its records is held by fewer
// nodes than it requires, or when the earliest record expiration is
// before now. One whose records all report no expiration (every node
// transaction finished, for instance one whose teardown failed) is
// dropped once its newest node transaction stage change is older than
// twice the RPC time-out; without node transactions it stays.
//
// Locks: `inner` for the whole check; under it the records of an expired
// transaction are only tried (TransactDrop, never awaited), and the
// keepalive deadline map is taken inside the drop. Route references are
// let go and the clean-up jobs queued after `inner` is released.
#pragma once

#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_state.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

class StorageManager;

// Whether the transaction has expired at `now`, `ttl` being the idle
// horizon of a transaction whose records report no expiration.
bool outbound_transaction_expired(const OutboundTransactionState& state, Timestamp now, TimestampDuration ttl);

// The tick task's routine; `cur_ts` is now. Never fails.
Awaitable<Result<void, ErrorReport>> check_outbound_transactions_task(StorageManager& storage_manager, StopToken stop,
                                                                      Timestamp last_ts, Timestamp cur_ts);

}  // namespace lumerk
