#include "lumerk_core/lumerk_api/types/stats.h"

#include <algorithm>
#include <array>
#include <limits>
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

template <class It>
uint64_t saturating_sum(It first, It last) {
  uint64_t sum = 0;
  for (; first != last; ++first) sum = saturating_add(sum, *first);
  return sum;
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
  while (rolling_latencies.size() >= kWindow) rolling_latencies.pop_front();
  rolling_latencies.push_back(latency);

  const uint64_t n = rolling_latencies.size();
  LatencyStats ls;
  ls.fastest = *std::min_element(rolling_latencies.begin(), rolling_latencies.end());
  ls.slowest = *std::max_element(rolling_latencies.begin(), rolling_latencies.end());
  ls.average = saturating_sum(rolling_latencies.begin(), rolling_latencies.end()) / n;

  // The window sorted on the stack: every answer records a sample.
  std::array<TimestampDuration, kWindow> window;
  TimestampDuration* const sorted = window.data();
  std::copy(rolling_latencies.begin(), rolling_latencies.end(), sorted);
  std::sort(sorted, sorted + n);
  const std::size_t i90 = n * 90 / 100;
  const std::size_t i75 = n * 75 / 100;
  auto trimmed_mean = [&](std::size_t count) {
    return count >= 1 ? saturating_sum(sorted, sorted + count) / count : ls.average;
  };
  ls.tm90 = trimmed_mean(i90);
  ls.tm75 = trimmed_mean(i75);
  ls.p90 = i90 >= 1 ? sorted[i90 - 1] : sorted[0];
  ls.p75 = i75 >= 1 ? sorted[i75 - 1] : sorted[0];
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
