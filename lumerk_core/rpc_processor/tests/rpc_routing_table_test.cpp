// The RPC processor's view of the real routing table: look-ups, the
// registration of a sender's peer info, and what the node references
// change on the entry.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "lumerk_core/routing_table/testing/peer_info_sample.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/rpc_processor/rpc_routing_table.h"

namespace lumerk::rpc_routing_table_test {
namespace {

using namespace testing;

class RpcRoutingTableAdapterTest : public ::testing::Test, protected TableFixture {
 protected:
  RoutingTableRPCAdapter adapter{rt->weak()};

  RPCNodeRefPtr looked_up(const NodeId& id) {
    auto found = adapter.lookup_node_ref(id);
    EXPECT_TRUE(found) << (found ? "" : found.error());
    return found && *found ? **found : nullptr;
  }
  template <class F>
  auto on_entry(const RPCNodeRefPtr& ref, F&& f) {
    return dynamic_cast<const RoutingTableRPCNodeRef&>(*ref).node_ref().operate(std::forward<F>(f));
  }
};

TEST_F(RpcRoutingTableAdapterTest, LookUpsByTheTable) {
  const NodeId known = node_id(0x21);
  add(known);
  auto ref = looked_up(known);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->best_node_id(), known);
  EXPECT_EQ(ref->to_string(), known.to_string());
  // An entry known by id only has no domain of its own.
  EXPECT_EQ(ref->best_routing_domain(), std::nullopt);

  EXPECT_EQ(looked_up(node_id(0x22)), nullptr);

  // The table's own refusal (its own id) comes through as its text.
  auto own = adapter.lookup_node_ref(NodeId(kCryptoKindLMK0, BareNodeId(own_id_bytes())));
  ASSERT_FALSE(own);
  EXPECT_FALSE(own.error().empty());
}

TEST_F(RpcRoutingTableAdapterTest, ReferencesChangeTheirEntry) {
  const NodeId id = node_id(0x31);
  add(id);
  auto ref = looked_up(id);
  ASSERT_TRUE(ref);

  // The seen timestamp: the previous value only when it changed.
  EXPECT_EQ(ref->set_seen_our_node_info_ts(RoutingDomain::PublicInternet, 500), std::optional<Timestamp>(0));
  EXPECT_EQ(ref->set_seen_our_node_info_ts(RoutingDomain::PublicInternet, 500), std::nullopt);
  EXPECT_EQ(ref->set_seen_our_node_info_ts(RoutingDomain::PublicInternet, 700), std::optional<Timestamp>(500));
  EXPECT_EQ(ref->set_seen_our_node_info_ts(RoutingDomain::LocalNetwork, 700), std::optional<Timestamp>(0));
  EXPECT_EQ(on_entry(ref,
                     [](const BucketEntryInner& e) {
                       return e.domain_info(RoutingDomain::PublicInternet).last_seen_our_node_info_ts;
                     }),
            700u);

  // A received question counts on the entry under its transport.
  ref->stats_question_rcvd(1000, 64, AddressType::IPV6, ProtocolType::TCP);
  const TransportKey tcp6{ProtocolType::TCP, AddressType::IPV6};
  EXPECT_EQ(on_entry(ref, [](const BucketEntryInner& e) { return e.rpc_stats().messages_rcvd; }), 1u);
  EXPECT_EQ(on_entry(ref, [&](const BucketEntryInner& e) { return e.per_transport_stats().at(tcp6).messages_rcvd; }),
            1u);
  ref->stats_answer_rcvd(1000, 1500, 32, AddressType::IPV6, ProtocolType::TCP);
  EXPECT_EQ(on_entry(ref, [](const BucketEntryInner& e) { return e.peer_stats().latency.has_value(); }), true);
  EXPECT_TRUE(ref->last_seen_ts().has_value());
  const auto& node = dynamic_cast<const RoutingTableRPCNodeRef&>(*ref).node_ref();
  EXPECT_EQ(ref->is_reliable(raw_timestamp()), node.state(raw_timestamp()) == BucketEntryState::Reliable);

  // A lost question, and the flows forgotten.
  ref->stats_question_lost(AddressType::IPV6, ProtocolType::TCP, 2000);
  EXPECT_EQ(on_entry(ref, [](const BucketEntryInner& e) { return e.rpc_stats().recent_lost_questions; }), 1u);
  node.set_last_flow(Flow{PeerAddress{ProtocolType::UDP, sa("192.0.2.3:5150")}, std::nullopt}, raw_timestamp());
  const TransportKey udp4{ProtocolType::UDP, AddressType::IPV4};
  ASSERT_TRUE(node.last_flow_for(udp4));
  ref->clear_last_flows();
  EXPECT_FALSE(node.last_flow_for(udp4));

  EXPECT_EQ(adapter.own_public_key(kCryptoKindLMK0),
            std::optional(PublicKey(kCryptoKindLMK0, BarePublicKey(own_id_bytes()))));
}

TEST_F(RpcRoutingTableAdapterTest, ARefusedRegistrationGivesTheTablesText) {
  // Not signed by its node, and its addresses not valid where it claims.
  const SharedPeerInfo info = shared_sample_peer_info(0x41);
  for (const bool allow_invalid : {false, true}) {
    auto refused = adapter.register_node_with_peer_info(info, allow_invalid);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    if (allow_invalid) {
      EXPECT_NE(refused.error().find("not valid"), std::string::npos) << refused.error();
    }
  }
  EXPECT_EQ(looked_up(*info->node_ids().begin()), nullptr);
}

TEST(RpcRoutingTableAdapterGone, AFreedTableFailsWithAText) {
  std::weak_ptr<const RoutingTable> weak;
  {
    ScopedManualClock clock;
    auto table = TableFixture::make_table();
    weak = table->weak();
  }
  RoutingTableRPCAdapter adapter(weak);
  auto found = adapter.lookup_node_ref(node_id(0x51));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "routing table is not there");
  auto registered = adapter.register_node_with_peer_info(shared_sample_peer_info(0x52), true);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "routing table is not there");
}

}  // namespace
}  // namespace lumerk::rpc_routing_table_test
