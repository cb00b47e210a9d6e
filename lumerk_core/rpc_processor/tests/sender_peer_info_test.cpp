// The sender peer info of outgoing operations, over a real routing table.
#include <gtest/gtest.h>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/sender_peer_info.h"
#include "lumerk_core/rpc_processor/tests/send_path_fixture.h"

namespace lumerk::sender_peer_info_test {
namespace {

using namespace lumerk::testing;

constexpr auto kPublic = RoutingDomain::PublicInternet;

TEST(SenderPeerInfoTest, OnlyDirectNodesInAKnownDomainThatHaveNotSeenUs) {
  SendPathTable t;
  const NodeRef target = t.node(0x80);
  t.give_peer_info(target, kPublic, 777);
  const SenderPeerInfo empty;
  const SafetySpec spec{std::nullopt, 2, Stability::Reliable, Sequencing::PreferOrdered};

  // Behind a safety route, or into a private route: nothing, not even the
  // target's timestamp.
  EXPECT_EQ(sender_peer_info_for(*t.rt, Destination::direct(FilteredNodeRef(target), SafetySelection::safe(spec))),
            empty);
  const SharedPrivateRoute route =
      private_route_of(0x31, PrivateRouteHops{RouteHop{RouteNode::node_id(node_id(1)), std::nullopt}});
  EXPECT_EQ(sender_peer_info_for(*t.rt, Destination::private_route(route, SafetySelection::unsafe())), empty);
  // No routing domain.
  EXPECT_EQ(sender_peer_info_for(*t.rt, Destination::direct(FilteredNodeRef(t.node(0x40)))), empty);

  // Nothing published yet: the target's timestamp alone.
  const Destination direct = Destination::direct(FilteredNodeRef(target));
  SenderPeerInfo got = sender_peer_info_for(*t.rt, direct);
  EXPECT_EQ(got.opt_peer_info, nullptr);
  EXPECT_EQ(got.target_node_info_ts, 777u);

  // Published and not yet acknowledged: ours travels.
  t.own->public_internet = SendPathTable::peer_info(kPublic, {node_id(0x55)}, 5000);
  got = sender_peer_info_for(*t.rt, direct);
  EXPECT_EQ(got.opt_peer_info, t.own->public_internet);
  EXPECT_EQ(got.target_node_info_ts, 777u);

  // Acknowledged: no longer, until our node info changes.
  target.operate_mut([](BucketEntryInner& e) { e.domain_info(kPublic).last_seen_our_node_info_ts = 5000; });
  EXPECT_EQ(sender_peer_info_for(*t.rt, direct).opt_peer_info, nullptr);
  t.own->public_internet = SendPathTable::peer_info(kPublic, {node_id(0x55)}, 6000);
  EXPECT_EQ(sender_peer_info_for(*t.rt, direct).opt_peer_info, t.own->public_internet);
}

TEST(SenderPeerInfoTest, TheProcessorAsksTheRegistrysTable) {
  SendPathTable t;
  auto registry = std::make_shared<ComponentDirectory>();
  registry->register_component<RoutingTable>(t.rt);
  RPCProcessor processor(RPCProcessorDeps{registry, nullptr, nullptr, nullptr, nullptr}, LumerkConfigInternalRPC{}, 1);
  const NodeRef target = t.node(0x80);
  t.give_peer_info(target, kPublic, 321);
  EXPECT_EQ(processor.sender_peer_info_for(Destination::direct(FilteredNodeRef(target))).target_node_info_ts, 321u);
}

}  // namespace
}  // namespace lumerk::sender_peer_info_test
