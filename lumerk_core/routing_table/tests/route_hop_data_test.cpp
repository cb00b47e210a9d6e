#include <gtest/gtest.h>

#include "lumerk_core/routing_table/route_hop_data.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"

namespace lumerk::route_hop_data_test {
namespace {

using namespace lumerk::testing;

PublicKey key(uint8_t fill, CryptoKind kind = kCryptoKindLMK0) {
  return PublicKey(kind, BarePublicKey(std::vector<uint8_t>(32, fill)));
}

SharedPeerInfo peer(RoutingDomain d, uint8_t fill) {
  NodeInfo info = NodeInfo::create(10, {kEnv0}, {CryptoInfo::lmk0(BarePublicKey(std::vector<uint8_t>(32, fill)))}, {},
                                   ProtocolTypeSet::all(), AddressTypeSet::all(), {udp("192.0.2.1:1")}, {});
  return std::make_shared<const PeerInfo>(d, NodeIdGroup::typed_group_from_value(node_id(fill)), std::move(info),
                                          std::vector<uint8_t>{1}, std::vector<Signature>{});
}

TEST(RouteHopData, HopFromEntry) {
  BucketEntryInner e(node_id(0x21), 1);
  e.update_signed_node_info(RoutingDomain::LocalNetwork, peer(RoutingDomain::LocalNetwork, 0x21), 5);
  auto local_only = route_hop_data(e, kCryptoKindLMK0);
  ASSERT_FALSE(local_only);
  EXPECT_EQ(local_only.error().context(), "no hop public key for route hop");
  EXPECT_EQ(local_only.error().argument(), "crypto_kind");

  // A kind the entry has no id of fails first, whatever the peer infos.
  auto other = route_hop_data(e, CryptoKind::from_chars("ABCD"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().context(), "no hop node id for route hop");

  const SharedPeerInfo pi = peer(RoutingDomain::PublicInternet, 0x21);
  e.update_signed_node_info(RoutingDomain::PublicInternet, pi, 5);
  auto hop = route_hop_data(e, kCryptoKindLMK0);
  ASSERT_TRUE(hop);
  EXPECT_EQ(hop->node_id, node_id(0x21));
  EXPECT_EQ(hop->public_key, key(0x21));
  EXPECT_EQ(hop->peer_info, pi);
  EXPECT_EQ(peer_info_node_ids(pi), NodeIdGroup::typed_group_from_value(node_id(0x21)));
}

TEST(RouteHopData, CollisionKeysAndRoutes) {
  TableFixture f;
  NodeRef chosen(f.rt->weak(), f.add(id_near_own(0, 0x80)));
  EXPECT_TRUE(hop_candidate_collides({node_id(0x99), id_near_own(0, 0x80)}, {chosen}));
  EXPECT_FALSE(hop_candidate_collides({node_id(0x99)}, {chosen}));
  EXPECT_FALSE(hop_candidate_collides({id_near_own(0, 0x80)}, {}));
  EXPECT_TRUE(hop_public_keys(chosen, RoutingDomain::PublicInternet).empty());

  const SecretKey secret(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 0x01)));
  RouteSetKeys keys{{key(0x10)}, {}};
  auto missing_secret = route_set_secret_key(keys, key(0x10));
  ASSERT_FALSE(missing_secret);
  EXPECT_EQ(missing_secret.error().to_string(),
            "Internal: route set secret not found for key: " + key(0x10).to_string());
  EXPECT_EQ(route_set_secret_key(keys, key(0x11)).error().to_string(),
            "Internal: route set key not found: " + key(0x11).to_string());
  keys.secret_keys.push_back(secret);
  EXPECT_EQ(route_set_secret_key(keys, key(0x10)).value(), secret);

  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  EXPECT_EQ(preferred_route<int>({{key(0x20), a}, {key(0x10), b}}), b);
  EXPECT_EQ(preferred_route<int>({{key(0x10, CryptoKind::from_chars("ABCD")), a}}), nullptr);
  EXPECT_EQ(preferred_route<int>({}), nullptr);
  EXPECT_EQ(first_key(std::vector<PublicKey>{key(3), key(1)}), key(3));
  EXPECT_FALSE(first_key(std::vector<PublicKey>{}));
}

}  // namespace
}  // namespace lumerk::route_hop_data_test
