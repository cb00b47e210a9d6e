// Runs a long list of asynchronous operations with bounded concurrency
// inside the calling task: at most `batch_size` are in flight, a new one
// starts as soon as one finishes, and a stop token ends the run early. The
// stop token is looked at only when no output is ready. However the run
// ends, operations still in flight are cancelled and the rest never start.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "lumerk_tools/result.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/task_group.h"

namespace lumerk {

// A source of operations that may itself have to be waited for: yields the
// next operation, or nothing once it has no more.
using FutureStream = std::function<Awaitable<std::optional<Awaitable<void>>>()>;

namespace detail {
// Ends a group after the run, also when the run itself was cancelled, and
// raises `abandoned` again once the members have ended. The caller first
// stops taking cancellation, in its own body:
//   co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
// in a cancelled coroutine every co_await, this one included, throws at
// once, and a shutdown cut short would leave members running after the
// run has returned.
template <class T>
Awaitable<void> end_run(TaskGroup<T>& group, std::exception_ptr abandoned) {
  co_await group.shutdown();
  if (abandoned) std::rethrow_exception(abandoned);
}

// Gives the members started just now their first turn: an output that is
// ready at once is taken before a fired stop token ends the run.
inline Awaitable<void> let_started_run() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

template <class R, class Ops, class OnOutput>
Awaitable<std::optional<bool>> drain_sequence(Ops ops, std::size_t batch_size, StopToken stop, OnOutput on_output) {
  TaskGroup<R> in_flight(co_await asio::this_coro::executor);
  auto it = std::make_move_iterator(std::begin(ops));
  auto end = std::make_move_iterator(std::end(ops));
  bool exhausted = false;
  std::optional<bool> completed;
  std::exception_ptr abandoned;
  try {
    bool looked = false;
    while (!completed) {
      while (in_flight.size() < batch_size && !exhausted) {
        if (it == end) {
          exhausted = true;
        } else {
          in_flight.add(*it++);
          looked = false;
        }
      }
      if (auto out = in_flight.try_next()) {
        if (!on_output(std::move(*out))) break;  // the callback failed the run
        continue;
      }
      if (in_flight.size() == 0 && exhausted) {
        completed = true;
      } else if (stop.is_stopped()) {
        if (looked) {
          completed = false;
        } else {
          looked = true;
          co_await let_started_run();
        }
      } else if (in_flight.size() == 0) {
        co_await stop.wait();  // nothing may start (a batch size of 0)
      } else {
        (void)co_await race_first(in_flight.wait_activity(), stop.async_wait(asio::deferred));
      }
    }
  } catch (...) {
    abandoned = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await end_run(in_flight, abandoned);
  co_return completed;  // nothing: the callback failed the run
}
}  // namespace detail

// Runs the operations of `ops` (a sequence of Awaitable<R>), handing each
// output to `on_result`, which returns success to go on or a failure E that
// ends the run. Yields E, or whether the run was complete (false: stopped).
template <class Ops, class OnResult>
auto drain_future_queue_with_results(Ops ops, std::size_t batch_size, StopToken stop, OnResult on_result)
    -> Awaitable<Result<bool, typename std::invoke_result_t<OnResult, typename std::iter_value_t<decltype(std::begin(
                                                                          ops))>::value_type>::error_type>> {
  using R = typename std::iter_value_t<decltype(std::begin(ops))>::value_type;
  using E = typename std::invoke_result_t<OnResult, R>::error_type;
  std::optional<E> failure;
  auto on_output = [&](R r) {
    auto verdict = on_result(std::move(r));
    if (verdict) return true;
    failure.emplace(std::move(verdict.error()));
    return false;
  };
  auto r = co_await on_own_strand(
      detail::drain_sequence<R>(std::move(ops), batch_size, std::move(stop), std::ref(on_output)));
  if (failure) co_return err(std::move(*failure));
  co_return *r;
}

// The same with outputs discarded; the caller cannot tell a complete run
// from a stopped one.
template <class Ops>
Awaitable<void> drain_future_queue(Ops ops, std::size_t batch_size, StopToken stop) {
  using R = typename std::iter_value_t<decltype(std::begin(ops))>::value_type;
  (void)co_await on_own_strand(
      detail::drain_sequence<R>(std::move(ops), batch_size, std::move(stop), [](ValueSlot<R>) { return true; }));
}

// The same with the operations taken from an asynchronous source.
Awaitable<void> drain_future_stream(FutureStream stream, std::size_t batch_size, StopToken stop);

}  // namespace lumerk
