// Running an operation as a coroutine of its own on another executor (a
// strand, most often) and awaiting it there.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/typed_post.h"

namespace lumerk {

template <class T>
using ValueSlot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {
template <class T>
Awaitable<std::optional<ValueSlot<T>>> to_optional(Awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

// Spawns `op` on `ex` and awaits it, carrying the caller's cancellation to it
// on `ex`. co_spawn's own carrying cannot be used across executors here: it
// posts a bare pointer to a signal that the caller's next operation destroys,
// so a cancellation that crosses the operation's completion reads freed
// memory. The relay signal below lives as long as any delivery on its way.
template <class R>
Awaitable<R> spawn_awaited(Executor ex, Awaitable<R> op) {
  auto relay = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected())
    caller.assign(
        [relay, ex](asio::cancellation_type type) { asio::dispatch(ex, [relay, type] { relay->emit(type); }); });
  struct Unhook {
    asio::cancellation_slot slot;
    ~Unhook() {
      if (slot.is_connected()) slot.clear();
    }
  } unhook{caller};
  co_return co_await asio::co_spawn(ex, std::move(op),
                                    asio::bind_cancellation_slot(relay->slot(), asio::use_awaitable));
}
}  // namespace detail

// Runs `op` as a coroutine of its own on `ex` and awaits it. The caller's
// cancellation reaches `op` on `ex`, not on the thread that cancels.
template <class T>
Awaitable<T> run_on(Executor ex, Awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await detail::spawn_awaited(std::move(ex), std::move(op));
  } else {
    std::optional<T> value;
    co_await detail::spawn_awaited(std::move(ex), detail::store_value(std::move(op), value));
    co_return std::move(*value);
  }
}

// Runs `op` on a new strand of the current executor and awaits it.
template <class T>
Awaitable<T> on_own_strand(Awaitable<T> op) {
  Executor strand = make_strand_of(co_await asio::this_coro::executor);
  co_return co_await run_on(std::move(strand), std::move(op));
}

}  // namespace lumerk
