#include "lumerk_core/core_types/values/stats.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace lumerk {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kMax - a ? kMax : a + b; }

// bytes * 1000 / ms, without overflow in the product.
uint64_t rate_per_second(uint64_t bytes, uint64_t ms) {
  const unsigned __int128 r = static_cast<unsigned __int128>(bytes) * 1000u / ms;
  return r > kMax ? kMax : static_cast<uint64_t>(r);
}

}  // namespace

std::string LatencyStats::debug_text() const {
  return fmt::format("LatencyStats {{ fastest: {}, average: {}, slowest: {}, tm90: {}, tm75: {}, p90: {}, p75: {} }}",
                     fastest, average, slowest, tm90, tm75, p90, p75);
}

std::string TransferStats::debug_text() const {
  return fmt::format("TransferStats {{ total: {}, maximum: {}, average: {}, minimum: {} }}", total, maximum, average,
                     minimum);
}

std::string TransferStatsDownUp::debug_text() const {
  return "TransferStatsDownUp { down: " + down.debug_text() + ", up: " + up.debug_text() + " }";
}

LatencyStats LatencyStatsAccounting::record_latency(TimestampDuration latency) {
  if (sorted_latencies.capacity() < kWindow) sorted_latencies.reserve(kWindow);
  while (rolling_latencies.size() >= kWindow) {
    const auto oldest = std::lower_bound(sorted_latencies.begin(), sorted_latencies.end(), rolling_latencies.front());
    sorted_latencies.erase(oldest);
    rolling_latencies.pop_front();
  }
  rolling_latencies.push_back(latency);
  sorted_latencies.insert(std::upper_bound(sorted_latencies.begin(), sorted_latencies.end(), latency), latency);

  // One pass over the window in order: the trimmed means are the sums of
  // its first 75 and 90 per cent. A saturating sum of non-negative samples
  // is the same in any order, and each prefix's sum is taken on the way.
  const std::span<const TimestampDuration> sorted(sorted_latencies);
  const std::size_t n = sorted.size();
  const std::size_t i90 = n * 90 / 100;
  const std::size_t i75 = n * 75 / 100;
  uint64_t sum = 0;
  uint64_t sum90 = 0;
  uint64_t sum75 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == i75) sum75 = sum;
    if (i == i90) sum90 = sum;
    sum = saturating_add(sum, sorted[i]);
  }

  LatencyStats ls;
  ls.fastest = sorted.front();
  ls.slowest = sorted.back();
  ls.average = sum / n;
  ls.tm90 = i90 >= 1 ? sum90 / i90 : ls.average;
  ls.tm75 = i75 >= 1 ? sum75 / i75 : ls.average;
  ls.p90 = i90 >= 1 ? sorted[i90 - 1] : sorted.front();
  ls.p75 = i75 >= 1 ? sorted[i75 - 1] : sorted.front();
  return ls;
}

void TransferStatsAccounting::roll_transfers(Timestamp last_ts, Timestamp cur_ts, TransferStatsDownUp& stats) {
  const uint64_t elapsed_us = cur_ts > last_ts ? cur_ts - last_ts : 0;
  const uint64_t period_ms = std::max<uint64_t>(elapsed_us / 1000, 1);

  while (rolling_transfers.size() >= kWindow) rolling_transfers.pop_front();
  rolling_transfers.push_back(TransferPeriod{current_transfer, period_ms});

  stats.down.total = saturating_add(stats.down.total, current_transfer.down);
  stats.up.total = saturating_add(stats.up.total, current_transfer.up);
  current_transfer = TransferCount{};

  stats.down.maximum = stats.up.maximum = 0;
  stats.down.average = stats.up.average = 0;
  stats.down.minimum = stats.up.minimum = kMax;

  uint64_t sum_down = 0;
  uint64_t sum_up = 0;
  for (const auto& period : rolling_transfers) {
    const uint64_t down = rate_per_second(period.transfer.down, period.duration_ms);
    const uint64_t up = rate_per_second(period.transfer.up, period.duration_ms);
    stats.down.maximum = std::max(stats.down.maximum, down);
    stats.down.minimum = std::min(stats.down.minimum, down);
    stats.up.maximum = std::max(stats.up.maximum, up);
    stats.up.minimum = std::min(stats.up.minimum, up);
    sum_down = saturating_add(sum_down, down);
    sum_up = saturating_add(sum_up, up);
  }
  stats.down.average = sum_down / rolling_transfers.size();
  stats.up.average = sum_up / rolling_transfers.size();
}

}  // namespace lumerk
