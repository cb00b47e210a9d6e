// Duration texts and conversion, the recorder's completion check, and the
// two timed-section wrappers on a simulated clock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "lumerk_core/logging/duration_recorder.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::duration_recorder_test {
namespace {

TEST(DurationText, HumanForms) {
  struct Case {
    TimestampDuration us;
    const char* text;
  };
  for (const Case& c :
       {Case{200'000, "200.000ms"}, Case{0, "0.000ms"}, Case{1'500, "1.500ms"}, Case{999'999, "999.999ms"},
        Case{1'000'000, "1.000s"}, Case{65'500'000, "1m5.500s"}, Case{3'700'000'000, "1h1m40.000s"},
        Case{3'600'000'999, "1h0.000s"}, Case{90'061'500'000, "1d1h1m1.500s"}, Case{86'400'000'000, "1d0.000s"}}) {
    EXPECT_EQ(format_duration_us(c.us), c.text) << c.us;
  }
}

TEST(DurationToMillis, TruncatesAndFailsFromTwoToTheThirtyTwoMilliseconds) {
  EXPECT_EQ(duration_to_millis(0).value(), 0u);
  EXPECT_EQ(duration_to_millis(1'999).value(), 1u);
  EXPECT_EQ(duration_to_millis(4'294'967'295'999).value(), 4'294'967'295u);
  auto over = duration_to_millis(4'294'967'296'000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "could not convert to milliseconds: out of range integral type conversion attempted");
}

TEST(DurationRecorder, RecordsOnTheMonotonicClockAndChecksCompletion) {
  testing::ScopedManualClock clock;
  log::ScopedCapture capture;
  {
    DurationRecorder r("RecordLockTable::lock_subkey");
    clock->advance_us(1'234);
    EXPECT_EQ(r.record(), 1'234u);
    EXPECT_TRUE(r.finished());
  }
  EXPECT_TRUE(capture->records().empty());
  Timestamp start = 0;
  {
    DurationRecorder abandoned("RoutingContext::open_dht_record");
    start = abandoned.start_ts();
  }
  const auto errors = capture->matching(log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "DurationRecorder dropped with no recording: DurationRecorder { name: "
                               "\"RoutingContext::open_dht_record\", start_ts: " +
                                   std::to_string(start) + ", finished: false }");
  EXPECT_EQ(errors[0].field("__LUMERK_LOG_KEY"), nullptr);
}

TEST(ElapsedSinceTimestamp, IsZeroForAFutureTime) {
  testing::ScopedManualClock clock;
  const Timestamp now = monotonic_timestamp();
  EXPECT_EQ(elapsed_since_timestamp(now + 5'000'000), 0u);
  clock->advance_us(10);
  EXPECT_EQ(elapsed_since_timestamp(now), 10u);
}

Awaitable<int> sleeper(uint32_t ms) {
  co_await lumerk::sleep(ms);
  co_return 7;
}

struct Messages {
  std::mutex mutex;
  std::vector<std::pair<TimestampDuration, std::string>> list;  // when (from start), text
  std::size_t size() {
    std::lock_guard lock(mutex);
    return list.size();
  }
};

// A section that runs until the test lets it end, on a clock the test moves.
struct LimitedSection {
  testing::ScopedManualClock clock;
  Runtime rt{1};
  std::shared_ptr<Messages> messages = std::make_shared<Messages>();
  std::atomic<bool> started{false};
  StopSource gate;
  std::future<int> result;

  explicit LimitedSection(TimestampDuration limit) {
    const Timestamp start = monotonic_timestamp();
    DurationLimitLog log = [m = messages, start](std::string text) {
      std::lock_guard lock(m->mutex);
      m->list.emplace_back(monotonic_timestamp() - start, std::move(text));
    };
    result = std::async(std::launch::async, [this, limit, log] {
      return rt.block_on(with_duration_limit(section(&started, gate.token()), limit, log));
    });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  static Awaitable<int> section(std::atomic<bool>* started, StopToken gate) {
    *started = true;
    co_await gate.wait();
    co_return 7;
  }
  // Moves the clock on and gives the runtime's timers time to see it.
  void advance_ms(uint64_t ms, std::size_t expect_messages) {
    clock->advance_us(ms * 1000);
    for (int i = 0; i < 2000 && messages->size() < expect_messages; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int finish() {
    gate.fire();
    return result.get();
  }
};

TEST(WithDurationLimit, QuickSectionReportsNothing) {
  LimitedSection s(200'000);
  s.advance_ms(150, 0);
  EXPECT_EQ(s.finish(), 7);
  EXPECT_TRUE(s.messages->list.empty());
}

TEST(WithDurationLimit, SlowSectionReportsThePassedLimitThenItsDuration) {
  LimitedSection s(200'000);
  s.advance_ms(199, 0);
  EXPECT_EQ(s.messages->size(), 0u);
  s.advance_ms(1, 1);
  ASSERT_EQ(s.messages->size(), 1u);  // while the section still runs
  s.advance_ms(150, 1);
  EXPECT_EQ(s.finish(), 7);
  const auto& messages = s.messages->list;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].first, 200'000u);
  EXPECT_EQ(messages[0].second, "Duration limit exceeded: 200.000ms");
  EXPECT_EQ(messages[1].first, 350'000u);
  EXPECT_EQ(messages[1].second, "Excessive duration: 350.000ms");
}

TEST(WithDurationLimit, LimitBeyondTheMillisecondRangeStopsTheProgram) {
  Runtime rt{1};
  log::ScopedCapture capture;
  DurationLimitLog log = [](std::string) {};
  EXPECT_THROW(rt.block_on(with_duration_limit(sleeper(0), 4'294'967'296'000, log)), FatalFault);
  ASSERT_FALSE(capture->matching(log::Level::Error).empty());
  EXPECT_NE(capture->matching(log::Level::Error)[0].message.find("called `Result::unwrap_or_log()` on an `Err` value"),
            std::string::npos);
}

TEST(WithSlowThreshold, ReportsOnlyASlowSection) {
  // One timer at a time: simulated time is exact.
  testing::ScopedManualClock clock;
  clock->set_auto_advance(true);
  Runtime rt{1};
  std::vector<TimestampDuration> reported;
  auto log = [&reported](TimestampDuration d) { reported.push_back(d); };
  EXPECT_EQ(rt.block_on(with_slow_threshold(sleeper(400), 500'000, log)), 7);
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(rt.block_on(with_slow_threshold(sleeper(600), 500'000, log)), 7);
  EXPECT_EQ(reported, std::vector<TimestampDuration>{600'000});
}

}  // namespace
}  // namespace lumerk::duration_recorder_test
