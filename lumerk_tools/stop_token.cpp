#include "lumerk_tools/stop_token.h"

namespace lumerk {

namespace detail {
WaitQueue<>& never_stopping_queue() {
  static std::mutex never_mutex;
  static WaitQueue<> never{never_mutex};
  return never;
}
}  // namespace detail

Awaitable<void> StopToken::wait_on(std::shared_ptr<detail::StopState> state) {
  if (!state) {
    // Never fires: wait until the operation is cancelled.
    co_await detail::never_stopping_queue().wait([] { return false; });
    co_return;
  }
  co_await state->waiters.wait([&] { return state->stopped.load(); });
}

}  // namespace lumerk
