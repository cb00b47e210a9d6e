#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::testing {

std::chrono::nanoseconds ManualClock::real_wait(std::chrono::nanoseconds remaining) {
  if (auto_advance_) {
    if (remaining.count() > 0) advance_us(static_cast<uint64_t>((remaining.count() + 999) / 1000));
    return std::chrono::nanoseconds(0);
  }
  // Poll often, so that a test's advance is seen promptly.
  return std::min(remaining, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
}

ScopedManualClock::ScopedManualClock(int64_t wall_us) : clock_(std::make_shared<ManualClock>(wall_us)) {
  previous_ = set_clock_source(clock_);
}

ScopedManualClock::~ScopedManualClock() { set_clock_source(previous_); }

}  // namespace lumerk::testing
