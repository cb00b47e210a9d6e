// Spawning tasks and getting them back. A MustJoinHandle must be awaited to
// completion before it is dropped; dropping it early logs an ERROR and lets
// the task run on unobserved (it never cancels). A fault inside the task is
// raised again in whoever joins it.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk {

namespace detail {
inline constexpr std::string_view kMustJoinTarget = "lumerk_tools::must_join_handle";

struct TaskStateBase {
  std::mutex mutex;
  WaitQueue<> waiters{mutex};
  bool finished = false;
  std::exception_ptr fault;
};

template <class T>
struct TaskState : TaskStateBase {
  std::optional<T> value;
};

template <>
struct TaskState<void> : TaskStateBase {};

void log_undropped_handle();
void log_repolled_handle();
[[noreturn]] void raise_join_after_abort();
bool is_cancellation(const std::exception_ptr& e);
}  // namespace detail

template <class T>
class MustJoinHandle {
 public:
  MustJoinHandle() = default;
  explicit MustJoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  MustJoinHandle(MustJoinHandle&& o) noexcept : state_(std::move(o.state_)), completed_(o.completed_) {}
  MustJoinHandle& operator=(MustJoinHandle&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      completed_ = o.completed_;
    }
    return *this;
  }
  MustJoinHandle(const MustJoinHandle&) = delete;
  MustJoinHandle& operator=(const MustJoinHandle&) = delete;
  ~MustJoinHandle() { release(); }

  bool valid() const { return state_ != nullptr; }
  bool completed() const { return completed_; }
  // True once the task has ended (its outcome may not be taken yet).
  bool is_finished() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  // Takes the task's outcome without waiting: nothing while the task runs;
  // once it has ended, its result (a monostate for void tasks) or its fault
  // raised here, exactly as join would.
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> poll() {
    auto state = unwrap_or_log(state_ ? std::optional(state_) : std::nullopt);
    {
      std::lock_guard lock(state->mutex);
      if (!state->finished) return std::nullopt;
    }
    if (completed_) detail::log_repolled_handle();
    completed_ = true;
    if (state->fault) {
      if (detail::is_cancellation(state->fault)) detail::raise_join_after_abort();
      std::rethrow_exception(state->fault);
    }
    if constexpr (std::is_void_v<T>) {
      return std::monostate{};
    } else {
      return std::move(*state->value);
    }
  }

  // Awaits the task's end and yields its result, or raises its fault.
  Awaitable<T> join() {
    std::optional<std::shared_ptr<detail::TaskState<T>>> s;
    if (state_) s = state_;
    auto state = unwrap_or_log(std::move(s));
    co_await state->waiters.wait([&] { return state->finished; });
    if (completed_) detail::log_repolled_handle();
    completed_ = true;
    if (state->fault) {
      if (detail::is_cancellation(state->fault)) detail::raise_join_after_abort();
      std::rethrow_exception(state->fault);
    }
    if constexpr (!std::is_void_v<T>) {
      co_return std::move(*state->value);
    }
  }

 private:
  void release() {
    if (state_ && !completed_) detail::log_undropped_handle();
    state_.reset();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
  bool completed_ = false;
};

}  // namespace lumerk
