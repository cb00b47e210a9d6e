// The gated auto-advance of the manual clock that simulated time runs on:
// it holds still while a job of the blocking pool, of the CPU pool or of a
// database worker connection is in flight, so a timer waiting beside a
// 50 ms real job fires after the job, at exactly its simulated deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "kv_database/worker.h"
#include "lumerk_tools/cpu_pool.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/manual_clock.h"
#include "lumerk_tools/testing/test_support.h"
#include "lumerk_tools/timer.h"

namespace lumerk::clock_gate_test {
namespace {

using namespace std::chrono_literals;

// Where the real job runs: on the runtime's blocking pool, on the CPU pool,
// or as a command of a database worker connection (the table store's
// writes, and its reads while a write is queued, run there).
enum class JobPlace { BlockingPool, CpuPool, DatabaseWorker };

const char* place_name(JobPlace place) {
  switch (place) {
    case JobPlace::BlockingPool: return "blocking pool";
    case JobPlace::CpuPool: return "CPU pool";
    case JobPlace::DatabaseWorker: return "database worker";
  }
  return "?";
}

Awaitable<void> timer_beside_job(uint32_t timer_ms, JobPlace place, Worker* worker) {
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
  switch (place) {
    case JobPlace::BlockingPool: co_await run_blocking("job", job); break;
    case JobPlace::CpuPool: co_await cpu_pool_run(job); break;
    case JobPlace::DatabaseWorker: {
      auto command = [job](Connection&) {
        job();
        return true;
      };
      auto reply = worker->send(std::move(command));
      const std::optional<bool> answered = co_await reply.receive();
      EXPECT_TRUE(answered);
      break;
    }
  }
  EXPECT_LT(TimerClock::now() - start, std::chrono::milliseconds(timer_ms))
      << "the clock jumped during the job on the " << place_name(place);
  co_await timer.join();
  EXPECT_TRUE(done_when_fired) << place_name(place);
  EXPECT_EQ(fired_after, std::chrono::milliseconds(timer_ms)) << place_name(place);
}

TEST(ClockGate, TimersWaitForJobsOffTheRuntime) {
  testing::TempDir dir;
  auto worker = Worker::start((dir.path() / "gate.sqlite").string(),
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  ASSERT_TRUE(worker) << worker.error().to_string();
  testing::ScopedManualClock clock;
  Runtime rt(1, 1, clock->gated_auto_advance());
  const struct {
    JobPlace place;
    uint32_t timer_ms;
  } cases[] = {
      {JobPlace::BlockingPool, 5000},
      {JobPlace::CpuPool, 1000},
      {JobPlace::DatabaseWorker, 10'000},
  };
  for (const auto& c : cases) rt.block_on(timer_beside_job(c.timer_ms, c.place, worker->get()));
}

// Forwards to the gate and shows the test when the worker has reported idle.
class IdleWatch final : public RuntimeIdleObserver {
 public:
  explicit IdleWatch(std::shared_ptr<RuntimeIdleObserver> gate) : gate_(std::move(gate)) {}
  void on_idle() override {
    gate_->on_idle();
    idle_ = true;
  }
  void on_busy() override {
    idle_ = false;
    gate_->on_busy();
  }
  void wait_idle() const {
    while (!idle_) std::this_thread::yield();
  }

 private:
  std::shared_ptr<RuntimeIdleObserver> gate_;
  std::atomic<bool> idle_{false};
};

// A handler posted from outside into an idle runtime runs in the same turn
// of the worker that reported idle. A timer it starts must not move the
// clock before it ends: simulated time may pass only while nothing runs.
TEST(ClockGate, AHandlerPostedIntoAnIdleRuntimeSeesTheClockStillUntilItEnds) {
  testing::ScopedManualClock clock;
  auto watch = std::make_shared<IdleWatch>(clock->gated_auto_advance());
  Runtime rt(1, 1, watch);
  for (int round = 0; round < 3; ++round) {
    watch->wait_idle();
    rt.block_on([]() -> Awaitable<void> {
      const auto start = TimerClock::now();
      bool fired = false;
      Timer timer(current_executor());
      timer.expires_after(std::chrono::seconds(10));
      timer.async_wait([&fired](error_code) { fired = true; });
      EXPECT_EQ(TimerClock::now(), start) << "the clock jumped while the handler ran";
      co_await sleep(20'000);
      EXPECT_TRUE(fired);
      EXPECT_EQ(TimerClock::now() - start, std::chrono::seconds(20));
    }());
  }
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
}  // namespace lumerk::clock_gate_test
