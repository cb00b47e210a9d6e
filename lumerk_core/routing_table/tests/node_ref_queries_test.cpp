// The node reference queries of the send path, the route tests and
// storage: the flow to send on, the statistics and node info copies, and
// the filtered forms.
#include <gtest/gtest.h>

#include "lumerk_core/routing_table/tests/table_fixture.h"

namespace lumerk::node_ref_queries_test {
namespace {

using namespace lumerk::testing;
using P = ProtocolType;

Flow send_flow(ProtocolType p, const char* remote) { return Flow{PeerAddress{p, sa(remote)}, std::nullopt}; }

// Flows from 10.x are LocalNetwork, the rest PublicInternet; a TCP or WS
// flow to port 9 has lost its connection.
struct SendFlowTable {
  ScopedManualClock clock;
  std::shared_ptr<RoutingTable> rt = [] {
    RoutingTableParts parts;
    parts.routing_domain_for_flow = [](const Flow& f) -> std::optional<RoutingDomain> {
      if (f.remote.socket_address.address.to_string().starts_with("10.")) return RoutingDomain::LocalNetwork;
      return RoutingDomain::PublicInternet;
    };
    parts.has_connection = [](const Flow& f) { return f.remote.socket_address.port != 9; };
    auto table = RoutingTable::create({std::make_shared<Crypto>(std::make_shared<ComponentDirectory>()),
                                       std::make_shared<OwnPeerInfoDouble>(),
                                       {},
                                       {},
                                       std::move(parts)});
    table->set_own_identity(NodeIdGroup::typed_group_from_value(NodeId(kCryptoKindLMK0, BareNodeId(own_id_bytes()))),
                            {}, {});
    return table;
  }();

  NodeRef node(uint8_t mask) const { return NodeRef(rt->weak(), TableFixture::add_to(*rt, id_near_own(0, mask))); }
};

TEST(NodeRefSendFlow, LiveFlowsNewestFirstAndProtocolRankWhenOrdered) {
  SendFlowTable t;
  const Timestamp now = raw_timestamp();
  const NodeRefFilter any;

  // Only UDP flows, seen more than 15 s ago: nothing to send on.
  const NodeRef stale = t.node(0x80);
  stale.set_last_flow(send_flow(P::UDP, "192.0.2.1:5150"), now - 15'000'001);
  stale.set_last_flow(send_flow(P::UDP, "[2001:db8::1]:5150"), now - 40'000'000);
  EXPECT_EQ(stale.last_flow_for_send(any, Sequencing::PreferUnordered), std::nullopt);
  // 15 s exactly is still live.
  stale.set_last_flow(send_flow(P::UDP, "192.0.2.1:5150"), now - 15'000'000);
  EXPECT_EQ(stale.last_flow_for_send(any, Sequencing::PreferUnordered), send_flow(P::UDP, "192.0.2.1:5150"));

  const NodeRef n = t.node(0x40);
  n.set_last_flow(send_flow(P::UDP, "192.0.2.5:5150"), now - 5);
  n.set_last_flow(send_flow(P::WS, "[2001:db8::5]:5150"), now - 20);
  n.set_last_flow(send_flow(P::TCP, "192.0.2.5:9"), now);  // newest, but its connection is gone
  // Unordered: the most recent live flow, whatever its protocol.
  EXPECT_EQ(n.last_flow_for_send(any, Sequencing::PreferUnordered), send_flow(P::UDP, "192.0.2.5:5150"));
  // Ordered: the stream protocol first.
  EXPECT_EQ(n.last_flow_for_send(any, Sequencing::PreferOrdered), send_flow(P::WS, "[2001:db8::5]:5150"));
  EXPECT_EQ(n.last_flow_for_send(any, Sequencing::EnsureOrdered), send_flow(P::WS, "[2001:db8::5]:5150"));
  // The filter's domains and protocols hold.
  EXPECT_EQ(n.last_flow_for_send(any.with_routing_domain(RoutingDomain::LocalNetwork), Sequencing::PreferUnordered),
            std::nullopt);
  NodeRefFilter udp_only;
  udp_only.dial_info_filter = DialInfoFilter{{P::UDP}, AddressTypeSet::all()};
  EXPECT_EQ(n.last_flow_for_send(udp_only, Sequencing::EnsureOrdered), std::nullopt);

  // The filtered reference brings its own filter and sequencing.
  EXPECT_EQ(FilteredNodeRef(n, any, Sequencing::PreferOrdered).last_flow_for_send(),
            send_flow(P::WS, "[2001:db8::5]:5150"));
  EXPECT_EQ(FilteredNodeRef(n, udp_only, Sequencing::PreferUnordered).last_flow_for_send(),
            send_flow(P::UDP, "192.0.2.5:5150"));
}

// The last flow is the first of the sorted live flows under the filter
// narrowed by the sequencing, ties kept in the entry's order.
TEST(NodeRefSendFlow, LastFlowIsTheFirstOfTheSortedFlows) {
  SendFlowTable t;
  const Timestamp now = raw_timestamp();
  const NodeRef n = t.node(0x20);
  n.set_last_flow(send_flow(P::UDP, "192.0.2.7:5150"), now - 5);
  n.set_last_flow(send_flow(P::UDP, "[2001:db8::7]:5150"), now - 5);
  n.set_last_flow(send_flow(P::WS, "[2001:db8::7]:5150"), now - 20);
  n.set_last_flow(send_flow(P::TCP, "192.0.2.7:5150"), now - 30);
  n.set_last_flow(send_flow(P::TCP, "[2001:db8::7]:9"), now);  // its connection is gone
  NodeRefFilter v6;
  v6.dial_info_filter.address_type_set = AddressTypeSet{AddressType::IPV6};
  for (const NodeRefFilter& filter : {NodeRefFilter{}, v6})
    for (Sequencing s : {Sequencing::PreferUnordered, Sequencing::PreferOrdered, Sequencing::EnsureOrdered}) {
      SCOPED_TRACE(std::string(to_string(s)));
      const std::vector<LastFlow> sorted = n.last_flows(filter.apply_sequencing(s).second, true);
      ASSERT_FALSE(sorted.empty());
      EXPECT_EQ(n.last_flow(filter, s), sorted.front().flow);
    }
  EXPECT_EQ(t.node(0x10).last_flow(NodeRefFilter{}, Sequencing::PreferUnordered), std::nullopt);
}

TEST(NodeRefCopies, StatisticsNodeInfoAndDomain) {
  SendFlowTable t;
  const NodeRef n = t.node(0x20);
  EXPECT_EQ(n.node_info_for_domain(RoutingDomain::PublicInternet), std::nullopt);
  EXPECT_EQ(FilteredNodeRef(n).best_routing_domain(), std::nullopt);

  const SharedPeerInfo info = std::make_shared<const PeerInfo>(
      RoutingDomain::LocalNetwork, NodeIdGroup::typed_group_from_value(id_near_own(0, 0x20)),
      node({udp("10.0.0.7:5150")}), std::vector<uint8_t>{}, std::vector<Signature>{});
  n.operate_mut([&](BucketEntryInner& e) { e.update_signed_node_info(RoutingDomain::LocalNetwork, info, 1); });
  EXPECT_EQ(n.node_info_for_domain(RoutingDomain::LocalNetwork), info->node_info());
  EXPECT_EQ(n.node_info_for_domain(RoutingDomain::PublicInternet), std::nullopt);
  EXPECT_EQ(FilteredNodeRef(n).best_routing_domain(), RoutingDomain::LocalNetwork);
  EXPECT_EQ(
      FilteredNodeRef(n, NodeRefFilter{}.with_routing_domain(RoutingDomain::PublicInternet)).best_routing_domain(),
      std::nullopt);

  n.stats_message_sent(raw_timestamp(), 100, true, {P::UDP, AddressType::IPV4});
  const RPCStats copy = n.rpc_stats();
  EXPECT_EQ(copy.messages_sent, 1u);
  n.stats_message_sent(raw_timestamp(), 100, true, {P::UDP, AddressType::IPV4});
  EXPECT_EQ(copy.messages_sent, 1u);
  EXPECT_EQ(n.rpc_stats().messages_sent, 2u);
}

}  // namespace
}  // namespace lumerk::node_ref_queries_test
