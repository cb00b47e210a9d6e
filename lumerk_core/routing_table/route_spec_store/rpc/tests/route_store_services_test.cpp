// The route store behind the RPC layer's interface: allocated-route
// look-ups with their use counts and statistics, and the stand-in's
// answers for what is not there yet.
#include <gtest/gtest.h>

#include "lumerk_core/routing_table/route_spec_store/rpc/route_store_services.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::route_store_services_test {
namespace {

using namespace lumerk::testing;

TEST(RouteStoreServices, AllocatedRoutesThroughTheRpcInterface) {
  TableFixture table;
  const NodeId hop = id_near_own(0, 0x80);
  table.add(hop);
  auto store = std::make_shared<RouteSpecStore>("test-key");
  const PublicKey key(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 1)));
  const SecretKey secret(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 2)));
  const RouteId id = route_id_for_keys({key}).value();
  ASSERT_TRUE(store->add_allocated_route(
      id,
      RouteSetSpecDetail::create({{key, {secret, {hop}}}}, DirectionSet{Direction::Outbound}, Stability::Reliable,
                                 SequenceOrderingSet{SequenceOrdering::Ordered}, true)
          .value(),
      {table.rt->lookup_node_ref(hop).value().value()}));

  RouteStoreServices services([&] { return store; });
  const PublicKey other(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 9)));
  EXPECT_EQ(services.get_allocated_route_ref(other), std::nullopt);
  EXPECT_EQ(services.get_route_id_for_key(key), id);
  EXPECT_EQ(services.get_route_id_for_key(other), std::nullopt);

  const SharedAllocatedRouteInfo info = store->allocated_route_info(id);
  {
    std::optional<AllocatedRouteRef> ref = services.get_allocated_route_ref(key);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->set_id, id);
    EXPECT_EQ(ref->record->hop_node_ids(), std::vector<NodeId>{hop});
    const AllocatedRouteRef copy = *ref;
    EXPECT_EQ(info->in_use.load(), 1u);
    EXPECT_EQ(info->in_use_by_key.at(key).load(), 1u);
    copy.record->record_sent(true, 500, 64);
    copy.record->record_send_failed(true);
  }
  // The last copy gone, the counts are back.
  EXPECT_EQ(info->in_use.load(), 0u);
  EXPECT_EQ(info->in_use_by_key.at(key).load(), 0u);
  info->stats.read([](const RouteStats& s) {
    const RouteOrderingStats* o = s.ordering_stats(SequenceOrdering::Ordered);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->last_sent_ts, Timestamp{500});
    EXPECT_EQ(o->failed_to_send, 1u);
    EXPECT_EQ(s.transfer_stats_accounting().current_transfer.up, 64u);
  });

  // The rolls reach the persisted statistics.
  services.roll_transfers(0, 1'000'000);
  services.roll_answers(2'000'000);
  const RouteSetSpecDetailStats saved =
      store->with_content([&](const RouteSpecStoreContent& c) { return c.detail(id)->stats(); });
  EXPECT_EQ(saved.transfer.up.total, 64u);
  ASSERT_EQ(saved.answer_by_ordering.size(), 1u);
  EXPECT_EQ(saved.answer_by_ordering[0].first, SequenceOrdering::Ordered);

  // What is not built yet answers as the stand-in does; without a store
  // nothing is found.
  Runtime rt(1, 1);
  auto chosen = rt.block_on(services.get_route_for_safety_spec(kCryptoKindLMK0, SafetySpec{}, DirectionSet{}, {}, false));
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().to_string(), LumerkAPIError::try_again(NoRouteStore::kNoRoutes).to_string());
  RouteStoreServices detached([] { return std::shared_ptr<RouteSpecStore>(); });
  EXPECT_EQ(detached.get_allocated_route_ref(key), std::nullopt);
  EXPECT_EQ(detached.get_route_id_for_key(key), std::nullopt);
}

}  // namespace
}  // namespace lumerk::route_store_services_test
