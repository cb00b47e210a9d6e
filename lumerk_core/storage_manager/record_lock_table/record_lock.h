// One DHT record's entry in a record lock table: its three asynchronous
// locks, the owned guards they hand out, its weakly held subkey mutexes and
// its bookkeeping of peeks and purposes. The lock order and the rules of
// use are in record_lock_table.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/storage_manager/record_lock_table/record_lock_purpose.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/async_mutex.h"
#include "lumerk_tools/async_rw_lock.h"

namespace lumerk {

// Owned guards of a record's locks: each keeps its own reference to the lock
// it holds and releases it when dropped.
using LifetimeReadGuard = AsyncRwLockOwnedReadGuard<std::monostate>;
using LifetimeWriteGuard = AsyncRwLockOwnedWriteGuard<std::monostate>;
using TransactionReadGuard = AsyncRwLockOwnedReadGuard<std::monostate>;
using TransactionWriteGuard = AsyncRwLockOwnedWriteGuard<std::monostate>;
using WatchGuard = AsyncMutexOwnedGuard<std::monostate>;

// The owned guard of a subkey's mutex together with the reference to the
// mutex that keeps its entry in the record's subkey map alive. Members are
// destroyed last-declared first: the mutex is unlocked, then let go.
struct SubkeyMutexGuard {
  std::shared_ptr<AsyncMutex<>> mutex;
  AsyncMutexOwnedGuard<std::monostate> guard;
};

// The guards of one whole-record lock, one variant per RecordLockKind.
// Members are destroyed last-declared first, so in Watch and Transaction the
// lifetime read guard (declared last) is released before the second lock.
struct HeldRecordLocks {
  struct LifetimeWrite {
    LifetimeWriteGuard lifetime;
  };
  struct Watch {
    WatchGuard watch;
    LifetimeReadGuard lifetime;
  };
  struct Transaction {
    TransactionWriteGuard transaction;
    LifetimeReadGuard lifetime;
  };

  std::variant<LifetimeWrite, Watch, Transaction> locks;

  RecordLockKind kind() const { return static_cast<RecordLockKind>(locks.index()); }
};

// Which purposes hold a record now.
template <class WholePurpose, class SubkeyPurpose>
struct RecordLockPurposeState {
  std::optional<WholePurpose> whole_record_lock_purpose;
  std::map<uint32_t, SubkeyPurpose> subkey_lock_purpose;

  friend bool operator==(const RecordLockPurposeState&, const RecordLockPurposeState&) = default;
};

// An entry's bookkeeping, under its inner mutex.
template <class WholePurpose, class SubkeyPurpose>
struct RecordLockInner {
  std::size_t peek_count = 0;
  std::unordered_map<uint32_t, std::weak_ptr<AsyncMutex<>>> subkey_lock_table;
  RecordLockPurposeState<WholePurpose, SubkeyPurpose> purpose_state;
};

// The three asynchronous locks of one record and the log key of the core
// whose table it belongs to. The locks are handles on shared state: copying
// one takes a shared reference to the lock.
struct RecordLockLocks {
  std::string_view log_key;
  AsyncRwLock<> lifetime_lock;
  AsyncRwLock<> transaction_lock;
  AsyncMutex<> watch_lock;
};

// One record's entry in one table. Shared by reference counting; apart from
// its inner state it never changes after creation.
template <class WholePurpose, class SubkeyPurpose>
class RecordLock {
 public:
  using Inner = RecordLockInner<WholePurpose, SubkeyPurpose>;

  // New, free locks and empty bookkeeping. Only the table creates entries.
  RecordLock(std::string_view log_key, OpaqueRecordKey record)
      : locks_{log_key, AsyncRwLock<>(), AsyncRwLock<>(), AsyncMutex<>()}, record_(std::move(record)) {}
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

  const OpaqueRecordKey& record() const { return record_; }
  std::string_view log_key() const { return locks_.log_key; }
  const RecordLockLocks& locks() const { return locks_; }
  const AsyncRwLock<>& lifetime_lock() const { return locks_.lifetime_lock; }
  const AsyncRwLock<>& transaction_lock() const { return locks_.transaction_lock; }
  const AsyncMutex<>& watch_lock() const { return locks_.watch_lock; }

  // The subkey's mutex, created free when no live one exists; expired
  // subkey mutexes are swept first. Whoever holds the mutex's guard must
  // keep this reference too: it is what keeps the map's entry alive.
  std::shared_ptr<AsyncMutex<>> subkey_lock_for(uint32_t subkey) {
    std::lock_guard lock(inner_mutex_);
    auto& table = inner_.subkey_lock_table;
    std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = table[subkey];
    if (auto live = slot.lock()) return live;
    auto created = std::make_shared<AsyncMutex<>>();
    slot = created;
    return created;
  }

  // Runs `f` on the bookkeeping under the entry's inner mutex. `f` must be
  // short and must not wait or take another lock of this module.
  template <class F>
  decltype(auto) with_inner(F&& f) {
    std::lock_guard lock(inner_mutex_);
    return std::forward<F>(f)(inner_);
  }
  template <class F>
  decltype(auto) with_inner(F&& f) const {
    std::lock_guard lock(inner_mutex_);
    return std::forward<F>(f)(static_cast<const Inner&>(inner_));
  }

  std::size_t peek_count() const {
    return with_inner([](const Inner& inner) { return inner.peek_count; });
  }
  RecordLockPurposeState<WholePurpose, SubkeyPurpose> purpose_state() const {
    return with_inner([](const Inner& inner) { return inner.purpose_state; });
  }
  // Slots of the subkey map, live or expired (not swept): for diagnostics.
  std::size_t subkey_entry_count() const {
    return with_inner([](const Inner& inner) { return inner.subkey_lock_table.size(); });
  }

 private:
  RecordLockLocks locks_;
  OpaqueRecordKey record_;
  mutable std::mutex inner_mutex_;
  Inner inner_;
};

namespace record_lock_detail {
// The five timed acquisitions (see RecordLockTable). `caller` must be a
// literal: it is kept for the length of the wait.
Awaitable<LifetimeReadGuard> acquire_lifetime_read(const RecordLockLocks& locks, std::string_view caller);
Awaitable<LifetimeWriteGuard> acquire_lifetime_write(const RecordLockLocks& locks, std::string_view caller);
Awaitable<TransactionReadGuard> acquire_transaction_read(const RecordLockLocks& locks, std::string_view caller);
Awaitable<TransactionWriteGuard> acquire_transaction_write(const RecordLockLocks& locks, std::string_view caller);
Awaitable<WatchGuard> acquire_watch(const RecordLockLocks& locks, std::string_view caller);
Awaitable<HeldRecordLocks> acquire_held_locks(const RecordLockLocks& locks, RecordLockKind kind);
// The subkey's mutex through the same limited wait, reported as
// "RecordLockTable::lock_subkey lock_arc: " and the report; no recorder.
Awaitable<SubkeyMutexGuard> acquire_subkey_mutex(std::shared_ptr<AsyncMutex<>> mutex, std::string_view log_key);
}  // namespace record_lock_detail

}  // namespace lumerk
