// Starting background work: tasks with must-join handles, fire-and-forget
// tasks, blocking calls on the runtime's blocking pool, and racing work
// against a stop token.
#pragma once

#include <boost/asio/detached.hpp>

#include <string>
#include <type_traits>

#include "lumerk_tools/must_join_handle.h"
#include "lumerk_tools/off_runtime_jobs.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

namespace detail {
template <class T>
Awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, Awaitable<T> task) {
  std::exception_ptr fault;
  try {
    // Scheduled, not run inline: the spawner goes on first.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      state->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    fault = std::current_exception();
  }
  std::lock_guard lock(state->mutex);
  state->fault = fault;
  state->finished = true;
  state->waiters.notify_all();
}

void report_unjoined_fault(std::string_view name, const std::exception_ptr& e);
}  // namespace detail

// Starts `task` at once on `ex` and returns its handle. `name` says what the
// task does, for the reader; it is not kept.
template <class T>
MustJoinHandle<T> spawn_on(Executor ex, std::string_view name, Awaitable<T> task) {
  (void)name;
  auto state = std::make_shared<detail::TaskState<T>>();
  asio::co_spawn(ex, detail::run_task<T>(state, std::move(task)), asio::detached);
  return MustJoinHandle<T>(std::move(state));
}

// Starts `task` on the current runtime (a fatal fault outside one).
template <class T>
MustJoinHandle<T> spawn(std::string_view name, Awaitable<T> task) {
  return spawn_on(current_executor(), name, std::move(task));
}

// Starts `task` and forgets it; its result is discarded.
namespace detail {
template <class T>
Awaitable<T> scheduled(Awaitable<T> task) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return co_await std::move(task);
}
}  // namespace detail

template <class T>
void spawn_unjoined_on(Executor ex, std::string_view name, Awaitable<T> task) {
  asio::co_spawn(ex, detail::scheduled(std::move(task)), [name = std::string(name)](std::exception_ptr e, auto&&...) {
    if (e) detail::report_unjoined_fault(name, e);
  });
}

template <class T>
void spawn_unjoined(std::string_view name, Awaitable<T> task) {
  spawn_unjoined_on(current_executor(), name, std::move(task));
}

namespace detail {
// The error side of a blocking call whose function raised a fault.
struct JoinError {
  std::string fault;
  std::string debug_text() const { return fmt::format("JoinError::Panic({:?})", fault); }
};
std::string fault_text(const std::exception_ptr& e);
}  // namespace detail

// Runs `f` on the runtime's blocking pool and awaits its result. A fault in
// `f` is raised again here as a result fault.
template <class F>
Awaitable<std::invoke_result_t<F>> run_blocking(std::string_view name, F f) {
  (void)name;
  using R = std::invoke_result_t<F>;
  Runtime& rt = current_runtime();
  auto state = std::make_shared<detail::TaskState<R>>();
  const OffRuntimeJob in_flight;
  const bool taken = rt.post_blocking([state, f = std::move(f)]() mutable {
    std::exception_ptr fault;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
      } else {
        state->value.emplace(f());
      }
    } catch (...) {
      fault = std::current_exception();
    }
    std::lock_guard lock(state->mutex);
    state->fault = fault;
    state->finished = true;
    state->waiters.notify_all();
  });
  // Only the runtime's end closes its pool, once no task of it runs.
  if (!taken) raise_fatal("a blocking call was started after its runtime's end had closed the blocking pool");
  co_await state->waiters.wait([&] { return state->finished; });
  if (state->fault) {
    Result<void, detail::JoinError> r = err(detail::JoinError{detail::fault_text(state->fault)});
    unwrap_or_log(std::move(r));
  }
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
}

// The outcome of until_stopped when the token fired first.
struct TimedOutError {
  std::string to_string() const { return "timed out"; }
  std::string debug_text() const { return "TimedOut"; }
  bool operator==(const TimedOutError&) const = default;
};

// Races `op` against `token`. The operation wins when both are ready.
template <class T>
Awaitable<Result<T, TimedOutError>> until_stopped(Awaitable<T> op, StopToken token) {
  auto r = co_await race_first(std::move(op), token.async_wait(asio::deferred));
  if (r.has_value()) {
    if constexpr (std::is_void_v<T>) {
      co_return Result<T, TimedOutError>{};
    } else {
      co_return std::move(*r);
    }
  }
  co_return err(TimedOutError{});
}

}  // namespace lumerk
