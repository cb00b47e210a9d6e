// The process-wide source of time. Production reads the system clocks; tests
// install a ManualClock (lumerk_tools/testing/manual_clock.h) and move time by
// hand. Every timestamp and every timer of the tree reads this source.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace lumerk {

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  // Wall clock: signed microseconds since 1970-01-01 00:00:00 UTC (negative
  // when the clock is set before 1970).
  virtual int64_t wall_us() = 0;
  // Steady clock for timers and deadlines, nanoseconds from an arbitrary origin.
  virtual int64_t steady_ns() = 0;
  // How long the reactor may block in real time while the earliest timer is
  // `remaining` away on this source.
  virtual std::chrono::nanoseconds real_wait(std::chrono::nanoseconds remaining) { return remaining; }
};

// The current source (the system clocks unless a test installed another).
ClockSource& clock_source();

// Installs `source` (nullptr restores the system clocks); returns the previous
// one. Only tests call this, before the code under test runs.
std::shared_ptr<ClockSource> set_clock_source(std::shared_ptr<ClockSource> source);

// The clock of every timer in the tree (see lumerk_tools/timer.h).
struct TimerClock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<TimerClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept { return time_point(duration(clock_source().steady_ns())); }
};

}  // namespace lumerk
