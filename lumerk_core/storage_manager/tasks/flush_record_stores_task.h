// The routine of the storage manager's "flush_record_stores_task": once a
// tick, whatever the local record store and then the remote record store
// still hold uncommitted goes to their tables (RecordStore::flush).
//
// Lock order: the storage manager's inner mutex only inside the handle
// copies, one store at a time and never across a wait; a store's own inner
// mutex only inside its flush. No record lock is taken.
#pragma once

#include <functional>
#include <optional>

#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

// Copies of the stores' handles, each taken out of the storage manager's
// inner state when called: nothing while that store is not there (before
// start-up, or once the shut-down has taken it away).
struct RecordStoreHandleCopies {
  std::function<std::optional<LocalRecordStore>()> local;
  std::function<std::optional<RemoteRecordStore>()> remote;
};

// One run: flushes the local store, then reads the remote handle and
// flushes that store. A failed flush is logged at error level ("Error
// flushing local record store during flush task: " or "... remote ...",
// then the error) and the run goes on; a missing store is skipped. Nothing
// is retried: a store whose commit failed keeps its changes queued for the
// next run. A run that has begun finishes both stores, so the tick task's
// arguments go unused. Always succeeds.
Awaitable<Result<void, ErrorReport>> flush_record_stores_task_routine(RecordStoreHandleCopies handles, StopToken stop,
                                                                      Timestamp last_ts, Timestamp cur_ts);

}  // namespace lumerk
