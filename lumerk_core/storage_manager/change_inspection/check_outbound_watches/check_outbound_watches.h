// The storage manager's once-a-second check of its outbound watches: one
// plan under `inner` (outbound_watch_check_plan.h), and every operation
// and due change inspection of it handed, still under `inner`, to the
// background operation processor, where they run after the check has
// returned. A watch operation carries its record's `Watch` lock until it
// ends; when the processor is not running the work is dropped unrun and
// the lock goes with it.
//
// Locks: `inner` for the whole run, which never waits; the work handed
// on takes its own locks when it runs.
#pragma once

#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/storage_manager/change_inspection/change_inspection_task.h"
#include "lumerk_core/storage_manager/tasks/outbound_watch_check_plan.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

// The watch operation of `kind` under `watch_lock`, run with the storage
// manager of `registry`.
Awaitable<void> outbound_watch_operation(OutboundWatchOperationKind kind, StorageManagerRecordLock watch_lock,
                                         LumerkComponentRegistry registry);
// The inspection task for a due inspection: the transactional one for a
// record with a membership, the plain one otherwise.
Awaitable<void> due_change_inspection_task(DueChangeInspection due, LumerkComponentRegistry registry);

// The tick task's routine; `cur_ts` is now. Never fails.
Awaitable<Result<void, ErrorReport>> check_outbound_watches_task(StorageManager& storage_manager, StopToken stop,
                                                                 Timestamp last_ts, Timestamp cur_ts);
// The routine maker the core's storage manager is given.
StorageManagerRoutineMaker check_outbound_watches_routine();

}  // namespace lumerk
