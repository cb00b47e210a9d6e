// The attachment level: the divisor from the estimate, the score bands, the
// latency penalties, the median and the excess count, and what the
// calculator reads of the routing table and keeps.
#include <gtest/gtest.h>

#include "lumerk_core/attachment_manager/attachment_level_calculator.h"
#include "lumerk_core/attachment_manager/tests/attachment_doubles.h"

namespace lumerk::attachment_level_calculator_test {
namespace {

using S = AttachmentState;

AttachmentLevelInputs inputs(uint64_t responsive, uint64_t estimate, std::optional<TimestampDuration> median = {}) {
  AttachmentLevelInputs in;
  in.live_count = responsive == 0 ? 1 : responsive;
  in.responsive_count = responsive;
  in.estimated_network_size = estimate;
  in.median_latency = median;
  return in;
}

TEST(AttachmentLevel, ResponsivePeersAgainstHalfTheEstimate) {
  struct Case {
    uint64_t responsive;
    uint64_t estimate;
    S expected;
  };
  const Case cases[] = {
      // Estimates 0 and 1: divisor 1, one answering peer is enough.
      {1, 0, S::AttachedFull},
      {1, 1, S::AttachedFull},
      // 10: divisor 5.
      {5, 10, S::AttachedFull},
      {4, 10, S::AttachedStrong},
      {3, 10, S::AttachedGood},
      {2, 10, S::AttachedFair},
      {1, 10, S::AttachedWeak},
      // 64 and more: divisor 32, bands 32 / 26 / 20 / 13.
      {32, 64, S::AttachedFull},
      {31, 64, S::AttachedStrong},
      {26, 1000, S::AttachedStrong},
      {25, 64, S::AttachedGood},
      {20, 64, S::AttachedGood},
      {19, 64, S::AttachedFair},
      {13, 64, S::AttachedFair},
      {12, 64, S::AttachedWeak},
      // A product that overflows saturates; the score is capped at 5.
      {UINT64_MAX, 64, S::AttachedFull},
  };
  for (const Case& c : cases)
    EXPECT_EQ(attachment_level_state(inputs(c.responsive, c.estimate)), c.expected)
        << c.responsive << " responsive, estimate " << c.estimate;
}

TEST(AttachmentLevel, SlowMedianLatencyCostsUpToThreeLevels) {
  struct Case {
    std::optional<TimestampDuration> median;
    S expected;
  };
  const Case cases[] = {
      {std::nullopt, S::AttachedFull}, {99'999, S::AttachedFull},  {100'000, S::AttachedStrong},
      {249'999, S::AttachedStrong},    {250'000, S::AttachedGood}, {499'999, S::AttachedGood},
      {500'000, S::AttachedFair},      {600'000, S::AttachedFair},
  };
  for (const Case& c : cases)
    EXPECT_EQ(attachment_level_state(inputs(5, 10, c.median)), c.expected) << c.median.value_or(0);
  // A level that would fall below 0 stays AttachedWeak.
  EXPECT_EQ(attachment_level_state(inputs(1, 10, 600'000)), S::AttachedWeak);
}

TEST(AttachmentLevel, NoLivePeerIsAttachingAndOnlyInitialPeersAreWeak) {
  AttachmentLevelInputs none = inputs(5, 10);
  none.live_count = 0;
  EXPECT_EQ(attachment_level_state(none), S::Attaching);
  EXPECT_EQ(attachment_level_state(inputs(0, 10)), S::AttachedWeak);
}

TEST(AttachmentLevel, MedianIsTheUpperMiddleAndExcessIsOverTheKeepLimits) {
  EXPECT_EQ(median_latency({10'000, 30'000, 20'000, 40'000}), 30'000u);
  EXPECT_EQ(median_latency({7}), 7u);
  EXPECT_EQ(median_latency({}), std::nullopt);

  std::vector<std::size_t> buckets(256, 0);
  buckets[0] = 300;  // 44 over 256
  buckets[8] = 3;    // 2 over 1
  buckets[7] = 2;    // at its limit
  EXPECT_EQ(excess_entry_count(buckets), 46u);
}

TEST(AttachmentLevelCalculatorTest, StepReadsTheTableAndKeepsItsLastResult) {
  auto source = std::make_shared<testing::FakeLevelSource>();
  AttachmentLevelCalculator calculator(source);
  EXPECT_EQ(calculator.last_state(), S::Detached);
  EXPECT_EQ(calculator.last_inputs(), AttachmentLevelInputs{});

  // Entries that are punished, dead or missing are not live.
  source->set_health({{BucketEntryState::Punished, 3}, {BucketEntryState::Dead, 2}, {BucketEntryState::Missing, 9}});
  source->estimate = 10;
  source->excess = 4;
  EXPECT_EQ(calculator.step(), S::Attaching);
  EXPECT_EQ(calculator.last_state(), S::Attaching);
  EXPECT_EQ(calculator.last_inputs().excess_kickable, 4u);
  EXPECT_EQ(calculator.last_inputs().estimated_network_size, 10u);

  source->set_health(
      {{BucketEntryState::Initial, 6}, {BucketEntryState::Unreliable, 1}, {BucketEntryState::Reliable, 2}});
  source->set_latencies({10'000, 30'000, 20'000, 40'000});
  EXPECT_EQ(calculator.step(), S::AttachedGood);
  AttachmentLevelInputs expected;
  expected.reliable_count = 2;
  expected.responsive_count = 3;
  expected.live_count = 9;
  expected.estimated_network_size = 10;
  expected.median_latency = 30'000;
  expected.excess_kickable = 4;
  EXPECT_EQ(calculator.last_inputs(), expected);
}

}  // namespace
}  // namespace lumerk::attachment_level_calculator_test
