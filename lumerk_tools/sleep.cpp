#include "lumerk_tools/sleep.h"

#include "lumerk_tools/timer.h"

namespace lumerk {

// Not a coroutine itself: the post goes to the awaiting task's own executor,
// so a yield costs one scheduler turn and no frame of its own.
Awaitable<void> yield_now() { return asio::post(asio::use_awaitable); }

Awaitable<void> sleep(uint32_t ms) {
  if (ms == 0) {
    co_await yield_now();
    co_return;
  }
  Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace lumerk
