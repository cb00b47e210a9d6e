// An unbounded multi-producer, single-consumer queue. Sending never waits;
// receiving waits for an item, or reports that no sender is left once the
// queue is empty. A cancelled receive leaves every item in the queue.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk {

namespace detail {
template <class T>
struct UnboundedQueueState {
  std::mutex mutex;
  WaitQueue<> waiters{mutex};
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class UnboundedSender {
  using State = detail::UnboundedQueueState<T>;

 public:
  explicit UnboundedSender(std::shared_ptr<State> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  UnboundedSender(const UnboundedSender& o) : UnboundedSender(o.state_) {}
  UnboundedSender(UnboundedSender&& o) noexcept : state_(std::move(o.state_)) {}
  UnboundedSender& operator=(UnboundedSender) = delete;
  ~UnboundedSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.notify_all();
  }

  // False (and the item is dropped) when the receiver is gone.
  bool send(T item) const {
    std::optional<T> refused;
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) {
      refused.emplace(std::move(item));
      return false;
    }
    state_->items.push_back(std::move(item));
    state_->waiters.notify_all();
    return true;
  }

 private:
  std::shared_ptr<State> state_;
};

template <class T>
class UnboundedReceiver {
  using State = detail::UnboundedQueueState<T>;

 public:
  explicit UnboundedReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  ~UnboundedReceiver() {
    if (!state_) return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    dropped.swap(state_->items);
  }

  // Drops every queued item.
  void clear() const {
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    dropped.swap(state_->items);
  }

  // The next item, or nothing once the queue is empty and no sender is left.
  Awaitable<std::optional<T>> recv() const { return recv_impl(state_); }

 private:
  static Awaitable<std::optional<T>> recv_impl(std::shared_ptr<State> s) {
    {
      std::unique_lock lock(s->mutex);
      if (s->items.empty() && s->senders > 0) {
        lock.unlock();
        co_await s->waiters.wait([&] { return !s->items.empty() || s->senders == 0; });
      }
    }
    std::lock_guard lock(s->mutex);
    if (s->items.empty()) co_return std::nullopt;
    T item = std::move(s->items.front());
    s->items.pop_front();
    co_return std::optional<T>(std::move(item));
  }
  std::shared_ptr<State> state_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_queue() {
  auto s = std::make_shared<detail::UnboundedQueueState<T>>();
  return {UnboundedSender<T>(s), UnboundedReceiver<T>(s)};
}

}  // namespace lumerk
