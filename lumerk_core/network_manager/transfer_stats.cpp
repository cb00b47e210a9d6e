#include "lumerk_core/network_manager/transfer_stats.h"

#include <vector>

namespace lumerk {

PerAddressStats& NetworkManagerStats::entry_for(const StatsAddress& addr) {
  // Evicts after the insert: the address being counted is then the most
  // recently used and never the one that goes, so it keeps its counters.
  PerAddressStats& entry = per_address_stats.get_or_insert(addr);
  while (per_address_stats.size() > kPerAddressStatsCapacity) per_address_stats.pop_lru();
  return entry;
}

void NetworkManagerStats::count_bytes_sent(const StatsAddress& addr, ByteCount bytes, Timestamp now) {
  self_stats.transfer_stats_accounting.current_transfer.up += bytes;
  PerAddressStats& entry = entry_for(addr);
  entry.transfer_stats_accounting.current_transfer.up += bytes;
  entry.last_seen_ts = now;
}

void NetworkManagerStats::count_bytes_received(const StatsAddress& addr, ByteCount bytes, Timestamp now) {
  self_stats.transfer_stats_accounting.current_transfer.down += bytes;
  PerAddressStats& entry = entry_for(addr);
  entry.transfer_stats_accounting.current_transfer.down += bytes;
  entry.last_seen_ts = now;
}

void NetworkManagerStats::roll_transfers(Timestamp last_ts, Timestamp cur_ts) {
  self_stats.transfer_stats_accounting.roll_transfers(last_ts, cur_ts, self_stats.transfer_stats);

  std::vector<StatsAddress> dead;
  per_address_stats.for_each_mut([&](const StatsAddress& addr, PerAddressStats& entry) {
    entry.transfer_stats_accounting.roll_transfers(last_ts, cur_ts, entry.transfer_stats);
    const TimestampDuration idle = cur_ts > entry.last_seen_ts ? cur_ts - entry.last_seen_ts : 0;
    if (idle >= kPerAddressStatsIdleUs) dead.push_back(addr);
  });
  for (const auto& addr : dead) per_address_stats.remove(addr);
}

}  // namespace lumerk
