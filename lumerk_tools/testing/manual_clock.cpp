#include "lumerk_tools/testing/manual_clock.h"

#include "lumerk_tools/off_runtime_jobs.h"
#include "lumerk_tools/timer.h"

namespace lumerk::testing {

// The runtime's side of a gated auto-advance. The worker thread reports
// when it has nothing ready; one jump spends that report, so a second
// deadline waits until the first one's handlers have run. A wait the gate
// refused is remembered, and the next idle report re-arms the runtime's
// timer wait at once with an expired timer, instead of after the real
// millisecond.
class ManualClock::Gate final : public RuntimeIdleObserver {
 public:
  void on_idle() override {
    if (off_runtime_jobs_in_flight() == 0 && deferred_.exchange(false)) {
      auto kick = std::make_shared<Timer>(current_executor());
      kick->expires_at(TimerClock::now());
      kick->async_wait([kick](error_code) {});
    }
    idle_.store(true);
  }
  void on_busy() override { idle_.store(false); }

  // Whether the clock may jump now; a refusal is remembered.
  bool open() {
    if (off_runtime_jobs_in_flight() == 0 && idle_.exchange(false)) return true;
    deferred_.store(true);
    return false;
  }

 private:
  std::atomic<bool> idle_{false};
  std::atomic<bool> deferred_{false};
};

std::chrono::nanoseconds ManualClock::real_wait(std::chrono::nanoseconds remaining) {
  const auto poll = std::chrono::nanoseconds(std::chrono::milliseconds(1));
  if (auto_advance_) {
    if (remaining.count() <= 0) return std::chrono::nanoseconds(0);
    if (gate_ && !gate_->open()) return std::min(remaining, poll);
    advance_us(static_cast<uint64_t>((remaining.count() + 999) / 1000));
    return std::chrono::nanoseconds(0);
  }
  // Poll often, so that a test's advance is seen promptly.
  return std::min(remaining, poll);
}

std::shared_ptr<RuntimeIdleObserver> ManualClock::gated_auto_advance() {
  gate_ = std::make_shared<Gate>();
  auto_advance_ = true;
  return gate_;
}

ScopedManualClock::ScopedManualClock(int64_t wall_us) : clock_(std::make_shared<ManualClock>(wall_us)) {
  previous_ = set_clock_source(clock_);
}

ScopedManualClock::~ScopedManualClock() { set_clock_source(previous_); }

}  // namespace lumerk::testing
