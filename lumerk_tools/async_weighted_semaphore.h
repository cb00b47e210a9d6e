// A budget of units that holders draw from and return. A request is admitted
// when it fits within the budget or when nothing at all is held, so a request
// larger than the whole budget still runs, alone. Admission uses only atomic
// operations; waiters sit on a wake-up list. Every raise of the budget, and
// every release while anyone waits, re-runs the admission rule for all
// waiters, in arrival order, under the list's lock: an admitted waiter resumes
// already holding its units, one that still does not fit keeps waiting. A
// release with no waiter only returns its units.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk {

namespace detail {
struct AsyncWeightedSemaphoreState {
  explicit AsyncWeightedSemaphoreState(uint64_t m) : max(m) {}

  std::atomic<uint64_t> used{0};
  std::atomic<uint64_t> max;
  std::mutex mutex;
  WaitQueue<uint64_t> waiters{mutex};

  bool admit(uint64_t n) {
    if (n == 0) return true;
    uint64_t cur = used.load();
    for (;;) {
      const uint64_t limit = max.load();
      const uint64_t candidate = cur > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max()
                                                                                : cur + n;
      if (cur != 0 && candidate > limit) return false;
      if (used.compare_exchange_weak(cur, candidate)) return true;
    }
  }

  // Waiters on the list or about to check for the last time before joining
  // it. A release that sees none skips the list's lock: a waiter counts
  // itself before that last check, so it sees the returned units.
  std::atomic<uint64_t> waiting{0};

  void wake_all() {
    std::lock_guard lock(mutex);
    waiters.notify_if([this](uint64_t n) {
      if (!admit(n)) return false;
      waiting.fetch_sub(1);
      return true;
    });
  }

  void release(uint64_t n) {
    if (n == 0) return;
    used.fetch_sub(n);
    if (waiting.load() == 0) return;
    wake_all();
  }
};
}  // namespace detail

// Holds `n` units (0 allowed); dropping it returns them.
class AsyncWeightedSemaphoreGuard {
 public:
  AsyncWeightedSemaphoreGuard(AsyncWeightedSemaphoreGuard&& o) noexcept
      : state_(std::move(o.state_)), n_(std::exchange(o.n_, 0)) {}
  AsyncWeightedSemaphoreGuard& operator=(AsyncWeightedSemaphoreGuard&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~AsyncWeightedSemaphoreGuard() { release(); }

  uint64_t units() const { return n_; }

 private:
  friend class AsyncWeightedSemaphore;
  AsyncWeightedSemaphoreGuard(std::shared_ptr<detail::AsyncWeightedSemaphoreState> s, uint64_t n)
      : state_(std::move(s)), n_(n) {}
  void release() {
    if (state_) {
      state_->release(n_);
      state_.reset();
    }
    n_ = 0;
  }
  std::shared_ptr<detail::AsyncWeightedSemaphoreState> state_;
  uint64_t n_ = 0;
};

class AsyncWeightedSemaphore {
  using Ptr = std::shared_ptr<detail::AsyncWeightedSemaphoreState>;

 public:
  explicit AsyncWeightedSemaphore(uint64_t max) : inner_(std::make_shared<detail::AsyncWeightedSemaphoreState>(max)) {}

  // Never waits.
  std::optional<AsyncWeightedSemaphoreGuard> try_acquire(uint64_t n) const {
    if (!inner_->admit(n)) return std::nullopt;
    return AsyncWeightedSemaphoreGuard(inner_, n);
  }

  // Waits as long as needed for `n` units.
  Awaitable<AsyncWeightedSemaphoreGuard> acquire(uint64_t n) const { return acquire_impl(inner_, n); }

  // Raises the budget to at least `n`; wakes every waiter when it grew.
  // Returns the previous budget.
  uint64_t atomic_fetch_max_notify(uint64_t n) const {
    uint64_t old = inner_->max.load();
    while (old < n && !inner_->max.compare_exchange_weak(old, n)) {
    }
    if (n > old) inner_->wake_all();
    return old;
  }

  uint64_t used() const { return inner_->used.load(); }
  uint64_t max() const { return inner_->max.load(); }

 private:
  static Awaitable<AsyncWeightedSemaphoreGuard> acquire_impl(Ptr s, uint64_t n) {
    if (!s->admit(n)) {
      auto* st = s.get();
      co_await st->waiters.async_wait(
          n,
          [st, n] {
            st->waiting.fetch_add(1);
            if (!st->admit(n)) return false;
            st->waiting.fetch_sub(1);
            return true;
          },
          [st] { st->waiting.fetch_sub(1); });
    }
    co_return AsyncWeightedSemaphoreGuard(std::move(s), n);
  }

  Ptr inner_;
};

}  // namespace lumerk
