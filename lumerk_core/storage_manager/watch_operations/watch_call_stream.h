// The per-node calls of a renew or a cancel, run together: one member of a
// toolkit TaskGroup per node, driven on the operation's own task (no extra
// task, no limit: a watch lists few nodes), and each output handed on as
// soon as its call ends.
#pragma once

#include <exception>
#include <utility>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/run_on.h"
#include "lumerk_tools/task_group.h"

namespace lumerk {

namespace detail {

template <class T, class Take>
Awaitable<void> take_on_strand(std::vector<Awaitable<T>> calls, Take take) {
  TaskGroup<T> group(co_await asio::this_coro::executor);
  std::exception_ptr abandoned;
  try {
    for (Awaitable<T>& call : calls) group.add(std::move(call));
    for (;;) {
      while (std::optional<T> out = group.try_next()) take(std::move(*out));
      if (group.size() == 0) break;
      auto activity = group.wait_activity();
      co_await std::move(activity);
    }
  } catch (...) {
    abandoned = std::current_exception();
  }
  // Given up: the calls still running end first, and that wait is not cut
  // short by the cancellation itself.
  if (abandoned) co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto ending = group.shutdown();
  co_await std::move(ending);
  if (abandoned) std::rethrow_exception(abandoned);
}

}  // namespace detail

// Runs `calls` together on a strand of their own and hands each output to
// `take`, one at a time in the order the calls end. Ends when the last has
// been taken; none when there are no calls.
template <class T, class Take>
Awaitable<void> take_in_completion_order(std::vector<Awaitable<T>> calls, Take take) {
  if (calls.empty()) co_return;
  auto running = on_own_strand(detail::take_on_strand(std::move(calls), std::move(take)));
  co_await std::move(running);
}

}  // namespace lumerk
