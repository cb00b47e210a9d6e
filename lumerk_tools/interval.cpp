#include "lumerk_tools/interval.h"

#include "lumerk_tools/timeout.h"

namespace lumerk {

uint32_t interval_wait_ms(Timestamp start_us, Timestamp now_us, uint64_t period_us) {
  const uint64_t elapsed = now_us > start_us ? now_us - start_us : 0;
  const uint64_t wait_us = period_us - (elapsed % period_us);
  // Round up: a wait that ends early fires before the grid point and then a
  // second time for the same point.
  const uint64_t wait_ms = (wait_us + 999) / 1000;
  return static_cast<uint32_t>(std::min<uint64_t>(wait_ms, UINT32_MAX));
}

namespace {
Awaitable<void> interval_task(uint32_t period_ms, bool immediate, std::function<Awaitable<void>()> callback,
                              StopToken token) {
  // The grid is read on the wall clock itself, not on the process-wide
  // monotonic cell: that cell holds whatever any other code read last, so a
  // wall clock set back (or a clock that starts below what was read earlier)
  // would freeze the interval's view of time and push every call a full
  // period past the end of the one before. A clock behind the start counts as
  // no time elapsed (interval_wait_ms), which delays calls, never hurries them.
  const uint64_t period_us = uint64_t{period_ms} * 1000;
  const Timestamp start_ts = raw_timestamp();
  Timestamp now_ts = start_ts;
  if (immediate) {
    co_await callback();
    now_ts = raw_timestamp();
  }
  for (;;) {
    auto waited = co_await timeout(interval_wait_ms(start_ts, now_ts, period_us), token.wait());
    if (waited.has_value()) co_return;  // stopped
    co_await callback();
    now_ts = raw_timestamp();
  }
}
}  // namespace

IntervalHandle interval(uint32_t period_ms, bool immediate, std::function<Awaitable<void>()> callback) {
  if (period_ms == 0) period_ms = 1;
  StopSource stop;
  auto task = spawn("interval", interval_task(period_ms, immediate, std::move(callback), stop.token()));
  return IntervalHandle(std::move(stop), std::move(task));
}

Awaitable<void> IntervalHandle::stop() {
  stop_.fire();
  co_await task_.join();
}

}  // namespace lumerk
