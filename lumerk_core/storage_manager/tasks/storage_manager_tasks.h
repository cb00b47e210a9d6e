// The body of the storage manager's tick task that belongs to another
// part of the DHT: the value-change sends of inbound watches. The check of
// outbound transactions is check_outbound_transactions.h; the check of
// outbound watches lives above this library
// (check_outbound_watches/check_outbound_watches.h).
#pragma once

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/core_types/error_report.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

class StorageManager;

Awaitable<Result<void, ErrorReport>> send_value_changes_task(const StorageManager& storage_manager, StopToken stop,
                                                             Timestamp last_ts, Timestamp cur_ts);

}  // namespace lumerk
