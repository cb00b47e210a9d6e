// The storage manager's "rehydrate_records_task": once a second, while
// rehydration is requested and the foreground is idle, a run takes up to
// four pending requests out of the table and rehydrates their records
// concurrently within the run. A request that cannot be served now
// (TryAgain) goes back into the table, merged with any request added
// meanwhile; any other failure drops it. A served request is noted, so that
// the record's opens for a while do not request it again. A request whose
// rehydration the stop signal cuts short goes back too, so the shut-down's
// metadata save still holds it.
//
// Lock order: the storage manager's `inner` only to take requests and to
// put them back, never across a co_await; each rehydration does its own
// locking (rehydrate.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/storage_manager/rehydrate/rehydrate.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

// Requests one run takes from the table.
inline constexpr std::size_t kRehydrationRequestsPerRun = 4;
// Rehydrations running at once within a run.
inline constexpr std::size_t kRehydrationBatchSize = 16;

// The rehydration of one record; rehydrate_record unless a test puts its
// own here.
using RehydrateRecord = std::function<Awaitable<APIResult<RehydrationReport>>(
    std::shared_ptr<StorageManager> storage_manager, OpaqueRecordKey key, ValueSubkeyRangeSet subkeys,
    uint64_t consensus_count, StopToken stop)>;

// One run over the registry's storage manager. Always succeeds.
Awaitable<Result<void, ErrorReport>> rehydrate_records_task_routine(LumerkComponentRegistry registry, StopToken stop,
                                                                    Timestamp last_ts, Timestamp cur_ts,
                                                                    RehydrateRecord rehydrate = {});

}  // namespace lumerk
