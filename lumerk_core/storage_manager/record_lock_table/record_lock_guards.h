// The guards of the record lock table's public operations: a whole-record
// lock, a peek and a subkey lock. Each keeps its record's entry alive, may
// move between tasks, and releases in its destructor in a fixed order. Each
// tells its record key, its purpose (subkey guards also their subkey) and
// the identity of the table it came from, so that a `_locked` operation can
// check that the guard it is handed covers its record in its own table. A
// moved-from guard holds nothing and must not be asked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "lumerk_core/storage_manager/record_lock_table/record_lock.h"

namespace lumerk {

// A whole-record lock. Release: the whole-record purpose is cleared, the
// entry let go, then the held locks released (the lifetime lock first).
template <class WholePurpose, class SubkeyPurpose>
class RecordLockGuard {
 public:
  using Lock = RecordLock<WholePurpose, SubkeyPurpose>;

  RecordLockGuard(std::shared_ptr<Lock> record_lock, HeldRecordLocks held, WholePurpose purpose, const void* table)
      : record_lock_(std::move(record_lock)), held_(std::move(held)), purpose_(purpose), table_(table) {}
  RecordLockGuard(RecordLockGuard&& o) noexcept
      : record_lock_(std::move(o.record_lock_)),
        held_(std::exchange(o.held_, std::nullopt)),
        purpose_(o.purpose_),
        table_(o.table_) {}
  RecordLockGuard& operator=(RecordLockGuard&& o) noexcept {
    if (this != &o) {
      release();
      record_lock_ = std::move(o.record_lock_);
      held_ = std::exchange(o.held_, std::nullopt);
      purpose_ = o.purpose_;
      table_ = o.table_;
    }
    return *this;
  }
  ~RecordLockGuard() { release(); }

  const OpaqueRecordKey& record() const { return record_lock_->record(); }
  WholePurpose purpose() const { return purpose_; }
  RecordLockKind kind() const { return held_->kind(); }
  const void* table_identity() const { return table_; }
  const std::shared_ptr<Lock>& record_lock() const { return record_lock_; }

 private:
  void release() {
    if (!record_lock_) return;
    record_lock_->with_inner([](auto& inner) { inner.purpose_state.whole_record_lock_purpose.reset(); });
    record_lock_.reset();
    held_.reset();
  }

  std::shared_ptr<Lock> record_lock_;
  std::optional<HeldRecordLocks> held_;
  WholePurpose purpose_;
  const void* table_;
};

// A peek: the lifetime lock shared, counted in the entry's peek count.
// Release: the count falls by one, the entry is let go, then the lifetime
// lock released.
template <class WholePurpose, class SubkeyPurpose>
class RecordPeekGuard {
 public:
  using Lock = RecordLock<WholePurpose, SubkeyPurpose>;

  RecordPeekGuard(std::shared_ptr<Lock> record_lock, LifetimeReadGuard lifetime, const void* table)
      : record_lock_(std::move(record_lock)), lifetime_(std::move(lifetime)), table_(table) {}
  RecordPeekGuard(RecordPeekGuard&& o) noexcept
      : record_lock_(std::move(o.record_lock_)),
        lifetime_(std::exchange(o.lifetime_, std::nullopt)),
        table_(o.table_) {}
  RecordPeekGuard& operator=(RecordPeekGuard&& o) noexcept {
    if (this != &o) {
      release();
      record_lock_ = std::move(o.record_lock_);
      lifetime_ = std::exchange(o.lifetime_, std::nullopt);
      table_ = o.table_;
    }
    return *this;
  }
  ~RecordPeekGuard() { release(); }

  const OpaqueRecordKey& record() const { return record_lock_->record(); }
  const void* table_identity() const { return table_; }
  const std::shared_ptr<Lock>& record_lock() const { return record_lock_; }

 private:
  void release() {
    if (!record_lock_) return;
    record_lock_->with_inner([](auto& inner) { --inner.peek_count; });
    record_lock_.reset();
    lifetime_.reset();
  }

  std::shared_ptr<Lock> record_lock_;
  std::optional<LifetimeReadGuard> lifetime_;
  const void* table_;
};

// A subkey lock: the lifetime and transaction locks shared and the subkey's
// mutex. Release: the subkey leaves the purpose map, the entry is let go,
// then the lifetime lock, the transaction lock and the subkey's mutex are
// released in that order (so the next holder of the subkey never finds the
// old purpose when it records its own).
template <class WholePurpose, class SubkeyPurpose>
class SubkeyLockGuard {
 public:
  using Lock = RecordLock<WholePurpose, SubkeyPurpose>;

  SubkeyLockGuard(std::shared_ptr<Lock> record_lock, LifetimeReadGuard lifetime, TransactionReadGuard transaction,
                  SubkeyMutexGuard subkey_guard, uint32_t subkey, SubkeyPurpose purpose, const void* table)
      : record_lock_(std::move(record_lock)),
        lifetime_(std::move(lifetime)),
        transaction_(std::move(transaction)),
        subkey_guard_(std::move(subkey_guard)),
        subkey_(subkey),
        purpose_(purpose),
        table_(table) {}
  SubkeyLockGuard(SubkeyLockGuard&& o) noexcept
      : record_lock_(std::move(o.record_lock_)),
        lifetime_(std::exchange(o.lifetime_, std::nullopt)),
        transaction_(std::exchange(o.transaction_, std::nullopt)),
        subkey_guard_(std::exchange(o.subkey_guard_, std::nullopt)),
        subkey_(o.subkey_),
        purpose_(o.purpose_),
        table_(o.table_) {}
  SubkeyLockGuard& operator=(SubkeyLockGuard&& o) noexcept {
    if (this != &o) {
      release();
      record_lock_ = std::move(o.record_lock_);
      lifetime_ = std::exchange(o.lifetime_, std::nullopt);
      transaction_ = std::exchange(o.transaction_, std::nullopt);
      subkey_guard_ = std::exchange(o.subkey_guard_, std::nullopt);
      subkey_ = o.subkey_;
      purpose_ = o.purpose_;
      table_ = o.table_;
    }
    return *this;
  }
  ~SubkeyLockGuard() { release(); }

  const OpaqueRecordKey& record() const { return record_lock_->record(); }
  uint32_t subkey() const { return subkey_; }
  SubkeyPurpose purpose() const { return purpose_; }
  const void* table_identity() const { return table_; }
  const std::shared_ptr<Lock>& record_lock() const { return record_lock_; }

 private:
  void release() {
    if (!record_lock_) return;
    record_lock_->with_inner([this](auto& inner) { inner.purpose_state.subkey_lock_purpose.erase(subkey_); });
    record_lock_.reset();
    lifetime_.reset();
    transaction_.reset();
    subkey_guard_.reset();
  }

  std::shared_ptr<Lock> record_lock_;
  std::optional<LifetimeReadGuard> lifetime_;
  std::optional<TransactionReadGuard> transaction_;
  std::optional<SubkeyMutexGuard> subkey_guard_;
  uint32_t subkey_;
  SubkeyPurpose purpose_;
  const void* table_;
};

}  // namespace lumerk
