// One asynchronous exclusive lock per key value, for serialising the sends of
// one destination. A key's entry exists only while it is held or awaited;
// waiters of one key are served in arrival order, and an abandoned wait
// (cancelled) leaves nothing behind.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "lumerk_tools/wait_queue.h"

namespace lumerk {

template <class Key, class Hash = std::hash<Key>>
class SendLockTable {
  struct State {
    std::mutex mutex;
    std::unordered_set<Key, Hash> held;
    WaitQueue<Key> waiters{mutex};
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(std::shared_ptr<State> state, Key key) : state_(std::move(state)), key_(std::move(key)) {}
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)), key_(std::move(o.key_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
        key_ = std::move(o.key_);
      }
      return *this;
    }
    ~Guard() { release(); }

   private:
    void release() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      bool handed_over = false;
      // The oldest waiter for this key takes the lock over directly.
      state_->waiters.notify_if([&](const Key& k) {
        if (handed_over || !(k == key_)) return false;
        handed_over = true;
        return true;
      });
      if (!handed_over) state_->held.erase(key_);
      state_.reset();
    }
    std::shared_ptr<State> state_;
    Key key_{};
  };

  SendLockTable() : state_(std::make_shared<State>()) {}

  // Waits until no other holder of `key` exists.
  Awaitable<Guard> lock(Key key) {
    auto state = state_;
    co_await state->waiters.async_wait(
        key, [&] { return state->held.insert(key).second; }, [] {});
    co_return Guard(state, key);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumerk
