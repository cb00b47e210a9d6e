// A counting semaphore. Waiters are served in arrival order: a returned permit
// goes straight to the oldest waiter, which resumes already holding it. A
// cancelled acquire leaves the queue without taking a permit.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk {

namespace detail {
struct AsyncSemaphoreState {
  explicit AsyncSemaphoreState(std::size_t n) : permits(n) {}
  std::mutex mutex;
  WaitQueue<> waiters{mutex};
  std::size_t permits;

  void release() {
    std::lock_guard lock(mutex);
    if (!waiters.notify_one()) ++permits;
  }
};
}  // namespace detail

// Holds one permit; dropping it returns the permit.
class AsyncSemaphorePermit {
 public:
  AsyncSemaphorePermit(AsyncSemaphorePermit&&) noexcept = default;
  AsyncSemaphorePermit& operator=(AsyncSemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~AsyncSemaphorePermit() { release(); }

 private:
  friend class AsyncSemaphore;
  explicit AsyncSemaphorePermit(std::shared_ptr<detail::AsyncSemaphoreState> s) : state_(std::move(s)) {}
  void release() {
    if (state_) {
      state_->release();
      state_.reset();
    }
  }
  std::shared_ptr<detail::AsyncSemaphoreState> state_;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : inner_(std::make_shared<detail::AsyncSemaphoreState>(permits)) {}

  // Takes one permit, waiting while none is left.
  Awaitable<AsyncSemaphorePermit> acquire() const { return acquire_impl(inner_); }

  // Takes one permit when one is free; never waits.
  std::optional<AsyncSemaphorePermit> try_acquire() const {
    {
      std::lock_guard lock(inner_->mutex);
      if (inner_->permits == 0) return std::nullopt;
      --inner_->permits;
    }
    return AsyncSemaphorePermit(inner_);
  }

  std::size_t available_permits() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->permits;
  }

 private:
  static Awaitable<AsyncSemaphorePermit> acquire_impl(std::shared_ptr<detail::AsyncSemaphoreState> s) {
    auto* st = s.get();
    bool taken = false;
    {
      std::lock_guard lock(st->mutex);
      if (st->permits > 0) {
        --st->permits;
        taken = true;
      }
    }
    if (!taken)
      co_await st->waiters.wait([st] {
        if (st->permits == 0) return false;
        --st->permits;
        return true;
      });
    co_return AsyncSemaphorePermit(std::move(s));
  }

  std::shared_ptr<detail::AsyncSemaphoreState> inner_;
};

}  // namespace lumerk
