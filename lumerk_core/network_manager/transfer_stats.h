// Transfer statistics of the network manager: bytes sent and received by the
// whole node and per remote IP address, rolled once a second into rates over
// a window of the last ten seconds, and the relay workers' latencies. One
// record lives as long as its network manager, across stops and restarts.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "lumerk_core/core_types/values/stats.h"
#include "lumerk_core/net_base/support/lru_map.h"
#include "lumerk_core/net_base/types/address.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// Keys of the per-address table: whole addresses, no port, no block.
using StatsAddress = Address;

struct PerAddressStats {
  Timestamp last_seen_ts = 0;  // time of the last count; 0 before the first
  TransferStatsAccounting transfer_stats_accounting;
  TransferStatsDownUp transfer_stats;
};

// The per-address table holds at most this many addresses; a new one pushes
// out the least recently counted.
inline constexpr std::size_t kPerAddressStatsCapacity = 1024;
// An address not counted for this long leaves the table at the next roll.
inline constexpr TimestampDuration kPerAddressStatsIdleUs = 300'000'000;

struct NetworkManagerStats {
  PerAddressStats self_stats;
  LruMap<StatsAddress, PerAddressStats> per_address_stats;
  // Written by the relay workers, both pairs in one hold per request.
  LatencyStatsAccounting relay_queue_latency_accounting;
  LatencyStats relay_queue_latency;
  LatencyStatsAccounting relay_process_latency_accounting;
  LatencyStats relay_process_latency;

  // "Down" counts received bytes, "up" sent bytes; `now` stamps the entry.
  void count_bytes_sent(const StatsAddress& addr, ByteCount bytes, Timestamp now);
  void count_bytes_received(const StatsAddress& addr, ByteCount bytes, Timestamp now);

  // Closes the period from `last_ts` to `cur_ts` for the node and for every
  // address, then drops the addresses idle for kPerAddressStatsIdleUs.
  void roll_transfers(Timestamp last_ts, Timestamp cur_ts);

 private:
  PerAddressStats& entry_for(const StatsAddress& addr);
};

// The record behind its lock, shared by reference (the statistics event
// carries the same record, not a copy). The lock is only ever held for one
// short, non-waiting section.
class SharedNetworkManagerStats {
 public:
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const NetworkManagerStats&>(stats_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(stats_);
  }

 private:
  mutable std::shared_mutex mutex_;
  NetworkManagerStats stats_;
};

// NetworkManagerStatsChangeEvent (a core event) is posted after each completed roll.

}  // namespace lumerk
