// Pairs a result that arrives later with the task that waits for it, by a
// 64-bit operation id: a sent question's answer, a received app call's
// reply. Registration returns a ticket; whoever holds the result delivers
// it by the id; the ticket's holder waits with a time-out. Dropping the
// ticket, in whatever state, removes its own entry (not one that replaced
// it under the same id).
//
// Each waiter has one mutex, held for a single table operation and never
// across a suspension point; the result is handed over outside it, through
// a one-item channel per entry. Copies of a waiter share one table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/timeout.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk {

inline constexpr std::string_view kOperationWaiterLogTarget = "lumerk_core::rpc_processor::operation_waiter";

// The whole milliseconds of a time-out in microseconds, as 32 bits; a
// quotient that does not fit waits the longest 32-bit time.
constexpr uint32_t operation_wait_ms(uint64_t timeout_us) {
  const uint64_t ms = timeout_us / 1000;
  return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(ms);
}

template <class T>
struct WaitOutcome {
  struct TimedOut {};
  struct Value {
    T result;
    uint64_t latency_us = 0;
  };
  std::variant<TimedOut, Value> value;

  bool timed_out() const { return value.index() == 0; }
  Value* as_value() { return std::get_if<Value>(&value); }
};

namespace operation_waiter_detail {

// A channel of one item. The sender's end going away closes it.
template <class T>
struct OneItemChannel {
  std::mutex mutex;
  std::optional<T> item;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitQueue<> waiters{mutex};
};

template <class T>
class ItemSender {
 public:
  explicit ItemSender(std::shared_ptr<OneItemChannel<T>> channel) : channel_(std::move(channel)) {}
  ItemSender(ItemSender&&) noexcept = default;
  ItemSender& operator=(ItemSender&&) noexcept = default;
  ~ItemSender() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    channel_->sender_gone = true;
    channel_->waiters.notify_all();
  }
  bool feeds(const void* channel) const { return channel_.get() == channel; }
  // False when the receiving end is gone.
  bool send(T item) {
    std::lock_guard lock(channel_->mutex);
    if (channel_->receiver_gone) return false;
    channel_->item.emplace(std::move(item));
    channel_->waiters.notify_all();
    return true;
  }

 private:
  std::shared_ptr<OneItemChannel<T>> channel_;
};

// A well-mixed hash with a per-table random seed, so peers cannot choose
// operation ids that collide in one bucket.
struct SeededOpIdHash {
  uint64_t seed = std::random_device{}() * 0x9E3779B97F4A7C15ull ^ std::random_device{}();
  std::size_t operator()(uint64_t id) const {
    uint64_t z = id ^ seed;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return std::size_t(z ^ (z >> 31));
  }
};

}  // namespace operation_waiter_detail

template <class T, class C>
class OperationWaitTicket;

// C is the context stored with each entry (std::monostate for none).
template <class T, class C>
class OperationWaiter {
 public:
  using Ticket = OperationWaitTicket<T, C>;
  using Outcome = WaitOutcome<T>;

  explicit OperationWaiter(ComponentDirectoryHandle registry)
      : registry_(std::move(registry)), inner_(std::make_shared<Inner>()) {}

  // Replaces an entry of the same id, which should never exist: that is
  // logged as an error, and the replaced entry's wait ends at once.
  Ticket add_op_waiter(uint64_t op_id, C context) const {
    auto channel = std::make_shared<operation_waiter_detail::OneItemChannel<T>>();
    WaitingOp op{std::move(context), monotonic_timestamp(), Sender(channel)};
    std::lock_guard lock(inner_->mutex);
    auto [it, inserted] = inner_->table.try_emplace(op_id, std::move(op));
    if (!inserted) {
      log::error(kOperationWaiterLogTarget,
                 "add_op_waiter collision should not happen for op_id " + std::to_string(op_id));
      WaitingOp replaced = std::exchange(it->second, std::move(op));
      (void)replaced;  // its sender closes the channel here
    }
    return Ticket(*this, std::move(channel), op_id);
  }
  Ticket add_op_waiter(uint64_t op_id) const requires std::is_same_v<C, std::monostate> {
    return add_op_waiter(op_id, std::monostate{});
  }

  // Ignore "Unmatched operation id: " + id when nothing waits under the id;
  // Ignore "sending on a closed channel" when its ticket went meanwhile.
  RPCResult<void> complete_op_waiter(uint64_t op_id, T result) const {
    std::optional<WaitingOp> op;
    {
      std::lock_guard lock(inner_->mutex);
      auto it = inner_->table.find(op_id);
      if (it != inner_->table.end()) {
        op.emplace(std::move(it->second));
        inner_->table.erase(it);
      }
    }
    if (!op) return err(RPCError::ignore("Unmatched operation id: " + std::to_string(op_id)));
    if (!op->sender.send(std::move(result))) return err(RPCError::ignore("sending on a closed channel"));
    return {};
  }

  // Ignore "Missing operation id getting op context: id=" + id.
  RPCResult<C> get_op_context(uint64_t op_id) const {
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->table.find(op_id);
    if (it == inner_->table.end())
      return err(RPCError::ignore("Missing operation id getting op context: id=" + std::to_string(op_id)));
    return it->second.context;
  }

  // A result already delivered is returned even with a zero time-out. The
  // latency runs from the start of the wait, on the system clock. A channel
  // closed without a result: Ignore "receiving on a closed channel".
  static Awaitable<RPCResult<Outcome>> wait_for_result(Ticket ticket, uint64_t timeout_us);

  // Removes the entry of the id, whatever it is.
  void remove_op_waiter(uint64_t op_id) const { remove_entry(op_id, nullptr); }

  const ComponentDirectoryHandle& registry() const { return registry_; }
  // Entries registered now (for tests and diagnostics).
  std::size_t size() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->table.size();
  }

 private:
  using Sender = operation_waiter_detail::ItemSender<T>;
  struct WaitingOp {
    C context;
    Timestamp timestamp;
    Sender sender;
  };
  struct Inner {
    mutable std::mutex mutex;
    std::unordered_map<uint64_t, WaitingOp, operation_waiter_detail::SeededOpIdHash> table;
  };

  friend class OperationWaitTicket<T, C>;
  // Only the entry of `channel` when one is given: a ticket whose entry was
  // replaced must not take its successor's with it.
  void remove_entry(uint64_t op_id, const void* channel) const {
    std::optional<WaitingOp> removed;
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->table.find(op_id);
    if (it == inner_->table.end() || (channel && !it->second.sender.feeds(channel))) return;
    removed.emplace(std::move(it->second));
    inner_->table.erase(it);
  }

  ComponentDirectoryHandle registry_;
  std::shared_ptr<Inner> inner_;
};

template <class T, class C>
class OperationWaitTicket {
 public:
  OperationWaitTicket(OperationWaitTicket&& other) noexcept
      : waiter_(other.waiter_), channel_(std::move(other.channel_)), op_id_(other.op_id_) {}
  OperationWaitTicket& operator=(OperationWaitTicket&&) = delete;
  ~OperationWaitTicket() {
    if (!channel_) return;
    waiter_.remove_entry(op_id_, channel_.get());
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    channel_->item.reset();
  }

  uint64_t op_id() const { return op_id_; }

 private:
  friend class OperationWaiter<T, C>;
  using Channel = operation_waiter_detail::OneItemChannel<T>;
  OperationWaitTicket(OperationWaiter<T, C> waiter, std::shared_ptr<Channel> channel, uint64_t op_id)
      : waiter_(std::move(waiter)), channel_(std::move(channel)), op_id_(op_id) {}

  // The delivered item, if any; `closed` tells whether none can come.
  std::optional<T> take(bool& closed) {
    std::lock_guard lock(channel_->mutex);
    closed = channel_->sender_gone;
    if (!channel_->item) return std::nullopt;
    std::optional<T> item = std::move(channel_->item);
    channel_->item.reset();
    return item;
  }

  Awaitable<void> arrival() {
    Channel* channel = channel_.get();  // the ticket keeps it
    auto waiting = channel->waiters.wait([channel] { return channel->item.has_value() || channel->sender_gone; });
    co_await std::move(waiting);
  }

  OperationWaiter<T, C> waiter_;
  std::shared_ptr<Channel> channel_;
  uint64_t op_id_;
};

template <class T, class C>
Awaitable<RPCResult<WaitOutcome<T>>> OperationWaiter<T, C>::wait_for_result(Ticket ticket, uint64_t timeout_us) {
  const uint32_t ms = operation_wait_ms(timeout_us);
  const Timestamp start = raw_timestamp();
  const auto delivered = [&](T result) {
    const Timestamp now = raw_timestamp();
    return Outcome{typename Outcome::Value{std::move(result), now > start ? now - start : 0}};
  };
  bool closed = false;
  if (auto item = ticket.take(closed)) co_return delivered(std::move(*item));
  if (!closed) {
    auto bounded = timeout(ms, ticket.arrival());
    auto waited = co_await std::move(bounded);
    (void)waited;
  }
  // The channel is looked at before the timer's verdict.
  if (auto item = ticket.take(closed)) co_return delivered(std::move(*item));
  if (closed) co_return err(RPCError::ignore("receiving on a closed channel"));
  co_return Outcome{typename Outcome::TimedOut{}};
}

}  // namespace lumerk
