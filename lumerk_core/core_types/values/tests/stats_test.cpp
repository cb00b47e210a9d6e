#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "lumerk_core/core_types/values/stats.h"
#include "lumerk_core/core_types/values/stats_text.h"

namespace lumerk::types_stats_test {
namespace {

TEST(LatencyStatsAccounting, ThreeSamples) {
  LatencyStatsAccounting acc;
  acc.record_latency(30);
  acc.record_latency(10);
  const auto s = acc.record_latency(20);
  EXPECT_EQ(s,
            (LatencyStats{.fastest = 10, .average = 20, .slowest = 30, .tm90 = 15, .tm75 = 15, .p90 = 20, .p75 = 20}));
}

TEST(LatencyStatsAccounting, SingleSampleFillsEveryField) {
  LatencyStatsAccounting acc;
  EXPECT_EQ(acc.record_latency(7), (LatencyStats{7, 7, 7, 7, 7, 7, 7}));
}

TEST(LatencyStatsAccounting, TenSamplesTrimAndPercentiles) {
  LatencyStatsAccounting acc;
  LatencyStats s;
  for (uint64_t v : {100, 10, 90, 20, 80, 30, 70, 40, 60, 50}) s = acc.record_latency(v);
  EXPECT_EQ(s.average, 55u);
  EXPECT_EQ(s.tm90, 50u);  // mean of 10..90
  EXPECT_EQ(s.tm75, 40u);  // mean of 10..70
  EXPECT_EQ(s.p90, 90u);
  EXPECT_EQ(s.p75, 70u);
}

TEST(LatencyStatsAccounting, TheFiftyFirstSampleEvictsTheFirst) {
  LatencyStatsAccounting acc;
  LatencyStats s;
  for (uint64_t v = 1; v <= 50; ++v) s = acc.record_latency(v * 1000);
  EXPECT_EQ(s.fastest, 1000u);
  EXPECT_EQ(s.p90, 45000u);  // i90 = 45
  EXPECT_EQ(s.p75, 37000u);  // i75 = 37
  s = acc.record_latency(51000);
  EXPECT_EQ(acc.rolling_latencies.size(), 50u);
  EXPECT_EQ(acc.rolling_latencies.front(), 2000u);
  EXPECT_EQ(s.fastest, 2000u);
  EXPECT_EQ(s.slowest, 51000u);
  EXPECT_EQ(s.average, 26500u);  // mean of 2..51 thousand
}

// Samples that repeat and come in no order, well past the window, against
// the statistics worked out afresh from the window's samples at each step.
TEST(LatencyStatsAccounting, RollingWindowMatchesItsSamplesAtEveryStep) {
  const auto fresh = [](const std::deque<TimestampDuration>& window) {
    std::vector<TimestampDuration> sorted(window.begin(), window.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const auto mean_of_first = [&](std::size_t count) {
      uint64_t sum = 0;
      for (std::size_t i = 0; i < count; ++i) sum += sorted[i];
      return sum / count;
    };
    const std::size_t i90 = n * 90 / 100;
    const std::size_t i75 = n * 75 / 100;
    const uint64_t average = mean_of_first(n);
    return LatencyStats{sorted.front(),
                        average,
                        sorted.back(),
                        i90 >= 1 ? mean_of_first(i90) : average,
                        i75 >= 1 ? mean_of_first(i75) : average,
                        i90 >= 1 ? sorted[i90 - 1] : sorted.front(),
                        i75 >= 1 ? sorted[i75 - 1] : sorted.front()};
  };
  LatencyStatsAccounting acc;
  uint64_t x = 12345;
  for (int step = 0; step < 300; ++step) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    const TimestampDuration sample = (x >> 33) % 40;  // few values: many repeats
    const LatencyStats got = acc.record_latency(sample);
    ASSERT_EQ(acc.rolling_latencies.back(), sample);
    ASSERT_EQ(got, fresh(acc.rolling_latencies)) << "step " << step;
  }
  EXPECT_EQ(acc.rolling_latencies.size(), LatencyStatsAccounting::kWindow);
}

TEST(LatencyStatsAccounting, SumSaturatesInsteadOfWrapping) {
  LatencyStatsAccounting acc;
  const uint64_t max = UINT64_MAX;
  acc.record_latency(max);
  const auto s = acc.record_latency(max);
  EXPECT_EQ(s.average, max / 2);  // saturated sum over two samples
  EXPECT_EQ(s.slowest, max);
}

constexpr Timestamp kSecond = 1'000'000;

TEST(TransferStatsAccounting, OneSecondPeriod) {
  TransferStatsAccounting acc;
  TransferStatsDownUp stats;
  acc.current_transfer.down += 5000;
  acc.roll_transfers(10 * kSecond, 11 * kSecond, stats);
  EXPECT_EQ(stats.down, (TransferStats{.total = 5000, .maximum = 5000, .average = 5000, .minimum = 5000}));
  EXPECT_EQ(stats.up, (TransferStats{.total = 0, .maximum = 0, .average = 0, .minimum = 0}));
  EXPECT_EQ(acc.current_transfer, TransferCount{});
}

TEST(TransferStatsAccounting, TenPeriodsThenTheEleventhDropsTheFirst) {
  TransferStatsAccounting acc;
  TransferStatsDownUp stats;
  Timestamp t = 0;
  for (uint64_t i = 1; i <= 10; ++i) {
    acc.current_transfer.down = i * 1000;
    acc.current_transfer.up = 10;
    acc.roll_transfers(t, t + kSecond, stats);
    t += kSecond;
  }
  EXPECT_EQ(stats.down, (TransferStats{.total = 55000, .maximum = 10000, .average = 5500, .minimum = 1000}));
  EXPECT_EQ(stats.up, (TransferStats{.total = 100, .maximum = 10, .average = 10, .minimum = 10}));

  acc.current_transfer.down = 11000;
  acc.roll_transfers(t, t + kSecond, stats);
  EXPECT_EQ(acc.rolling_transfers.size(), 10u);
  EXPECT_EQ(stats.down, (TransferStats{.total = 66000, .maximum = 11000, .average = 6500, .minimum = 2000}));
  EXPECT_EQ(stats.up.minimum, 0u);  // the newest period sent nothing
  EXPECT_EQ(stats.up.total, 100u);
}

TEST(TransferStatsAccounting, EachPeriodIsDividedByItsOwnLength) {
  TransferStatsAccounting acc;
  TransferStatsDownUp stats;
  acc.current_transfer.down = 4000;  // over 2 s: 2000/s
  acc.roll_transfers(0, 2 * kSecond, stats);
  acc.current_transfer.down = 3000;  // over 0.5 s: 6000/s
  acc.roll_transfers(2 * kSecond, 2 * kSecond + kSecond / 2, stats);
  EXPECT_EQ(stats.down, (TransferStats{.total = 7000, .maximum = 6000, .average = 4000, .minimum = 2000}));
}

TEST(TransferStatsAccounting, PeriodsShorterThanAMillisecondCountAsOne) {
  const struct { Timestamp last, cur; } cases[] = {{5000, 5000}, {5000, 5999}, {9000, 5000} /* end before start */};
  for (const auto& tc : cases) {
    TransferStatsAccounting acc;
    TransferStatsDownUp stats;
    acc.current_transfer = {.down = 3, .up = 0};
    acc.roll_transfers(tc.last, tc.cur, stats);
    EXPECT_EQ(stats.down, (TransferStats{.total = 3, .maximum = 3000, .average = 3000, .minimum = 3000}))
        << tc.last << " " << tc.cur;
  }
}

TEST(TransferStatsAccounting, HugeCountsSaturate) {
  TransferStatsAccounting acc;
  TransferStatsDownUp stats;
  stats.down.total = UINT64_MAX - 1;
  acc.current_transfer.down = UINT64_MAX / 10;
  acc.roll_transfers(0, 1000, stats);  // 1 ms
  EXPECT_EQ(stats.down.total, UINT64_MAX);
  EXPECT_EQ(stats.down.maximum, UINT64_MAX);  // bytes * 1000 would wrap
}

TEST(TransferStatsDownUp, TextPutsBothSidesInOneColumn) {
  const TransferStats side{1000, 300, 200, 100};
  EXPECT_EQ(transfer_stats_down_up_text(TransferStatsDownUp{side, side}),
            "Down: 100/s min | 200/s avg | 300/s max | 1000 total\n"
            "Up:   100/s min | 200/s avg | 300/s max | 1000 total");
  const TransferStatsDownUp different{TransferStats{5, 0, 0, 0}, TransferStats{7, 3, 2, 1}};
  EXPECT_EQ(transfer_stats_down_up_text(different),
            "Down: 0/s min | 0/s avg | 0/s max | 5 total\nUp:   1/s min | 2/s avg | 3/s max | 7 total");
  EXPECT_EQ(transfer_stats_down_up_text(different, true), "Down: " + transfer_stats_text(different.down, true) +
                                                              "\nUp:   " + transfer_stats_text(different.up, true));
}

}  // namespace
}  // namespace lumerk::types_stats_test
