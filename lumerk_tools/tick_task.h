// A named piece of periodic work of one component. It has no timer: the owner
// calls tick from its own tick, and a due tick starts the routine on a task
// of its own once the period has passed since the last start and the previous
// run has ended. A run is never overlapped; the result of a run reaches the
// owner exactly once, from the next due tick (which also starts the next run)
// or from stop. halt lets the owner stop the run in flight and wait for it to
// end without taking its result.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lumerk_tools/async_mutex.h"
#include "lumerk_tools/async_rw_lock.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/must_join_single_future.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

namespace detail {
struct UnitError {
  std::string debug_text() const { return "()"; }
};
}  // namespace detail

template <class E>
class TickTask {
 public:
  using RunResult = Result<void, E>;
  // Called with (stop token, last start time, this tick's time), microseconds.
  using Routine = std::function<Awaitable<RunResult>(StopToken, Timestamp, Timestamp)>;

  static TickTask new_tick_task(std::string name, uint32_t period_sec) {
    return TickTask(std::move(name), uint64_t{period_sec} * 1'000'000);
  }
  static TickTask new_tick_task_ms(std::string name, uint32_t period_ms) {
    return TickTask(std::move(name), uint64_t{period_ms} * 1000);
  }

  const std::string& name() const { return name_; }
  bool is_running() const { return running_->load(); }

  // Must be called exactly once, before the first tick.
  void set_routine(Routine routine) {
    bool set = false;
    {
      std::lock_guard lock(routine_mutex_);
      if (!routine_) {
        routine_ = std::make_shared<Routine>(std::move(routine));
        set = true;
      }
    }
    if (!set) {
      routine = nullptr;  // the rejected routine goes first
      Result<void, detail::UnitError> r = err(detail::UnitError{});
      unwrap_or_log(std::move(r));
    }
  }

  // Starts a run when due; returns the error of the previous run, if it was
  // collected now.
  Awaitable<RunResult> tick() {
    // Elapsed time is read on the monotonic clock: a wall clock set back
    // delays the next run instead of firing it early.
    const Timestamp now = monotonic_timestamp();
    const Timestamp last = last_timestamp_us_.load();
    if (last != 0 && (now > last ? now - last : 0) < tick_period_us_) co_return RunResult{};

    auto slot = co_await stop_source_.lock();
    // Held by the run from before it is spawned until its frame, and so
    // whatever the routine held, is gone.
    std::optional<AsyncRwLockOwnedReadGuard<std::monostate>> in_flight = runs_.try_read_owned();
    if (!in_flight) co_return RunResult{};  // a wait for idleness holds new runs back
    StopSource source;
    auto spawned = single_future_.single_spawn(name_, [&] {
      std::optional<std::shared_ptr<Routine>> found;
      {
        std::lock_guard lock(routine_mutex_);
        if (routine_) found = routine_;
      }
      auto routine = unwrap_or_log(std::move(found));
      auto op = (*routine)(source.token(), last, now);
      return run(std::move(routine), std::move(op), running_, std::move(*in_flight));
    });
    if (!spawned) co_return RunResult{};  // a stop is joining the last run
    if (spawned->started) {
      last_timestamp_us_.store(now);
      *slot = std::move(source);  // the old source (of an ended run) is dropped
    }
    if (spawned->previous) co_return std::move(*spawned->previous);
    co_return RunResult{};
  }

  // Fires the run in flight's stop token, as stop would, and waits until it
  // has ended, without taking its result: the next due tick or stop still
  // reports it. No run starts while this waits.
  Awaitable<void> halt() {
    {
      auto slot = co_await stop_source_.lock();
      if (*slot) (*slot)->fire();
    }
    auto waiting = runs_.write();
    (void)co_await std::move(waiting);
  }

  // Signals the last run to stop and waits for it; returns its error.
  Awaitable<RunResult> stop() {
    // Stops follow one another, so a second stop does not report success
    // while the first is still waiting for the run.
    auto stopping = co_await stop_mutex_.lock();
    std::optional<Awaitable<Result<std::optional<RunResult>, SingleFutureBusy>>> joining;
    {
      auto slot = co_await stop_source_.lock();
      if (!*slot) co_return RunResult{};
      slot->reset();  // fires the run's token
      // Claimed under the lock, where no tick holds the runner.
      joining.emplace(single_future_.join());
    }
    auto joined = co_await std::move(*joining);
    if (joined && *joined) co_return std::move(**joined);
    co_return RunResult{};
  }

 private:
  TickTask(std::string name, uint64_t period_us) : name_(std::move(name)), tick_period_us_(period_us) {}

  static Awaitable<RunResult> run(std::shared_ptr<Routine> routine, Awaitable<RunResult> op,
                                  std::shared_ptr<std::atomic<bool>> running,
                                  AsyncRwLockOwnedReadGuard<std::monostate> in_flight) {
    (void)routine;    // kept alive for the run
    (void)in_flight;  // let go with this frame
    struct Running {
      std::atomic<bool>& flag;
      explicit Running(std::atomic<bool>& f) : flag(f) { flag.store(true); }
      ~Running() { flag.store(false); }
    } scope(*running);
    co_return co_await std::move(op);
  }

  std::string name_;
  uint64_t tick_period_us_;
  std::atomic<Timestamp> last_timestamp_us_{0};
  std::mutex routine_mutex_;
  std::shared_ptr<Routine> routine_;
  AsyncMutex<std::optional<StopSource>> stop_source_;
  AsyncMutex<> stop_mutex_;
  MustJoinSingleFuture<RunResult> single_future_;
  // Read by each run in flight; halt takes it for writing.
  AsyncRwLock<> runs_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace lumerk
