// The record store's timed lock waits and their log events. A record store
// never gives up a wait for one of its record or subkey locks; a wait that
// takes longer than 200 ms is reported at DEBUG under "stor" with the
// core's log key: "RecordStore(<store>)::<operation> lock: " followed by
// "Duration limit exceeded: 200.000ms" once the limit passes, then by
// "Excessive duration: <elapsed>" when the lock comes.
//
// Lock order: the wait takes only the lock it is handed; the store's inner
// mutex must not be held while it waits.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "lumerk_core/logging/duration_recorder.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_settings.h"

namespace lumerk {

inline constexpr TimestampDuration kRecordStoreLockWaitLimit = 200'000;

// One event per waiting operation: each logs its line for `store` with the
// recorder's message. The line is built only when DEBUG is on.
using RecordStoreLockWaitEvent = void (*)(const RecordStoreSettings& store, std::string_view message);

void log_get_subkey_lock(const RecordStoreSettings& store, std::string_view message);
void log_inspect_record_lock(const RecordStoreSettings& store, std::string_view message);
void log_new_record_lock(const RecordStoreSettings& store, std::string_view message);
void log_begin_inbound_transaction_lock(const RecordStoreSettings& store, std::string_view message);
void log_inbound_transaction_get_lock(const RecordStoreSettings& store, std::string_view message);
void log_inbound_transaction_set_lock(const RecordStoreSettings& store, std::string_view message);
void log_end_inbound_transaction_lock(const RecordStoreSettings& store, std::string_view message);
void log_rollback_inbound_transaction_lock(const RecordStoreSettings& store, std::string_view message);
void log_commit_inbound_transaction_lock(const RecordStoreSettings& store, std::string_view message);
void log_set_subkeys_multiple_records_lock(const RecordStoreSettings& store, std::string_view message);
void log_set_subkey_lock(const RecordStoreSettings& store, std::string_view message);

// Awaits `acquire` (a lock of the store's record lock table) and gives its
// guard, reporting a slow wait through `event`. Never fails, never gives
// up; cancelled, it cancels the acquisition and reports nothing more.
template <class Guard>
Awaitable<Guard> timed_lock_wait(std::shared_ptr<const RecordStoreSettings> store, RecordStoreLockWaitEvent event,
                                 Awaitable<Guard> acquire) {
  DurationLimitLog log = [store = std::move(store), event](std::string message) { event(*store, message); };
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  Awaitable<Guard> waiting = with_duration_limit(std::move(acquire), kRecordStoreLockWaitLimit, std::move(log));
  Guard guard = co_await std::move(waiting);
  co_return guard;
}

}  // namespace lumerk
