// Runs operations whose waiters may give up early: each operation runs to its
// end on a task of its own and hands its output to a one-slot channel whose
// receiving end the caller awaits, races or drops. The owner waits on the
// pool for every operation that has started.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lumerk_tools/async_rw_lock.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk {

// The operation's task ended without sending.
struct ChannelClosedError {
  std::string to_string() const { return "channel closed"; }
  std::string debug_text() const { return "RecvError"; }
  bool operator==(const ChannelClosedError&) const = default;
};

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  WaitQueue<> waiters{mutex};
  std::optional<T> value;
  bool sender_gone = false;
};

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) = delete;
  ~OneshotSender() { close(); }

  // Never waits. A value whose receiver is gone is destroyed.
  void send(T value) {
    std::optional<T> dropped;
    std::lock_guard lock(state_->mutex);
    if (state_.use_count() == 1) {
      dropped.emplace(std::move(value));  // destroyed after the lock is released
    } else {
      state_->value.emplace(std::move(value));
    }
    state_->sender_gone = true;
    state_->waiters.notify_all();
  }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    state_->waiters.notify_all();
  }
  std::shared_ptr<OneshotState<T>> state_;
};
}  // namespace detail

// The receiving end of one operation's output.
template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  // The output once it has been sent, or ChannelClosedError when the task
  // ended without sending. Cancelling the wait leaves the value in place.
  Awaitable<Result<T, ChannelClosedError>> recv() { return recv_impl(state_); }

 private:
  static Awaitable<Result<T, ChannelClosedError>> recv_impl(std::shared_ptr<detail::OneshotState<T>> s) {
    co_await s->waiters.wait([&] { return s->sender_gone; });
    std::lock_guard lock(s->mutex);
    if (!s->value) co_return err(ChannelClosedError{});
    co_return std::move(*std::exchange(s->value, std::nullopt));
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

class FutureRaceCompletionPool {
 public:
  explicit FutureRaceCompletionPool(std::string name)
      : inner_(std::make_shared<AsyncRwLock<>>()), name_(std::make_shared<const std::string>(std::move(name))) {}

  // Starts `op` on a task of its own (on the runtime; a fatal fault outside
  // one) and returns the receiving end of its output.
  template <class T>
  OneshotReceiver<T> run(Awaitable<T> op) const {
    auto state = std::make_shared<detail::OneshotState<T>>();
    spawn_unjoined(*name_, run_one<T>(inner_, std::move(op), detail::OneshotSender<T>(state)));
    return OneshotReceiver<T>(std::move(state));
  }

  // Completes once every operation that took its shared hold before this
  // call asked for the exclusive hold has delivered its output and ended.
  Awaitable<void> wait_for_completion() const { return wait_impl(inner_); }

  std::string debug_text() const { return "FutureRaceCompletionPool { inner: .., name: \"" + *name_ + "\" }"; }

 private:
  template <class T>
  static Awaitable<void> run_one(std::shared_ptr<AsyncRwLock<>> inner, Awaitable<T> op, detail::OneshotSender<T> tx) {
    {
      auto hold = co_await inner->read_owned();
      tx.send(co_await std::move(op));
    }
    inner.reset();
  }
  static Awaitable<void> wait_impl(std::shared_ptr<AsyncRwLock<>> inner) { (void)co_await inner->write_owned(); }

  std::shared_ptr<AsyncRwLock<>> inner_;
  std::shared_ptr<const std::string> name_;
};

}  // namespace lumerk
