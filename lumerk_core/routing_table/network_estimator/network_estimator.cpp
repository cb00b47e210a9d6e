#include "lumerk_core/routing_table/network_estimator/network_estimator.h"

#include <algorithm>
#include <limits>

namespace lumerk {

void NetworkEstimator::update(Timestamp ts, const std::map<CryptoKind, std::vector<uint64_t>>& bucket_counts,
                              const std::map<CryptoKindPair, uint64_t>& pairwise_counts) {
  const uint64_t hour = ts / kHour;
  HistogramSlot& slot = histogram[hour % kSlots];
  if (!cur_slot || *cur_slot < hour) {
    slot = HistogramSlot{};
    cur_slot = hour;
  } else if (hour < *cur_slot) {
    return;  // the clock went back
  }

  for (const auto& [kind, counts] : bucket_counts) {
    std::vector<uint16_t>& list = slot.bucket_counts[kind];
    // A loaded list may be shorter than a full one.
    if (list.size() < kBuckets) list.resize(kBuckets, 0);
    const std::size_t n = std::min(counts.size(), kBuckets);
    for (std::size_t i = 0; i < n; ++i)
      list[i] = std::max(list[i], static_cast<uint16_t>(std::min<uint64_t>(counts[i], 65535)));
  }
  for (const auto& [pair, count] : pairwise_counts) {
    const CryptoKindPair key = pair.second < pair.first ? CryptoKindPair{pair.second, pair.first} : pair;
    uint32_t& stored = slot.pairwise_intersection_counts[key];
    stored = std::max(stored, static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max())));
  }
}

uint64_t NetworkEstimator::estimate(CryptoKind kind) const {
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  std::array<uint16_t, kBuckets> merged{};
  for (const HistogramSlot& slot : histogram) {
    auto it = slot.bucket_counts.find(kind);
    if (it == slot.bucket_counts.end()) continue;
    const std::size_t n = std::min(it->second.size(), kBuckets);
    for (std::size_t i = 0; i < n; ++i) merged[i] = std::max(merged[i], it->second[i]);
  }
  for (std::size_t i = 0; i < kBuckets; ++i) {
    // Bucket 0 needs 256, each deeper one half as many, down to 1.
    const uint64_t threshold = i < 8 ? (uint64_t{256} >> i) : 1;
    if (merged[i] >= threshold) continue;
    if (i > 62) return kNone;
    uint64_t product = 0;
    if (__builtin_mul_overflow(uint64_t{merged[i]}, uint64_t{1} << (i + 1), &product)) return kNone;
    return product;
  }
  return kNone;
}

}  // namespace lumerk
