// An operation raced against a stop token, for a hot path whose stop rarely
// comes (a send raced against its network's stop). The outcome is
// race_first's against `token.async_wait(asio::deferred)`: the operation's
// value when it produced one, nothing when it ended by cancellation after
// the token fired, otherwise its exception again; a cancellation of the
// race reaches the operation. It costs less: the operation runs on a strand
// of its own, as in race_first, but nothing waits on the token beside it.
// A hook in the token's source (no queue entry, no completion of its own)
// carries a stop to the strand, where it cancels the operation; when the
// operation ends first the hook is taken off at once, and the caller goes
// on as soon as the operation has ended.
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
#include <utility>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/run_on.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

namespace detail {

// Everything in it is touched on `strand` only, but the caller's handler,
// which is taken out and invoked on the caller's executor, and the stop
// hook, which runs on the firing thread and only posts to the strand.
template <class T, class Handler>
struct StopRaceState final : StopHook, std::enable_shared_from_this<StopRaceState<T, Handler>> {
  StopRaceState(Executor s, Handler h)
      : StopHook(&StopRaceState::on_stop), strand(std::move(s)), handler(std::move(h)) {}
  // Detached (and done running) before anything of the race goes.
  ~StopRaceState() { detach(); }
  StopRaceState(const StopRaceState&) = delete;
  StopRaceState& operator=(const StopRaceState&) = delete;

  Executor strand;
  std::optional<Handler> handler;
  asio::cancellation_slot caller_slot;
  asio::cancellation_signal op_cancel;
  // The token fired before the operation ended.
  bool stopped = false;
  bool op_done = false;
  // Until the operation is set up, the caller's cancellations are kept here.
  bool started = false;
  asio::cancellation_type held_cancel = asio::cancellation_type::none;

  static void on_stop(StopHook& hook) {
    auto& self = static_cast<StopRaceState&>(hook);
    // None while the race is being destroyed: nothing is left to stop.
    if (auto s = self.weak_from_this().lock()) post_to(s->strand, [s] { s->stop_fired(); });
  }

  void stop_fired() {
    if (op_done) return;
    stopped = true;
    if (started) op_cancel.emit(asio::cancellation_type::all);
  }

  void caller_cancelled(asio::cancellation_type type) {
    if (!started) {
      held_cancel = held_cancel | type;
      return;
    }
    if (!op_done) op_cancel.emit(type);
  }

  void set_up() {
    started = true;
    if (op_done) return;
    if (stopped)
      op_cancel.emit(asio::cancellation_type::all);
    else if (held_cancel != asio::cancellation_type::none)
      op_cancel.emit(held_cancel);
  }

  void op_completed(std::exception_ptr e, std::optional<ValueSlot<T>> v) {
    op_done = true;
    detach();
    std::exception_ptr error;
    std::optional<ValueSlot<T>> out;
    if (!e)
      out = std::move(v);
    else if (!stopped || !is_cancellation(e))
      error = std::move(e);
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

template <class T>
struct StopRaceInitiation {
  template <class Handler>
  void operator()(Handler handler, Awaitable<T> op, StopToken token) const {
    const Executor caller = asio::get_associated_executor(handler);
    auto state = std::make_shared<StopRaceState<T, Handler>>(make_strand_of(caller), std::move(handler));
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(*state->handler);
    if (slot.is_connected()) {
      state->caller_slot = slot;
      // Carried to the strand; the hook holds the race weakly, so a
      // cancellation on its way after the end finds none.
      slot.assign([weak = std::weak_ptr<StopRaceState<T, Handler>>(state)](asio::cancellation_type type) {
        if (auto s = weak.lock()) asio::dispatch(s->strand, [s, type] { s->caller_cancelled(type); });
      });
    }
    // Hooked before the operation starts; a stop that came before is a stop
    // to pass on once the operation is set up.
    if (!state->attach(token)) state->stopped = token.is_stopped();
    // Started on the strand, so that it cannot complete (or be cancelled)
    // while it is still being set up.
    asio::dispatch(state->strand, [state, op = std::move(op)]() mutable {
      asio::co_spawn(
          state->strand, to_optional(std::move(op)),
          asio::bind_cancellation_slot(
              state->op_cancel.slot(),
              asio::bind_executor(state->strand, [state](std::exception_ptr e, std::optional<ValueSlot<T>> v) {
                state->op_completed(std::move(e), std::move(v));
              })));
      state->set_up();
    });
  }
};

}  // namespace detail

// Runs `op` until `token` fires, which cancels it (see the top of this
// file). The caller's executor may run on many threads: the operation and
// the race's state are on the race's own strand.
template <class T>
Awaitable<std::optional<ValueSlot<T>>> race_stop(Awaitable<T> op, StopToken token) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<ValueSlot<T>>)>(
      detail::StopRaceInitiation<T>{}, asio::use_awaitable, std::move(op), std::move(token));
}

}  // namespace lumerk
