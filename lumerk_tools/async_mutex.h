// An asynchronous mutex: waiting suspends the task instead of blocking its
// thread. The mutex is a handle on shared state (copies share it). Waiters are
// served first come, first served: an unlock hands the mutex straight to the
// oldest waiter under the state's lock, so that waiter resumes already owning
// it and nobody can slip in between. The waiter resumes on the releasing
// thread once the releasing handler returns, when that thread runs the
// waiter's executor, rather than waking another thread for it. A cancelled
// lock wait leaves the queue.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk {

namespace detail {
template <class T>
struct AsyncMutexState {
  template <class... A>
  explicit AsyncMutexState(A&&... a) : value(std::forward<A>(a)...) {}

  std::mutex mutex;
  WaitQueue<> waiters{mutex};
  bool locked = false;
  T value;

  bool try_lock() {
    std::lock_guard lock(mutex);
    if (locked) return false;
    locked = true;
    return true;
  }

  Awaitable<void> lock_slow() {
    co_await waiters.wait([this] {
      if (locked) return false;
      locked = true;
      return true;
    });
  }

  void unlock() {
    std::lock_guard lock(mutex);
    // Hand-off: the oldest waiter now owns the mutex.
    if (!waiters.hand_over_one()) locked = false;
  }
};
}  // namespace detail

template <class T>
class AsyncMutex;

// Borrowed guard: refers to the state through the AsyncMutex it came from and
// must not outlive it.
template <class T>
class AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::exchange(o.state_, nullptr);
    }
    return *this;
  }
  ~AsyncMutexGuard() { release(); }

  T& operator*() const { return state_->value; }
  T* operator->() const { return &state_->value; }

 private:
  friend class AsyncMutex<T>;
  explicit AsyncMutexGuard(detail::AsyncMutexState<T>* s) : state_(s) {}
  void release() {
    if (state_) std::exchange(state_, nullptr)->unlock();
  }
  detail::AsyncMutexState<T>* state_;
};

// Owned guard: keeps its own reference to the state, so it may move to another
// task and outlive every AsyncMutex handle.
template <class T>
class AsyncMutexOwnedGuard {
 public:
  AsyncMutexOwnedGuard(AsyncMutexOwnedGuard&&) noexcept = default;
  AsyncMutexOwnedGuard& operator=(AsyncMutexOwnedGuard&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~AsyncMutexOwnedGuard() { release(); }

  T& operator*() const { return state_->value; }
  T* operator->() const { return &state_->value; }

 private:
  friend class AsyncMutex<T>;
  explicit AsyncMutexOwnedGuard(std::shared_ptr<detail::AsyncMutexState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (state_) {
      state_->unlock();
      state_.reset();
    }
  }
  std::shared_ptr<detail::AsyncMutexState<T>> state_;
};

template <class T = std::monostate>
class AsyncMutex {
 public:
  template <class... A>
  requires(std::is_constructible_v<T, A...> &&
           !(sizeof...(A) == 1 &&
             (std::is_same_v<std::remove_cvref_t<A>, AsyncMutex> && ...))) explicit AsyncMutex(A&&... a)
      : inner_(std::make_shared<detail::AsyncMutexState<T>>(std::forward<A>(a)...)) {}

  // Waits until the mutex is free.
  Awaitable<AsyncMutexGuard<T>> lock() const {
    auto* s = inner_.get();
    if (!s->try_lock()) co_await s->lock_slow();
    co_return AsyncMutexGuard<T>(s);
  }

  // Same, with a guard that owns a reference to the state (taken before the
  // wait).
  Awaitable<AsyncMutexOwnedGuard<T>> lock_owned() const { return lock_owned_impl(inner_); }

  // Takes the mutex only when it is free at once; never waits.
  std::optional<AsyncMutexGuard<T>> try_lock() const {
    if (!inner_->try_lock()) return std::nullopt;
    return AsyncMutexGuard<T>(inner_.get());
  }
  std::optional<AsyncMutexOwnedGuard<T>> try_lock_owned() const {
    if (!inner_->try_lock()) return std::nullopt;
    return AsyncMutexOwnedGuard<T>(inner_);
  }

  std::string debug_text() const { return "AsyncMutex { inner: .. }"; }

 private:
  static Awaitable<AsyncMutexOwnedGuard<T>> lock_owned_impl(std::shared_ptr<detail::AsyncMutexState<T>> s) {
    if (!s->try_lock()) co_await s->lock_slow();
    co_return AsyncMutexOwnedGuard<T>(std::move(s));
  }

  std::shared_ptr<detail::AsyncMutexState<T>> inner_;
};

}  // namespace lumerk
