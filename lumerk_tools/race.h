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

namespace lumerk {

template <class T>
using ValueSlot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {
bool is_cancellation(const std::exception_ptr& e);

template <class T>
Awaitable<std::optional<ValueSlot<T>>> to_optional(Awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}
}  // namespace detail

namespace detail {
template <class T, class Second>
Awaitable<std::optional<ValueSlot<T>>> race_on_strand(Awaitable<T> op, Second second) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, value, second_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::to_optional(std::move(op)), asio::deferred), std::move(second))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (!op_error) co_return std::move(value);
  if (!second_error && detail::is_cancellation(op_error)) co_return std::nullopt;
  std::rethrow_exception(op_error);
}
}  // namespace detail

// Runs `op` and the deferred operation `second` together; the first to end
// cancels the other, and both are waited for. Yields op's value when op
// produced one; nothing when `second` completed without error and op ended by
// cancellation; otherwise op's exception is raised again.
//
// The race runs on a strand of its own. The group's set-up runs on that
// strand and both completions are delivered through it, so they cannot run
// (and end the race, destroying the operations' state) on another worker
// thread while the set-up is still touching them.
template <class T, class Second>
Awaitable<std::optional<ValueSlot<T>>> race_first(Awaitable<T> op, Second second) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, detail::race_on_strand(std::move(op), std::move(second)),
                                    asio::use_awaitable);
}

// Same, with a second operation that is itself a coroutine (it runs on the
// race's strand too).
template <class T>
Awaitable<std::optional<ValueSlot<T>>> race_first(Awaitable<T> op, Awaitable<void> second) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, detail::race_on_strand(std::move(op), asio::co_spawn(strand, std::move(second), asio::deferred)),
      asio::use_awaitable);
}

}  // namespace lumerk
