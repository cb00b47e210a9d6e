#include "lumerk_tools/future_queue.h"

namespace lumerk {

namespace {
// A member of the stream run: an operation that finished, or what the
// source yielded.
struct Pulled {
  std::optional<Awaitable<void>> op;
};
using StreamItem = std::variant<std::monostate, Pulled>;

Awaitable<StreamItem> run_op(Awaitable<void> op) {
  co_await std::move(op);
  co_return StreamItem{};
}

Awaitable<StreamItem> pull(FutureStream* stream) {
  // Not written as one braced expression around the co_await: GCC 12 gets
  // the lifetime of such temporaries wrong.
  auto op = co_await (*stream)();
  Pulled pulled{std::move(op)};
  co_return StreamItem(std::move(pulled));
}

Awaitable<void> drain_stream(FutureStream stream, std::size_t batch_size, StopToken stop) {
  TaskGroup<StreamItem> group(co_await asio::this_coro::executor);
  std::size_t in_flight = 0;
  bool pulling = false;
  bool exhausted = false;
  std::optional<Awaitable<void>> pending;  // yielded, not started yet
  std::exception_ptr abandoned;
  try {
    bool looked = false;
    for (;;) {
      // Top up; a source that is not ready yet just ends the top-up.
      while (in_flight < batch_size && pending) {
        group.add(run_op(std::move(*pending)));
        pending.reset();
        ++in_flight;
        looked = false;
      }
      if (in_flight < batch_size && !pending && !pulling && !exhausted) {
        group.add(pull(&stream));
        pulling = true;
        looked = false;
      }
      if (auto item = group.try_next()) {
        if (auto* p = std::get_if<Pulled>(&*item)) {
          pulling = false;
          if (p->op) {
            pending.emplace(std::move(*p->op));
          } else {
            exhausted = true;
          }
        } else {
          --in_flight;  // an output, discarded
        }
        continue;
      }
      if (in_flight == 0 && exhausted && !pending) break;  // complete
      if (stop.is_stopped()) {
        if (looked) break;  // stopped
        looked = true;
        co_await detail::let_started_run();
        continue;
      }
      if (group.size() == 0) {
        co_await stop.wait();  // nothing may start (a batch size of 0)
      } else {
        (void)co_await race_first(group.wait_activity(), stop.async_wait(asio::deferred));
      }
    }
  } catch (...) {
    abandoned = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await detail::end_run(group, abandoned);
}
}  // namespace

Awaitable<void> drain_future_stream(FutureStream stream, std::size_t batch_size, StopToken stop) {
  co_await on_own_strand(drain_stream(std::move(stream), batch_size, std::move(stop)));
}

}  // namespace lumerk
