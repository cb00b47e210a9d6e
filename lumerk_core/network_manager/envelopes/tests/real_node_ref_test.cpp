// The receive path over a real routing table: the senders it registers and
// the recipients it relays for are routing-table entries, reached through
// node references.
#include <gtest/gtest.h>

#include "lumerk_core/network_manager/envelopes/tests/receive_fixture.h"
#include "lumerk_core/network_manager/envelopes/tests/table_routing.h"

namespace lumerk::real_node_ref_test {
namespace {

using testing::flow_of;
using testing::TableRouting;
using Buf = std::vector<uint8_t>;

class RealNodeRefReceive : public testing::ReceiveFixture {
 protected:
  EnvelopeReceiver real_receiver() {
    return EnvelopeReceiver(EnvelopeReceiverDeps{&network_lock, crypto, table->table, filter, rpc, hooks, bootstrap,
                                                 relays, receipts, network_key, relay_disabled});
  }
  bool receive_real(SharedBytes data, const Flow& flow) {
    auto r = rt.block_on(real_receiver().on_recv_envelope(std::move(data), flow));
    EXPECT_TRUE(r);
    return r && *r;
  }
  // A public-internet peer info of `who` whose one relay is `relay`.
  SharedPeerInfo relayed_peer_info(const char* who, const NodeId& relay) {
    const RelayInfo r =
        RelayInfo::create(1, {relay}, ProtocolTypeSet::all(), AddressTypeSet::all(), {}, RelayKind::Inbound);
    NodeInfo info = NodeInfo::create(10, {kEnvelopeVersionENV0}, {CryptoInfo::lmk0(keys(who).value().key)}, {},
                                     ProtocolTypeSet::all(), AddressTypeSet::all(), {}, {r});
    return std::make_shared<const PeerInfo>(RoutingDomain::PublicInternet, NodeIdGroup::typed_group_from_value(id(who)),
                                            std::move(info), Buf{1}, std::vector<Signature>{});
  }

  std::shared_ptr<TableRouting> table = std::make_shared<TableRouting>(crypto, keys("bob"));
};

TEST_F(RealNodeRefReceive, SenderBecomesAnEntryThatSupportsTheEnvelope) {
  const Buf body = testing::pattern_bytes(300);
  ASSERT_TRUE(receive_real(testing::shared(envelope("alice", "bob", body)), flow_of(ProtocolType::TCP)));
  ASSERT_EQ(rpc->messages.size(), 1u);
  const NetworkNodeRefPtr& sender = rpc->messages[0].sender.node;
  ASSERT_NE(dynamic_cast<const NodeRef*>(sender.get()), nullptr);
  EXPECT_EQ(sender->best_node_id(), id("alice"));

  auto entry = table->table->lookup_node_ref(id("alice")).value();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(sender->same_entry(*entry));
  EXPECT_EQ(entry->best_envelope_version(), kEnvelopeVersionENV0);

  // The network manager's recording of the flow lands on the entry.
  sender->record_last_flow(flow_of(ProtocolType::TCP), 5);
  EXPECT_EQ(entry->last_flow(Sequencing::EnsureOrdered), flow_of(ProtocolType::TCP));
}

// A known recipient is relayed for whether or not its peer info names this
// node as its relay: a node that has just moved to another relay is still
// reached through this one by peers holding its older peer info.
TEST_F(RealNodeRefReceive, RelaysForAKnownEntryWithOrWithoutThisNodeAsItsRelay) {
  const Flow tcp = flow_of(ProtocolType::TCP);
  auto carol = table->add(id("carol"));
  EXPECT_FALSE(receive_real(testing::shared(envelope("alice", "carol", Buf(10, 2))), tcp));
  settle_relays();
  ASSERT_EQ(transport->sent().size(), 1u);

  carol->update_signed_node_info(RoutingDomain::PublicInternet, relayed_peer_info("carol", id("bob")), 5);
  EXPECT_FALSE(receive_real(testing::shared(envelope("alice", "carol", Buf(10, 3))), tcp));
  settle_relays();
  auto sent = transport->sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.node, id("carol"));
    EXPECT_EQ(s.sequencing, Sequencing::EnsureOrdered);
  }
}

}  // namespace
}  // namespace lumerk::real_node_ref_test
