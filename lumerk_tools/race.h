// Racing an operation against a second one (a timer, a stop token). The
// operation is looked at first: when it has produced a value it wins, even if
// the second operation completed as well.
#pragma once

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/run_on.h"

namespace lumerk {

namespace detail {
bool is_cancellation(const std::exception_ptr& e);
}  // namespace detail

namespace detail {
template <class T>
Awaitable<std::optional<ValueSlot<T>>> race_on_strand(Awaitable<T> op, Awaitable<void> second) {
  auto strand = co_await asio::this_coro::executor;
  auto [order, op_error, value, second_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(strand, detail::to_optional(std::move(op)), asio::deferred),
          asio::co_spawn(strand, std::move(second), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (!op_error) co_return std::move(value);
  if (!second_error && detail::is_cancellation(op_error)) co_return std::nullopt;
  std::rethrow_exception(op_error);
}

template <class Deferred>
Awaitable<void> await_deferred(Deferred op) {
  co_await std::move(op)(asio::use_awaitable);
}
}  // namespace detail

// Runs `op` and the second operation together; the first to end cancels the
// other, and both are waited for. Yields op's value when op produced one;
// nothing when the second completed without error and op ended by
// cancellation; otherwise op's exception is raised again.
//
// The race runs on a strand of its own, and so do both operations: the group
// is set up, the operations complete and cancellation is delivered to them
// all on that strand. (Completing on other worker threads, they could end
// the race while its set-up still touched them, or be cancelled while they
// were completing.)
template <class T>
Awaitable<std::optional<ValueSlot<T>>> race_first(Awaitable<T> op, Awaitable<void> second) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await run_on(strand, detail::race_on_strand<T>(std::move(op), std::move(second)));
}

// Same, with a deferred asynchronous operation (a timer wait) as the second.
template <class T, class Second>
Awaitable<std::optional<ValueSlot<T>>> race_first(Awaitable<T> op, Second second) {
  co_return co_await race_first(std::move(op), detail::await_deferred(std::move(second)));
}

}  // namespace lumerk
