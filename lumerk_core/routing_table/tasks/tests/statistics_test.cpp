// The three statistics routines: the own transfer statistics, every entry's
// statistics and the route store's, each rolled once per run.
#include <gtest/gtest.h>

#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"

namespace lumerk::statistics_test {
namespace {

using namespace lumerk::testing;

std::size_t own_rolls(const RoutingTable& rt) {
  return rt.with_self_transfer_stats(
      [](const TransferStatsAccounting& a, const TransferStatsDownUp&) { return a.rolling_transfers.size(); });
}

TEST(StatisticsTasks, AnEmptyTableRollsItsOwnStatistics) {
  TableFixture f;
  f.rt->add_self_transfer(64, 128);
  ASSERT_TRUE(f.rt->rolling_transfers_task_routine(0, 1'000'000));
  EXPECT_EQ(own_rolls(*f.rt), 1u);
  EXPECT_EQ(f.rt->with_self_transfer_stats(
                [](const TransferStatsAccounting&, const TransferStatsDownUp& s) { return s.up.total; }),
            64u);
  EXPECT_TRUE(f.rt->update_state_stats_task_routine());
  EXPECT_TRUE(f.rt->rolling_answers_task_routine(2'000'000));
}

TEST(StatisticsTasks, EachRunRollsEveryEntryAndTheRouteStore) {
  TableFixture f;
  const NodeId hop = id_near_own(0, 0x80);
  const SharedBucketEntry entry = f.add(hop);
  entry->with_mut([](BucketEntryInner& e) {
    e.message_sent(500, 32, false, TransportKey{ProtocolType::UDP, AddressType::IPV4});
  });
  // One allocated route over the entry, with bytes sent on it.
  RouteSpecStore& store = *f.rt->route_spec_store();
  const PublicKey key(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 1)));
  const SecretKey secret(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 2)));
  const RouteId id = route_id_for_keys({key}).value();
  ASSERT_TRUE(store.add_allocated_route(
      id,
      RouteSetSpecDetail::create({{key, {secret, {hop}}}}, DirectionSet{Direction::Outbound}, Stability::Reliable,
                                 SequenceOrderingSet{SequenceOrdering::Ordered}, true)
          .value(),
      {f.rt->lookup_node_ref(hop).value().value()}));
  store.allocated_route_info(id)->stats.write(
      [](RouteStats& s) { s.record_question_sent(SequenceOrdering::Ordered, 500, 64); });

  ASSERT_TRUE(f.rt->rolling_transfers_task_routine(0, 1'000'000));
  EXPECT_EQ(
      entry->with([](const BucketEntryInner& e) { return e.transfer_stats_accounting().rolling_transfers.size(); }),
      1u);
  const auto saved = [&] {
    return store.with_content([&](const RouteSpecStoreContent& c) { return c.detail(id)->stats(); });
  };
  EXPECT_EQ(saved().transfer.up.total, 64u);

  EXPECT_FALSE(entry->with([](const BucketEntryInner& e) { return e.answer_stats().has_value(); }));
  ASSERT_TRUE(f.rt->rolling_answers_task_routine(2'000'000));
  EXPECT_TRUE(entry->with([](const BucketEntryInner& e) { return e.answer_stats().has_value(); }));
  ASSERT_EQ(saved().answer_by_ordering.size(), 1u);
  EXPECT_EQ(saved().answer_by_ordering[0].first, SequenceOrdering::Ordered);
}

}  // namespace
}  // namespace lumerk::statistics_test
