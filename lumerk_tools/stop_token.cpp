#include "lumerk_tools/stop_token.h"

namespace lumerk {

Awaitable<void> StopToken::wait() const {
  if (!state_) {
    // Never fires: wait until the operation is cancelled.
    static std::mutex never_mutex;
    static WaitQueue<> never{never_mutex};
    co_await never.wait([] { return false; });
    co_return;
  }
  auto state = state_;
  co_await state->waiters.wait([&] { return state->stopped.load(); });
}

}  // namespace lumerk
