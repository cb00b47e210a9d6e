// A routing-table entry as the table shares it: the entry's state behind a
// short reader-writer lock, and the count of node references that point at
// it (kept outside the lock, atomically).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "lumerk_core/routing_table/buckets/bucket_entry_inner.h"

namespace lumerk {

class BucketEntry {
 public:
  template <class... Args>
  explicit BucketEntry(Args&&... args) : inner_(std::forward<Args>(args)...) {}
  BucketEntry(const BucketEntry&) = delete;
  BucketEntry& operator=(const BucketEntry&) = delete;

  // --- the release check (bucket_entry_drop_check.cpp) ---
  // An entry destroyed while node references still count on it is logged.
  ~BucketEntry();

  // Runs `f` on the entry locked shared, or exclusively; `f` must not take
  // this entry's lock again (directly or by dropping the last node reference
  // to it).
  template <class F>
  decltype(auto) with(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(inner_));
  }
  template <class F>
  decltype(auto) with_mut(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(inner_);
  }

  // The node references that point at the entry.
  uint32_t ref_count() const { return ref_count_.load(std::memory_order_acquire); }
  void add_ref() { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  // True when this was the last one.
  bool release_ref() { return ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

 private:
  mutable std::shared_mutex mutex_;
  BucketEntryInner inner_;  // under mutex_
  std::atomic<uint32_t> ref_count_{0};
};

using SharedBucketEntry = std::shared_ptr<BucketEntry>;

// Logs an entry being destroyed with node references still counted on it.
void bucket_entry_drop_check(const BucketEntry& entry);

// Raises an entry's reference count for the length of a visit; lowering it
// again never queues a kick.
class BucketEntryPin {
 public:
  explicit BucketEntryPin(SharedBucketEntry entry) : entry_(std::move(entry)) { entry_->add_ref(); }
  ~BucketEntryPin() { entry_->release_ref(); }
  BucketEntryPin(const BucketEntryPin&) = delete;
  BucketEntryPin& operator=(const BucketEntryPin&) = delete;
  const SharedBucketEntry& entry() const { return entry_; }

 private:
  SharedBucketEntry entry_;
};

}  // namespace lumerk
