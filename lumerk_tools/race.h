// Racing an operation against a second one (a timer, a stop token). The
// operation is looked at first: when it has produced a value it wins, even if
// the second operation completed as well.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/run_on.h"
#include "lumerk_tools/typed_post.h"

namespace lumerk {

namespace detail {
bool is_cancellation(const std::exception_ptr& e);

// One race: both operations, their cancellation signals and the waiting
// caller. Everything in it is touched on `strand` only, but the caller's
// handler, which is taken out and invoked on the caller's executor.
template <class T, class Handler>
struct RaceState {
  RaceState(Executor s, Handler h) : strand(std::move(s)), handler(std::move(h)) {}

  Executor strand;
  std::optional<Handler> handler;
  asio::cancellation_slot caller_slot;
  asio::cancellation_signal op_cancel;
  asio::cancellation_signal second_cancel;
  std::optional<ValueSlot<T>> value;
  std::exception_ptr op_error;
  bool second_failed = false;
  bool op_done = false;
  bool second_done = false;
  // Until both are set up, cancellations are kept here and delivered after.
  bool started = false;
  asio::cancellation_type held_cancel = asio::cancellation_type::none;

  // A signal is never emitted once its operation has completed: what it
  // would reach is gone.
  void cancel_pending(asio::cancellation_type type) {
    if (!started) {
      held_cancel = held_cancel | type;
      return;
    }
    if (!op_done) op_cancel.emit(type);
    if (!second_done) second_cancel.emit(type);
  }

  void set_up() {
    started = true;
    if (op_done != second_done) {
      if (!op_done) op_cancel.emit(asio::cancellation_type::all);
      if (!second_done) second_cancel.emit(asio::cancellation_type::all);
    }
    if (held_cancel != asio::cancellation_type::none) cancel_pending(held_cancel);
  }

  void op_completed(std::exception_ptr e, std::optional<ValueSlot<T>> v) {
    op_done = true;
    op_error = std::move(e);
    value = std::move(v);
    if (started && !second_done) second_cancel.emit(asio::cancellation_type::all);
    finish_if_both();
  }

  void second_completed(bool failed) {
    second_done = true;
    second_failed = failed;
    if (started && !op_done) op_cancel.emit(asio::cancellation_type::all);
    finish_if_both();
  }

  void finish_if_both() {
    if (!op_done || !second_done) return;
    std::exception_ptr error;
    std::optional<ValueSlot<T>> out;
    if (!op_error)
      out = std::move(value);
    else if (second_failed || !is_cancellation(op_error))
      error = std::move(op_error);
    Handler h = std::move(*handler);
    handler.reset();
    asio::cancellation_slot slot = caller_slot;
    auto ex = asio::get_associated_executor(h, strand);
    // The caller's hook is taken off where the caller runs, as a caller that
    // goes on at once replaces it with its next operation's.
    asio::dispatch(ex, [h = std::move(h), slot, error = std::move(error), out = std::move(out)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(std::move(error), std::move(out));
    });
  }
};

// The second operation's completion: an error code (a timer, a wait queue),
// an exception (a coroutine), or nothing at all.
inline bool failed_completion() { return false; }
inline bool failed_completion(const error_code& ec) { return static_cast<bool>(ec); }
inline bool failed_completion(const std::exception_ptr& e) { return static_cast<bool>(e); }
template <class First, class Next, class... Rest>
bool failed_completion(const First& first, const Next&, const Rest&...) {
  return failed_completion(first);
}

template <class T>
struct RaceInitiation {
  template <class Handler, class Second>
  void operator()(Handler handler, Awaitable<T> op, Second second, Executor caller) const {
    auto state = std::make_shared<RaceState<T, Handler>>(make_strand_of(caller), std::move(handler));
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(*state->handler);
    if (slot.is_connected()) {
      state->caller_slot = slot;
      // Carried to the strand, where the operations are; the hook holds the
      // race weakly, so a cancellation on its way after the end finds none.
      slot.assign([weak = std::weak_ptr<RaceState<T, Handler>>(state)](asio::cancellation_type type) {
        if (auto s = weak.lock()) asio::dispatch(s->strand, [s, type] { s->cancel_pending(type); });
      });
    }
    // Both are started on the strand, so neither can complete (or be
    // cancelled) while the other is still being set up.
    asio::dispatch(state->strand, [state, op = std::move(op), second = std::move(second)]() mutable {
      asio::co_spawn(
          state->strand, to_optional(std::move(op)),
          asio::bind_cancellation_slot(
              state->op_cancel.slot(),
              asio::bind_executor(state->strand, [state](std::exception_ptr e, std::optional<ValueSlot<T>> v) {
                state->op_completed(std::move(e), std::move(v));
              })));
      auto second_done = asio::bind_cancellation_slot(state->second_cancel.slot(),
                                                      asio::bind_executor(state->strand, [state](const auto&... args) {
                                                        state->second_completed(failed_completion(args...));
                                                      }));
      if constexpr (std::is_same_v<Second, Awaitable<void>>)
        asio::co_spawn(state->strand, std::move(second), std::move(second_done));
      else
        std::move(second)(std::move(second_done));
      state->set_up();
    });
  }
};

template <class Second>
Awaitable<std::optional<std::monostate>> race_void(Awaitable<void> op, Second second) {
  Executor caller = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, std::optional<std::monostate>)>(
      RaceInitiation<void>{}, asio::use_awaitable, std::move(op), std::move(second), std::move(caller));
}

// The race itself runs on op's completion alone, whatever op yields: a
// value-yielding op is raced as a coroutine that keeps its value here, so
// the race's machinery is compiled once a kind of second operation instead
// of once a value type in every file that races or times out an operation.
// The race ends only after op has, so `out` is written before it is read.
template <class T, class Second>
Awaitable<std::optional<ValueSlot<T>>> race(Awaitable<T> op, Second second) {
  if constexpr (std::is_void_v<T>) {
    co_return co_await race_void(std::move(op), std::move(second));
  } else {
    std::optional<T> out;
    if (!co_await race_void(store_value(std::move(op), out), std::move(second))) co_return std::nullopt;
    co_return std::move(out);
  }
}
}  // namespace detail

// Runs `op` and the second operation together; the first to end cancels the
// other, and both are waited for. Yields op's value when op produced one;
// nothing when the second completed without error and op ended by
// cancellation; otherwise op's exception is raised again. A cancellation of
// the race reaches both.
//
// The race runs on a strand of its own, and so do both operations: they are
// set up, complete and are cancelled all on that strand. (Completing on other
// worker threads, they could end the race while its set-up still touched
// them, or be cancelled while they were completing.) The second operation is
// a coroutine or a deferred asynchronous operation (a timer wait, a stop
// token's `async_wait`); a deferred one is started as it is, with no
// coroutine of its own, and its cancellation is an error code, not a thrown
// exception, so prefer it where the race is on a hot path.
template <class T>
Awaitable<std::optional<ValueSlot<T>>> race_first(Awaitable<T> op, Awaitable<void> second) {
  return detail::race(std::move(op), std::move(second));
}

template <class T, class Second>
Awaitable<std::optional<ValueSlot<T>>> race_first(Awaitable<T> op, Second second) {
  return detail::race(std::move(op), std::move(second));
}

}  // namespace lumerk
