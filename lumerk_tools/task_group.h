// A set of operations run together inside one task: each member runs as a
// child coroutine on the owner's strand, so members interleave but never run
// at the same time as each other or as the owner. Outputs are taken in the
// order the members finish. Every call must be made on that strand.
// shutdown cancels the members still running and waits for them; call it
// before the group is dropped.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk {

template <class T>
class TaskGroup {
  using Output = ValueSlot<T>;
  struct Child {
    asio::cancellation_signal signal;
    bool finished = false;
  };
  struct State {
    std::mutex mutex;
    WaitQueue<> waiters{mutex};
    std::size_t running = 0;
    bool cancelling = false;
    std::deque<std::variant<Output, std::exception_ptr>> done;
    std::list<Child> children;
  };

 public:
  explicit TaskGroup(Executor strand) : strand_(std::move(strand)), state_(std::make_shared<State>()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void add(Awaitable<T> op) {
    auto s = state_;
    typename std::list<Child>::iterator child;
    {
      std::lock_guard lock(s->mutex);
      // Members that finished earlier: their coroutines are gone by now.
      s->children.remove_if([](const Child& c) { return c.finished; });
      child = s->children.emplace(s->children.end());
      ++s->running;
    }
    asio::co_spawn(
        strand_, detail::to_optional(std::move(op)),
        asio::bind_cancellation_slot(child->signal.slot(), [s, child](std::exception_ptr e, std::optional<Output> v) {
          std::lock_guard lock(s->mutex);
          child->finished = true;
          --s->running;
          if (e) {
            if (!(s->cancelling && detail::is_cancellation(e))) s->done.emplace_back(e);
          } else {
            s->done.emplace_back(std::move(*v));
          }
          s->waiters.notify_all();
        }));
  }

  // Members running or finished and not taken yet.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running + state_->done.size();
  }

  // The output of a finished member, if there is one; a member's fault is
  // raised here.
  std::optional<Output> try_next() {
    std::variant<Output, std::exception_ptr> first;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->done.empty()) return std::nullopt;
      first = std::move(state_->done.front());
      state_->done.pop_front();
    }
    if (auto* e = std::get_if<std::exception_ptr>(&first)) std::rethrow_exception(*e);
    return std::move(std::get<Output>(first));
  }

  // Completes when a member has finished (output not yet taken) or none is
  // running.
  Awaitable<void> wait_activity() const { return wait_impl(state_); }

  // Cancels the members still running and waits until all have ended;
  // untaken outputs are dropped, a member's fault is raised here.
  Awaitable<void> shutdown() { return shutdown_impl(state_); }

 private:
  static Awaitable<void> wait_impl(std::shared_ptr<State> s) {
    co_await s->waiters.wait([&] { return !s->done.empty() || s->running == 0; });
  }

  static Awaitable<void> shutdown_impl(std::shared_ptr<State> s) {
    {
      std::lock_guard lock(s->mutex);
      s->cancelling = true;
    }
    // On the strand, like every member: safe to signal them.
    for (auto& c : s->children)
      if (!c.finished) c.signal.emit(asio::cancellation_type::terminal);
    // Every member's end wakes the waiters, whatever is still running: look
    // again after each wake-up.
    for (;;) {
      co_await s->waiters.wait([&] { return s->running == 0; });
      std::lock_guard lock(s->mutex);
      if (s->running == 0) break;
    }
    std::deque<std::variant<Output, std::exception_ptr>> left;
    {
      std::lock_guard lock(s->mutex);
      left.swap(s->done);
    }
    for (auto& o : left)
      if (auto* e = std::get_if<std::exception_ptr>(&o)) std::rethrow_exception(*e);
  }

  Executor strand_;
  std::shared_ptr<State> state_;
};

}  // namespace lumerk
