#include "lumerk_tools/stop_token.h"

namespace lumerk {

Awaitable<void> StopToken::wait_on(std::shared_ptr<detail::StopState> state) {
  if (!state) {
    // Never fires: wait until the operation is cancelled.
    static std::mutex never_mutex;
    static WaitQueue<> never{never_mutex};
    co_await never.wait([] { return false; });
    co_return;
  }
  co_await state->waiters.wait([&] { return state->stopped.load(); });
}

}  // namespace lumerk
