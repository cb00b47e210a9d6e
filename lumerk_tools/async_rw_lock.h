// An asynchronous read-write lock that prefers writers: from the moment a
// writer waits, new readers wait behind it and try_read fails, so a stream of
// readers can never starve a writer. Waiters form one first-come queue; a
// release grants the lock to the front of the queue under the state's lock
// (a run of readers at the front together, or one writer), so granted waiters
// resume already holding it. A cancelled wait leaves the queue and lets the
// waiters it held back go on.
#pragma once

#include <cstdint>
#include <cstdlib>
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
enum class RwWaiter : uint8_t { Reader, Writer };

template <class T>
struct AsyncRwLockState {
  template <class... A>
  explicit AsyncRwLockState(A&&... a) : value(std::forward<A>(a)...) {}

  std::mutex mutex;
  WaitQueue<RwWaiter> waiters{mutex};
  uint64_t readers = 0;
  bool writer = false;           // a writer holds the lock
  uint64_t writers_waiting = 0;  // queued writers
  T value;

  // The following run under `mutex`.
  bool can_read() const { return !writer && writers_waiting == 0; }
  bool can_write() const { return !writer && readers == 0 && writers_waiting == 0; }
  void add_reader() {
    if (readers >= static_cast<uint64_t>(INT64_MAX)) std::abort();
    ++readers;
  }
  // Grants the lock to the front of the queue for as long as it fits.
  void grant() {
    bool stop = false;
    waiters.notify_if([&](RwWaiter kind) {
      if (stop) return false;
      if (kind == RwWaiter::Writer) {
        stop = true;  // nobody passes a waiting writer
        if (writer || readers > 0) return false;
        --writers_waiting;
        writer = true;
        return true;
      }
      if (writer) {
        stop = true;
        return false;
      }
      add_reader();
      return true;
    });
  }

  bool try_read() {
    std::lock_guard lock(mutex);
    if (!can_read()) return false;
    add_reader();
    return true;
  }
  bool try_write() {
    std::lock_guard lock(mutex);
    if (!can_write()) return false;
    writer = true;
    return true;
  }

  Awaitable<void> read_slow() {
    co_await waiters.async_wait(
        RwWaiter::Reader,
        [this] {
          if (!can_read()) return false;
          add_reader();
          return true;
        },
        [] {});
  }
  Awaitable<void> write_slow() {
    co_await waiters.async_wait(
        RwWaiter::Writer,
        [this] {
          if (can_write()) {
            writer = true;
            return true;
          }
          ++writers_waiting;  // about to queue
          return false;
        },
        [this] {
          --writers_waiting;
          grant();  // readers held back by this writer may go
        });
  }

  void unlock_read() {
    std::lock_guard lock(mutex);
    if (--readers == 0) grant();
  }
  void unlock_write() {
    std::lock_guard lock(mutex);
    writer = false;
    grant();
  }
};

template <class T, class Ptr, bool Write>
class RwGuard {
 public:
  RwGuard(RwGuard&& o) noexcept : state_(std::exchange(o.state_, Ptr{})) {}
  RwGuard& operator=(RwGuard&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::exchange(o.state_, Ptr{});
    }
    return *this;
  }
  ~RwGuard() { release(); }

  using Ref = std::conditional_t<Write, T&, const T&>;
  using Pointer = std::conditional_t<Write, T*, const T*>;
  Ref operator*() const { return state_->value; }
  Pointer operator->() const { return &state_->value; }

  explicit RwGuard(Ptr s) : state_(std::move(s)) {}

 private:
  void release() {
    if (!state_) return;
    if constexpr (Write) {
      state_->unlock_write();
    } else {
      state_->unlock_read();
    }
    state_ = Ptr{};
  }
  Ptr state_;
};
}  // namespace detail

template <class T>
using AsyncRwLockReadGuard = detail::RwGuard<T, detail::AsyncRwLockState<T>*, false>;
template <class T>
using AsyncRwLockWriteGuard = detail::RwGuard<T, detail::AsyncRwLockState<T>*, true>;
template <class T>
using AsyncRwLockOwnedReadGuard = detail::RwGuard<T, std::shared_ptr<detail::AsyncRwLockState<T>>, false>;
template <class T>
using AsyncRwLockOwnedWriteGuard = detail::RwGuard<T, std::shared_ptr<detail::AsyncRwLockState<T>>, true>;

template <class T = std::monostate>
class AsyncRwLock {
  using State = detail::AsyncRwLockState<T>;
  using Ptr = std::shared_ptr<State>;

 public:
  template <class... A>
  requires(std::is_constructible_v<T, A...> &&
           !(sizeof...(A) == 1 &&
             (std::is_same_v<std::remove_cvref_t<A>, AsyncRwLock> && ...))) explicit AsyncRwLock(A&&... a)
      : inner_(std::make_shared<State>(std::forward<A>(a)...)) {}

  Awaitable<AsyncRwLockReadGuard<T>> read() const {
    State* s = inner_.get();
    if (!s->try_read()) co_await s->read_slow();
    co_return AsyncRwLockReadGuard<T>(s);
  }
  Awaitable<AsyncRwLockWriteGuard<T>> write() const {
    State* s = inner_.get();
    if (!s->try_write()) co_await s->write_slow();
    co_return AsyncRwLockWriteGuard<T>(s);
  }
  // The owned forms take their reference to the state before they wait.
  Awaitable<AsyncRwLockOwnedReadGuard<T>> read_owned() const { return read_owned_impl(inner_); }
  Awaitable<AsyncRwLockOwnedWriteGuard<T>> write_owned() const { return write_owned_impl(inner_); }

  // Never wait. try_read fails while a writer holds the lock or waits for it;
  // try_write fails while anybody holds it or another writer waits.
  std::optional<AsyncRwLockReadGuard<T>> try_read() const {
    if (!inner_->try_read()) return std::nullopt;
    return AsyncRwLockReadGuard<T>(inner_.get());
  }
  std::optional<AsyncRwLockWriteGuard<T>> try_write() const {
    if (!inner_->try_write()) return std::nullopt;
    return AsyncRwLockWriteGuard<T>(inner_.get());
  }
  std::optional<AsyncRwLockOwnedReadGuard<T>> try_read_owned() const {
    if (!inner_->try_read()) return std::nullopt;
    return AsyncRwLockOwnedReadGuard<T>(inner_);
  }
  std::optional<AsyncRwLockOwnedWriteGuard<T>> try_write_owned() const {
    if (!inner_->try_write()) return std::nullopt;
    return AsyncRwLockOwnedWriteGuard<T>(inner_);
  }

  std::string debug_text() const { return "AsyncRwLock { inner: .. }"; }

 private:
  static Awaitable<AsyncRwLockOwnedReadGuard<T>> read_owned_impl(Ptr s) {
    if (!s->try_read()) co_await s->read_slow();
    co_return AsyncRwLockOwnedReadGuard<T>(std::move(s));
  }
  static Awaitable<AsyncRwLockOwnedWriteGuard<T>> write_owned_impl(Ptr s) {
    if (!s->try_write()) co_await s->write_slow();
    co_return AsyncRwLockOwnedWriteGuard<T>(std::move(s));
  }

  Ptr inner_;
};

}  // namespace lumerk
