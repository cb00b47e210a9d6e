// The storage manager's "send_value_changes_task": once a second, while the
// node is online, the changes marked on the remote record store's inbound
// watches are taken as one notification per watch and each is sent to its
// watcher with one ValueChanged statement. At most kMaxValueChangeSends
// sends are in flight; each starts, in the order the notifications were
// taken, as soon as one before it ends. The run ends when every send has
// ended or the tick's stop token fires: the sends then in flight are
// cancelled and those not started are dropped, none retried (a
// notification is charged when it is taken).
//
// Lock order: the storage manager's `inner` only to copy the remote store
// handle, the store's `inner` only while the changes are taken; neither is
// held across a wait. Each subkey read waits for its subkey lock alone.
#pragma once

#include <cstddef>
#include <functional>

#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/storage_manager/record_store/value_changed_info.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

class StorageManager;

// The send of one notification; StorageManager::send_value_change unless a
// test puts its own here.
using ValueChangeSend = std::function<Awaitable<void>(ValueChangedInfo)>;

// At most this many sends run at once within one run.
inline constexpr std::size_t kMaxValueChangeSends = 32;

// One run over the storage manager's remote record store. Always succeeds.
Awaitable<Result<void, ErrorReport>> send_value_changes_task_routine(const StorageManager& storage_manager,
                                                                     StopToken stop, Timestamp last_ts,
                                                                     Timestamp cur_ts, ValueChangeSend send = {});

}  // namespace lumerk
