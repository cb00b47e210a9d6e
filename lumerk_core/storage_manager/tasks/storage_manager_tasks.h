// The bodies of the storage manager's tick tasks that belong to other
// parts of the DHT: the value-change sends of inbound watches, the checks
// of outbound watches and outbound transactions, and the rehydration of
// records. Each succeeds at once until its own code lands here.
#pragma once

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/lumerk_api/error_report.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

class StorageManager;

Awaitable<Result<void, ErrorReport>> send_value_changes_task(const StorageManager& storage_manager, StopToken stop,
                                                             Timestamp last_ts, Timestamp cur_ts);
Awaitable<Result<void, ErrorReport>> check_outbound_watches_task(const StorageManager& storage_manager,
                                                                 StopToken stop, Timestamp last_ts, Timestamp cur_ts);
Awaitable<Result<void, ErrorReport>> check_outbound_transactions_task(const StorageManager& storage_manager,
                                                                      StopToken stop, Timestamp last_ts,
                                                                      Timestamp cur_ts);
// The rehydration pass over the registry's storage manager; the tick hook
// ticks it only while rehydration is requested and the manager's
// foreground_is_idle() holds.
Awaitable<Result<void, ErrorReport>> rehydrate_records_task(LumerkComponentRegistry registry, StopToken stop,
                                                            Timestamp last_ts, Timestamp cur_ts);

}  // namespace lumerk
