#include <gtest/gtest.h>

#include <limits>

#include "lumerk_core/routing_table/network_estimator/network_estimator.h"

namespace lumerk::network_estimator_test {
namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
constexpr Timestamp kHour = NetworkEstimator::kHour;

std::map<CryptoKind, std::vector<uint64_t>> counts(std::vector<uint64_t> c) {
  return {{kCryptoKindLMK0, std::move(c)}};
}

TEST(NetworkEstimatorTest, EstimateTable) {
  std::vector<uint64_t> halving;
  for (uint64_t v = 100; v > 0; v /= 2) halving.push_back(v);
  struct Case {
    std::vector<uint64_t> counts;
    uint64_t estimate;
  };
  const Case cases[] = {
      {halving, 200},                               // bucket 0 below 256
      {{300, 150, 70, 40, 20, 10, 5, 3, 2, 0}, 0},  // bucket 9 empty
      {std::vector<uint64_t>(256, 300), kNone},     // every bucket full
      {{}, 0},                                      // nothing counted
  };
  for (const auto& c : cases) {
    NetworkEstimator e;
    e.update(5 * kHour, counts(c.counts), {});
    EXPECT_EQ(e.estimate(kCryptoKindLMK0), c.estimate);
  }
  EXPECT_EQ(NetworkEstimator{}.estimate(kCryptoKindLMK0), 0u);  // never sampled
}

TEST(NetworkEstimatorTest, SlotsByHour) {
  NetworkEstimator e;
  std::vector<uint64_t> big(300, 1);
  big[0] = 70000;
  e.update(10 * kHour, counts(big), {{{kCryptoKindLMK0, kCryptoKindLMK0}, 1ull << 40}});
  const HistogramSlot& slot = e.histogram[10];
  ASSERT_EQ(slot.bucket_counts.at(kCryptoKindLMK0).size(), 256u);  // the rest is ignored
  EXPECT_EQ(slot.bucket_counts.at(kCryptoKindLMK0)[0], 65535);
  EXPECT_EQ(slot.pairwise_intersection_counts.begin()->second, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(e.cur_slot, 10u);

  // The same hour keeps the larger count; an earlier hour is ignored.
  e.update(10 * kHour + 5, counts({1, 9}), {});
  e.update(9 * kHour, counts({1, 50}), {});
  EXPECT_EQ(e.histogram[10].bucket_counts.at(kCryptoKindLMK0)[1], 9);
  EXPECT_TRUE(e.histogram[9].bucket_counts.empty());

  // The same slot a day later is emptied first.
  e.update(34 * kHour, counts({3}), {});
  EXPECT_EQ(e.histogram[10].bucket_counts.at(kCryptoKindLMK0)[0], 3);
  EXPECT_EQ(e.histogram[10].bucket_counts.at(kCryptoKindLMK0)[1], 0);
  EXPECT_TRUE(e.histogram[10].pairwise_intersection_counts.empty());
  EXPECT_EQ(e.cur_slot, 34u);

  // A loaded list of 10 counts takes a full sample without overrun.
  NetworkEstimator loaded;
  loaded.histogram[2].bucket_counts[kCryptoKindLMK0] = std::vector<uint16_t>(10, 7);
  loaded.cur_slot = 2;
  EXPECT_EQ(loaded.estimate(kCryptoKindLMK0), 14u);
  loaded.update(2 * kHour, counts(std::vector<uint64_t>(256, 2)), {});
  const auto& list = loaded.histogram[2].bucket_counts.at(kCryptoKindLMK0);
  ASSERT_EQ(list.size(), 256u);
  EXPECT_EQ(list[0], 7);
  EXPECT_EQ(list[200], 2);
}

}  // namespace
}  // namespace lumerk::network_estimator_test
