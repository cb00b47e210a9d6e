#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumerk_tools/must_join_handle.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/stop_race.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/timeout.h"
#include "lumerk_tools/timer.h"

namespace lumerk::race_first_test {
namespace {

// Marks its end, however the coroutine holding it ends.
struct Ended {
  std::shared_ptr<std::atomic<int>> count;
  ~Ended() {
    if (count) count->fetch_add(1);
  }
};

Awaitable<int> value_after(uint32_t ms, int value, std::shared_ptr<std::atomic<int>> ended) {
  Ended e{std::move(ended)};
  co_await sleep(ms);
  co_return value;
}

Awaitable<void> void_after(uint32_t ms, std::shared_ptr<std::atomic<int>> ended) {
  Ended e{std::move(ended)};
  co_await sleep(ms);
}

// The second operation; StopRace is race_stop against the token itself,
// which must end as race_first against the token's wait does.
enum class SecondKind { Coroutine, Timer, StopToken, StopRace };

// Races `op` against a second operation of `kind` that ends after
// `second_ms` (never, for a stop token nobody fires, when 0 is not asked).
Awaitable<std::optional<int>> race_against(SecondKind kind, Awaitable<int> op, uint32_t second_ms,
                                           std::shared_ptr<std::atomic<int>> ended) {
  switch (kind) {
    case SecondKind::Coroutine: co_return co_await race_first(std::move(op), void_after(second_ms, ended));
    case SecondKind::Timer: {
      Timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(second_ms));
      auto r = co_await race_first(std::move(op), timer.async_wait(asio::deferred));
      ended->fetch_add(1);
      co_return r;
    }
    case SecondKind::StopToken:
    case SecondKind::StopRace: {
      // Fired by a timer's handler, which holds the source for as long as
      // it may still run.
      auto source = std::make_shared<StopSource>();
      auto firing = std::make_shared<Timer>(co_await asio::this_coro::executor);
      firing->expires_after(std::chrono::milliseconds(second_ms));
      firing->async_wait([source](error_code ec) {
        if (!ec) source->fire();
      });
      auto r = kind == SecondKind::StopRace
                   ? co_await race_stop(std::move(op), source->token())
                   : co_await race_first(std::move(op), source->token().async_wait(asio::deferred));
      firing->cancel();
      ended->fetch_add(1);
      co_return r;
    }
  }
  co_return std::nullopt;
}

std::string kind_name(SecondKind k) {
  switch (k) {
    case SecondKind::Coroutine: return "coroutine";
    case SecondKind::Timer: return "timer";
    case SecondKind::StopToken: return "stop token";
    case SecondKind::StopRace: return "race_stop";
  }
  return "?";
}

// Either side winning, for every kind of second operation: the winner's
// outcome is the race's, and the loser has been cancelled and has unwound
// when the race returns.
TEST(RaceFirst, TheFirstToEndWinsAndTheOtherHasUnwound) {
  Runtime rt{4};
  struct Case {
    uint32_t op_ms, second_ms;
    std::optional<int> expected;
  };
  const std::vector<Case> cases = {
      {0, 60'000, 7}, {60'000, 0, std::nullopt}, {1, 30'000, 7}, {30'000, 1, std::nullopt}};
  for (SecondKind kind : {SecondKind::Coroutine, SecondKind::Timer, SecondKind::StopToken, SecondKind::StopRace}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(kind_name(kind) + " op " + std::to_string(c.op_ms) + " ms, second " + std::to_string(c.second_ms));
      auto ended = std::make_shared<std::atomic<int>>(0);
      const auto start = std::chrono::steady_clock::now();
      const std::optional<int> r = rt.block_on(race_against(kind, value_after(c.op_ms, 7, ended), c.second_ms, ended));
      EXPECT_EQ(r, c.expected);
      EXPECT_EQ(ended->load(), 2);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
  }
}

// Both ready at once: the operation's value wins over the second.
TEST(RaceFirst, AValueWinsOverASecondThatEndedToo) {
  Runtime rt{2};
  rt.block_on([]() -> Awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      StopSource fired;
      fired.fire();
      auto r = co_await race_first([]() -> Awaitable<int> { co_return 3; }(), fired.token().async_wait(asio::deferred));
      EXPECT_EQ(r, std::optional<int>(3));
      auto v = co_await race_first([]() -> Awaitable<void> { co_return; }(), fired.token().wait());
      EXPECT_TRUE(v.has_value());
      auto hooked = co_await race_stop([]() -> Awaitable<int> { co_return 4; }(), fired.token());
      EXPECT_EQ(hooked, std::optional<int>(4));
      auto never = co_await race_stop([]() -> Awaitable<int> { co_return 5; }(), StopToken());
      EXPECT_EQ(never, std::optional<int>(5));
    }
  }());
}

// Where a raced operation runs: on a strand of its own, and, raced from a
// strand, in that strand's order too.
struct RunsOn {
  bool own_strand = false;
  bool callers_strand = false;
};

Awaitable<int> note_where(RunsOn* seen, asio::strand<Executor> caller) {
  const Executor ex = co_await asio::this_coro::executor;
  const auto* io_strand = ex.target<asio::strand<asio::io_context::executor_type>>();
  const auto* strand = ex.target<asio::strand<Executor>>();
  seen->own_strand = (io_strand && io_strand->running_in_this_thread()) || (strand && strand->running_in_this_thread());
  seen->callers_strand = caller.running_in_this_thread();
  co_return 1;
}

Awaitable<void> race_both_ways(RunsOn* first, RunsOn* stop, asio::strand<Executor> caller) {
  auto r = co_await race_first(note_where(first, caller), StopToken().async_wait(asio::deferred));
  EXPECT_EQ(r, std::optional<int>(1));
  auto hooked = co_await race_stop(note_where(stop, caller), StopToken());
  EXPECT_EQ(hooked, std::optional<int>(1));
}

TEST(RaceFirst, TheOperationRunsOnAStrandOfItsOwnAndInTheCallersStrandsOrder) {
  Runtime rt{2};
  rt.block_on([](Runtime* rt) -> Awaitable<void> {
    const auto caller = asio::make_strand(rt->executor());
    for (bool from_strand : {false, true}) {
      // The task may go on on the runtime's other thread: no scoped trace
      // (its stack is the thread's) across the waits.
      const char* const raced = from_strand ? "raced from a strand" : "raced from the runtime";
      RunsOn first, stop;
      if (from_strand) {
        co_await run_on(caller, race_both_ways(&first, &stop, caller));
      } else {
        co_await race_both_ways(&first, &stop, caller);
      }
      for (const RunsOn* seen : {&first, &stop}) {
        EXPECT_TRUE(seen->own_strand) << raced;
        EXPECT_EQ(seen->callers_strand, from_strand) << raced;
      }
    }
  }(&rt));
}

// The operation's own failure is raised again; so is its cancellation when
// the second ended in failure (the caller's own cancellation).
TEST(RaceFirst, FailuresOfTheOperationReachTheCaller) {
  Runtime rt{2};
  rt.block_on([]() -> Awaitable<void> {
    bool raised = false;
    try {
      (void)co_await race_first(
          []() -> Awaitable<int> {
            co_await sleep(1);
            throw std::runtime_error("op failed");
          }(),
          StopToken().async_wait(asio::deferred));
    } catch (const std::runtime_error& e) {
      raised = std::string(e.what()) == "op failed";
    }
    EXPECT_TRUE(raised);
    raised = false;
    try {
      StopSource fired;
      fired.fire();
      // It fails before the stop's cancellation reaches it.
      (void)co_await race_stop(
          []() -> Awaitable<int> {
            if (std::string("op") == "op") throw std::runtime_error("op failed");
            co_return 0;
          }(),
          fired.token());
    } catch (const std::runtime_error& e) {
      raised = std::string(e.what()) == "op failed";
    }
    EXPECT_TRUE(raised) << "a failure other than cancellation is raised even after the stop";

    // A stop already fired cancels the operation; the race reports it.
    {
      StopSource fired;
      fired.fire();
      auto ended = std::make_shared<std::atomic<int>>(0);
      auto r = co_await race_stop(value_after(60'000, 1, ended), fired.token());
      EXPECT_FALSE(r.has_value());
      EXPECT_EQ(ended->load(), 1);
    }

    // Cancelled from outside: both sides end by cancellation, which is not
    // the second completing, so the race reports the cancellation.
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto outer = co_await timeout(20, race_first(value_after(60'000, 1, ended), void_after(60'000, ended)));
    EXPECT_FALSE(outer.has_value());
    EXPECT_EQ(ended->load(), 2);
  }());
}

// A second operation of `kind` that does not end by itself.
Awaitable<int> endless_race(SecondKind kind, std::shared_ptr<std::atomic<int>> ended) {
  std::optional<int> r;
  switch (kind) {
    case SecondKind::Coroutine:
      r = co_await race_first(value_after(60'000, 1, ended), void_after(60'000, ended));
      break;
    case SecondKind::Timer: {
      Timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::minutes(1));
      r = co_await race_first(value_after(60'000, 1, ended), timer.async_wait(asio::deferred));
      break;
    }
    case SecondKind::StopToken:
      r = co_await race_first(value_after(60'000, 1, ended), StopToken().async_wait(asio::deferred));
      break;
    case SecondKind::StopRace: {
      // A source that does not fire while the race runs.
      StopSource source;
      r = co_await race_stop(value_after(60'000, 1, ended), source.token());
      break;
    }
  }
  co_return r.value_or(-1);
}

// The caller's cancellation reaches both operations, with every kind of
// second, and the race is gone afterwards: the operations have unwound and
// nothing of the race holds what they held.
TEST(RaceFirst, TheCallersCancellationEndsBothAndLeavesNothing) {
  Runtime rt{4};
  rt.block_on([]() -> Awaitable<void> {
    for (SecondKind kind : {SecondKind::Coroutine, SecondKind::Timer, SecondKind::StopToken, SecondKind::StopRace}) {
      auto ended = std::make_shared<std::atomic<int>>(0);
      const auto start = std::chrono::steady_clock::now();
      auto r = co_await timeout(10, endless_race(kind, ended));
      EXPECT_FALSE(r.has_value()) << kind_name(kind);
      EXPECT_EQ(ended->load(), kind == SecondKind::Coroutine ? 2 : 1) << kind_name(kind);
      EXPECT_EQ(ended.use_count(), 1) << kind_name(kind);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << kind_name(kind);
    }
  }());
}

// Operations that end on other threads while the stop fires, the caller's
// time-out lapses and the race is being set up: every race ends once, with a
// sound outcome, and nothing is touched after its end (ASan).
Awaitable<void> crossing_races(Executor other, int rounds, bool hooked, std::atomic<int>* values,
                               std::atomic<int>* stops) {
  for (int i = 0; i < rounds; ++i) {
    StopSource source;
    asio::post(other, [s = &source, fire = i % 3 != 0] {
      if (fire) s->fire();
    });
    auto op = [](Executor ex, int turns) -> Awaitable<int> {
      for (int t = 0; t < turns; ++t) co_await asio::post(ex, asio::use_awaitable);
      co_return turns;
    }(other, i % 4);
    auto racing = hooked ? race_stop(std::move(op), source.token())
                         : race_first(std::move(op), source.token().async_wait(asio::deferred));
    auto r = co_await timeout(i % 5 == 0 ? 0 : 1000, std::move(racing));
    if (r && *r)
      values->fetch_add(1);
    else
      stops->fetch_add(1);
    // The fire above may still be queued: wait for it before the source goes.
    co_await asio::post(other, asio::use_awaitable);
  }
}

TEST(RaceFirst, CrossingCompletionsOnManyThreadsEndEveryRaceOnce) {
  Runtime rt{4};
  std::atomic<int> values = 0, stops = 0;
  rt.block_on([&]() -> Awaitable<void> {
    std::vector<MustJoinHandle<void>> tasks;
    for (int t = 0; t < 8; ++t)
      tasks.push_back(
          spawn("cross", crossing_races(asio::make_strand(rt.executor()), 500, t % 2 == 1, &values, &stops)));
    for (auto& h : tasks) co_await h.join();
  }());
  EXPECT_EQ(values.load() + stops.load(), 8 * 500);
  EXPECT_GT(values.load(), 0);
  EXPECT_GT(stops.load(), 0);
}

}  // namespace
}  // namespace lumerk::race_first_test
