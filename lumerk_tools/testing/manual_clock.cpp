#include "lumerk_tools/testing/manual_clock.h"

#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "lumerk_tools/off_runtime_jobs.h"
#include "lumerk_tools/timestamp_cells.h"
#include "lumerk_tools/timer.h"

namespace {
// Set by the first gated clock of the process, never cleared.
std::atomic<bool> g_reactors_without_timerfd{false};
}  // namespace

// A gated clock may jump only while its runtime waits with nothing to run.
// With a timerfd, the reactor asks the timers for its wait whenever a
// handler starts a new earliest timer, so a jump could happen inside that
// handler: a handler posted from outside runs in the very turn of the worker
// that reported idle. Without one, the reactor asks only just before it
// blocks. From the first gated clock on, this process's new reactors get no
// timerfd (the event loop falls back to epoll's own time-out); other test
// programs, and the product, keep it.
extern "C" int timerfd_create(clockid_t clock_id, int flags) noexcept {
  if (g_reactors_without_timerfd.load()) {
    errno = ENOSYS;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_timerfd_create, clock_id, flags));
}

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
    if (!held() && off_runtime_jobs_in_flight() == 0 && idle_.exchange(false)) return true;
    deferred_.store(true);
    return false;
  }

  void hold_between_runs() { hold_between_runs_.store(true); }
  void run_begins() { runs_.fetch_add(1); }
  void run_ends() { runs_.fetch_sub(1); }

 private:
  bool held() const { return hold_between_runs_.load() && runs_.load() == 0; }

  std::atomic<bool> hold_between_runs_{false};
  std::atomic<int> runs_{0};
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
  g_reactors_without_timerfd = true;
  gate_ = std::make_shared<Gate>();
  auto_advance_ = true;
  return gate_;
}

void ManualClock::hold_between_runs() {
  if (gate_) gate_->hold_between_runs();
}

void ManualClock::run_begins() {
  if (gate_) gate_->run_begins();
}

void ManualClock::run_ends() {
  if (gate_) gate_->run_ends();
}

// Each clock a test installs, and the one it puts back, start the
// process's monotonic and unique timestamps afresh: the next test of the
// same program sees them as in a program of its own.
ScopedManualClock::ScopedManualClock(int64_t wall_us) : clock_(std::make_shared<ManualClock>(wall_us)) {
  previous_ = set_clock_source(clock_);
  reset_timestamp_cells();
}

ScopedManualClock::~ScopedManualClock() {
  set_clock_source(previous_);
  reset_timestamp_cells();
}

}  // namespace lumerk::testing
