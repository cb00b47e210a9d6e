#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/outcome_slot.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::task_test {
namespace {

constexpr std::string_view kDropText =
    "MustJoinHandle was not completed upon drop. Add cooperative cancellation where appropriate to "
    "ensure this is completed before drop.";

TEST(UnwrapOrLog, EmptyOptionalLogsLocationThenFaults) {
  log::ScopedCapture capture;
  std::optional<int> none;
  unsigned line = 0;
  try {
    line = __LINE__ + 1;
    (void)unwrap_or_log(none);
    FAIL() << "no fault";
  } catch (const FatalFault& f) {
    EXPECT_EQ(f.message(), "called `Option::unwrap_or_log()` on a `None` value");
  }
  auto records = capture->matching(log::Level::Error, "lumerk_tools::log_unwrap");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(*records[0].field("message"), "called `Option::unwrap_or_log()` on a `None` value");
  EXPECT_NE(records[0].field("unwrap.filepath")->find("task_test.cpp"), std::string::npos);
  EXPECT_EQ(*records[0].field("unwrap.lineno"), std::to_string(line));
  EXPECT_NE(records[0].field("unwrap.columnno"), nullptr);
}

struct Disconnected {
  std::string debug_text() const { return "Disconnected"; }
};

TEST(UnwrapOrLog, ResultAndMessageTexts) {
  log::ScopedCapture capture;
  Result<int, Disconnected> bad = err(Disconnected{});
  struct Case {
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {[&] { (void)unwrap_or_log(bad); }, "called `Result::unwrap_or_log()` on an `Err` value: Disconnected"},
      {[&] { (void)unwrap_or_log_with_message(bad, "should be started up"); }, "should be started up: Disconnected"},
      {[&] { (void)unwrap_or_log_with_message(std::optional<int>{}, "should be started up"); }, "should be started up"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no fault for " << c.text;
    } catch (const FatalFault& f) {
      EXPECT_EQ(f.message(), c.text);
    }
  }
  Result<int, Disconnected> good = 7;
  EXPECT_EQ(unwrap_or_log(good), 7);
  EXPECT_EQ(unwrap_or_log(std::optional<std::string>("x")), "x");
}

// A coroutine's outcome: what the last path set, and a fault naming where
// it was taken when no path set it (never a made-up answer).
TEST(OutcomeSlot, TakesWhatWasSetAndFaultsWhenNothingWas) {
  log::ScopedCapture capture;
  OutcomeSlot<Result<int, std::string>> failed;
  failed = err(std::string("refused"));
  const Result<int, std::string> refused = std::move(failed).take();
  EXPECT_EQ(refused, (Result<int, std::string>(err(std::string("refused")))));
  OutcomeSlot<Result<int, std::string>> replaced;
  replaced = err(std::string("first"));
  replaced = 7;
  const Result<int, std::string> seven = std::move(replaced).take();
  EXPECT_EQ(seven, (Result<int, std::string>(7)));

  OutcomeSlot<Result<int, std::string>> unset;
  unsigned line = 0;
  try {
    line = __LINE__ + 1;
    (void)std::move(unset).take();
    FAIL() << "no fault";
  } catch (const FatalFault& f) {
    EXPECT_EQ(f.message(), "a coroutine ended with its outcome unset");
  }
  auto records = capture->matching(log::Level::Error, "lumerk_tools::log_unwrap");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].field("unwrap.filepath")->find("task_test.cpp"), std::string::npos);
  EXPECT_EQ(*records[0].field("unwrap.lineno"), std::to_string(line));
}

TEST(UnwrapOrLog, FilteredOutStillFaults) {
  log::ScopedCapture capture;
  log::set_max_level(log::Level::Warn);
  log::set_max_level(static_cast<log::Level>(0));  // nothing enabled
  EXPECT_THROW((void)unwrap_or_log(std::optional<int>{}), FatalFault);
  EXPECT_TRUE(capture->records().empty());
}

class TaskTest : public ::testing::Test {
 protected:
  Runtime rt{4};
};

TEST_F(TaskTest, JoinYieldsValueAndDropAfterJoinIsSilent) {
  log::ScopedCapture capture;
  int v = rt.block_on([]() -> Awaitable<int> {
    auto h = spawn("five", []() -> Awaitable<int> { co_return 5; }());
    co_return co_await h.join();
  }());
  EXPECT_EQ(v, 5);
  EXPECT_TRUE(capture->records().empty());
}

TEST_F(TaskTest, FaultInTaskIsRaisedInJoiner) {
  log::ScopedCapture capture;
  try {
    rt.block_on([]() -> Awaitable<void> {
      auto h = spawn("faulty", []() -> Awaitable<int> {
        co_await sleep(1);
        co_return unwrap_or_log_with_message(std::optional<int>{}, "should be started up");
      }());
      (void)co_await h.join();
    }());
    FAIL() << "joiner did not fault";
  } catch (const FatalFault& f) {
    EXPECT_EQ(f.message(), "should be started up");
  }
}

TEST_F(TaskTest, DroppingUnfinishedHandleLogsOnceAndTaskRunsOn) {
  log::ScopedCapture capture;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  StopSource release;
  rt.block_on([&]() -> Awaitable<void> {
    {
      auto h = spawn("unobserved", [](StopToken t, std::shared_ptr<std::atomic<bool>> f) -> Awaitable<void> {
        co_await t.wait();
        *f = true;
      }(release.token(), finished));
    }  // dropped unfinished
    EXPECT_FALSE(*finished);
    release.fire();
    for (int i = 0; i < 1000 && !*finished; ++i) co_await sleep(1);
  }());
  EXPECT_TRUE(*finished);
  auto errors = capture->matching(log::Level::Error, "lumerk_tools::must_join_handle");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, kDropText);
}

TEST_F(TaskTest, StopSourceOutOfScopeWakesEveryTokenAndTasksEnd) {
  rt.block_on([]() -> Awaitable<void> {
    std::vector<MustJoinHandle<int>> workers;
    {
      StopSource source;
      for (int i = 0; i < 8; ++i) {
        workers.push_back(spawn("worker", [](StopToken t, int i) -> Awaitable<int> {
          co_await t.wait();
          co_return i;
        }(source.token(), i)));
      }
      co_await sleep(5);
    }  // source gone: every token fires
    int sum = 0;
    for (auto& w : workers) sum += co_await w.join();
    EXPECT_EQ(sum, 28);

    // A token of a source that is already gone completes at once.
    StopToken late;
    {
      StopSource s;
      late = s.token();
    }
    EXPECT_TRUE(late.is_stopped());
    co_await late.wait();

    // The wait outlives the temporary token it was taken from.
    StopSource gate;
    auto gated = gate.token().wait();
    auto opener = spawn("open", [](StopSource* g) -> Awaitable<void> {
      co_await sleep(2);
      g->fire();
    }(&gate));
    co_await std::move(gated);
    co_await opener.join();
  }());
}

// A hook runs once when its source fires, never after it was detached or
// its hook destroyed, and is refused by a source that fired already and by
// the token that never fires; hooks beside each other each run once.
TEST(StopHookTest, RunsOnceOnFireAndNeverAfterDetach) {
  struct Counted : StopHook {
    Counted() : StopHook([](StopHook& h) { ++static_cast<Counted&>(h).runs; }) {}
    int runs = 0;
  };
  StopSource source;
  Counted fired, detached, beside;
  std::optional<Counted> destroyed(std::in_place);
  EXPECT_TRUE(fired.attach(source.token()));
  EXPECT_TRUE(detached.attach(source.token()));
  EXPECT_TRUE(beside.attach(source.token()));
  EXPECT_TRUE(destroyed->attach(source.token()));
  detached.detach();
  destroyed.reset();
  source.fire();
  source.fire();
  EXPECT_EQ(fired.runs, 1);
  EXPECT_EQ(beside.runs, 1);
  EXPECT_EQ(detached.runs, 0);
  fired.detach();  // after its run: nothing left to take off

  Counted late;
  EXPECT_FALSE(late.attach(source.token()));
  EXPECT_FALSE(late.attach(StopToken()));
  EXPECT_EQ(late.runs, 0);
  // Attached again to a new source, it runs for that one.
  StopSource next;
  EXPECT_TRUE(fired.attach(next.token()));
  next.fire();
  EXPECT_EQ(fired.runs, 2);
}

TEST_F(TaskTest, RestartReplacingSourceFiresOldTokensAndLogsOldHandle) {
  log::ScopedCapture capture;
  rt.block_on([]() -> Awaitable<void> {
    StopSource source;
    auto handle = spawn("worker", [](StopToken t) -> Awaitable<void> { co_await t.wait(); }(source.token()));
    StopToken old = source.token();
    // The restart: a new source and a new handle replace the old ones.
    source = StopSource();
    handle = spawn("worker", [](StopToken t) -> Awaitable<void> { co_await t.wait(); }(source.token()));
    EXPECT_TRUE(old.is_stopped());
    EXPECT_FALSE(source.is_stopped());
    source.fire();
    co_await handle.join();
  }());
  EXPECT_EQ(capture->matching(log::Level::Error, "lumerk_tools::must_join_handle").size(), 1u);
}

TEST_F(TaskTest, UntilStoppedPrefersTheReadyOperation) {
  rt.block_on([]() -> Awaitable<void> {
    StopSource s;
    s.fire();
    // Ready at once while the token has fired too: the value wins.
    auto r = co_await until_stopped([]() -> Awaitable<int> { co_return 3; }(), s.token());
    EXPECT_EQ(r, (Result<int, TimedOutError>(3)));

    StopSource s2;
    auto pending = until_stopped(
        []() -> Awaitable<int> {
          co_await sleep(60'000);
          co_return 1;
        }(),
        s2.token());
    auto fire = spawn("fire", [](StopSource* src) -> Awaitable<void> {
      co_await sleep(2);
      src->fire();
    }(&s2));
    auto r2 = co_await std::move(pending);
    EXPECT_FALSE(r2.has_value());
    if (!r2.has_value()) EXPECT_EQ(r2.error().to_string(), "timed out");
    co_await fire.join();
  }());
}

TEST_F(TaskTest, RunBlockingReturnsAndReraisesFaults) {
  rt.block_on([]() -> Awaitable<void> {
    auto v = co_await run_blocking("sum", [] { return 40 + 2; });
    EXPECT_EQ(v, 42);
    try {
      co_await run_blocking("bad", [] { raise_fatal("boom"); });
      ADD_FAILURE() << "no fault";
    } catch (const FatalFault& f) {
      EXPECT_EQ(f.message(), "called `Result::unwrap_or_log()` on an `Err` value: JoinError::Panic(\"boom\")");
    }
  }());
}

// A job handed to the blocking pool once the runtime's end has begun to
// join it, straight or through a kept pool executor (as a job queue does),
// and one handed in after the runtime has gone, are refused, counted and
// logged, and never run; every job handed in before still runs.
TEST(BlockingPool, JobsHandedInOnceTheRuntimesEndJoinsThePoolAreRefusedCountedAndLogged) {
  log::ScopedCapture capture;
  const std::size_t refused_before = blocking_posts_refused();
  auto rt = std::make_unique<Runtime>(1, 1);
  const Executor pool = rt->blocking_executor();
  const std::shared_ptr<RuntimeLife> life = rt->life();
  std::atomic<int> taken{0};
  std::atomic<int> early_ran{0};
  std::atomic<bool> refused_seen{false};
  std::atomic<bool> late_ran{false};
  // The pool's one thread hands in jobs until the runtime's end closes the
  // pool; the ones it took run after it, within the join.
  ASSERT_TRUE(rt->post_blocking([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (life->post_blocking([&] { ++early_ran; })) {
      ++taken;
      if (std::chrono::steady_clock::now() > until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    refused_seen = true;
    asio::post(pool, [&] { late_ran = true; });
  }));
  while (taken.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  rt.reset();
  ASSERT_TRUE(refused_seen.load()) << "the pool still took jobs after the runtime's end began to join it";
  EXPECT_EQ(early_ran.load(), taken.load()) << "a job the pool took before its join did not run";
  asio::post(pool, [&] { late_ran = true; });
  EXPECT_FALSE(late_ran.load()) << "a refused job ran";
  EXPECT_EQ(blocking_posts_refused(), refused_before + 3);
  const auto errors = capture->matching(log::Level::Error, "lumerk_tools::runtime");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].message, "blocking pool closed: a job handed in after the runtime began to end was refused (" +
                                   std::to_string(refused_before + 1) + " so far)");
}

TEST(Spawn, OutsideTheRuntimeIsAFatalFault) {
  EXPECT_THROW(spawn("x", []() -> Awaitable<void> { co_return; }()), FatalFault);
}

}  // namespace
}  // namespace lumerk::task_test
