// The change inspection's parts that need no network: which subkeys count
// as changed and which fetched value is reported (a scripted fetch that
// records what it was asked), and what the inspection tasks do after a
// failure, and the floor a watch's reported sequence numbers put under a
// member record's local ones, on a storage manager that was never started
// (its `inner` state and watch manager, the watch driver's watches).
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/storage_manager/change_inspection/change_inspection_task.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/tests/unstarted_storage_fixture.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/tests/watch_driver.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::change_inspection_test {
namespace {

using Seqs = std::vector<std::optional<ValueSeqNum>>;
constexpr Timestamp kMaxTs = std::numeric_limits<Timestamp>::max();
constexpr Timestamp kRetry = 5'000'000;

ValueSubkeyRangeSet set_of(std::initializer_list<uint32_t> subkeys) {
  ValueSubkeyRangeSet out;
  for (uint32_t k : subkeys) out.insert(k, k);
  return out;
}
ValueData value_of(ValueSeqNum seq) {
  return ValueData{
      seq, {static_cast<uint8_t>(seq)}, PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 7)))};
}

// What the scripted network holds per subkey: a value of that sequence
// number, nothing (absent), or an error (kNoValueSeqNum).
using Network = std::map<uint32_t, std::optional<ValueSeqNum>>;

TEST(ChangeInspectionReportChoice, ChangedSubkeysAndTheFirstNewerValueFetched) {
  struct Row {
    const char* name;
    ValueSubkeyRangeSet subkeys;
    Seqs local;
    Seqs network;
    Network fetched;
    ValueSubkeyRangeSet changed;
    std::vector<uint32_t> asked;
    std::optional<std::pair<uint32_t, ValueSubkeyRangeSet>> reported;  // subkey, subkeys
    bool fails = false;
  };
  const std::vector<Row> rows = {
      {"all equal: nothing fetched", set_of({0, 1, 2}), {1, 2, 3}, {1, 2, 3}, {}, {}, {}, std::nullopt},
      {"no network seq is never changed",
       set_of({0, 1}),
       {std::nullopt, 4},
       {std::nullopt, std::nullopt},
       {},
       {},
       {},
       std::nullopt},
      {"network seq without local is changed",
       set_of({3}),
       {std::nullopt},
       {0},
       {{3, 0}},
       set_of({3}),
       {3},
       std::pair{3u, set_of({3})}},
      {"an older network seq is not changed", set_of({0}), {8}, {7}, {}, {}, {}, std::nullopt},
      {"2 empty, 5 newer: one report of 5 and 7, 7 not fetched",
       set_of({1, 2, 5, 7}),
       {1, 1, 1, 1},
       {1, 2, 2, 2},
       {{2, std::nullopt}, {5, 2}, {7, 2}},
       set_of({2, 5, 7}),
       {2, 5},
       std::pair{5u, set_of({5, 7})}},
      {"each subkey against its own local seq",
       set_of({0, 1}),
       {9, 5},
       {9, 7},
       {{1, 7}},
       set_of({1}),
       {1},
       std::pair{1u, set_of({1})}},
      {"a fetched value not newer: the next subkey",
       set_of({3, 4}),
       {4, 4},
       {5, 5},
       {{3, 4}, {4, 6}},
       set_of({3, 4}),
       {3, 4},
       std::pair{4u, set_of({4})}},
      {"no newer value anywhere: no report",
       set_of({3, 4}),
       {4, 4},
       {5, 5},
       {{3, 3}, {4, std::nullopt}},
       set_of({3, 4}),
       {3, 4},
       std::nullopt},
      {"a failed fetch ends it",
       set_of({3, 4}),
       {1, 1},
       {2, 2},
       {{3, kNoValueSeqNum}, {4, 2}},
       set_of({3, 4}),
       {3},
       std::nullopt,
       true},
      {"lists shorter than the subkeys: the walk stops",
       set_of({0, 1, 2}),
       {1},
       {2, 2},
       {{0, 2}},
       set_of({0}),
       {0},
       std::pair{0u, set_of({0})}},
  };
  Runtime rt{1};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RecordReport report{row.subkeys, {}, row.local, row.network};
    EXPECT_EQ(report.changed_subkeys(), row.changed);
    std::vector<uint32_t> asked;
    ChangeInspectionFetch fetch = [&](uint32_t subkey) -> Awaitable<APIResult<std::optional<ValueData>>> {
      asked.push_back(subkey);
      const std::optional<ValueSeqNum> seq = row.fetched.at(subkey);
      if (seq == kNoValueSeqNum) co_return err(LumerkAPIError::try_again("offline, try again later"));
      if (!seq) co_return std::optional<ValueData>();
      co_return std::optional(value_of(*seq));
    };
    const APIResult<std::optional<ChangeInspectionChoice>> chosen =
        rt.block_on(choose_change_inspection_report(report, std::move(fetch)));
    EXPECT_EQ(asked, row.asked);
    ASSERT_EQ(chosen.has_value(), !row.fails);
    if (row.fails) {
      EXPECT_EQ(chosen.error(), LumerkAPIError::try_again("offline, try again later"));
      continue;
    }
    ASSERT_EQ(chosen->has_value(), row.reported.has_value());
    if (!row.reported) continue;
    EXPECT_EQ((*chosen)->subkey, row.reported->first);
    EXPECT_EQ((*chosen)->subkeys, row.reported->second);
    EXPECT_EQ((*chosen)->value, value_of(*row.fetched.at(row.reported->first)));
  }
}

TEST(ChangeInspectionReportChoice, TheLocalSeqOfASubkeyIsItsOwnEntry) {
  const RecordReport report{set_of({2, 5, 6}), {}, {3, std::nullopt, 8}, {3, 3, 3}};
  EXPECT_EQ(report.local_seq(2), std::optional<ValueSeqNum>(3));
  EXPECT_EQ(report.local_seq(5), std::nullopt);
  EXPECT_EQ(report.local_seq(6), std::optional<ValueSeqNum>(8));
  EXPECT_EQ(report.local_seq(4), std::nullopt);  // not covered
}

TEST(ChangeInspectionRetryTime, FiveSecondsLaterSaturating) {
  const std::vector<std::pair<Timestamp, Timestamp>> rows = {
      {0, kRetry}, {1'000, 1'000 + kRetry}, {kMaxTs - kRetry, kMaxTs}, {kMaxTs - kRetry + 1, kMaxTs}, {kMaxTs, kMaxTs}};
  for (const auto& [now, expected] : rows) EXPECT_EQ(change_inspection_retry_ts(now), expected) << now;
}

class ChangeInspectionRetry : public testing::UnstartedStorageManagerTest {
 protected:
  static RecordKey key_of(uint8_t n) {
    return RecordKey(kCryptoKindLMK0, BareRecordKey{BareOpaqueRecordKey(std::vector<uint8_t>(32, n)), std::nullopt});
  }
  // An open record whose watch wants `subkey`; established when `state`.
  void watch(uint8_t n, uint32_t subkey, bool state) {
    sm().with_inner([&](StorageManagerInner& inner) {
      inner.opened_records.emplace(opaque_of(key_of(n)), OpenedRecord{std::nullopt, SafetySelection::unsafe(), {}});
    });
    ASSERT_TRUE(testing::drive_desired_watch(
        sm(), key_of(n),
        OutboundWatchParameters{0, 5, ValueSubkeyRangeSet::single(subkey), std::nullopt, SafetySelection::unsafe()}));
    if (state) ASSERT_TRUE(testing::drive_accepted_nodes(sm(), key_of(n), {}));
  }
  std::map<uint8_t, OutboundWatchInspection> queued() {
    std::map<uint8_t, OutboundWatchInspection> out;
    for (const auto& [k, inspection] : manager().needs_change_inspection)
      out.emplace(k.value().key.bytes()[0], inspection);
    return out;
  }
  std::vector<std::string> lines(std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& m : messages(log::Level::Debug))
      if (m.starts_with(prefix)) out.push_back(m);
    return out;
  }
};

TEST_F(ChangeInspectionRetry, AFailedPlainInspectionIsQueuedFiveSecondsLaterWhileTheWatchExists) {
  watch(1, 3, true);
  watch(2, 4, true);
  watch(3, 5, false);
  const LumerkAPIError offline = LumerkAPIError::try_again("offline, try again later");
  // Record 2 has a request pending, for later: the retry merges into it.
  sm().with_inner([&](StorageManagerInner& inner) {
    inner.outbound_watch_manager.enqueue_change_inspect(key_of(2), ValueSubkeyRangeSet::single(9), 90'000'000);
  });
  retry_failed_change_inspection(sm(), key_of(1), opaque_of(key_of(1)), ValueSubkeyRangeSet::single(3), offline, 1'000);
  retry_failed_change_inspection(sm(), key_of(2), opaque_of(key_of(2)), ValueSubkeyRangeSet::single(4), offline, 1'000);
  retry_failed_change_inspection(sm(), key_of(3), opaque_of(key_of(3)), ValueSubkeyRangeSet::single(5), offline,
                                 1'000);  // no state
  retry_failed_change_inspection(sm(), key_of(4), opaque_of(key_of(4)), ValueSubkeyRangeSet::single(6), offline,
                                 1'000);  // no watch
  retry_failed_change_inspection(sm(), key_of(1), opaque_of(key_of(1)), ValueSubkeyRangeSet::single(3), offline,
                                 kMaxTs - 1);
  const std::map<uint8_t, OutboundWatchInspection> expected{{1, {ValueSubkeyRangeSet::single(3), kMaxTs}},
                                                            {2, {set_of({4, 9}), 90'000'000}}};
  EXPECT_EQ(queued(), expected);
  EXPECT_EQ(lines("Failed to inspect record for changes, will retry: ").size(), 5u);
  EXPECT_EQ(lines("Failed to inspect record for changes, will retry: ")[0],
            "Failed to inspect record for changes, will retry: " + offline.to_string());

  // A retry pending for earlier than this one takes the later time.
  reset_watches();
  watch(1, 3, true);
  sm().with_inner([&](StorageManagerInner& inner) {
    inner.outbound_watch_manager.enqueue_change_inspect(key_of(1), ValueSubkeyRangeSet::single(3), 10);
  });
  retry_failed_change_inspection(sm(), key_of(1), opaque_of(key_of(1)), ValueSubkeyRangeSet::single(3), offline, 7);
  EXPECT_EQ(queued(), (std::map<uint8_t, OutboundWatchInspection>{{1, {ValueSubkeyRangeSet::single(3), 7 + kRetry}}}));
}

TEST_F(ChangeInspectionRetry, OnlyATryAgainOfTheTransactionalKindIsQueuedAgainAndOnlyOtherErrorsAreLogged) {
  watch(1, 3, true);
  handle_transactional_inspection_failure(sm(), key_of(1), ValueSubkeyRangeSet::single(3),
                                          LumerkAPIError::try_again("record set is contended"), 2'000);
  EXPECT_EQ(queued(),
            (std::map<uint8_t, OutboundWatchInspection>{{1, {ValueSubkeyRangeSet::single(3), 2'000 + kRetry}}}));
  EXPECT_TRUE(lines("transactional change inspection failed: ").empty());
  EXPECT_TRUE(lines("Failed to inspect record for changes").empty());

  reset_watches();
  watch(1, 3, true);
  handle_transactional_inspection_failure(sm(), key_of(1), ValueSubkeyRangeSet::single(3),
                                          LumerkAPIError::internal("missing record in get"), 2'000);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(lines("transactional change inspection failed: "),
            std::vector<std::string>{"transactional change inspection failed: " +
                                     LumerkAPIError::internal("missing record in get").to_string()});
}

TEST_F(ChangeInspectionRetry, TheTasksEndWithTheirFailureHandled) {
  watch(1, 3, true);
  watch(2, 4, true);
  // Never started: the plain inspection fails at once and is queued again.
  const Timestamp before = monotonic_timestamp();
  ASSERT_TRUE(rt.block_on(timeout(10'000, plain_change_inspection_task(registry, key_of(1), opaque_of(key_of(1)),
                                                                       ValueSubkeyRangeSet::single(3)))));
  const Timestamp after = monotonic_timestamp();
  // A record in a transaction: its first inspection is refused as well,
  // which is no TryAgain, so it is logged once and not retried.
  ASSERT_TRUE(rt.block_on(timeout(
      10'000, transactional_change_inspection_task(
                  registry, key_of(2), opaque_of(key_of(2)), ValueSubkeyRangeSet::single(4),
                  TransactionMembership{{opaque_of(key_of(2))},
                                        make_key_pair(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 1)),
                                                      BareSecretKey(std::vector<uint8_t>(32, 2)))}))));
  const std::map<uint8_t, OutboundWatchInspection> got = queued();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got.contains(1));
  EXPECT_GE(got.at(1).not_before, before + kRetry);
  EXPECT_LE(got.at(1).not_before, after + kRetry);
  EXPECT_EQ(lines("Failed to inspect record for changes, will retry: "),
            std::vector<std::string>{"Failed to inspect record for changes, will retry: " +
                                     LumerkAPIError::not_initialized().to_string()});
  EXPECT_EQ(lines("transactional change inspection failed: "),
            std::vector<std::string>{"transactional change inspection failed: " +
                                     LumerkAPIError::not_initialized().to_string()});
}

// A member record's change, once reported, is not a change again: the
// local sequence numbers are raised to what the watch reported last.
TEST_F(ChangeInspectionRetry, AReportedSeqIsTheFloorOfTheLocalOne) {
  watch(1, 0, true);
  const auto report_seq = [&](uint32_t subkey, ValueSeqNum seq) {
    sm().with_inner([&](StorageManagerInner& inner) {
      OutboundWatchManager& manager = inner.outbound_watch_manager;
      manager.watch(opaque_of(key_of(1)))
          ->state->edit(manager.per_node_states, outbound_watch_edit::InspectionReport{4, true, subkey, seq, false});
    });
  };
  report_seq(0, 4);
  report_seq(1, 7);
  report_seq(2, 4);
  report_seq(4, kNoValueSeqNum);  // a report without a sequence number
  const RecordReport inspected{set_of({0, 1, 2, 3, 4}), {}, {std::nullopt, 3, 5, 2, 1}, {4, 7, 6, 3, 2}};
  const RecordReport raised = above_reported_seqs(sm(), opaque_of(key_of(1)), inspected);
  EXPECT_EQ(raised.local_seqs, (Seqs{4, 7, 5, 2, 1}));
  EXPECT_EQ(raised.network_seqs, inspected.network_seqs);
  EXPECT_EQ(raised.changed_subkeys(), set_of({2, 3, 4}));
  // Another record's watch, and a watch without state, change nothing.
  EXPECT_EQ(above_reported_seqs(sm(), opaque_of(key_of(2)), inspected).local_seqs, inspected.local_seqs);
  watch(3, 0, false);
  EXPECT_EQ(above_reported_seqs(sm(), opaque_of(key_of(3)), inspected).local_seqs, inspected.local_seqs);
}

}  // namespace
}  // namespace lumerk::change_inspection_test
