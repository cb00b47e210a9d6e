// The receive path over a real routing table: the senders it registers and
// the recipients it relays for are routing-table entries, reached through
// node references.
#include <gtest/gtest.h>

#include "lumerk_core/network_manager/envelopes/tests/receive_fixture.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {
namespace {

using testing::flow_of;
using Buf = std::vector<uint8_t>;

// The envelope layer's view of a real table whose own identity is `own`.
class TableRouting final : public EnvelopeRoutingTable {
 public:
  TableRouting(std::shared_ptr<Crypto> crypto, const KeyPair& own) : own_(own) {
    RoutingTableParts parts;
    parts.routing_domain_for_flow = [](const Flow&) { return std::optional(RoutingDomain::PublicInternet); };
    table = RoutingTable::create({std::move(crypto), nullptr, {}, {}, std::move(parts)});
    table->set_own_identity(NodeIdGroup::typed_group_from_value(own_id()),
                            PublicKeyGroup::typed_group_from_value(PublicKey(own.kind(), own.value().key)),
                            SecretKeyGroup::typed_group_from_value(key_pair_secret(own)));
  }
  NodeId own_id() const { return NodeId(own_.kind(), BareNodeId(own_.value().key.bytes())); }

  std::optional<NodeId> node_id(CryptoKind kind) const override {
    return kind == own_.kind() ? std::optional(own_id()) : std::nullopt;
  }
  std::optional<SecretKey> secret_key(CryptoKind kind) const override {
    return kind == own_.kind() ? std::optional(key_pair_secret(own_)) : std::nullopt;
  }
  bool matches_own_node_id(const NodeId& id) const override { return id == own_id(); }
  std::optional<RoutingDomain> routing_domain_for_flow(const Flow& flow) const override {
    return table->routing_domain_for_flow(flow);
  }
  Result<std::optional<NetworkNodeRefPtr>, std::string> lookup_node_ref(const NodeId& id) override {
    auto found = table->lookup_node_ref(id);
    if (!found) return err(found.error().to_string());
    if (!*found) return std::optional<NetworkNodeRefPtr>();
    return std::optional<NetworkNodeRefPtr>(std::make_shared<NodeRef>(std::move(**found)));
  }
  Result<NetworkNodeRefPtr, std::string> register_sender_node(RoutingDomain, const NodeId& id) override {
    if (auto known = lookup_node_ref(id); known && *known) return **known;
    return NetworkNodeRefPtr(add(id));
  }
  // A new entry in its bucket.
  std::shared_ptr<NodeRef> add(const NodeId& id) const {
    const BucketIndex index = table->calculate_bucket_index(id).value();
    SharedBucketEntry entry = table->with_inner_mut([&](RoutingTableInner& inner) {
      SharedBucketEntry e = inner.bucket_mut(index).add_new_entry(id.value());
      inner.insert_entry(e);
      return e;
    });
    return std::make_shared<NodeRef>(table->weak(), std::move(entry));
  }

  std::shared_ptr<RoutingTable> table;

 private:
  KeyPair own_;
};

class RealNodeRefReceive : public testing::ReceiveFixture {
 protected:
  EnvelopeReceiver real_receiver() {
    return EnvelopeReceiver(EnvelopeReceiverDeps{&network_lock, crypto, table, filter, rpc, hooks, bootstrap, relays,
                                                 receipts, network_key, relay_disabled});
  }
  bool receive_real(SharedBytes data, const Flow& flow) {
    auto r = rt.block_on(real_receiver().on_recv_envelope(std::move(data), flow));
    EXPECT_TRUE(r);
    return r && *r;
  }
  // A public-internet peer info of `who` whose one relay is `relay`.
  SharedPeerInfo relayed_peer_info(const char* who, const NodeId& relay) {
    const RelayInfo r = RelayInfo::create(1, {relay}, ProtocolTypeSet::all(), AddressTypeSet::all(), {},
                                          RelayKind::Inbound);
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

TEST_F(RealNodeRefReceive, RelaysForAnEntryWhosePeerInfoNamesThisNode) {
  const Flow tcp = flow_of(ProtocolType::TCP);
  auto carol = table->add(id("carol"));
  EXPECT_FALSE(receive_real(testing::shared(envelope("alice", "carol", Buf(10, 2))), tcp));
  settle_relays();
  EXPECT_TRUE(transport->sent().empty());

  carol->update_signed_node_info(RoutingDomain::PublicInternet, relayed_peer_info("carol", id("bob")), 5);
  EXPECT_FALSE(receive_real(testing::shared(envelope("alice", "carol", Buf(10, 3))), tcp));
  settle_relays();
  auto sent = transport->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].node, id("carol"));
  EXPECT_EQ(sent[0].sequencing, Sequencing::EnsureOrdered);
}

}  // namespace
}  // namespace lumerk
