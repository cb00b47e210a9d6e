#include <gtest/gtest.h>

#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_tools/log.h"

namespace lumerk::entry_peer_info_test {
namespace {

using namespace lumerk::testing;

Signature sig() { return Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 0x44))); }

SharedPeerInfo peer(RoutingDomain d, NodeInfo info, bool signed_ = true, uint8_t id = 0x21) {
  return std::make_shared<const PeerInfo>(d, NodeIdGroup::typed_group_from_value(node_id(id)), std::move(info),
                                          std::vector<uint8_t>{1, 2, 3},
                                          signed_ ? std::vector<Signature>{sig()} : std::vector<Signature>{});
}

NodeInfo info_with(std::vector<DialInfoDetail> details, Timestamp ts, std::vector<EnvelopeVersion> env = {kEnv0},
                   std::vector<RelayInfo> relays = {}) {
  return NodeInfo::create(ts, std::move(env), {CryptoInfo::lmk0(BarePublicKey(std::vector<uint8_t>(32, 0x21)))}, {},
                          ProtocolTypeSet::all(), AddressTypeSet::all(), std::move(details), std::move(relays));
}

RelayInfo relay(uint8_t id, const char* address) {
  return RelayInfo::create(1, {node_id(id)}, ProtocolTypeSet::all(), AddressTypeSet::all(), {udp(address)},
                           RelayKind::Inbound);
}

Flow flow(ProtocolType p, const char* remote) { return Flow{PeerAddress{p, sa(remote)}, std::nullopt}; }

// Makes the entry Dead (unreachable again and again), so that a revival shows.
void kill(BucketEntryInner& e) {
  for (uint32_t i = 0; i < BucketEntryInner::kUnreachableDeadCount; ++i) e.record_node_unreachable();
}

TEST(EntryPeerInfo, InstallTable) {
  const Timestamp now = 1'000'000'000;
  BucketEntryInner e(node_id(0x21), 1);
  const auto pi = RoutingDomain::PublicInternet;
  const SharedPeerInfo first = peer(pi, info_with({udp("192.0.2.1:5150")}, 100));

  EXPECT_FALSE(e.update_signed_node_info(pi, first, now));  // nothing held before: no change
  EXPECT_EQ(e.peer_info(pi), first);
  EXPECT_TRUE(e.updated_since_last_network_change());

  // Older: nothing happens, not even a revival.
  kill(e);
  EXPECT_FALSE(e.update_signed_node_info(pi, peer(pi, info_with({udp("192.0.2.9:1")}, 50)), now));
  EXPECT_EQ(e.peer_info(pi), first);
  EXPECT_EQ(e.state(now), BucketEntryState::Dead);

  // The same one after a network change revives once.
  e.set_updated_since_last_network_change(false);
  EXPECT_FALSE(e.update_signed_node_info(pi, peer(pi, info_with({udp("192.0.2.1:5150")}, 100)), now));
  EXPECT_NE(e.state(now), BucketEntryState::Dead);
  kill(e);
  EXPECT_FALSE(e.update_signed_node_info(pi, peer(pi, info_with({udp("192.0.2.1:5150")}, 100)), now));
  EXPECT_EQ(e.state(now), BucketEntryState::Dead);

  // A newer one always revives.
  EXPECT_FALSE(e.update_signed_node_info(pi, peer(pi, info_with({udp("192.0.2.1:5150")}, 150)), now));
  EXPECT_NE(e.state(now), BucketEntryState::Dead);

  // Newer with the same content: every flow stays.
  e.set_last_flow(flow(ProtocolType::UDP, "192.0.2.1:5150"), 10);
  e.set_last_flow(flow(ProtocolType::TCP, "192.0.2.1:5150"), 30);
  e.set_last_flow(flow(ProtocolType::WS, "192.0.2.1:5150"), 20);
  e.contact_method_failures_mut()[ContactMethod(ContactMethod::Direct{udp("192.0.2.1:5150").dial_info})] = 5;
  EXPECT_FALSE(e.update_signed_node_info(pi, peer(pi, info_with({udp("192.0.2.1:5150")}, 200)), now));
  EXPECT_EQ(e.last_flows().size(), 3u);
  EXPECT_EQ(e.contact_method_failures().size(), 1u);

  // Newer with another relay (a node behind a NAT moving to a new relay):
  // a change, so the failures go, but the node is reached where it was and
  // every flow stays (an ordered question still finds the stream flow).
  EXPECT_TRUE(e.update_signed_node_info(
      pi, peer(pi, info_with({udp("192.0.2.1:5150")}, 250, {kEnv0}, {relay(0x31, "192.0.2.31:5150")})), now));
  EXPECT_EQ(e.last_flows().size(), 3u);
  EXPECT_TRUE(e.contact_method_failures().empty());
  EXPECT_TRUE(e.update_signed_node_info(
      pi, peer(pi, info_with({udp("192.0.2.1:5150")}, 260, {kEnv0}, {relay(0x32, "192.0.2.32:5150")})), now));
  EXPECT_EQ(e.last_flows().size(), 3u);
  // A flow to the relay (what a send through it leaves) goes once the node
  // leaves that relay: the relay would drop what it carried for the node.
  e.set_last_flow(flow(ProtocolType::UDP, "192.0.2.32:5150"), 25);
  EXPECT_FALSE(e.update_signed_node_info(
      pi, peer(pi, info_with({udp("192.0.2.1:5150")}, 270, {kEnv0}, {relay(0x32, "192.0.2.32:5150")})), now));
  EXPECT_EQ(e.last_flows().size(), 3u);
  EXPECT_TRUE(e.update_signed_node_info(
      pi, peer(pi, info_with({udp("192.0.2.1:5150")}, 280, {kEnv0}, {relay(0x33, "192.0.2.33:5150")})), now));
  EXPECT_EQ(e.last_flows().size(), 2u);
  EXPECT_FALSE(e.last_flow({ProtocolType::UDP, AddressType::IPV4}));

  // Newer with new dial info: the newest flow alone stays, failures go.
  e.contact_method_failures_mut()[ContactMethod(ContactMethod::Direct{udp("192.0.2.1:5150").dial_info})] = 5;
  EXPECT_TRUE(e.update_signed_node_info(pi, peer(pi, info_with({tcp("192.0.2.2:5150")}, 300)), now));
  ASSERT_EQ(e.last_flows().size(), 1u);
  EXPECT_EQ(e.last_flows().begin()->second.flow.protocol_type(), ProtocolType::TCP);
  EXPECT_TRUE(e.contact_method_failures().empty());

  // An unsigned one, however new, leaves the signed one in place (and
  // revives nothing).
  kill(e);
  const SharedPeerInfo held = e.peer_info(pi);
  EXPECT_FALSE(e.update_signed_node_info(pi, peer(pi, info_with({tcp("192.0.2.2:5150")}, 900), false), now));
  EXPECT_EQ(e.peer_info(pi), held);
  EXPECT_EQ(e.state(now), BucketEntryState::Dead);

  // An unsigned peer info is replaced by any one, without counting as a change.
  const auto ln = RoutingDomain::LocalNetwork;
  e.update_signed_node_info(ln, peer(ln, info_with({udp("10.0.0.1:1")}, 500), false), now);
  EXPECT_FALSE(e.update_signed_node_info(ln, peer(ln, info_with({udp("10.0.0.2:1")}, 10)), now));
  EXPECT_EQ(e.peer_info(ln)->node_info().timestamp(), 10u);
}

TEST(EntryPeerInfo, EnvelopeVersions) {
  BucketEntryInner e(node_id(0x21), 1);
  EXPECT_FALSE(e.best_envelope_version());
  e.update_signed_node_info(RoutingDomain::PublicInternet,
                            peer(RoutingDomain::PublicInternet, info_with({}, 1, {kEnv0, kEnv0})), 5);
  EXPECT_EQ(e.envelope_support(), std::vector<EnvelopeVersion>{kEnv0});
  EXPECT_EQ(e.best_envelope_version(), kEnv0);

  log::ScopedCapture capture;
  e.add_envelope_version({'E', 'N', 'V', '1'});
  e.add_envelope_version(kEnv0);
  EXPECT_EQ(e.envelope_support(), std::vector<EnvelopeVersion>{kEnv0});
  const auto errors = capture->matching(log::Level::Error, "rtab");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "attempt to add invalid envelope version: ENV1");
}

TEST(EntryPeerInfo, FlowsAndSenderInfo) {
  BucketEntryInner e(node_id(0x21), 1);
  const Flow u4 = flow(ProtocolType::UDP, "192.0.2.1:5150");
  const Flow t6 = flow(ProtocolType::TCP, "[2001:db8::1]:5150");
  EXPECT_EQ(e.set_last_flow(u4, 7), std::pair(node_id(0x21), u4));
  e.set_last_flow(t6, 8);
  EXPECT_EQ(e.last_flow({ProtocolType::UDP, AddressType::IPV4})->seen_ts, 7u);

  e.clear_last_flows(DialInfoFilter{{ProtocolType::TCP}, AddressTypeSet::all()});
  EXPECT_FALSE(e.last_flow({ProtocolType::TCP, AddressType::IPV6}));
  EXPECT_TRUE(e.last_flow({ProtocolType::UDP, AddressType::IPV4}));
  e.clear_last_flows(DialInfoFilter::all());
  EXPECT_TRUE(e.last_flows().empty());

  // Punished: the flow is handed back but not remembered.
  e.set_punishment(PunishmentReason::Manual);
  EXPECT_EQ(e.set_last_flow(u4, 9).second, u4);
  EXPECT_TRUE(e.last_flows().empty());

  const LastSenderInfoKey key{RoutingDomain::PublicInternet, ProtocolType::UDP, AddressType::IPV4};
  EXPECT_FALSE(e.set_last_sender_info(key, {sa("203.0.113.1:1")}));
  EXPECT_FALSE(e.set_last_sender_info(key, {sa("203.0.113.1:1")}));  // equal: nothing handed back
  EXPECT_EQ(e.set_last_sender_info(key, {sa("203.0.113.2:1")}), SenderInfo{sa("203.0.113.1:1")});
}

TEST(EntryPeerInfo, ReadQueries) {
  BucketEntryInner e(node_id(0x21), 1);
  EXPECT_EQ(e.node_ids_if_without_own_dial_info(), e.node_ids());
  EXPECT_FALSE(e.has_any_dial_info());
  EXPECT_TRUE(e.peer_info_public_keys(RoutingDomain::PublicInternet).empty());

  const auto pi = RoutingDomain::PublicInternet;
  const auto ln = RoutingDomain::LocalNetwork;
  e.update_signed_node_info(pi, peer(pi, info_with({udp("192.0.2.1:5150"), tcp("192.0.2.1:5151")}, 10)), 5);
  e.update_signed_node_info(ln, peer(ln, info_with({udp("10.0.0.1:5150")}, 10), false), 5);
  EXPECT_TRUE(e.has_signed_peer_info(pi));
  EXPECT_FALSE(e.has_signed_peer_info(ln));
  EXPECT_TRUE(e.has_any_dial_info());
  EXPECT_FALSE(e.node_ids_if_without_own_dial_info());
  EXPECT_EQ(e.peer_info_best_public_key(pi), PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 0x21))));
  EXPECT_TRUE(e.node_ids_if_dialable_at(pi, {sa("192.0.2.1:5151")}));
  EXPECT_FALSE(e.node_ids_if_dialable_at(pi, {sa("192.0.2.1:1")}));
  EXPECT_FALSE(e.node_ids_if_dialable_at(ln, {sa("192.0.2.1:5151")}));

  // Both domains present: LocalNetwork is the entry's domain.
  EXPECT_EQ(e.peer_info_routing_domain(RoutingDomainSet::all()), ln);
  EXPECT_EQ(e.peer_info_routing_domain(RoutingDomainSet{pi}), pi);

  const auto tcp_only = [](const DialInfoDetail& d) { return d.dial_info.protocol_type() == ProtocolType::TCP; };
  EXPECT_EQ(e.first_dial_info_detail_in_domains(RoutingDomainSet::all(), {}, tcp_only), tcp("192.0.2.1:5151"));
  EXPECT_EQ(e.first_dial_info_detail_in_domains(RoutingDomainSet::all(), {}, [](auto&) { return true; }),
            udp("10.0.0.1:5150"));

  // Our node info as the node last acknowledged it.
  const SharedPeerInfo own = peer(pi, info_with({}, 77), true, 0x55);
  EXPECT_FALSE(e.has_seen_our_node_info_ts(pi, own));
  e.domain_info(pi).last_seen_our_node_info_ts = 77;
  EXPECT_TRUE(e.has_seen_our_node_info_ts(pi, own));
  EXPECT_FALSE(e.has_seen_our_node_info_ts(pi, nullptr));
}

// The node-reference forms: the table's flow domain and the live check.
TEST(NodeRefQueries, FlowListAndDomain) {
  ScopedManualClock clock;
  auto own = std::make_shared<OwnPeerInfoDouble>();
  RoutingTableParts parts;
  parts.routing_domain_for_flow = [](const Flow& f) -> std::optional<RoutingDomain> {
    if (f.remote.socket_address.address.to_string().starts_with("10.")) return RoutingDomain::LocalNetwork;
    return RoutingDomain::PublicInternet;
  };
  parts.has_connection = [](const Flow& f) { return f.remote.socket_address.port != 9; };
  auto rt = RoutingTable::create(
      {std::make_shared<Crypto>(std::make_shared<ComponentDirectory>()), own, {}, {}, std::move(parts)});
  rt->set_own_identity(NodeIdGroup::typed_group_from_value(NodeId(kCryptoKindLMK0, BareNodeId(own_id_bytes()))), {},
                       {});
  NodeRef n(rt->weak(), TableFixture::add_to(*rt, id_near_own(0, 0x80)));

  const Timestamp now = raw_timestamp();
  n.set_last_flow(flow(ProtocolType::UDP, "10.0.0.5:5150"), now);
  n.set_last_flow(flow(ProtocolType::TCP, "192.0.2.5:9"), now - 10);  // its connection is gone
  n.set_last_flow(flow(ProtocolType::WS, "[2001:db8::5]:5150"), now - 20);
  n.set_last_flow(flow(ProtocolType::UDP, "[2001:db8::5]:5150"), now - 30'000'000);  // too old to be live

  auto protocols = [](const std::vector<LastFlow>& flows) {
    std::vector<ProtocolType> out;
    for (const auto& f : flows) out.push_back(f.flow.protocol_type());
    return out;
  };
  using P = ProtocolType;
  EXPECT_EQ(protocols(n.last_flows({}, false)), (std::vector<P>{P::TCP, P::WS, P::UDP, P::UDP}));
  EXPECT_EQ(n.last_flows({}, false)[2].seen_ts, now);  // newest first within UDP
  EXPECT_EQ(protocols(n.last_flows({}, true)), (std::vector<P>{P::WS, P::UDP}));
  EXPECT_EQ(protocols(n.last_flows(NodeRefFilter{}.with_routing_domain(RoutingDomain::LocalNetwork), false)),
            std::vector<P>{P::UDP});
  // The table knows the connections: the last flow is a live one.
  EXPECT_EQ(n.last_flow(Sequencing::EnsureOrdered)->protocol_type(), P::WS);
  EXPECT_EQ(n.last_flow(NodeRefFilter{}.with_routing_domain(RoutingDomain::LocalNetwork), Sequencing::PreferOrdered)
                ->protocol_type(),
            P::UDP);

  // No peer info: the entry's domain comes from its flows, LocalNetwork first.
  EXPECT_EQ(n.best_routing_domain(RoutingDomainSet::all()), RoutingDomain::LocalNetwork);
  EXPECT_EQ(n.best_routing_domain(RoutingDomainSet{RoutingDomain::PublicInternet}), RoutingDomain::PublicInternet);

  // Bytes moved count in the table's own totals too.
  n.stats_message_sent(now, 100, true, {P::UDP, AddressType::IPV4});
  n.stats_message_rcvd(now, 40, {P::UDP, AddressType::IPV4});
  rt->with_self_transfer_stats([](const TransferStatsAccounting& a, const TransferStatsDownUp&) {
    EXPECT_EQ(a.current_transfer.up, 100u);
    EXPECT_EQ(a.current_transfer.down, 40u);
  });
  EXPECT_EQ(n.operate([](const BucketEntryInner& e) { return e.rpc_stats().messages_sent; }), 1u);
}

}  // namespace
}  // namespace lumerk::entry_peer_info_test
