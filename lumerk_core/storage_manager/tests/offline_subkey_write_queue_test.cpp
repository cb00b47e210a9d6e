// The offline write queue on a started storage manager: queuing, the
// withdrawal of a pending subkey and the claim of the offline write task,
// each on the storage manager's own map.
#include <gtest/gtest.h>

#include "lumerk_core/storage_manager/local_record_store_interface/tests/local_store_fixture.h"

namespace lumerk::offline_subkey_write_queue_test {
namespace {

using namespace local_store_testing;

const SafetySelection kFirst = SafetySelection::unsafe(Sequencing::PreferOrdered);
const SafetySelection kSecond = SafetySelection::unsafe();

OfflineSubkeyWrite entry(ValueSubkeyRangeSet pending, ValueSubkeyRangeSet in_flight = {},
                         SafetySelection safety = kFirst) {
  return OfflineSubkeyWrite{std::move(safety), std::move(pending), std::move(in_flight)};
}

using OfflineQueueTest = LocalStoreFixture;

TEST_F(OfflineQueueTest, ClaimsOneSubkeyAtATimeInMapOrderAndAtMostFourPerRecord) {
  struct Claim {
    uint8_t record;
    uint32_t subkey;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<OpaqueRecordKey, OfflineSubkeyWrite>> entries;
    std::vector<Claim> claims;  // then nothing
  };
  const Case cases[] = {
      {"empty queue", {}, {}},
      {"0-9 pending: four, then the next record (a lower subkey waits its turn)",
       {{okey(1), entry(subkeys({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}))}, {okey(2), entry(subkeys({0}))}},
       {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 0}}},
      {"{1, 5, 6} with 1 in flight",
       {{okey(1), entry(subkeys({1, 5, 6}), subkeys({1}))}, {okey(2), entry(subkeys({3}))}},
       {{1, 5}, {1, 6}, {2, 3}}},
      {"{5} pending and in flight", {{okey(1), entry(subkeys({5}), subkeys({5}))}}, {}},
      {"six pending: four, then passed over",
       {{okey(1), entry(subkeys({0, 1, 2, 3, 4, 5}))}},
       {{1, 0}, {1, 1}, {1, 2}, {1, 3}}},
      {"three in flight still get a fourth", {{okey(1), entry(subkeys({0, 7}), subkeys({1, 2, 3}))}}, {{1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_queue(c.entries);
    for (const Claim& claim : c.claims) {
      const std::optional<WorkItem> item = sm().next_offline_work_item();
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(*item, (WorkItem{okey(claim.record), kFirst, ValueSubkeyRangeSet::single(claim.subkey)}));
      const OfflineSubkeyWrite after = *queue().find(okey(claim.record));
      EXPECT_FALSE(after.subkeys.contains(claim.subkey));
      EXPECT_TRUE(after.subkeys_in_flight.contains(claim.subkey));
    }
    EXPECT_FALSE(sm().next_offline_work_item().has_value());
  }
  // The last case kept its pending subkey 7: four in flight pass it over.
  EXPECT_EQ(*queue().find(okey(1)), entry(subkeys({7}), subkeys({0, 1, 2, 3})));
}

TEST_F(OfflineQueueTest, AClaimedItemIsACopyOfOneSubkey) {
  set_queue({{okey(1), entry(subkeys({2, 3}))}});
  const std::optional<WorkItem> item = sm().next_offline_work_item();
  ASSERT_TRUE(item.has_value());
  sm().with_inner([](StorageManagerInner& inner) {
    OfflineSubkeyWrite* e = inner.offline_subkey_writes.find(okey(1));
    e->safety_selection = kSecond;
    e->subkeys_in_flight.insert(9, 9);
  });
  EXPECT_EQ(item->subkeys.len(), 1u);
  EXPECT_EQ(*item, (WorkItem{okey(1), kFirst, ValueSubkeyRangeSet::single(2)}));
}

TEST_F(OfflineQueueTest, QueuingKeepsAnEntrysSafetySelectionAndMovesItLast) {
  sm().add_offline_subkey_write(okey(1), 3, kFirst);
  sm().add_offline_subkey_write(okey(2), 0, kSecond);
  sm().add_offline_subkey_write(okey(1), 1, kSecond);
  const OfflineSubkeyWriteMap q = queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q.begin()->first, okey(2));
  EXPECT_EQ(*q.find(okey(1)), entry(subkeys({1, 3})));
  EXPECT_EQ(*q.find(okey(2)), entry(subkeys({0}), {}, kSecond));
}

TEST_F(OfflineQueueTest, WithdrawingTheLastPendingSubkeyDropsTheEntryUnlessOneIsInFlight) {
  set_queue({{okey(1), entry(subkeys({2}))}, {okey(2), entry(subkeys({2}), subkeys({3}))}});
  const auto withdraw = [&](uint8_t n, uint32_t subkey) {
    sm().with_inner([&](StorageManagerInner& inner) { sm().remove_offline_subkey_write(inner, okey(n), subkey); });
  };
  withdraw(3, 2);  // no entry
  withdraw(1, 5);  // not pending: the entry keeps its subkey
  EXPECT_EQ(queue().size(), 2u);
  EXPECT_TRUE(lines(log::Level::Debug, "Dropped offline write ").empty());

  withdraw(2, 2);
  EXPECT_EQ(*queue().find(okey(2)), entry({}, subkeys({3})));
  EXPECT_TRUE(lines(log::Level::Debug, "Dropped offline write ").empty());

  withdraw(1, 2);
  EXPECT_FALSE(queue().contains(okey(1)));
  EXPECT_EQ(lines(log::Level::Debug, "Dropped offline write "),
            std::vector<std::string>{"Dropped offline write " + okey(1).to_string()});
}

}  // namespace
}  // namespace lumerk::offline_subkey_write_queue_test
