// Statistics values of peers and routes (latencies, byte totals and byte
// rates) and the two accounting records that compute them over a short
// rolling window of raw samples.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

using ByteCount = uint64_t;

// Durations in microseconds.
struct LatencyStats {
  TimestampDuration fastest = 0;
  TimestampDuration average = 0;
  TimestampDuration slowest = 0;
  TimestampDuration tm90 = 0;  // mean of the fastest 90 % of the window
  TimestampDuration tm75 = 0;  // mean of the fastest 75 %
  TimestampDuration p90 = 0;   // 90th-percentile sample
  TimestampDuration p75 = 0;   // 75th-percentile sample

  std::string debug_text() const;
  friend bool operator==(const LatencyStats&, const LatencyStats&) = default;
};

struct TransferStats {
  ByteCount total = 0;  // bytes since the accounting began
  // Byte rates in bytes per second over the window.
  ByteCount maximum = 0;
  ByteCount average = 0;
  ByteCount minimum = 0;

  std::string debug_text() const;
  friend bool operator==(const TransferStats&, const TransferStats&) = default;
};

struct TransferStatsDownUp {
  TransferStats down;
  TransferStats up;

  std::string debug_text() const;
  friend bool operator==(const TransferStatsDownUp&, const TransferStatsDownUp&) = default;
};

struct TransferCount {
  ByteCount down = 0;
  ByteCount up = 0;

  friend bool operator==(const TransferCount&, const TransferCount&) = default;
};

struct LatencyStatsAccounting {
  static constexpr std::size_t kWindow = 50;

  // Oldest first; at most kWindow samples.
  std::deque<TimestampDuration> rolling_latencies;
  // The same samples in ascending order, kept so as each record moves one
  // sample in and one out: a sample is recorded for every message
  // processed, and sorting the window each time cost more than the rest.
  std::vector<TimestampDuration> sorted_latencies;

  // Adds one sample and returns the statistics over the window with it.
  LatencyStats record_latency(TimestampDuration latency);
};

// One closed period: the bytes counted in it and its length.
struct TransferPeriod {
  TransferCount transfer;
  uint64_t duration_ms = 1;

  friend bool operator==(const TransferPeriod&, const TransferPeriod&) = default;
};

struct TransferStatsAccounting {
  static constexpr std::size_t kWindow = 10;

  // Oldest first; at most kWindow periods.
  std::deque<TransferPeriod> rolling_transfers;
  // Bytes gathered since the last roll; the owner adds to it as they pass.
  TransferCount current_transfer;

  // Closes the current period (from the previous roll at `last_ts` to this
  // one at `cur_ts`, microseconds) and rewrites `stats`: totals grow by the
  // period's counts; the rates are taken over the window, each period's
  // bytes divided by that period's own length. A period shorter than 1 ms
  // (or one whose end lies before its start) counts as 1 ms.
  void roll_transfers(Timestamp last_ts, Timestamp cur_ts, TransferStatsDownUp& stats);
};

}  // namespace lumerk
