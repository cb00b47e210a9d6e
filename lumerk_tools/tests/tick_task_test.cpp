#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "lumerk_tools/log.h"
#include "lumerk_tools/must_join_single_future.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/manual_clock.h"
#include "lumerk_tools/tick_task.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::tick_task_test {
namespace {

// Yields on a one-thread runtime until `done` holds (bounded).
template <class F>
Awaitable<bool> until(F done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) co_return true;
    co_await yield_now();
  }
  co_return done();
}

// The error of a run's result, "" for success.
std::string error_of(const Result<void, std::string>& r) { return r ? "" : r.error(); }

Awaitable<int> run_until(StopToken release, int value) {
  co_await release.wait();
  co_return value;
}

class SingleFutureTest : public ::testing::Test {
 protected:
  Runtime rt{1};
};

TEST_F(SingleFutureTest, OneRunAtATimeAndEachResultOnce) {
  rt.block_on([]() -> Awaitable<void> {
    MustJoinSingleFuture<int> runner;
    StopSource first;
    auto r1 = runner.single_spawn("run", [&] { return run_until(first.token(), 1); });
    EXPECT_TRUE(r1 && r1->started && !r1->previous);

    bool called = false;
    auto r2 = runner.single_spawn("run", [&] {
      called = true;
      return run_until(StopToken(), 2);
    });
    EXPECT_TRUE(r2 && !r2->started && !r2->previous);
    EXPECT_FALSE(called);

    first.fire();
    co_await sleep(0);
    co_await sleep(0);
    StopSource second;
    auto r3 = runner.single_spawn("run", [&] { return run_until(second.token(), 3); });
    EXPECT_TRUE(r3 && r3->started);
    if (r3) EXPECT_EQ(r3->previous, std::optional<int>(1));

    // join waits for the new run; meanwhile the runner is busy.
    auto joining = spawn("join", runner.join());
    co_await until([] { return false; });
    EXPECT_FALSE(runner.single_spawn("run", [] { return run_until(StopToken(), 4); }).has_value());
    EXPECT_EQ(co_await runner.join(), (Result<std::optional<int>, SingleFutureBusy>(err(SingleFutureBusy{}))));
    second.fire();
    EXPECT_EQ(co_await joining.join(), (Result<std::optional<int>, SingleFutureBusy>(3)));
    // Idle again: nothing to join, and a run can start.
    EXPECT_EQ(co_await runner.join(), (Result<std::optional<int>, SingleFutureBusy>(std::nullopt)));
    StopSource fired;
    fired.fire();
    auto r4 = runner.single_spawn("run", [&] { return run_until(fired.token(), 5); });
    EXPECT_TRUE(r4 && r4->started);
    EXPECT_EQ(co_await runner.join(), (Result<std::optional<int>, SingleFutureBusy>(5)));
  }());
}

TEST_F(SingleFutureTest, AbandonedJoinLeavesTheRunToBeCollected) {
  log::ScopedCapture capture;
  rt.block_on([]() -> Awaitable<void> {
    MustJoinSingleFuture<int> runner;
    StopSource release;
    (void)runner.single_spawn("run", [&] { return run_until(release.token(), 7); });
    auto gave_up = co_await timeout(0, runner.join());
    EXPECT_FALSE(gave_up.has_value());
    // Not busy for good: a spawn sees the run still going...
    auto r = runner.single_spawn("run", [] { return run_until(StopToken(), 8); });
    EXPECT_TRUE(r && !r->started);
    // ...and a later join collects it.
    release.fire();
    EXPECT_EQ(co_await runner.join(), (Result<std::optional<int>, SingleFutureBusy>(7)));
  }());
  EXPECT_TRUE(capture->matching(log::Level::Error).empty());
}

// The routine of the tick task tests: records its calls, then runs until the
// test releases it or its stop token fires; fails when told to.
struct Ctl {
  std::vector<std::pair<Timestamp, Timestamp>> calls;
  StopSource gate;
  bool fail = false;
  int stopped_runs = 0;
};

// The number of runs started once every ready task has had its turn.
Awaitable<std::size_t> runs(const Ctl* c) {
  for (int i = 0; i < 50; ++i) co_await yield_now();
  co_return c->calls.size();
}

Awaitable<Result<void, std::string>> routine_body(Ctl* c, StopToken stop, Timestamp last, Timestamp now) {
  c->calls.emplace_back(last, now);
  const std::size_t n = c->calls.size();
  auto released = co_await until_stopped(c->gate.token().wait(), stop);
  if (!released) ++c->stopped_runs;
  if (c->fail) co_return err("run " + std::to_string(n) + " failed");
  co_return Result<void, std::string>{};
}

class TickTaskTest : public ::testing::Test {
 public:
  // Ahead of anything the monotonic clock has seen in this process.
  testing::ScopedManualClock clock{static_cast<int64_t>(monotonic_timestamp()) + 1'000'000};
  Runtime rt{1};
  Ctl ctl;
  TickTask<std::string> task = TickTask<std::string>::new_tick_task("flush_task", 1);

  void SetUp() override {
    task.set_routine([c = &ctl](StopToken t, Timestamp last, Timestamp now) { return routine_body(c, t, last, now); });
  }
  void release_run() {
    ctl.gate.fire();
    ctl.gate = StopSource();
  }
};

TEST_F(TickTaskTest, PeriodsSlowRunsAndErrorsAtTheNextTick) {
  rt.block_on([](TickTaskTest* t) -> Awaitable<void> {
    auto& task = t->task;
    auto& clock = t->clock;
    const Timestamp t0 = monotonic_timestamp();
    EXPECT_TRUE(co_await task.tick());  // the first tick always starts
    EXPECT_TRUE(co_await until([&] { return task.is_running(); }));
    EXPECT_EQ(co_await runs(&t->ctl), 1u);
    if (t->ctl.calls.size() == 1) EXPECT_EQ(t->ctl.calls[0], std::make_pair(Timestamp{0}, t0));

    // The run lasts three periods and fails: due ticks meanwhile start nothing.
    t->ctl.fail = true;
    for (int k = 0; k < 3; ++k) {
      clock->advance_us(1'000'000);
      EXPECT_TRUE(co_await task.tick());
    }
    EXPECT_EQ(co_await runs(&t->ctl), 1u);
    t->release_run();
    EXPECT_TRUE(co_await until([&] { return !task.is_running(); }));
    // The last start stayed at t0, so the first tick after the end starts the
    // next run at once and reports the error of the slow one.
    t->ctl.fail = false;
    auto r = co_await task.tick();
    EXPECT_EQ(error_of(r), "run 1 failed");
    EXPECT_EQ(co_await runs(&t->ctl), 2u);
    if (t->ctl.calls.size() == 2) EXPECT_EQ(t->ctl.calls[1], std::make_pair(t0, t0 + 3'000'000));
    t->release_run();
    EXPECT_TRUE(co_await until([&] { return !task.is_running(); }));

    // 999,999 us after the start: not due. 1,000,000 us: due.
    clock->advance_us(999'999);
    EXPECT_TRUE(co_await task.tick());
    EXPECT_EQ(co_await runs(&t->ctl), 2u);
    clock->advance_us(1);
    EXPECT_TRUE(co_await task.tick());
    EXPECT_EQ(co_await runs(&t->ctl), 3u);

    // A clock set back below the last start delays the next run.
    clock->set_wall_us(static_cast<int64_t>(t0));
    t->release_run();
    EXPECT_TRUE(co_await until([&] { return !task.is_running(); }));
    clock->advance_us(4'000'000);  // wall clock back at the last start
    EXPECT_TRUE(co_await task.tick());
    EXPECT_EQ(co_await runs(&t->ctl), 3u);
    clock->advance_us(1'000'000);
    EXPECT_TRUE(co_await task.tick());
    EXPECT_EQ(co_await runs(&t->ctl), 4u);
    t->release_run();
    EXPECT_TRUE(co_await task.stop());
  }(this));
}

Awaitable<Result<void, std::string>> stop_task(TickTask<std::string>* task) { return task->stop(); }

TEST_F(TickTaskTest, StopWaitsForTheRunAndTicksMeanwhileStartNothing) {
  log::ScopedCapture capture;
  rt.block_on([](TickTaskTest* t) -> Awaitable<void> {
    auto& task = t->task;
    EXPECT_TRUE(co_await task.stop());  // never ran
    EXPECT_TRUE(co_await task.stop());
    t->ctl.fail = true;
    // The run ignores its token until the gate opens: stop must wait.
    (void)co_await task.tick();
    EXPECT_TRUE(co_await until([&] { return task.is_running(); }));
    auto first = spawn("stop", stop_task(&task));
    auto second = spawn("stop", stop_task(&task));
    co_await until([] { return false; });
    EXPECT_EQ(t->ctl.stopped_runs, 1);  // the token fired and the run ended at once
    EXPECT_EQ(error_of(co_await first.join()), "run 1 failed");
    EXPECT_TRUE(co_await second.join());
    EXPECT_FALSE(task.is_running());

    // A due tick after stop starts the task again.
    t->clock->advance_us(1'000'000);
    t->ctl.fail = false;
    EXPECT_TRUE(co_await task.tick());
    EXPECT_EQ(co_await runs(&t->ctl), 2u);
    t->release_run();
    EXPECT_TRUE(co_await task.stop());
  }(this));
  EXPECT_TRUE(capture->matching(log::Level::Error).empty());
}

// halt fires the run in flight's token and waits for the run to end; the
// run's failure is still reported by the stop that follows.
TEST_F(TickTaskTest, HaltStopsTheRunWaitsForItAndLeavesItsResultToTheStop) {
  log::ScopedCapture capture;
  rt.block_on([](TickTaskTest* t) -> Awaitable<void> {
    auto& task = t->task;
    co_await task.halt();  // never ran: at once
    t->ctl.fail = true;
    (void)co_await task.tick();
    EXPECT_TRUE(co_await until([&] { return task.is_running(); }));
    co_await task.halt();
    EXPECT_FALSE(task.is_running());
    EXPECT_EQ(t->ctl.stopped_runs, 1);
    EXPECT_EQ(error_of(co_await task.stop()), "run 1 failed");
  }(this));
  EXPECT_TRUE(capture->matching(log::Level::Error).empty());
}

// A run that finishes only when released (its token is ignored): ticks during
// the stop find the runner busy and start nothing, and stop returns only
// after the run has ended.
Awaitable<Result<void, std::string>> stubborn_body(Ctl* c, StopToken, Timestamp last, Timestamp now) {
  c->calls.emplace_back(last, now);
  co_await c->gate.token().wait();
  co_return Result<void, std::string>{};
}

TEST(TickTask, TicksDuringStopStartNothingAndStopWaitsForTheRun) {
  testing::ScopedManualClock clock{static_cast<int64_t>(monotonic_timestamp()) + 1'000'000};
  Runtime rt{1};
  Ctl ctl;
  auto task = TickTask<std::string>::new_tick_task_ms("rolling_transfers_task", 0);
  task.set_routine([c = &ctl](StopToken t, Timestamp l, Timestamp n) { return stubborn_body(c, t, l, n); });
  rt.block_on([](TickTask<std::string>* task, Ctl* ctl) -> Awaitable<void> {
    (void)co_await task->tick();
    EXPECT_TRUE(co_await until([&] { return task->is_running(); }));
    auto stopping = spawn("stop", stop_task(task));
    co_await until([] { return false; });
    EXPECT_FALSE(stopping.is_finished());
    EXPECT_TRUE(co_await task->tick());  // period 0: due, but busy
    EXPECT_EQ(co_await runs(ctl), 1u);
    ctl->gate.fire();
    EXPECT_TRUE(co_await stopping.join());
    EXPECT_FALSE(task->is_running());
  }(&task, &ctl));
}

TEST(TickTask, RoutineFaults) {
  auto task = TickTask<std::string>::new_tick_task("flush_task", 1);
  {
    log::ScopedCapture capture;
    Runtime rt{1};
    EXPECT_THROW(rt.block_on(task.tick()), FatalFault);  // no routine
  }
  task.set_routine([](StopToken, Timestamp, Timestamp) -> Awaitable<Result<void, std::string>> {
    co_return Result<void, std::string>{};
  });
  log::ScopedCapture capture;
  try {
    task.set_routine([](StopToken, Timestamp, Timestamp) -> Awaitable<Result<void, std::string>> {
      co_return Result<void, std::string>{};
    });
    ADD_FAILURE() << "second routine accepted";
  } catch (const FatalFault& f) {
    EXPECT_EQ(f.message(), "called `Result::unwrap_or_log()` on an `Err` value: ()");
  }
}

}  // namespace
}  // namespace lumerk::tick_task_test
