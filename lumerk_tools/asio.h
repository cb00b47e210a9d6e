// The runtime's vocabulary: Boost.Asio with C++20 coroutines.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace lumerk {
namespace asio = boost::asio;
using Executor = asio::any_io_executor;
using error_code = boost::system::error_code;

// Shorthand for the coroutine type of the tree.
template <class T = void>
using Awaitable = asio::awaitable<T>;

namespace detail {
// Awaits `op` and keeps its value in `out`, so that code which only waits for
// an operation to end (spawns it, races it, blocks on it) is compiled once,
// for Awaitable<void>, instead of once a value type.
template <class T>
Awaitable<void> store_value(Awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail
}  // namespace lumerk
