// The own peer info: its cache, its clock, its relays, its signatures and
// the errors of signing.
#include <gtest/gtest.h>

#include "lumerk_core/routing_table/routing_domains/own_peer_info.h"
#include "lumerk_core/routing_table/routing_domains/tests/controller_fixture.h"
#include "lumerk_core/rpc_coders/peer_info_coder.h"
#include "lumerk_core/rpc_coders/tests/routing_table_double.h"

namespace lumerk::testing::own_peer_info_test {
namespace {

RelayCompilation compilation_of(std::vector<RoutingDomainRelay> relays) {
  return {std::make_shared<const RelayRequirements>(),
          std::make_shared<const std::vector<RoutingDomainRelay>>(std::move(relays))};
}

// A relay record of a new entry, with `details` recorded for it.
RoutingDomainRelay relay_record(const ControllerFixture& f, uint8_t fill, std::vector<DialInfoDetail> details) {
  NodeRef node(f.table.rt->weak(), f.table.add(id_near_own(0, fill)));
  RoutingDomainRelay relay = RoutingDomainRelay::create(RoutingDomain::PublicInternet, node, RelayKind::Outbound);
  relay.dial_info_details = std::move(details);
  return relay;
}

void give_peer_info(const RoutingDomainRelay& relay, NodeInfo node_info) {
  const NodeRef& node = relay.relay_node.node_ref();
  auto peer_info = std::make_shared<const PeerInfo>(RoutingDomain::PublicInternet, node.node_ids(),
                                                    std::move(node_info), std::vector<uint8_t>{},
                                                    std::vector<Signature>{});
  node.operate_mut([&](BucketEntryInner& e) { e.domain_info(RoutingDomain::PublicInternet).peer_info = peer_info; });
}

SharedPeerInfo current(const ControllerFixture& f, RoutingDomain d = RoutingDomain::PublicInternet) {
  return f.controllers->get_current_peer_info(d);
}

TEST(OwnPeerInfoTest, IsSignedByTheNodeKeyAndDecodesBackToTheSameNodeInfo) {
  ControllerFixture f;
  f.edit(RoutingDomain::PublicInternet, [](RoutingDomainEditor& e) {
    e.add_dial_info_detail(udp("198.51.99.7:5150"));
    e.set_network_config({ProtocolTypeSet::all(), {ProtocolType::UDP}, AddressTypeSet::all(), {}});
  });
  const SharedPeerInfo info = current(f);
  const PublicKey key = key_pair_public(f.key_pair);
  EXPECT_EQ(info->node_ids(), NodeIdGroup::typed_group_from_value(NodeId(kCryptoKindLMK0, BareNodeId(key.bytes()))));
  EXPECT_EQ(info->node_info().envelope_support(), std::vector<EnvelopeVersion>{kEnv0});
  ASSERT_EQ(info->node_info().crypto_info_list().size(), 1u);
  EXPECT_EQ(info->node_info().crypto_info_list()[0].typed_public_key(), key);
  EXPECT_EQ(info->node_info().outbound_protocols(), ProtocolTypeSet::all());  // not the inbound ones
  ASSERT_EQ(info->signatures().size(), 1u);

  RoutingTableDouble coders_table;
  const auto verified = verify_peer_info(coders_table, *f.crypto, RoutingDomain::PublicInternet,
                                         info->node_info_message(),
                                         SignatureGroup::typed_group_from_list(info->signatures()));
  ASSERT_TRUE(verified) << verified.error().to_string();
  ASSERT_TRUE(*verified);
  EXPECT_EQ((*verified)->node_info(), info->node_info());
  EXPECT_EQ((*verified)->node_ids(), info->node_ids());

  auto tampered = info->node_info_message();
  tampered.back() ^= 1;
  EXPECT_FALSE(verify_peer_info(coders_table, *f.crypto, RoutingDomain::PublicInternet, tampered,
                                SignatureGroup::typed_group_from_list(info->signatures())));
}

TEST(OwnPeerInfoTest, IsSharedUntilClearedAndItsClockNeverGoesBack) {
  ControllerFixture f;
  const SharedPeerInfo first = current(f);
  EXPECT_EQ(current(f), first);  // the same object: one build, one signature

  f.table.clock->set_wall_us(1'000'000);  // the clock set back by the user
  f.controller(RoutingDomain::PublicInternet).detail([](const RoutingDomainDetail& d) { d.clear_caches(); });
  const SharedPeerInfo rebuilt = current(f);
  EXPECT_NE(rebuilt, first);
  EXPECT_GE(rebuilt->node_info().timestamp(), first->node_info().timestamp());
}

TEST(OwnPeerInfoTest, RelaysAreCutToDirectDetailsAndThoseWithoutAPeerInfoAreLeftOut) {
  ControllerFixture f;
  RoutingDomainRelay absent = relay_record(f, 0x01, {udp("198.51.99.8:5150")});
  RoutingDomainRelay restricted = relay_record(
      f, 0x02,
      {udp("198.51.99.9:5150", DialInfoClass::Blocked), udp("198.51.99.9:5151", DialInfoClass::PortRestrictedNAT),
       udp("198.51.99.9:5152", DialInfoClass::AddressRestrictedNAT)});
  RoutingDomainRelay mixed = relay_record(f, 0x04,
                                          {udp("198.51.99.10:5151", DialInfoClass::Mapped),
                                           udp("198.51.99.10:5150", DialInfoClass::Blocked), tcp("198.51.99.10:5150")});
  // The relay's own node info lists other details: those of the record count.
  give_peer_info(restricted, node({udp("203.0.113.1:1")}, {}, 77));
  give_peer_info(mixed, node({}, {}, 88));
  f.edit(RoutingDomain::PublicInternet, [&](RoutingDomainEditor& e) {
    e.set_relay_compilation(compilation_of({absent, restricted, mixed}));
  });
  f.clear_log();

  const auto& relays = current(f)->node_info().relay_info_list();
  ASSERT_EQ(relays.size(), 2u);
  const auto& by_time = relays[0].timestamp() == 77 ? relays : std::vector<RelayInfo>{relays[1], relays[0]};
  EXPECT_TRUE(by_time[0].dial_info_detail_list().empty());
  EXPECT_EQ(by_time[0].node_ids(), restricted.relay_node.node_ref().node_ids().items);
  EXPECT_EQ(by_time[0].relay_kind(), RelayKind::Outbound);
  EXPECT_EQ(texts(by_time[1].dial_info_detail_list()),
            (std::vector<std::string>{"Direct:tcp|198.51.99.10:5150", "Mapped:udp|198.51.99.10:5151"}));
  EXPECT_EQ(
      f.rtab(log::Level::Debug),
      std::vector<std::string>{"not including relay node " + absent.relay_node.node_ref().node_ids().typed_group_fmt() +
                               " in peer info for routing domain PublicInternet"});
}

TEST(OwnPeerInfoTest, SigningRefusesANodeInfoWithoutKeysOrWithoutTheSecret) {
  ControllerFixture f;
  const SecretKeyGroup secrets = SecretKeyGroup::typed_group_from_value(key_pair_secret(f.key_pair));
  const auto keyless = sign_peer_info(*f.table.rt, *f.crypto, RoutingDomain::LocalNetwork, secrets, node({}));
  ASSERT_FALSE(keyless);
  EXPECT_EQ(std::string(keyless.error().message()).rfind("no public keys for peer info (LocalNetwork)\n", 0), 0u)
      << keyless.error().to_string();

  const PublicKey key = key_pair_public(f.key_pair);
  const NodeInfo keyed = NodeInfo::create(1, {kEnv0}, {CryptoInfo::lmk0(key.value())}, {}, {}, {}, {}, {});
  const auto no_secret = sign_peer_info(*f.table.rt, *f.crypto, RoutingDomain::PublicInternet, {}, keyed);
  ASSERT_FALSE(no_secret);
  EXPECT_EQ(std::string(no_secret.error().message()), "secret key not found for public key: " + key.to_string());

  const auto signed_info = sign_peer_info(*f.table.rt, *f.crypto, RoutingDomain::PublicInternet, secrets, keyed);
  ASSERT_TRUE(signed_info);
  EXPECT_EQ(signed_info->signatures().size(), 1u);
}

}  // namespace
}  // namespace lumerk::testing::own_peer_info_test
