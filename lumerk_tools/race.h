// Racing an operation against a second one (a timer, a stop token). The
// operation is looked at first: when it has produced a value it wins, even if
// the second operation completed as well.
#pragma once

#include <boost/asio/experimental/parallel_group.hpp>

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

// Runs `op` and the deferred operation `second` together; the first to end
// cancels the other, and both are waited for. Yields op's value when op
// produced one; nothing when `second` completed without error and op ended by
// cancellation; otherwise op's exception is raised again.
template <class T, class Second>
Awaitable<std::optional<ValueSlot<T>>> race_first(Awaitable<T> op, Second second) {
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

// Same, with a second operation that is itself a coroutine.
template <class T>
Awaitable<std::optional<ValueSlot<T>>> race_first(Awaitable<T> op, Awaitable<void> second) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await race_first(std::move(op), asio::co_spawn(ex, std::move(second), asio::deferred));
}

}  // namespace lumerk
