// A named, non-negative, optionally bounded 64-bit counter. The record index
// keeps two of them (the subkey cache's memory and the store's storage
// space).
//
// A counter is changed only through a LimitedSizeGuard: the guard holds the
// counter exclusively and stages a signed value (sign and magnitude, so it
// reaches -(2^64-1) to 2^64-1); any number of additions and subtractions
// may take it out of range, and only the commit (or check_limit) tests it.
// A failed commit publishes nothing. Every commit, failed commit, rollback
// and guard dropped unfinished is logged under "stor" with the core's log
// key.
//
// Lock order: the counter's one-byte lock is only ever tried (one atomic
// compare-and-exchange), never waited for, so it takes part in no lock
// order. A second access while a guard is open fails at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lumerk_tools/result.h"
#include "lumerk_tools/source_location.h"

namespace lumerk {

// Why a staged value cannot be committed.
struct LimitError {
  struct OverLimit {
    uint64_t value;
    uint64_t limit;
    friend bool operator==(const OverLimit&, const OverLimit&) = default;
  };
  struct BelowZero {
    uint64_t value;  // magnitude of the negative staged value
    friend bool operator==(const BelowZero&, const BelowZero&) = default;
  };
  std::variant<OverLimit, BelowZero> kind;

  static LimitError over_limit(uint64_t value, uint64_t limit) { return {OverLimit{value, limit}}; }
  static LimitError below_zero(uint64_t value) { return {BelowZero{value}}; }

  // "OverLimit(101>100)", "BelowZero(-5)".
  std::string to_string() const;
  // "OverLimit { value: 101, limit: 100 }".
  std::string debug_text() const;
  friend bool operator==(const LimitError&, const LimitError&) = default;
};

// Why a staged addition or subtraction was refused; the staged value is
// unchanged.
struct StagingError {
  struct Overflow {
    uint64_t current;
    uint64_t added;
    friend bool operator==(const Overflow&, const Overflow&) = default;
  };
  struct Underflow {
    uint64_t current;
    uint64_t removed;
    friend bool operator==(const Underflow&, const Underflow&) = default;
  };
  std::variant<Overflow, Underflow> kind;

  static StagingError overflow(uint64_t current, uint64_t added) { return {Overflow{current, added}}; }
  static StagingError underflow(uint64_t current, uint64_t removed) { return {Underflow{current, removed}}; }

  // "Overflow(current=18446744073709551615,added=1)".
  std::string to_string() const;
  std::string debug_text() const;
  friend bool operator==(const StagingError&, const StagingError&) = default;
};

// A refused get or modify while a guard is open. `description` holds the
// whole message.
struct LimitedSizeAccessError {
  struct ConcurrentAccess {
    std::string description;
    friend bool operator==(const ConcurrentAccess&, const ConcurrentAccess&) = default;
  };
  ConcurrentAccess kind;

  // "ConcurrentAccess(Concurrent attempt to modify LimitedSize(x))".
  std::string to_string() const;
  std::string debug_text() const;
  friend bool operator==(const LimitedSizeAccessError&, const LimitedSizeAccessError&) = default;
};

// The counter's fixed part, read without locking.
struct LimitedSizeUnlockedInner {
  std::string description;
  std::optional<uint64_t> opt_limit;
  std::string log_key;  // the core's log key, attached to every log line
};

// The committed value beside its one-byte lock (bit 0 set: held).
struct LimitedSizeInner {
  std::atomic<uint8_t> lock{0};
  uint64_t value = 0;

  bool try_lock() {
    uint8_t expected = 0;
    return lock.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() { lock.store(0, std::memory_order_release); }
};

class LimitedSizeGuard;

class LimitedSize {
 public:
  // OverLimit { initial, limit } when a limit is given and the initial value
  // exceeds it.
  static Result<LimitedSize, LimitError> create(std::string log_key, std::string description,
                                                std::optional<uint64_t> opt_limit, uint64_t initial_value);

  // The committed value; ConcurrentAccess while a guard is open.
  Result<uint64_t, LimitedSizeAccessError> get() const;
  // A guard staging the committed value; ConcurrentAccess while another
  // guard is open.
  Result<LimitedSizeGuard, LimitedSizeAccessError> modify() const;

  const std::string& description() const { return unlocked_inner_->description; }
  std::optional<uint64_t> limit() const { return unlocked_inner_->opt_limit; }

 private:
  LimitedSize(std::shared_ptr<const LimitedSizeUnlockedInner> u, std::shared_ptr<LimitedSizeInner> i)
      : unlocked_inner_(std::move(u)), inner_(std::move(i)) {}

  std::shared_ptr<const LimitedSizeUnlockedInner> unlocked_inner_;
  std::shared_ptr<LimitedSizeInner> inner_;
};

// A staged change of a counter, holding it for the guard's whole life. Moves
// by value; a moved-from guard holds nothing. add, sub, the limit tests and
// commit on a guard whose staged value is gone (after its commit or
// rollback) are broken invariants.
class LimitedSizeGuard {
 public:
  LimitedSizeGuard(LimitedSizeGuard&& other) noexcept;
  LimitedSizeGuard& operator=(LimitedSizeGuard&& other) noexcept;
  LimitedSizeGuard(const LimitedSizeGuard&) = delete;
  LimitedSizeGuard& operator=(const LimitedSizeGuard&) = delete;
  // Releases the guard: a staged value still held is logged and dropped.
  ~LimitedSizeGuard();

  // The new staged magnitude, or Overflow with the staged value unchanged.
  Result<uint64_t, StagingError> add(uint64_t amount, SourceLocation location = SourceLocation::current());
  // The new staged magnitude, or Underflow with the staged value unchanged.
  Result<uint64_t, StagingError> sub(uint64_t amount, SourceLocation location = SourceLocation::current());
  // Stages `value` as positive.
  void set(uint64_t value, SourceLocation location = SourceLocation::current());

  // Staged value positive and not above the limit.
  bool is_within_limit(SourceLocation location = SourceLocation::current()) const;
  // What a commit would fail with; the guard stays open and unchanged.
  Result<void, LimitError> check_limit(SourceLocation location = SourceLocation::current()) const;

  // Publishes the staged value and returns it, or fails leaving the
  // committed value as it was. The guard is released either way.
  Result<uint64_t, LimitError> commit(SourceLocation location = SourceLocation::current()) &&;
  // Drops the staged value and releases the guard.
  void rollback() &&;

  // "LimitedSizeGuard { unlocked_inner: LimitedSizeUnlockedInner { ... },
  // inner: LimitedSizeInner { value: 10 }, uncommitted_value: Some(5),
  // positive: true }".
  std::string debug_text() const;

 private:
  friend class LimitedSize;
  LimitedSizeGuard(std::shared_ptr<const LimitedSizeUnlockedInner> u, std::shared_ptr<LimitedSizeInner> i);

  uint64_t staged(SourceLocation location) const;
  void release();

  std::shared_ptr<const LimitedSizeUnlockedInner> unlocked_inner_;
  std::shared_ptr<LimitedSizeInner> inner_;  // held lock; empty once released
  std::optional<uint64_t> uncommitted_value_;
  bool positive_ = true;
};

}  // namespace lumerk
