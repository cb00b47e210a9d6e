// The replay and clock check of received envelopes, as sequences of
// (receive time, envelope time) per sender.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumerk_core/network_manager/envelopes/envelope_info.h"

namespace lumerk::envelope_info_test {
namespace {

constexpr Timestamp kS = 1'000'000;  // one second
constexpr Timestamp kStart = 1'700'000'000 * kS;
const EnvelopeInfoLimits kDefaults{10 * kS, 10 * kS};

NodeId sender(uint32_t n) {
  std::vector<uint8_t> b(32, 0);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
  return NodeId(kCryptoKindLMK0, BareNodeId(b));
}

enum class Outcome { Accepted, Behind, Ahead, Duplicate };
Outcome outcome_of(const Result<void, EnvelopeInfoError>& r) {
  if (r) return Outcome::Accepted;
  if (std::holds_alternative<EnvelopeTooFarBehind>(r.error().v)) return Outcome::Behind;
  if (std::holds_alternative<EnvelopeTooFarAhead>(r.error().v)) return Outcome::Ahead;
  return Outcome::Duplicate;
}

TEST(EnvelopeInfo, SenderAnHourAheadIsMeasuredAgainstItsOwnOffset) {
  struct Case {
    int64_t departure_us;
    Outcome expected;
  };
  const Case cases[] = {
      {11 * static_cast<int64_t>(kS), Outcome::Ahead},
      {-11 * static_cast<int64_t>(kS), Outcome::Behind},
      {10 * static_cast<int64_t>(kS), Outcome::Accepted},
      {-10 * static_cast<int64_t>(kS), Outcome::Accepted},
      {0, Outcome::Accepted},
  };
  uint32_t n = 0;
  for (const auto& c : cases) {
    EnvelopeInfoTable table(kDefaults);
    const NodeId id = sender(++n);
    const Timestamp hour = 3600 * kS;
    for (Timestamp i = 0; i < 3; ++i) ASSERT_TRUE(table.record(id, kStart + i * kS, kStart + hour + i * kS)) << i;
    const Timestamp local = kStart + 3 * kS;
    const Timestamp remote = static_cast<Timestamp>(static_cast<int64_t>(kStart + hour + 3 * kS) + c.departure_us);
    auto r = table.record(id, local, remote);
    EXPECT_EQ(outcome_of(r), c.expected) << c.departure_us;
    if (c.expected == Outcome::Ahead) {
      const auto& e = std::get<EnvelopeTooFarAhead>(r.error().v);
      EXPECT_EQ(e.local_timestamp, local);
      EXPECT_EQ(e.remote_timestamp, remote);
      EXPECT_EQ(e.adjusted_remote_timestamp, local + 11 * kS);
      // The refused stamp took part in the average of the updated record.
      EXPECT_EQ(e.timestamp_offset, (TimestampRecord{local, local + hour + 11 * kS / 4}));
    }
  }
}

TEST(EnvelopeInfo, FirstEnvelopeIsNeverRefused) {
  EnvelopeInfoTable table(kDefaults);
  EXPECT_TRUE(table.record(sender(1), kStart, 0));
  EXPECT_TRUE(table.record(sender(2), kStart, ~Timestamp{0}));
}

TEST(EnvelopeInfo, DuplicatesWithinAndBeyondTheWindow) {
  EnvelopeInfoTable table(kDefaults);
  const NodeId id = sender(1);
  ASSERT_TRUE(table.record(id, kStart, kStart + 5));
  auto dup = table.record(id, kStart + 2 * kS, kStart + 5);
  ASSERT_EQ(outcome_of(dup), Outcome::Duplicate);
  EXPECT_EQ(std::get<EnvelopeDuplicate>(dup.error().v).last_local_timestamp, kStart);
  EXPECT_EQ(std::get<EnvelopeDuplicate>(dup.error().v).local_timestamp, kStart + 2 * kS);

  // Nothing trimmed the log since: a copy 20 s later is still a duplicate.
  EXPECT_EQ(outcome_of(table.record(id, kStart + 20 * kS, kStart + 5)), Outcome::Duplicate);

  // Another envelope trims the log; the old copy is then too far behind.
  ASSERT_TRUE(table.record(id, kStart + 21 * kS, kStart + 21 * kS + 5));
  EXPECT_EQ(outcome_of(table.record(id, kStart + 22 * kS, kStart + 5)), Outcome::Behind);
  // A refused stamp stays in the log: its second copy is a duplicate.
  EXPECT_EQ(outcome_of(table.record(id, kStart + 23 * kS, kStart + 5)), Outcome::Duplicate);
}

// A copy received just past the window, of an envelope that came faster
// than the sender's others: corrected by the sender's average offset it
// looks less than a window old, yet its stamp has left the log.
TEST(EnvelopeInfo, ACopyOfAStampJustAgedOutIsBehind) {
  constexpr Timestamp kMs = 1000;
  EnvelopeInfoTable table(kDefaults);
  const NodeId id = sender(1);
  ASSERT_TRUE(table.record(id, kStart + 10 * kMs, kStart));
  ASSERT_TRUE(table.record(id, kStart + 5 * kS + 60 * kMs, kStart + 5 * kS));
  ASSERT_TRUE(table.record(id, kStart + 10 * kS + 30 * kMs, kStart + 10 * kS - 30 * kMs));
  ASSERT_EQ(table.find(id)->log.size(), 2u);
  EXPECT_EQ(outcome_of(table.record(id, kStart + 10 * kS + 40 * kMs, kStart)), Outcome::Behind);
  // The sender's new envelopes are still taken.
  EXPECT_TRUE(table.record(id, kStart + 10 * kS + 50 * kMs, kStart + 10 * kS - 10 * kMs));
}

TEST(EnvelopeInfo, WindowZeroKeepsOnlyTheNewestStamp) {
  EnvelopeInfoTable table({0, 10 * kS});
  const NodeId id = sender(1);
  ASSERT_TRUE(table.record(id, kStart, kStart));
  ASSERT_TRUE(table.record(id, kStart + 1, kStart + 100));
  EXPECT_EQ(table.find(id)->log.size(), 1u);
  EXPECT_EQ(outcome_of(table.record(id, kStart + 2, kStart + 100)), Outcome::Duplicate);
  // The older stamp has left the log, and the behind limit is off.
  EXPECT_TRUE(table.record(id, kStart + 3, kStart));
}

TEST(EnvelopeInfo, NoBehindLimitStillUsesATenSecondWindow) {
  EnvelopeInfoTable table({std::nullopt, 10 * kS});
  const NodeId id = sender(1);
  ASSERT_TRUE(table.record(id, kStart, kStart));
  ASSERT_TRUE(table.record(id, kStart + 11 * kS, kStart + 11 * kS));
  EXPECT_EQ(table.find(id)->log.size(), 1u);
  EXPECT_TRUE(table.record(id, kStart + 12 * kS, kStart - 3600 * kS));  // far behind, but unchecked
  EXPECT_EQ(outcome_of(table.record(id, kStart + 13 * kS, kStart + 3600 * kS)), Outcome::Ahead);
}

TEST(EnvelopeInfo, LogHoldsAtMost1024Stamps) {
  EnvelopeInfoTable table(kDefaults);
  const NodeId id = sender(1);
  for (Timestamp i = 0; i < 1025; ++i) ASSERT_TRUE(table.record(id, kStart + i, kStart + i));
  const EnvelopeInfo* info = table.find(id);
  ASSERT_EQ(info->log.size(), 1024u);
  EXPECT_EQ(info->log.front().first, kStart + 1);
  EXPECT_EQ(info->offset_sum, 0);
  // The stamp that left is no longer a duplicate.
  EXPECT_TRUE(table.record(id, kStart + 2000, kStart));
}

TEST(EnvelopeInfo, LeastRecentlyUsedSenderLeavesAtCapacity) {
  EnvelopeInfoTable table(kDefaults);
  for (uint32_t n = 0; n < kEnvelopeInfoSenders; ++n) ASSERT_TRUE(table.record(sender(n), kStart + n, kStart));
  // Touch sender 0 so that sender 1 is the least recently used.
  ASSERT_TRUE(table.record(sender(0), kStart + kEnvelopeInfoSenders, kStart + 1));
  ASSERT_TRUE(table.record(sender(kEnvelopeInfoSenders), kStart + kEnvelopeInfoSenders + 1, kStart));
  EXPECT_EQ(table.size(), kEnvelopeInfoSenders);
  EXPECT_EQ(table.find(sender(1)), nullptr);
  EXPECT_NE(table.find(sender(0)), nullptr);
  // Its next envelope counts as a first one, whatever its stamp.
  EXPECT_TRUE(table.record(sender(1), kStart + kEnvelopeInfoSenders + 2, 0));
}

TEST(EnvelopeInfo, RefusalTextsCarryEveryField) {
  const EnvelopeInfoError e{EnvelopeDuplicate{5, 3, 9, 7, TimestampRecord{5, 2}}};
  EXPECT_EQ(e.debug_text(), "Duplicate { local_timestamp: 5, last_local_timestamp: 3, remote_timestamp: 9, "
                            "adjusted_remote_timestamp: 7, timestamp_offset: TimestampRecord { local: 5, remote: 2, "
                            "__offset: \"3\", __is_behind: true } }");
}

}  // namespace
}  // namespace lumerk::envelope_info_test
