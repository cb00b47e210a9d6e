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
//   2. several records: one record at a time, in ascending record-key order
//      (lock_records keeps to it; a caller that holds a guard and locks a
//      further record with lock_record is responsible for the order);
//   3. the table's mutex and each entry's inner mutex are plain std::mutex
//      sections that never span a co_await and are never held together.
//
// The rule for every user: a task that holds any lock of a record never
// awaits another lock of that record in the same table; it calls the
// `_locked` form of the operation and hands it the guard it holds (the
// guards tell their record, purpose and table for that check).
//
// The nested-wait hazard behind the rule: the lifetime lock prefers writers,
// so a task that holds any lock of a record (even a peek) and awaits a
// further shared lock of it in the same table hangs as soon as a
// LifetimeWrite request queues in between: the new request waits behind the
// writer, and the writer waits for the task's first lock.
//
// The probes (peek_lock_set, try_lock_record, try_lock_records) take the
// same locks and guards without waiting and give nothing when a lock is
// busy. The blocking operations (lock_record, lock_records, peek_lock,
// lock_subkey) wait without limit and never fail; a wait past 10 s is
// logged and goes on, and an operation given up while it waits leaves
// nothing held and its unfinished DurationRecorder logs an error line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/logging/duration_recorder.h"
#include "lumerk_core/storage_manager/record_lock_table/record_lock.h"
#include "lumerk_core/storage_manager/record_lock_table/record_lock_guards.h"

namespace lumerk {

template <class WholePurpose, class SubkeyPurpose>
class RecordLockTable {
 public:
  using whole_purpose_type = WholePurpose;
  using subkey_purpose_type = SubkeyPurpose;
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

  using RecordGuard = RecordLockGuard<WholePurpose, SubkeyPurpose>;
  using PeekGuard = RecordPeekGuard<WholePurpose, SubkeyPurpose>;
  using SubkeyGuard = SubkeyLockGuard<WholePurpose, SubkeyPurpose>;

  // Locks one record for `purpose` with the locks of the purpose's kind;
  // the record's purpose state then shows the purpose and no subkey
  // purposes. Waits without limit; never fails.
  Awaitable<RecordGuard> lock_record(OpaqueRecordKey key, WholePurpose purpose) const {
    return lock_record_in(*this, std::move(key), purpose);
  }

  // Locks several records for one purpose, one after another in ascending
  // record-key order, keeping those already locked while it waits for the
  // next; returns one guard per distinct key, in that order (a key listed
  // twice is locked once). Given up while it waits, it releases every record
  // it has locked.
  Awaitable<std::vector<RecordGuard>> lock_records(std::vector<OpaqueRecordKey> keys, WholePurpose purpose) const {
    return lock_records_in(*this, std::move(keys), purpose);
  }

  // Holds the record's lifetime lock shared and counts a peek: waits only
  // while a LifetimeWrite guard of the record exists (in a record store's
  // table, any whole-record guard).
  Awaitable<PeekGuard> peek_lock(OpaqueRecordKey key) const { return peek_lock_in(*this, std::move(key)); }

  // Locks one subkey: the lifetime lock shared, the transaction lock shared,
  // then the subkey's mutex, each wait timed and limited as above. Runs
  // beside peeks, Watch guards and locks of other subkeys; waits for
  // LifetimeWrite and Transaction guards and for another lock of the same
  // subkey. The purpose state then has no whole-record purpose and this
  // subkey's purpose.
  Awaitable<SubkeyGuard> lock_subkey(OpaqueRecordKey key, uint32_t subkey, SubkeyPurpose purpose) const {
    return lock_subkey_in(*this, std::move(key), subkey, purpose);
  }

  // The probes: the same locks as the blocking forms above and the same
  // guards, taken only when free now. None waits and none fails; an empty
  // result means a lock was busy, and then nothing is held, no peek counted
  // and no purpose recorded. A shared try is refused while the lifetime
  // lock is held or claimed exclusively (a queued LifetimeWrite request
  // included), so a probe never slips past a waiting Delete.

  // Peeks at every record of `keys` at once: each record's lifetime lock
  // shared, in ascending record-key order (a key listed twice is taken
  // once), each counted as a peek; all of them, or none. No keys give no
  // guards.
  std::optional<std::vector<PeekGuard>> peek_lock_set(std::vector<OpaqueRecordKey> keys) const {
    sort_unique(keys);
    std::vector<std::shared_ptr<Lock>> locks = lock_entries_for(keys);
    std::vector<LifetimeReadGuard> held;
    held.reserve(locks.size());
    for (const std::shared_ptr<Lock>& lock : locks) {
      std::optional<LifetimeReadGuard> lifetime = lock->lifetime_lock().try_read_owned();
      if (!lifetime) return std::nullopt;
      held.push_back(std::move(*lifetime));
    }
    // Counted only once every record is held.
    std::vector<PeekGuard> guards;
    guards.reserve(locks.size());
    for (std::size_t i = 0; i < locks.size(); ++i) {
      locks[i]->with_inner([](auto& inner) { ++inner.peek_count; });
      guards.emplace_back(std::move(locks[i]), std::move(held[i]), identity());
    }
    return guards;
  }

  // Locks one record for `purpose` with the locks of its kind if they are
  // all free now (of a Watch or Transaction kind, the lifetime lock shared is
  // let go again when the second lock is busy); the purpose state is then
  // set as lock_record sets it.
  std::optional<RecordGuard> try_lock_record(const OpaqueRecordKey& key, WholePurpose purpose) const {
    std::shared_ptr<Lock> lock = lock_entry_for(key);
    std::optional<HeldRecordLocks> held = try_held_locks(*lock, kind_of(purpose));
    if (!held) return std::nullopt;
    record_whole_purpose(*lock, purpose);
    return RecordGuard(std::move(lock), std::move(*held), purpose, identity());
  }

  // Locks several records for one purpose if all of them are free now,
  // tried in ascending record-key order (a key listed twice is taken once);
  // returns one guard per distinct key in that order, as lock_records does,
  // or nothing. Purposes are recorded only once every record is held.
  std::optional<std::vector<RecordGuard>> try_lock_records(std::vector<OpaqueRecordKey> keys,
                                                           WholePurpose purpose) const {
    sort_unique(keys);
    const RecordLockKind kind = kind_of(purpose);
    std::vector<std::shared_ptr<Lock>> locks = lock_entries_for(keys);
    std::vector<HeldRecordLocks> held;
    held.reserve(locks.size());
    for (const std::shared_ptr<Lock>& lock : locks) {
      std::optional<HeldRecordLocks> one = try_held_locks(*lock, kind);
      if (!one) return std::nullopt;
      held.push_back(std::move(*one));
    }
    std::vector<RecordGuard> guards;
    guards.reserve(locks.size());
    for (std::size_t i = 0; i < locks.size(); ++i) {
      record_whole_purpose(*locks[i], purpose);
      guards.emplace_back(std::move(locks[i]), std::move(held[i]), purpose, identity());
    }
    return guards;
  }

  // Locks one subkey as lock_subkey does if its three locks are free now;
  // the purpose state is then set as lock_subkey sets it.
  std::optional<SubkeyGuard> try_lock_subkey(const OpaqueRecordKey& key, uint32_t subkey, SubkeyPurpose purpose) const {
    std::shared_ptr<Lock> lock = lock_entry_for(key);
    std::optional<LifetimeReadGuard> lifetime = lock->lifetime_lock().try_read_owned();
    if (!lifetime) return std::nullopt;
    std::optional<TransactionReadGuard> transaction = lock->transaction_lock().try_read_owned();
    if (!transaction) return std::nullopt;
    std::shared_ptr<AsyncMutex<>> mutex = lock->subkey_lock_for(subkey);
    auto at_once = mutex->try_lock_owned();
    if (!at_once) return std::nullopt;
    lock->with_inner([&](auto& inner) {
      inner.purpose_state.whole_record_lock_purpose.reset();
      inner.purpose_state.subkey_lock_purpose.insert_or_assign(subkey, purpose);
    });
    return SubkeyGuard(std::move(lock), std::move(*lifetime), std::move(*transaction),
                       SubkeyMutexGuard{std::move(mutex), std::move(*at_once)}, subkey, purpose, identity());
  }

  // A copy of the record's purpose state, or the empty state when the table
  // has no live entry for it; never creates one (expired entries are swept).
  // A hint only: the whole-record slot shows the later of two coexisting
  // holders (a Watch and a Transaction) and the first release clears it.
  PurposeState purpose_state(const OpaqueRecordKey& key) const {
    std::shared_ptr<Lock> lock;
    {
      std::lock_guard guard(inner_->mutex);
      sweep_locked();
      auto& table = inner_->record_lock_table;
      if (auto it = table.find(key); it != table.end()) lock = it->second.lock();
    }
    if (!lock) return PurposeState{};
    return lock->purpose_state();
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

  static Awaitable<RecordGuard> lock_record_in(RecordLockTable self, OpaqueRecordKey key, WholePurpose purpose) {
    DurationRecorder recorder("RecordLockTable::lock_record");
    std::shared_ptr<Lock> lock = self.lock_entry_for(key);
    HeldRecordLocks held = co_await acquire_held_locks(*lock, kind_of(purpose));
    record_whole_purpose(*lock, purpose);
    recorder.record();
    co_return RecordGuard(std::move(lock), std::move(held), purpose, self.identity());
  }

  static Awaitable<std::vector<RecordGuard>> lock_records_in(RecordLockTable self, std::vector<OpaqueRecordKey> keys,
                                                             WholePurpose purpose) {
    DurationRecorder recorder("RecordLockTable::lock_records");
    sort_unique(keys);
    const RecordLockKind kind = kind_of(purpose);
    std::vector<std::shared_ptr<Lock>> locks = self.lock_entries_for(keys);
    std::vector<RecordGuard> guards;
    guards.reserve(locks.size());
    for (std::shared_ptr<Lock>& lock : locks) {
      HeldRecordLocks held = co_await acquire_held_locks(*lock, kind);
      record_whole_purpose(*lock, purpose);
      guards.emplace_back(std::move(lock), std::move(held), purpose, self.identity());
    }
    recorder.record();
    co_return guards;
  }

  static Awaitable<PeekGuard> peek_lock_in(RecordLockTable self, OpaqueRecordKey key) {
    DurationRecorder recorder("RecordLockTable::peek_lock");
    std::shared_ptr<Lock> lock = self.lock_entry_for(key);
    LifetimeReadGuard lifetime = co_await acquire_lifetime_read(*lock, "peek_lock");
    lock->with_inner([](auto& inner) { ++inner.peek_count; });
    recorder.record();
    co_return PeekGuard(std::move(lock), std::move(lifetime), self.identity());
  }

  // The frequent uncontended subkey lock stays one coroutine with no clock
  // reading: each step first tries its lock at once, and the operation's
  // recorder starts at its first wait. (A lock granted without waiting
  // cannot be given up, and a finished recorder reports nothing.)
  static Awaitable<SubkeyGuard> lock_subkey_in(RecordLockTable self, OpaqueRecordKey key, uint32_t subkey,
                                               SubkeyPurpose purpose) {
    std::optional<DurationRecorder> recorder;
    std::shared_ptr<Lock> lock = self.lock_entry_for(key);
    std::optional<LifetimeReadGuard> lifetime = lock->lifetime_lock().try_read_owned();
    if (!lifetime) {
      recorder.emplace("RecordLockTable::lock_subkey");
      lifetime.emplace(co_await acquire_lifetime_read(*lock, "lock_subkey"));
    }
    std::optional<TransactionReadGuard> transaction = lock->transaction_lock().try_read_owned();
    if (!transaction) {
      if (!recorder) recorder.emplace("RecordLockTable::lock_subkey");
      transaction.emplace(co_await acquire_transaction_read(*lock, "lock_subkey"));
    }
    std::shared_ptr<AsyncMutex<>> mutex = lock->subkey_lock_for(subkey);
    std::optional<SubkeyMutexGuard> subkey_guard;
    if (auto at_once = mutex->try_lock_owned()) {
      subkey_guard.emplace(SubkeyMutexGuard{std::move(mutex), std::move(*at_once)});
    } else {
      if (!recorder) recorder.emplace("RecordLockTable::lock_subkey");
      subkey_guard.emplace(co_await record_lock_detail::acquire_subkey_mutex(std::move(mutex), lock->log_key()));
    }
    lock->with_inner([&](auto& inner) {
      inner.purpose_state.whole_record_lock_purpose.reset();
      inner.purpose_state.subkey_lock_purpose.insert_or_assign(subkey, purpose);
    });
    if (recorder) recorder->record();
    co_return SubkeyGuard(std::move(lock), std::move(*lifetime), std::move(*transaction), std::move(*subkey_guard),
                          subkey, purpose, self.identity());
  }

  // Ascending record-key order, each key once: waiting on (or trying) a
  // lock already held here would never succeed.
  static void sort_unique(std::vector<OpaqueRecordKey>& keys) {
    if (keys.size() < 2) return;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }

  // The locks of one whole-record kind if each is free now, in the record's
  // lock order; a first lock taken is let go again when the second is busy.
  static std::optional<HeldRecordLocks> try_held_locks(const Lock& lock, RecordLockKind kind) {
    if (kind == RecordLockKind::LifetimeWrite) {
      std::optional<LifetimeWriteGuard> lifetime = lock.lifetime_lock().try_write_owned();
      if (!lifetime) return std::nullopt;
      return HeldRecordLocks{HeldRecordLocks::LifetimeWrite{std::move(*lifetime)}};
    }
    std::optional<LifetimeReadGuard> lifetime = lock.lifetime_lock().try_read_owned();
    if (!lifetime) return std::nullopt;
    if (kind == RecordLockKind::Watch) {
      std::optional<WatchGuard> watch = lock.watch_lock().try_lock_owned();
      if (!watch) return std::nullopt;
      return HeldRecordLocks{HeldRecordLocks::Watch{std::move(*watch), std::move(*lifetime)}};
    }
    std::optional<TransactionWriteGuard> transaction = lock.transaction_lock().try_write_owned();
    if (!transaction) return std::nullopt;
    return HeldRecordLocks{HeldRecordLocks::Transaction{std::move(*transaction), std::move(*lifetime)}};
  }

  // A whole-record acquisition's purpose replaces the slot and empties the
  // subkey purposes (subkey guards beside a Watch then no longer show).
  static void record_whole_purpose(Lock& lock, WholePurpose purpose) {
    lock.with_inner([purpose](auto& inner) {
      inner.purpose_state.whole_record_lock_purpose = purpose;
      inner.purpose_state.subkey_lock_purpose.clear();
    });
  }

  // The entries of `keys`, in their order, under one hold of the table's
  // mutex and one sweep.
  std::vector<std::shared_ptr<Lock>> lock_entries_for(const std::vector<OpaqueRecordKey>& keys) const {
    std::vector<std::shared_ptr<Lock>> out;
    out.reserve(keys.size());
    std::lock_guard lock(inner_->mutex);
    sweep_locked();
    for (const OpaqueRecordKey& key : keys) out.push_back(entry_for_locked(key));
    return out;
  }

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
