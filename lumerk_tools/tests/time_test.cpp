#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "lumerk_tools/interval.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/manual_clock.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::time_test {
namespace {

using testing::ScopedManualClock;

// 2026-12-14 12:00:00 UTC
constexpr int64_t kToday = 1'797'249'600'000'000LL;

TEST(TextForms, DurationsAndTimestamps) {
  ScopedManualClock clock(kToday);
  struct DurationCase {
    uint64_t us;
    const char* text;
  } durations[] = {
      {0, "0.000ms"},
      {1'500, "1.500ms"},
      {999'999, "999.999ms"},
      {1'000'000, "1.000s"},
      {61'000'000, "1m1.000s"},
      {3'600'000'000, "1h0.000s"},
      {3'660'000'000, "1h1m0.000s"},
      {86'400'000'000, "1d0.000s"},
      {90'061'500'000, "1d1h1m1.500s"},
  };
  for (const auto& c : durations) EXPECT_EQ(format_duration_us(c.us), c.text) << c.us;

  struct TimestampCase {
    uint64_t us;
    const char* text;
  } stamps[] = {
      {1'700'000'000'123'456, "2023/11/14-22:13:20.0123"},       // another year
      {1'797'148'800'000'000, "13-08:00:00.0000"},               // 2026-12-13 08:00, same month
      {1'796'025'600'000'000, "11/30-08:00:00.0000"},            // 2026-11-30 08:00, same year
      {static_cast<uint64_t>(kToday) + 5'000, "12:00:00.0005"},  // today: time only, 4-digit ms
      {0, "1970/01/01-00:00:00.0000"},
  };
  for (const auto& c : stamps) EXPECT_EQ(format_timestamp_us(c.us), c.text) << c.us;
}

TEST(Timestamps, MonotonicAndUniqueAcrossClockSetBack) {
  // The monotonic and unique cells live as long as the process; installing
  // the manual clock starts them afresh. It starts just above where earlier
  // tests of this program left them, so every step below is this test's own
  // whether or not they were reset.
  const int64_t start = static_cast<int64_t>(std::max(monotonic_timestamp(), unique_timestamp())) + 1000;
  ScopedManualClock clock(start);
  Timestamp base_unique = unique_timestamp();
  EXPECT_EQ(base_unique, static_cast<Timestamp>(start));
  EXPECT_EQ(unique_timestamp(), base_unique + 1);  // same microsecond
  Timestamp m = monotonic_timestamp();
  EXPECT_EQ(m, static_cast<Timestamp>(start));

  clock->set_wall_us(start - 1'000'000);  // set back a second
  EXPECT_EQ(raw_timestamp(), static_cast<Timestamp>(start - 1'000'000));
  EXPECT_EQ(monotonic_timestamp(), m);
  EXPECT_EQ(unique_timestamp(), base_unique + 2);
  EXPECT_EQ(unique_timestamp(), base_unique + 3);

  clock->set_wall_us(start + 10);  // caught up
  EXPECT_EQ(monotonic_timestamp(), static_cast<Timestamp>(start + 10));
  EXPECT_EQ(unique_timestamp(), static_cast<Timestamp>(start + 10));

  clock->set_wall_us(-1);
  EXPECT_THROW(raw_timestamp(), FatalFault);
}

class TimingTest : public ::testing::Test {
 protected:
  Runtime rt{1};
};

TEST_F(TimingTest, SleepZeroYieldsToOtherTasks) {
  rt.block_on([]() -> Awaitable<void> {
    bool other_ran = false;
    auto h = spawn("other", [](bool* flag) -> Awaitable<void> {
      *flag = true;
      co_return;
    }(&other_ran));
    EXPECT_FALSE(other_ran);
    co_await sleep(0);
    EXPECT_TRUE(other_ran);
    co_await h.join();
  }());
}

TEST_F(TimingTest, TimeoutOutcomes) {
  rt.block_on([]() -> Awaitable<void> {
    // Ready at once with a zero deadline: the value, not the time-out.
    auto ready = co_await timeout(0, []() -> Awaitable<int> { co_return 9; }());
    EXPECT_EQ(ready, (Result<int, TimeoutError>(9)));

    // Both ready in the same wake-up: the operation is looked at first. On a
    // clock that moves only when told, the operation's timer is due exactly
    // when the deadline is; the clock then jumps past both before either is
    // looked at, so both complete in one pass of the timer queue.
    {
      ScopedManualClock clock(kToday);
      auto both = co_await timeout(1, [](ScopedManualClock* c) -> Awaitable<int> {
        Timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(1));
        (*c)->advance_us(5'000);
        co_await timer.async_wait(asio::use_awaitable);
        co_return 4;
      }(&clock));
      EXPECT_EQ(both, (Result<int, TimeoutError>(4)));
    }

    // The deadline passes: the operation has been dropped (unwound) before
    // the time-out is returned.
    bool unwound = false;
    auto late = co_await timeout(5, [](bool* u) -> Awaitable<int> {
      struct Flag {
        bool* u;
        ~Flag() { *u = true; }
      } flag{u};
      co_await sleep(60'000);
      co_return 1;
    }(&unwound));
    EXPECT_FALSE(late.has_value());
    if (!late.has_value()) EXPECT_EQ(late.error().to_string(), "Timeout");
    EXPECT_TRUE(unwound);
  }());
}

// Under simulated time (timers jump the clock to their deadline) the interval
// callback always finishes 300 us before the next grid point. Rounding the
// remaining wait down would fire early and then again for the same point.
TEST_F(TimingTest, IntervalFiresOncePerGridPointOverThousandPeriods) {
  ScopedManualClock clock(kToday);
  clock->set_auto_advance(true);
  constexpr uint64_t kPeriodUs = 10'000;
  std::vector<Timestamp> calls;
  StopSource enough;
  rt.block_on([&]() -> Awaitable<void> {
    const Timestamp start = raw_timestamp();
    auto handle = interval(10, false, [&]() -> Awaitable<void> {
      Timestamp now = raw_timestamp();
      calls.push_back(now - start);
      if (calls.size() == 1000) enough.fire();
      // The call runs until just before the next grid point.
      uint64_t next = ((now - start) / kPeriodUs + 1) * kPeriodUs;
      clock->advance_us(next - 300 - (now - start));
      co_return;
    });
    co_await enough.token().wait();
    co_await handle.stop();
  }());
  ASSERT_GE(calls.size(), 1000u);
  for (std::size_t k = 0; k < 1000; ++k) {
    // Call k+1 belongs to grid point k+1 and never runs before it.
    EXPECT_GE(calls[k], (k + 1) * kPeriodUs) << k;
    EXPECT_LT(calls[k], (k + 2) * kPeriodUs) << k;
    if (k > 0) EXPECT_EQ(calls[k] / kPeriodUs, calls[k - 1] / kPeriodUs + 1) << k;
  }
}

TEST(IntervalWait, GridArithmetic) {
  struct Case {
    uint64_t start, now, period, wait_ms;
  } cases[] = {
      {1000, 1000, 1'000'000, 1000},       // at the start: a full period
      {1000, 1'000'700, 1'000'000, 1},     // 300 us left rounds up to 1 ms
      {1000, 1'001'000, 1'000'000, 1000},  // exactly on a grid point: the next one
      {1000, 3'501'000, 1'000'000, 500},   // missed points are skipped
      {5000, 10, 1'000'000, 1000},         // clock behind the start
  };
  for (const auto& c : cases) EXPECT_EQ(interval_wait_ms(c.start, c.now, c.period), c.wait_ms) << c.now;
}

TEST_F(TimingTest, IntervalSkipsMissedPointsAndStopsCleanly) {
  ScopedManualClock clock(kToday);
  clock->set_auto_advance(true);
  std::vector<uint64_t> starts;
  StopSource enough;
  rt.block_on([&]() -> Awaitable<void> {
    const Timestamp start = raw_timestamp();
    auto handle = interval(1000, true, [&]() -> Awaitable<void> {
      starts.push_back((raw_timestamp() - start) / 1000);
      if (starts.size() == 3) enough.fire();
      clock->advance_us(2'500'000);  // each call takes 2500 ms
      co_return;
    });
    co_await enough.token().wait();
    co_await handle.stop();
  }());
  ASSERT_GE(starts.size(), 3u);
  EXPECT_EQ(starts[0], 0u);
  EXPECT_EQ(starts[1], 3000u);
  EXPECT_EQ(starts[2], 6000u);
}

TEST_F(TimingTest, IntervalStopDuringCallLetsItFinish) {
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  rt.block_on([&]() -> Awaitable<void> {
    auto handle = interval(1, true, [&]() -> Awaitable<void> {
      ++calls;
      co_await sleep(20);
      finished = true;
    });
    co_await sleep(5);  // the first call is running
    co_await handle.stop();
    EXPECT_TRUE(finished);
    EXPECT_EQ(calls.load(), 1);
  }());
}

}  // namespace
}  // namespace lumerk::time_test

namespace lumerk::time_test {
namespace {
TEST(TimingReal, SleepEndsWhileAnIntervalRuns) {
  Runtime rt{4};
  std::atomic<int> ticks{0};
  rt.block_on([&]() -> Awaitable<void> {
    auto handle = interval(5, true, [&]() -> Awaitable<void> {
      ++ticks;
      co_return;
    });
    // Short sleeps keep ending while the interval ticks beside them; on a
    // loaded machine a fixed 30 ms could hold a single tick, so the sleeps
    // go on (5 s at most) until the interval has ticked twice.
    for (int i = 0; i < 1000 && ticks.load() < 2; ++i) co_await sleep(5);
    co_await handle.stop();
  }());
  EXPECT_GE(ticks.load(), 2);
}

// An operation and a deadline that both end while the race is still being
// set up, on several threads at once: the race must not touch either after
// it has completed.
Awaitable<void> race_ready_against_zero_deadline(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto r = co_await timeout(0, []() -> Awaitable<int> { co_return 1; }());
    EXPECT_EQ(r.value_or(1), 1);
  }
}

TEST(RaceOnManyThreads, ReadyOperationAgainstZeroDeadline) {
  Runtime rt{4};
  rt.block_on([]() -> Awaitable<void> {
    std::vector<MustJoinHandle<void>> tasks;
    for (int t = 0; t < 8; ++t) tasks.push_back(spawn("race", race_ready_against_zero_deadline(2000)));
    for (auto& h : tasks) co_await h.join();
  }());
}

}  // namespace
}  // namespace lumerk::time_test
