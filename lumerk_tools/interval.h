// Repeating work on a fixed grid of multiples of a period counted from the
// start, on a task of its own.
#pragma once

#include <cstdint>
#include <functional>

#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/spawn.h"

namespace lumerk {

// Milliseconds to wait from `now_us` until the next grid point after it, on a
// grid of `period_us` counted from `start_us`. Rounded up, so the wait never
// ends before the grid point; a clock behind the start waits a full period.
uint32_t interval_wait_ms(Timestamp start_us, Timestamp now_us, uint64_t period_us);

class IntervalHandle {
 public:
  IntervalHandle(StopSource stop, MustJoinHandle<void> task) : stop_(std::move(stop)), task_(std::move(task)) {}
  IntervalHandle(IntervalHandle&&) noexcept = default;
  IntervalHandle& operator=(IntervalHandle&&) noexcept = default;

  // Stops the interval: a pending wait ends at once, a running call finishes
  // and no further call is made. Completes after the interval task has ended.
  Awaitable<void> stop();

 private:
  StopSource stop_;
  MustJoinHandle<void> task_;
};

// Calls `callback` at every grid point of `period_ms` (at least 1) from now,
// and once at once when `immediate` is set. Calls never overlap and missed grid
// points are skipped, not made up. Must be called on the runtime.
IntervalHandle interval(uint32_t period_ms, bool immediate, std::function<Awaitable<void>()> callback);

}  // namespace lumerk
