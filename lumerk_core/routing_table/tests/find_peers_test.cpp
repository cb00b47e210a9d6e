// The peers a node hands out in find-node and DHT answers, the closeness
// check of DHT answers, and route hops as references into a real table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/routing_table/tests/routing_table_domains_double.h"
#include "lumerk_core/routing_table/tests/selection_fixture.h"
#include "lumerk_tools/log.h"

namespace lumerk::find_peers_test {
namespace {

using testing::EntrySpec;
using testing::sample_peer_info;
using testing::seeded_id;
using testing::Want;

const Capability kDht = Capability::from_chars("DHTV");
constexpr RoutingDomain kPub = RoutingDomain::PublicInternet;

std::vector<NodeId> ids_of(const std::vector<SharedPeerInfo>& peers) {
  std::vector<NodeId> out;
  for (const SharedPeerInfo& p : peers) out.push_back(p->node_ids().typed_group_get(kCryptoKindLMK0).value());
  return out;
}

SharedPeerInfo peer_of(const NodeId& id) { return sample_peer_info(NodeIdGroup::typed_group_from_value(id), kPub); }

class FindPeers : public ::testing::Test, public testing::SelectionFixture {
 protected:
  // Own id with byte 0 flipped by `mask`: farther from the own id for a
  // higher bit.
  static NodeId away(uint8_t mask, uint8_t last = 0) { return testing::id_near_own(0, mask, last); }
};

TEST_F(FindPeers, FindNodeAnswersTakeLiveSignedCapablePeersAndTheNodeWhenPublished) {
  make({
      {away(0x01), Want::Initial, {kPub}, true, {kDht}},
      {away(0x02), Want::Unreliable, {kPub}, true, {kDht}},
      {away(0x04), Want::Reliable, {kPub}, true, {kDht}},
      {away(0x08), Want::Dead, {kPub}, true, {kDht}},
      {away(0x10), Want::Reliable, {kPub}, true, {}},                             // lacks the capability
      {away(0x20), Want::Reliable, {RoutingDomain::LocalNetwork}, true, {kDht}},  // other domain
      {away(0x40), Want::Reliable, {kPub}, false, {kDht}},                        // only an unsigned peer info
  });
  const HashCoordinate at_own = hash_coordinate_of(own_id());
  // Not published: never the node itself.
  EXPECT_EQ(ids_of(rt->find_peers_for_find_node(kPub, at_own, {kDht})),
            (std::vector<NodeId>{away(0x04), away(0x01), away(0x02)}));
  // Published but without the capability: still not.
  own_peer_info->public_internet = sample_peer_info(NodeIdGroup::typed_group_from_value(own_id()), kPub, {});
  EXPECT_EQ(ids_of(rt->find_peers_for_find_node(kPub, at_own, {kDht})).size(), 3u);
  // Published and capable: placed by the same order (after the Reliable).
  own_peer_info->public_internet = sample_peer_info(NodeIdGroup::typed_group_from_value(own_id()), kPub, {kDht});
  const auto with_own = rt->find_peers_for_find_node(kPub, at_own, {kDht});
  EXPECT_EQ(ids_of(with_own), (std::vector<NodeId>{away(0x04), own_id(), away(0x01), away(0x02)}));
  EXPECT_EQ(with_own[1], own_peer_info->public_internet);
  // No capability asked: the one lacking it joins; the unsigned one never.
  EXPECT_EQ(ids_of(rt->find_peers_for_find_node(kPub, at_own, {})),
            (std::vector<NodeId>{away(0x04), away(0x10), own_id(), away(0x01), away(0x02)}));
}

TEST_F(FindPeers, AnswersHoldAtMostTheConfiguredCount) {
  std::vector<EntrySpec> specs;
  for (uint32_t i = 0; i < 30; ++i) specs.push_back({seeded_id(i), Want::Reliable, {kPub}, true, {}});
  make(specs);
  const std::size_t limit = internal_config().network.dht.max_find_node_count;
  EXPECT_EQ(rt->find_peers_for_find_node(kPub, hash_coordinate_of(seeded_id(77)), {}).size(), limit);
  // Far from the own id every peer is closer.
  std::vector<uint8_t> far = testing::own_id_bytes();
  far[0] ^= 0xFF;
  const auto closer = rt->find_closer_peers_for_key(kPub, HashCoordinate(kCryptoKindLMK0, BareHashCoordinate(far)), {});
  ASSERT_TRUE(closer.is_value());
  EXPECT_EQ(closer.value().size(), limit);
}

TEST_F(FindPeers, CloserPeersAreReliableSignedAndStrictlyCloserThanTheNode) {
  make({
      {away(0x80, 0x01), Want::Reliable, {kPub}, true, {kDht}},    // near the key
      {away(0x80, 0x02), Want::Unreliable, {kPub}, true, {kDht}},  // near, not Reliable
      {away(0x80, 0x04), Want::Reliable, {kPub}, false, {kDht}},   // near, unsigned
      {away(0x80, 0x08), Want::Reliable, {kPub}, true, {}},        // near, lacks the capability
      {away(0x01), Want::Reliable, {kPub}, true, {kDht}},          // nearer the node than the key
  });
  const HashCoordinate key = hash_coordinate_of(away(0x80));
  const auto got = rt->find_closer_peers_for_key(kPub, key, {kDht});
  ASSERT_TRUE(got.is_value());
  EXPECT_EQ(ids_of(got.value()), std::vector<NodeId>{away(0x80, 0x01)});

  // The own id as the key: nothing is strictly closer than 0, an empty value.
  const auto at_own = rt->find_closer_peers_for_key(kPub, hash_coordinate_of(own_id()), {});
  ASSERT_TRUE(at_own.is_value());
  EXPECT_TRUE(at_own.value().empty());

  // A kind the node holds no id of is the asker's fault.
  const auto foreign = rt->find_closer_peers_for_key(
      kPub, HashCoordinate(CryptoKind::from_chars("ABCD"), BareHashCoordinate(std::vector<uint8_t>(32, 1))), {});
  EXPECT_TRUE(foreign.is_invalid_message());
}

TEST(FindPeersCheck, CloserCheckOfAnswers) {
  const HashCoordinate near_key(kCryptoKindLMK0, BareHashCoordinate(std::vector<uint8_t>(32, 0)));
  std::vector<uint8_t> far_bytes(32, 0);
  far_bytes[0] = 0x10;
  const HashCoordinate far_key(kCryptoKindLMK0, BareHashCoordinate(far_bytes));
  auto peer_at = [](std::vector<uint8_t> b) { return peer_of(NodeId(kCryptoKindLMK0, BareNodeId(b))); };
  std::vector<uint8_t> at_far = far_bytes;  // exactly the far distance
  std::vector<uint8_t> nearer(32, 0);
  nearer[0] = 0x0F;
  std::vector<uint8_t> farther(32, 0);
  farther[0] = 0x10;
  farther[31] = 0x01;
  const SharedPeerInfo foreign = sample_peer_info(
      NodeIdGroup::typed_group_from_value(NodeId(CryptoKind::from_chars("ABCD"), BareNodeId(far_bytes))), kPub);

  const HashCoordinate other_kind(CryptoKind::from_chars("ABCD"), BareHashCoordinate(far_bytes));
  auto two_kinds = RoutingTable::check_peers_closer(other_kind, near_key, {});
  ASSERT_FALSE(two_kinds);
  EXPECT_EQ(two_kinds.error().to_string(), "keys all need the same cryptosystem");

  EXPECT_TRUE(RoutingTable::check_peers_closer(far_key, near_key, {}).value());
  EXPECT_TRUE(RoutingTable::check_peers_closer(far_key, near_key, {peer_at(nearer), peer_at(at_far)}).value());

  log::ScopedCapture capture;
  // The first farther peer ends the check: the foreign one after it is
  // never looked at.
  EXPECT_FALSE(
      RoutingTable::check_peers_closer(far_key, near_key, {peer_at(nearer), peer_at(farther), foreign}).value());
  const auto warns = capture->matching(log::Level::Warn, "rtab");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message.rfind("peer: LMK0:", 0), 0u);
  EXPECT_NE(warns[0].message.find("\n       cmp: Greater"), std::string::npos);

  auto missing = RoutingTable::check_peers_closer(far_key, near_key, {foreign});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "peers need to have a key with the same cryptosystem");
}

class RouteHopRefs : public ::testing::Test {
 protected:
  RouteHopRefs() {
    RoutingTableParts parts;
    parts.domains = domains;
    rt = RoutingTable::create(
        {std::make_shared<Crypto>(std::make_shared<ComponentDirectory>()), nullptr, {}, {}, std::move(parts)});
    rt->set_own_identity(
        NodeIdGroup::typed_group_from_value(own_id()),
        PublicKeyGroup::typed_group_from_value(PublicKey(kCryptoKindLMK0, BarePublicKey(testing::own_id_bytes()))),
        SecretKeyGroup::typed_group_from_value(
            SecretKey(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 0x66)))));
  }
  static NodeId own_id() { return NodeId(kCryptoKindLMK0, BareNodeId(testing::own_id_bytes())); }

  testing::ScopedManualClock clock;
  std::shared_ptr<testing::RoutingTableDomainsDouble> domains = std::make_shared<testing::RoutingTableDomainsDouble>();
  std::shared_ptr<RoutingTable> rt;
};

TEST_F(RouteHopRefs, IdsAreLookedUpAndPeerInfosRegistered) {
  log::ScopedCapture capture;
  // The own id: refused by the look-up, one debug line.
  EXPECT_FALSE(rt->node_ref_for_route_hop(own_id()));
  auto debug = capture->matching(log::Level::Debug, "rtab");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].message, "failed to look up route node: can't look up own node id in routing table");
  capture->clear();

  // Unknown: none, silently.
  const NodeId peer = seeded_id(3);
  EXPECT_FALSE(rt->node_ref_for_route_hop(peer));
  EXPECT_TRUE(capture->matching(log::Level::Debug, "rtab").empty());

  // A peer info: registered, then found by id too; the reference is
  // unfiltered.
  const SharedPeerInfo info = peer_of(peer);
  const auto registered = rt->node_ref_for_route_hop(info);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->best_node_id(), peer);
  const auto found = rt->node_ref_for_route_hop(peer);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->best_node_id(), peer);

  // An unsigned peer info is refused by the registration.
  capture->clear();
  const SharedPeerInfo unsigned_info =
      sample_peer_info(NodeIdGroup::typed_group_from_value(seeded_id(4)), kPub, {}, false);
  EXPECT_FALSE(rt->node_ref_for_route_hop(unsigned_info));
  debug = capture->matching(log::Level::Debug, "rtab");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].message.rfind("failed to register route node: ", 0), 0u);
}

}  // namespace
}  // namespace lumerk::find_peers_test
