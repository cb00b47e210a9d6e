#include "lumerk_core/storage_manager/record_lock_table/record_lock_table.h"

#include <string>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/logging/duration_recorder.h"

namespace lumerk {

namespace {

// Lock waits never time out; past this they are reported and go on.
constexpr TimestampDuration kLockWaitLimit = 10'000'000;
constexpr std::string_view kFacility = "stor";

// The recorder's name and the text that follows the caller name in the
// wait's reports.
struct WaitTexts {
  std::string_view recorder;
  std::string_view lock_text;
};
constexpr WaitTexts kLifetimeRead{"RecordLockTable::acquire_lifetime_read", " lifetime_lock read_arc: "};
constexpr WaitTexts kLifetimeWrite{"RecordLockTable::acquire_lifetime_write", " lifetime_lock write_arc: "};
constexpr WaitTexts kTransactionRead{"RecordLockTable::acquire_transaction_read", " transaction_lock read_arc: "};
constexpr WaitTexts kTransactionWrite{"RecordLockTable::acquire_transaction_write", " transaction_lock write_arc: "};
constexpr WaitTexts kWatch{"RecordLockTable::acquire_watch", " watch_lock lock_arc: "};

constexpr std::string_view kLockRecordCaller = "lock_record";
// The subkey wait's reports read "RecordLockTable::lock_subkey lock_arc: ".
constexpr std::string_view kLockSubkeyCaller = "lock_subkey";
constexpr std::string_view kSubkeyLockText = " lock_arc: ";

DurationLimitLog report_to(std::string_view log_key, std::string_view caller, std::string_view lock_text) {
  return [log_key, caller, lock_text](std::string report) {
    std::string message = "RecordLockTable::";
    message += caller;
    message += lock_text;
    message += report;
    core_log(log::Level::Debug, kFacility, log_key, std::move(message));
  };
}

// One timed acquisition. A request granted at once needs neither a limit
// timer (it cannot pass the limit) nor a recorder (it cannot be given up
// before its grant, and a finished recorder reports nothing); any other
// waits in the lock's queue under the 10 s report limit, its recorder
// finished only at the grant and reporting itself when given up before.
template <class Guard, class TryNow, class Wait>
Awaitable<Guard> timed_acquisition(WaitTexts texts, std::string_view log_key, std::string_view caller, TryNow try_now,
                                   Wait wait) {
  if (std::optional<Guard> at_once = try_now()) co_return std::move(*at_once);
  DurationRecorder recorder(texts.recorder);
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  Awaitable<Guard> request = wait();
  DurationLimitLog report = report_to(log_key, caller, texts.lock_text);
  Guard guard = co_await with_duration_limit(std::move(request), kLockWaitLimit, std::move(report));
  recorder.record();
  co_return guard;
}

Awaitable<LifetimeReadGuard> timed_read(WaitTexts texts, const AsyncRwLock<>& lock, std::string_view log_key,
                                        std::string_view caller) {
  return timed_acquisition<LifetimeReadGuard>(
      texts, log_key, caller, [lock] { return lock.try_read_owned(); }, [lock] { return lock.read_owned(); });
}

Awaitable<LifetimeWriteGuard> timed_write(WaitTexts texts, const AsyncRwLock<>& lock, std::string_view log_key,
                                          std::string_view caller) {
  return timed_acquisition<LifetimeWriteGuard>(
      texts, log_key, caller, [lock] { return lock.try_write_owned(); }, [lock] { return lock.write_owned(); });
}

Awaitable<HeldRecordLocks> held_locks(RecordLockLocks locks, RecordLockKind kind) {
  if (kind == RecordLockKind::Watch) {
    LifetimeReadGuard lifetime =
        co_await timed_read(kLifetimeRead, locks.lifetime_lock, locks.log_key, kLockRecordCaller);
    WatchGuard watch = co_await record_lock_detail::acquire_watch(locks, kLockRecordCaller);
    co_return HeldRecordLocks{HeldRecordLocks::Watch{std::move(watch), std::move(lifetime)}};
  }
  if (kind == RecordLockKind::Transaction) {
    LifetimeReadGuard lifetime =
        co_await timed_read(kLifetimeRead, locks.lifetime_lock, locks.log_key, kLockRecordCaller);
    TransactionWriteGuard transaction =
        co_await timed_write(kTransactionWrite, locks.transaction_lock, locks.log_key, kLockRecordCaller);
    co_return HeldRecordLocks{HeldRecordLocks::Transaction{std::move(transaction), std::move(lifetime)}};
  }
  LifetimeWriteGuard lifetime =
      co_await timed_write(kLifetimeWrite, locks.lifetime_lock, locks.log_key, kLockRecordCaller);
  co_return HeldRecordLocks{HeldRecordLocks::LifetimeWrite{std::move(lifetime)}};
}

}  // namespace

namespace record_lock_detail {

Awaitable<LifetimeReadGuard> acquire_lifetime_read(const RecordLockLocks& locks, std::string_view caller) {
  return timed_read(kLifetimeRead, locks.lifetime_lock, locks.log_key, caller);
}

Awaitable<LifetimeWriteGuard> acquire_lifetime_write(const RecordLockLocks& locks, std::string_view caller) {
  return timed_write(kLifetimeWrite, locks.lifetime_lock, locks.log_key, caller);
}

Awaitable<TransactionReadGuard> acquire_transaction_read(const RecordLockLocks& locks, std::string_view caller) {
  return timed_read(kTransactionRead, locks.transaction_lock, locks.log_key, caller);
}

Awaitable<TransactionWriteGuard> acquire_transaction_write(const RecordLockLocks& locks, std::string_view caller) {
  return timed_write(kTransactionWrite, locks.transaction_lock, locks.log_key, caller);
}

Awaitable<WatchGuard> acquire_watch(const RecordLockLocks& locks, std::string_view caller) {
  const AsyncMutex<>& mutex = locks.watch_lock;
  return timed_acquisition<WatchGuard>(
      kWatch, locks.log_key, caller, [mutex] { return mutex.try_lock_owned(); },
      [mutex] { return mutex.lock_owned(); });
}

Awaitable<HeldRecordLocks> acquire_held_locks(const RecordLockLocks& locks, RecordLockKind kind) {
  return held_locks(locks, kind);
}

Awaitable<SubkeyMutexGuard> acquire_subkey_mutex(std::shared_ptr<AsyncMutex<>> mutex, std::string_view log_key) {
  std::optional<AsyncMutexOwnedGuard<std::monostate>> guard = mutex->try_lock_owned();
  if (!guard) {
    Awaitable<AsyncMutexOwnedGuard<std::monostate>> request = mutex->lock_owned();
    DurationLimitLog report = report_to(log_key, kLockSubkeyCaller, kSubkeyLockText);
    guard.emplace(co_await with_duration_limit(std::move(request), kLockWaitLimit, std::move(report)));
  }
  co_return SubkeyMutexGuard{std::move(mutex), std::move(*guard)};
}

}  // namespace record_lock_detail

}  // namespace lumerk
