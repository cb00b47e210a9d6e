// A clock source that only moves when told to, for deterministic tests of
// timestamps, timers and intervals.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "lumerk_tools/clock_source.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::testing {

class ManualClock final : public ClockSource {
 public:
  explicit ManualClock(int64_t wall_us = 1'700'000'000'000'000) : wall_us_(wall_us) {}

  int64_t wall_us() override { return wall_us_.load(); }
  int64_t steady_ns() override { return steady_ns_.load(); }

  // With auto-advance on, a timer wait moves the clock straight to the
  // earliest deadline instead of sleeping: simulated time.
  std::chrono::nanoseconds real_wait(std::chrono::nanoseconds remaining) override;

  // Moves both the wall clock and the steady clock forward.
  void advance_us(uint64_t us) {
    wall_us_ += static_cast<int64_t>(us);
    steady_ns_ += static_cast<int64_t>(us) * 1000;
  }
  // Sets the wall clock alone (a clock set back or forward by the user).
  void set_wall_us(int64_t us) { wall_us_ = us; }
  void set_auto_advance(bool on) { auto_advance_ = on; }
  // Auto-advance gated on one runtime, which the returned observer is
  // given to (Runtime(1, 0, observer)): the clock jumps only while that
  // runtime's one worker thread is idle and no job off it (blocking pool,
  // CPU pool, database worker) is in flight, one deadline a time; else the
  // wait is real, 1 ms at most. Ungated, a jump in a signature or database
  // job fires time-outs no real machine sees; the clock must outlive the runtime.
  std::shared_ptr<RuntimeIdleObserver> gated_auto_advance();

  // From this call on, a gated clock jumps only while a caller's run is
  // under way: between run_begins() and run_ends(), which may overlap. A test
  // thread's own steps between two of its runs on the runtime then take no
  // simulated time; otherwise the runtime's timers carry the clock ahead
  // meanwhile at their pace, a simulated second or so for each real
  // millisecond the test thread waits for a processor on a busy machine.
  void hold_between_runs();
  void run_begins();
  void run_ends();

 private:
  class Gate;
  std::atomic<int64_t> wall_us_;
  std::atomic<int64_t> steady_ns_{1'000'000'000};
  std::atomic<bool> auto_advance_{false};
  std::shared_ptr<Gate> gate_;
};

// Installs a ManualClock for the life of the object.
class ScopedManualClock {
 public:
  explicit ScopedManualClock(int64_t wall_us = 1'700'000'000'000'000);
  ~ScopedManualClock();
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;
  ManualClock& operator*() { return *clock_; }
  ManualClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<ClockSource> previous_;
};

}  // namespace lumerk::testing
