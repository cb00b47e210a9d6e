// The record lock table: the one place where DHT records and their subkeys
// are locked. A table keeps one RecordLock entry per record key in use; the
// entry carries the record's lifetime lock and transaction lock (asynchronous
// read-write locks), its watch lock (an asynchronous mutex), a map of
// per-subkey mutexes and a little bookkeeping. The table holds its entries
// only weakly: an entry lives while somebody holds a shared reference to it
// (every guard does) and is swept from the map at the next look-up after
// that.
//
// Two kinds of table exist, with the same behaviour and their own purpose
// vocabularies: the storage manager's own table and one table per record
// store. Tables are independent: a lock in one never waits for a lock in
// another, even for the same record key.
//
// What each whole-record lock kind holds, and so what waits for what on one
// record of one table:
//   LifetimeWrite: the lifetime lock exclusively (excludes everything);
//   Watch: the lifetime lock shared, then the watch lock;
//   Transaction: the lifetime lock shared, then the transaction lock
//     exclusively;
//   a subkey lock: the lifetime lock shared, the transaction lock shared,
//     then the subkey's mutex;
//   a peek: the lifetime lock shared.
// The lifetime lock prefers writers: once a LifetimeWrite request queues,
// later shared requests of the record queue behind it.
//
// Lock order:
//   1. within one record: the lifetime lock, then the transaction lock or the
//      watch lock (never both), then (subkey locks only) the subkey's mutex;
//   2. several records: one record at a time, in ascending record-key order;
//   3. the table's mutex and each entry's inner mutex are plain std::mutex
//      sections that never span a co_await and are never held together.
// The rule for every user: a task that holds any lock of a record never
// awaits another lock of that record in the same table (with the
// writer-preferring lifetime lock even a further shared request hangs as soon
// as a LifetimeWrite queues in between); it calls the `_locked` form of the
// operation and hands it the guard it holds.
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

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/crypto/typed_key.h"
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
}  // namespace record_lock_detail

template <class WholePurpose, class SubkeyPurpose>
class RecordLockTable {
 public:
  using Lock = RecordLock<WholePurpose, SubkeyPurpose>;
  using PurposeState = RecordLockPurposeState<WholePurpose, SubkeyPurpose>;

  // An empty table. It keeps only the registry's log key (interned for the
  // life of the process), which every log line of its entries carries; a
  // handle on the registry itself would keep the core alive from inside one
  // of its components.
  explicit RecordLockTable(const LumerkComponentRegistry& registry)
      : log_key_(registry.log_key()), inner_(std::make_shared<Inner>()) {}

  // The key's entry, created when the table has no live one. Every expired
  // entry of the table is swept first.
  std::shared_ptr<Lock> lock_entry_for(const OpaqueRecordKey& key) const {
    std::lock_guard lock(inner_->mutex);
    sweep_locked();
    return entry_for_locked(key);
  }

  // The whole-record lock kind of a purpose in this kind of table.
  static constexpr RecordLockKind kind_of(WholePurpose purpose) { return record_lock_kind(purpose); }

  // The timed acquisitions of one lock of an entry. Each waits without limit
  // until granted and returns an owned guard. A wait longer than 10 s writes
  // two DEBUG lines under "stor": "RecordLockTable::", the caller name, the
  // lock's text and "Duration limit exceeded: 10.000s" when the limit
  // passes, the same with "Excessive duration: " and the wait at the grant.
  // A wait given up before its grant leaves the lock's queue and its
  // unfinished DurationRecorder logs its error line. `caller` must be a
  // literal; the entry need live only for the call (the request takes its
  // own references to the lock), though its holder keeps it alive anyway.
  static Awaitable<LifetimeReadGuard> acquire_lifetime_read(const Lock& lock, std::string_view caller) {
    return record_lock_detail::acquire_lifetime_read(lock.locks(), caller);
  }
  static Awaitable<LifetimeWriteGuard> acquire_lifetime_write(const Lock& lock, std::string_view caller) {
    return record_lock_detail::acquire_lifetime_write(lock.locks(), caller);
  }
  static Awaitable<TransactionReadGuard> acquire_transaction_read(const Lock& lock, std::string_view caller) {
    return record_lock_detail::acquire_transaction_read(lock.locks(), caller);
  }
  static Awaitable<TransactionWriteGuard> acquire_transaction_write(const Lock& lock, std::string_view caller) {
    return record_lock_detail::acquire_transaction_write(lock.locks(), caller);
  }
  static Awaitable<WatchGuard> acquire_watch(const Lock& lock, std::string_view caller) {
    return record_lock_detail::acquire_watch(lock.locks(), caller);
  }

  // Every lock of one whole-record lock kind, in the record's lock order,
  // with the caller name "lock_record": the lifetime write lock; or the
  // lifetime read lock, then the watch lock; or the lifetime read lock, then
  // the transaction write lock. The second wait starts once the first is
  // granted; given up in it, the first guard is released.
  static Awaitable<HeldRecordLocks> acquire_held_locks(const Lock& lock, RecordLockKind kind) {
    return record_lock_detail::acquire_held_locks(lock.locks(), kind);
  }

  // Slots of the table's map, live or expired (not swept): for diagnostics.
  std::size_t entry_count() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->record_lock_table.size();
  }

  // Tells tables apart: copies of one table share it.
  const void* identity() const { return inner_.get(); }

 private:
  struct Inner {
    std::mutex mutex;
    std::unordered_map<OpaqueRecordKey, std::weak_ptr<Lock>> record_lock_table;
  };

  // Under inner_->mutex.
  void sweep_locked() const {
    std::erase_if(inner_->record_lock_table, [](const auto& entry) { return entry.second.expired(); });
  }
  std::shared_ptr<Lock> entry_for_locked(const OpaqueRecordKey& key) const {
    auto& table = inner_->record_lock_table;
    if (auto it = table.find(key); it != table.end()) {
      // May have expired since the sweep; then it is replaced below.
      if (auto live = it->second.lock()) return live;
    }
    auto created = std::make_shared<Lock>(log_key_, key);
    table.insert_or_assign(key, std::weak_ptr<Lock>(created));
    return created;
  }

  std::string_view log_key_;
  std::shared_ptr<Inner> inner_;
};

// The storage manager's table.
using StorageManagerRecordLockTable = RecordLockTable<StorageManagerLockPurpose, StorageManagerSubkeyLockPurpose>;
// A record store's table.
using RecordStoreRecordLockTable = RecordLockTable<RecordStoreLockPurpose, RecordStoreSubkeyLockPurpose>;

}  // namespace lumerk
