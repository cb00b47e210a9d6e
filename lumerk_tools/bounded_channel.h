// A bounded first-in first-out channel for many senders and many receivers.
// Sending never waits: a full channel or one without receivers refuses at
// once. Receiving takes what is there; a receiver that finds nothing can
// wait for an item, for the last sender to go, or for a stop token.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk {

struct TrySendError {
  enum class Kind { Full, Closed } kind;
  // "sending on a full channel" or "sending on a closed channel".
  std::string to_string() const {
    return kind == Kind::Full ? "sending on a full channel" : "sending on a closed channel";
  }
  bool operator==(const TrySendError&) const = default;
};

namespace bounded_channel_detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitQueue<> waiters{mutex};
};

}  // namespace bounded_channel_detail

template <class T>
class BoundedReceiver;

template <class T>
class BoundedSender {
 public:
  BoundedSender(const BoundedSender& other) : state_(other.state_) { attach(); }
  BoundedSender(BoundedSender&& other) noexcept = default;
  BoundedSender& operator=(BoundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BoundedSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.notify_all();
  }

  // The item back with the refusal is dropped.
  Result<void, TrySendError> try_send(T item) const {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return err(TrySendError{TrySendError::Kind::Closed});
    if (state_->items.size() >= state_->capacity) return err(TrySendError{TrySendError::Kind::Full});
    state_->items.push_back(std::move(item));
    state_->waiters.notify_one();
    return {};
  }

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> bounded_channel(std::size_t capacity);
  explicit BoundedSender(std::shared_ptr<bounded_channel_detail::ChannelState<T>> state) : state_(std::move(state)) {
    attach();
  }
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<bounded_channel_detail::ChannelState<T>> state_;
};

template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver(const BoundedReceiver& other) : state_(other.state_) { attach(); }
  BoundedReceiver(BoundedReceiver&& other) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BoundedReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The oldest item, if one is there.
  std::optional<T> try_recv() const {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

  // The oldest item; none once the channel is empty and every sender has
  // gone, or when `stop` has fired and nothing is queued. Queued items are
  // always taken before the stop is looked at.
  Awaitable<std::optional<T>> recv(StopToken stop) const {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty()) {
          std::optional<T> item(std::move(state_->items.front()));
          state_->items.pop_front();
          co_return item;
        }
        if (state_->senders == 0) co_return std::nullopt;
      }
      if (stop.is_stopped()) co_return std::nullopt;
      auto* state = state_.get();
      auto ready = state->waiters.wait([state] { return !state->items.empty() || state->senders == 0; });
      auto stopped = stop.async_wait(asio::deferred);
      auto first = race_first(std::move(ready), std::move(stopped));
      auto r = co_await std::move(first);
      (void)r;
    }
  }

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> bounded_channel(std::size_t capacity);
  explicit BoundedReceiver(std::shared_ptr<bounded_channel_detail::ChannelState<T>> state) : state_(std::move(state)) {
    attach();
  }
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  std::shared_ptr<bounded_channel_detail::ChannelState<T>> state_;
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<bounded_channel_detail::ChannelState<T>>(capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace lumerk
