// routing_table/network_estimator/: the estimate of the network's size from the
// table's buckets, and its saved JSON form.
//
// An estimate of the size of the whole network from how full the table's
// buckets have been over the last 24 hours: one histogram slot per hour of
// the day, each keeping the largest count seen per bucket during its hour.
// Not thread-safe: the routing table keeps it behind a mutex.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/typed_keys/crypto_kind.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

using CryptoKindPair = std::pair<CryptoKind, CryptoKind>;

struct HistogramSlot {
  // Per kind, 256 counts (one per bucket index), saturated at 65535.
  std::map<CryptoKind, std::vector<uint16_t>> bucket_counts;
  // Entries that support both kinds of a pair (smaller kind first),
  // saturated at 2^32 - 1. Kept, but not part of the estimate.
  std::map<CryptoKindPair, uint32_t> pairwise_intersection_counts;

  friend bool operator==(const HistogramSlot&, const HistogramSlot&) = default;
};

class NetworkEstimator {
 public:
  static constexpr std::size_t kSlots = 24;
  static constexpr std::size_t kBuckets = 256;
  static constexpr TimestampDuration kHour = 3'600'000'000;

  // 24 empty slots, no current hour.
  NetworkEstimator() = default;

  // Merges a sample into the slot of its hour; the first sample of a new
  // hour empties the slot first; a sample from before the current hour is
  // ignored. Counts past 256 buckets are ignored.
  void update(Timestamp ts, const std::map<CryptoKind, std::vector<uint64_t>>& bucket_counts,
              const std::map<CryptoKindPair, uint64_t>& pairwise_counts);
  // The estimated number of nodes using `kind`; UINT64_MAX when no estimate
  // can be given (every bucket full, or the first short bucket too deep).
  uint64_t estimate(CryptoKind kind) const;

  // The persisted form: the slots by hour of the day, and the newest hour.
  std::array<HistogramSlot, kSlots> histogram;
  std::optional<uint64_t> cur_slot;
};

}  // namespace lumerk
