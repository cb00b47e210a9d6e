// The message queue of one stream connection: any number of senders, one
// receiver (the connection's processing task), bounded by the bytes it holds.
//
// Bound: at most kConnectionSendQueueBytes (256 KiB, four messages of the
// largest size or hundreds of ordinary envelopes) wait in the queue. A message
// that would take the queue past the bound is refused and handed back at once;
// an empty queue takes any one message. So a slow or stalled socket makes its
// senders fail fast instead of growing memory without limit; the caller sees
// the refusal as a connection that did not take the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk {

inline constexpr std::size_t kConnectionSendQueueBytes = 256 * 1024;

// What the queue did with a message.
enum class SendQueuePush : uint8_t {
  Queued,
  Full,    // the byte bound would be passed
  Closed,  // the receiver is gone
};

namespace detail {
struct SendQueueState {
  explicit SendQueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  WaitQueue<> waiters{mutex};
  std::deque<std::vector<uint8_t>> items;
  std::size_t queued_bytes = 0;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

class SendQueueSender {
 public:
  SendQueueSender(const SendQueueSender& o) : SendQueueSender(o.state_) {}
  SendQueueSender(SendQueueSender&& o) noexcept : state_(std::move(o.state_)) {}
  SendQueueSender& operator=(const SendQueueSender& o) {
    if (this != &o) {
      release();
      state_ = o.state_;
      acquire();
    }
    return *this;
  }
  SendQueueSender& operator=(SendQueueSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~SendQueueSender() { release(); }

  // Queues the message, or leaves it in `message` and says why not.
  SendQueuePush push(std::vector<uint8_t>& message) const {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return SendQueuePush::Closed;
    if (!state_->items.empty() && state_->queued_bytes + message.size() > state_->capacity) return SendQueuePush::Full;
    state_->queued_bytes += message.size();
    state_->items.push_back(std::move(message));
    state_->waiters.notify_all();
    return SendQueuePush::Queued;
  }

 private:
  friend struct SendQueue;
  explicit SendQueueSender(std::shared_ptr<detail::SendQueueState> s) : state_(std::move(s)) { acquire(); }
  void acquire() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    // Let go of the state only after its mutex is unlocked.
    std::shared_ptr<detail::SendQueueState> state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->waiters.notify_all();
  }
  std::shared_ptr<detail::SendQueueState> state_;
};

class SendQueueReceiver {
 public:
  SendQueueReceiver(SendQueueReceiver&&) noexcept = default;
  SendQueueReceiver& operator=(SendQueueReceiver&&) = delete;
  ~SendQueueReceiver() {
    if (!state_) return;
    std::deque<std::vector<uint8_t>> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    dropped.swap(state_->items);
    state_->queued_bytes = 0;
  }

  // The next message, or nothing once the queue is empty and every sender is
  // gone. A cancelled wait leaves the queue as it was.
  Awaitable<std::optional<std::vector<uint8_t>>> recv() const { return recv_impl(state_); }

  std::size_t queued_bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->queued_bytes;
  }

 private:
  friend struct SendQueue;
  explicit SendQueueReceiver(std::shared_ptr<detail::SendQueueState> s) : state_(std::move(s)) {}
  static Awaitable<std::optional<std::vector<uint8_t>>> recv_impl(std::shared_ptr<detail::SendQueueState> s) {
    co_await s->waiters.wait([&] { return !s->items.empty() || s->senders == 0; });
    std::lock_guard lock(s->mutex);
    if (s->items.empty()) co_return std::nullopt;
    std::vector<uint8_t> item = std::move(s->items.front());
    s->items.pop_front();
    s->queued_bytes -= item.size();
    co_return std::optional<std::vector<uint8_t>>(std::move(item));
  }
  std::shared_ptr<detail::SendQueueState> state_;
};

struct SendQueue {
  static std::pair<SendQueueSender, SendQueueReceiver> create(std::size_t capacity = kConnectionSendQueueBytes) {
    auto s = std::make_shared<detail::SendQueueState>(capacity);
    return {SendQueueSender(s), SendQueueReceiver(s)};
  }
};

}  // namespace lumerk
