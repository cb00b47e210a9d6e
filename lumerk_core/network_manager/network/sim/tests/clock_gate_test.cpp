// The gated auto-advance of the manual clock that simulated time runs on:
// it holds still while a job of the blocking pool or of the CPU pool is in
// flight, so a timer waiting beside a 50 ms real job fires after the job,
// at exactly its simulated deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lumerk_tools/cpu_pool.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/manual_clock.h"
#include "lumerk_tools/timer.h"

namespace lumerk {
namespace {

using namespace std::chrono_literals;

Awaitable<void> timer_beside_job(uint32_t timer_ms, bool cpu) {
  const auto start = TimerClock::now();
  std::atomic<bool> job_done{false};
  bool done_when_fired = false;
  TimerClock::duration fired_after{};
  auto waiting = [&]() -> Awaitable<void> {
    co_await sleep(timer_ms);
    fired_after = TimerClock::now() - start;
    done_when_fired = job_done.load();
  };
  auto timer = spawn("timer", waiting());
  auto job = [&job_done] {
    std::this_thread::sleep_for(50ms);
    job_done = true;
  };
  if (cpu)
    co_await cpu_pool_run(job);
  else
    co_await run_blocking("job", job);
  EXPECT_LT(TimerClock::now() - start, std::chrono::milliseconds(timer_ms)) << "the clock jumped during the job";
  co_await timer.join();
  EXPECT_TRUE(done_when_fired);
  EXPECT_EQ(fired_after, std::chrono::milliseconds(timer_ms));
}

TEST(ClockGate, TimersWaitForBlockingAndCpuJobs) {
  testing::ScopedManualClock clock;
  Runtime rt(1, 1, clock->gated_auto_advance());
  rt.block_on(timer_beside_job(5000, false));
  rt.block_on(timer_beside_job(1000, true));
}

// Ungated, the same timer fires while the job still runs.
TEST(ClockGate, UngatedTheTimerFiresDuringTheJob) {
  testing::ScopedManualClock clock;
  clock->set_auto_advance(true);
  Runtime rt(1);
  bool done_when_fired = true;
  rt.block_on([&]() -> Awaitable<void> {
    std::atomic<bool> job_done{false};
    auto waiting = [&]() -> Awaitable<void> {
      co_await sleep(5000);
      done_when_fired = job_done.load();
    };
    auto timer = spawn("timer", waiting());
    co_await run_blocking("job", [&job_done] {
      std::this_thread::sleep_for(50ms);
      job_done = true;
    });
    co_await timer.join();
  }());
  EXPECT_FALSE(done_when_fired);
}

}  // namespace
}  // namespace lumerk
