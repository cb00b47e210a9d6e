// The route store behind the RPC layer's interface: allocated-route
// look-ups with their use counts and statistics, remote routes, the answer
// rules on real records, and what answers while the store is not there.
#include <gtest/gtest.h>

#include "lumerk_core/rpc_processor/route_store_rpc/route_store_services.h"
#include "lumerk_core/routing_table/tests/selection_fixture.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/send_stats.h"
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

  // Without a store nothing is found and no route work can start.
  RouteStoreServices detached([] { return std::shared_ptr<RouteSpecStore>(); });
  EXPECT_EQ(detached.get_allocated_route_ref(key), std::nullopt);
  EXPECT_EQ(detached.get_route_id_for_key(key), std::nullopt);
  Runtime rt(1, 1);
  const SafetySpec spec{std::nullopt, 1, Stability::Reliable, Sequencing::PreferOrdered};
  auto chosen = rt.block_on(detached.get_route_for_safety_spec(kCryptoKindLMK0, spec, DirectionSet{}, {}, false));
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), LumerkAPIError::not_initialized());
  auto compiled = rt.block_on(detached.compile_safety_route(SafetySelection::unsafe(), nullptr, std::nullopt));
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error(), LumerkAPIError::not_initialized());
}

PublicKey services_key(uint8_t b) { return PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, b))); }

// A store over a table with three hop nodes: set A (key 1) over hops 1 and
// 2, set B (key 2) over hops 2 and 3, and a remote route (key 0x40) whose
// first hop is in the clear.
struct ServicesFixture {
  ServicesFixture() {
    table.own_peer_info->public_internet = sample_peer_info(table.rt->node_ids(), RoutingDomain::PublicInternet);
    for (const NodeId& h : hops) table.add(h);
    RouteSpecStoreOutlets outlets;
    outlets.own_node_ids = [this] { return table.rt->node_ids(); };
    store = std::make_shared<RouteSpecStore>("services-test", std::move(outlets));
    add_set(key_a, {hops[0], hops[1]});
    add_set(key_b, {hops[1], hops[2]});
    const SharedPrivateRoute remote = std::make_shared<const PrivateRoute>(
        PrivateRoute{remote_key, PrivateRouteHops{RouteHop{RouteNode::node_id(hops[2]), std::nullopt}}});
    remote_id = services.import_remote_private_route(remote).value();
  }
  void add_set(const PublicKey& key, std::vector<NodeId> set_hops) {
    std::vector<NodeRef> refs;
    for (const NodeId& h : set_hops) refs.push_back(table.rt->lookup_node_ref(h).value().value());
    ASSERT_TRUE(store->add_allocated_route(
        route_id_for_keys({key}).value(),
        RouteSetSpecDetail::create(
            {{key, {SecretKey(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 2))), set_hops}}},
            DirectionSet{Direction::Outbound, Direction::Inbound}, Stability::Reliable,
            SequenceOrderingSet{SequenceOrdering::Ordered}, true)
            .value(),
        std::move(refs)));
  }
  GuardedRouteStats& stats_of(const PublicKey& key) const {
    return store->allocated_route_info(*store->allocated_route_id_for_key(key))->stats;
  }

  TableFixture table;
  const std::vector<NodeId> hops{id_near_own(0, 0x80), id_near_own(0, 0x40), id_near_own(0, 0x20)};
  const PublicKey key_a = services_key(1);
  const PublicKey key_b = services_key(2);
  const PublicKey remote_key = services_key(0x40);
  std::shared_ptr<RouteSpecStore> store;
  RouteStoreServices services{[this] { return store; }, [this] { return table.own_peer_info->public_internet; }};
  RouteId remote_id = route_id_for_keys({services_key(0x40)}).value();
};

TEST(RouteStoreServices, RemoteRoutesThroughTheRpcInterface) {
  ServicesFixture f;
  EXPECT_EQ(f.services.get_route_id_for_key(f.remote_key), f.remote_id);
  EXPECT_EQ(f.services.get_route_id_for_key(f.key_a), route_id_for_keys({f.key_a}).value());
  // A route without its first hop in the clear is refused.
  const auto no_hop = f.services.import_remote_private_route(std::make_shared<const PrivateRoute>(
      PrivateRoute{services_key(0x41), PrivateRouteHops{PrivateRouteHops::Empty{}}}));
  ASSERT_FALSE(no_hop);
  EXPECT_EQ(no_hop.error(), LumerkAPIError::generic("private route must have first hop"));
  EXPECT_EQ(f.services.get_route_id_for_key(services_key(0x41)), std::nullopt);

  std::optional<RemoteRouteRef> remote = f.services.get_remote_route_ref(f.remote_key);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->set_id, f.remote_id);
  ASSERT_TRUE(remote->record->private_route(kCryptoKindLMK0));
  // Our own keys know our node info; the remote one once an answer came
  // back over it.
  const SharedPeerInfo own = f.table.own_peer_info->public_internet;
  EXPECT_TRUE(f.services.private_route_knows_own_node_info(f.key_a, own));
  EXPECT_FALSE(f.services.private_route_knows_own_node_info(f.remote_key, own));
  ASSERT_TRUE(f.services.mark_remote_route_seen_our_node_info(*remote));
  EXPECT_TRUE(f.services.private_route_knows_own_node_info(f.remote_key, own));
  RouteStoreServices unpublished([&] { return f.store; }, [] { return SharedPeerInfo(); });
  EXPECT_FALSE(unpublished.mark_remote_route_seen_our_node_info(*remote));

  // Received questions land on our set, or on the remote route.
  f.services.record_question_received(f.key_a, 10, 7, true);
  f.services.record_question_received(f.remote_key, 10, 9, false);
  EXPECT_EQ(
      f.stats_of(f.key_a).read([](const RouteStats& s) { return s.transfer_stats_accounting().current_transfer.down; }),
      7u);
  EXPECT_EQ(route_stats_of(*remote)->read(
                [](const RouteStats& s) { return s.transfer_stats_accounting().current_transfer.down; }),
            9u);
}

TEST(RouteStoreServices, CollectRouteNodeIds) {
  ServicesFixture f;
  const auto a = f.services.get_allocated_route_ref(f.key_a);
  const auto b = f.services.get_allocated_route_ref(f.key_b);
  const auto remote = f.services.get_remote_route_ref(f.remote_key);
  ASSERT_TRUE(a && b && remote);
  const auto sorted = [](std::vector<NodeId> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Equal safety and reply keys add the hops once; distinct ones and the
  // remote first hop are added, each id once.
  EXPECT_EQ(sorted(collect_route_node_ids(a, a, std::nullopt)), sorted({f.hops[0], f.hops[1]}));
  EXPECT_EQ(sorted(collect_route_node_ids(a, b, remote)), sorted(f.hops));
  EXPECT_EQ(sorted(collect_route_node_ids(std::nullopt, std::nullopt, remote)), std::vector<NodeId>{f.hops[2]});
  // A remote route whose first hop names no node adds nothing.
  f.store->add_remote_route(
      f.store->now(), route_id_for_keys({services_key(0x42)}).value(),
      {RemoteRouteEntry{services_key(0x42), std::make_shared<const PrivateRoute>(PrivateRoute{
                                                services_key(0x42), PrivateRouteHops{PrivateRouteHops::Empty{}}})}});
  const auto hopless = f.services.get_remote_route_ref(services_key(0x42));
  ASSERT_TRUE(hopless);
  EXPECT_TRUE(collect_route_node_ids(std::nullopt, std::nullopt, hopless).empty());
}

class AnswerNetworkHooks final : public RPCNetworkHooks {
 public:
  void punish_node_id(const NodeId&, PunishmentReason) override {}
  void question_received(RoutingDomain) override {}
  void answer_received(RoutingDomain) override {}
  void record_lost_answer(RoutingDomain, std::vector<NodeId>, Timestamp, const Flow&) override {}
  bool is_offline(RoutingDomain) const override { return false; }
  std::optional<Timestamp> recent_online_ts(RoutingDomain) const override { return std::nullopt; }
};

// The reply wait's answer rules on real route records: a reply route that
// is the safety route is credited once; the remote route's latency sample
// is the round trip less our routes' average latencies, never below 0.
TEST(RouteStoreServices, AnswerRulesOnRealRecords) {
  struct Case {
    const char* name;
    bool reply_is_safety;
    bool to_remote;
    TimestampDuration safety_average;
    uint64_t expect_safety_down;
    TimestampDuration expect_remote_latency;
  };
  const Case cases[] = {
      {"reply over the safety route itself", true, false, 0, 48, 0},
      {"remote sample is rtt less our averages", false, true, 300, 48, 1000 - 300 - 0},
      {"remote sample never below 0", false, true, 5000, 48, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServicesFixture f;
    auto services = std::shared_ptr<RouteStoreServices>(std::shared_ptr<void>(), &f.services);
    RPCProcessor processor(
        RPCProcessorDeps{std::make_shared<ComponentDirectory>(), nullptr, std::make_shared<AnswerNetworkHooks>(),
                         nullptr, nullptr, services, nullptr},
        LumerkConfigInternalRPC{}, 1);
    if (c.safety_average) f.stats_of(f.key_a).write([&](RouteStats& s) { s.record_latency(c.safety_average); });
    WaitableReplyContext context;
    context.send_ts = 1000;
    const Flow tcp{PeerAddress{ProtocolType::TCP, SocketAddress::parse("192.0.2.7:5150").value()}, std::nullopt};
    context.send_data_result = SendDataResult{NetworkResult<UniqueFlow>::ok(UniqueFlow{tcp, std::nullopt}),
                                              NodeContactMethodResult::resolved(ContactMethod::Existing{})};
    context.opt_safety_route_ref = f.services.get_allocated_route_ref(f.key_a);
    context.opt_reply_private_route_ref = f.services.get_allocated_route_ref(c.reply_is_safety ? f.key_a : f.key_b);
    if (c.to_remote) context.opt_remote_private_route_ref = f.services.get_remote_route_ref(f.remote_key);
    processor.record_answer_result(2000, 48, context);

    EXPECT_EQ(f.stats_of(f.key_a).read(
                  [](const RouteStats& s) { return s.transfer_stats_accounting().current_transfer.down; }),
              c.expect_safety_down);
    if (!c.reply_is_safety)
      EXPECT_EQ(f.stats_of(f.key_b).read(
                    [](const RouteStats& s) { return s.transfer_stats_accounting().current_transfer.down; }),
                48u);
    if (c.to_remote) {
      route_stats_of(*context.opt_remote_private_route_ref)->read([&](const RouteStats& s) {
        EXPECT_EQ(s.latency().average, c.expect_remote_latency);
        EXPECT_EQ(s.transfer_stats_accounting().current_transfer.down, 48u);
        // The round trip is kept for our reply route.
        ASSERT_NE(s.per_route_stats().peek(f.key_b), nullptr);
      });
    } else {
      // No remote route: our route takes half the round trip.
      EXPECT_EQ(f.stats_of(f.key_a).read([](const RouteStats& s) { return s.latency().average; }), 500u);
    }
  }
}

}  // namespace
}  // namespace lumerk::route_store_services_test
