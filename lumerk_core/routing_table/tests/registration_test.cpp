// Registration into a real table: from ids, from peer infos and from lists,
// the sender's domain, and the republication when a relay's peer info or
// ids change (with a routing-domain double).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/routing_table/tests/routing_table_domains_double.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_tools/log.h"

namespace lumerk::registration_test {
namespace {

using testing::id_near_own;
using testing::node;
using testing::udp;

class Registration : public ::testing::Test {
 protected:
  Registration() {
    RoutingTableParts parts;
    parts.domains = domains;
    rt = RoutingTable::create(
        {std::make_shared<Crypto>(std::make_shared<ComponentDirectory>()), nullptr, {}, {}, std::move(parts)});
    const NodeId own = own_id();
    rt->set_own_identity(
        NodeIdGroup::typed_group_from_value(own),
        PublicKeyGroup::typed_group_from_value(PublicKey(kCryptoKindLMK0, BarePublicKey(testing::own_id_bytes()))),
        SecretKeyGroup::typed_group_from_value(
            SecretKey(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 0x66)))));
  }
  static NodeId own_id() { return NodeId(kCryptoKindLMK0, BareNodeId(testing::own_id_bytes())); }

  // A peer info of `ids` in `domain`, signed (a placeholder signature)
  // unless `signed_` is false.
  static SharedPeerInfo peer(NodeIdGroup ids, NodeInfo info, RoutingDomain domain = RoutingDomain::PublicInternet,
                             bool signed_ = true) {
    std::vector<Signature> sigs;
    if (signed_) sigs.push_back(Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 1))));
    return std::make_shared<const PeerInfo>(domain, std::move(ids), std::move(info), std::vector<uint8_t>{1},
                                            std::move(sigs));
  }
  static SharedPeerInfo peer(const NodeId& id, NodeInfo info, RoutingDomain domain = RoutingDomain::PublicInternet,
                             bool signed_ = true) {
    return peer(NodeIdGroup::typed_group_from_value(id), std::move(info), domain, signed_);
  }
  std::size_t entries() const {
    return rt->with_inner([](const RoutingTableInner& inner) { return inner.entry_count(); });
  }

  testing::ScopedManualClock clock;
  std::shared_ptr<testing::RoutingTableDomainsDouble> domains = std::make_shared<testing::RoutingTableDomainsDouble>();
  std::shared_ptr<RoutingTable> rt;
};

const NodeId kPeer = id_near_own(0, 0x80);
const NodeId kOther = id_near_own(0, 0x40);
const NodeId kForeign(CryptoKind::from_chars("XXXX"), BareNodeId(std::vector<uint8_t>(32, 9)));

TEST_F(Registration, RefusalsCarryTheirReasons) {
  const NodeInfo reachable = node({udp("203.0.113.5:5150")});
  domains->own[RoutingDomain::PublicInternet] = peer(own_id(), node({udp("198.51.100.1:5150")}));
  struct Case {
    std::string name;
    std::function<std::string()> refusal;
    std::string text;
  };
  const std::string peer_group = NodeIdGroup::typed_group_from_value(kPeer).debug_text();
  const std::vector<Case> cases = {
      {"own ids",
       [&] { return rt->register_node_ids(NodeIdGroup::typed_group_from_value(own_id())).error().to_string(); },
       "can't register own node"},
      {"no id", [&] { return rt->register_node_ids(NodeIdGroup{}).error().to_string(); },
       "Can't create node with no node id"},
      {"only other kinds",
       [&] { return rt->register_node_ids(NodeIdGroup::typed_group_from_value(kForeign)).error().to_string(); },
       "Not registering node with no supported node ids"},
      {"own peer info",
       [&] { return rt->register_node_with_peer_info(peer(own_id(), reachable), false).error().to_string(); },
       "can't register own node id in routing table"},
      {"itself as relay",
       [&] {
         return rt
             ->register_node_with_peer_info(peer(kPeer, node({}, {testing::relay({udp("203.0.113.9:1")}, {kPeer})})),
                                            false)
             .error()
             .to_string();
       },
       "node can not be its own relay"},
      {"our own address",
       [&] {
         return rt->register_node_with_peer_info(peer(kPeer, node({udp("198.51.100.1:5150")})), false)
             .error()
             .to_string();
       },
       "can't register node " + peer_group + " because its dial info matches our own"},
      {"no signature",
       [&] {
         return rt->register_node_with_peer_info(peer(kPeer, reachable, RoutingDomain::PublicInternet, false), false)
             .error()
             .to_string();
       },
       "peerinfo for " + peer_group + " has no valid signature"},
      {"no dial info anywhere",
       [&] { return rt->register_node_with_peer_info(peer(kPeer, node({})), false).error().to_string(); },
       "peerinfo for " + peer_group + " not valid in the PublicInternet routing domain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.refusal(), c.text);
  }
  EXPECT_EQ(entries(), 0u);
  EXPECT_EQ(domains->republished, 0);
}

TEST_F(Registration, ThePeerInfoInstallsOnceAndAllowInvalidAdmitsAnUnsignedOne) {
  const SharedPeerInfo info = peer(kPeer, node({udp("203.0.113.5:5150")}));
  domains->relays[RoutingDomain::PublicInternet] = {NodeIdGroup::typed_group_from_value(kPeer)};

  auto first = rt->register_node_with_peer_info(info, false);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->filter().routing_domain_set, RoutingDomainSet{RoutingDomain::PublicInternet});
  EXPECT_EQ(first->node_ref().peer_info(RoutingDomain::PublicInternet), info);
  EXPECT_EQ(domains->republished, 1) << "a relay's new peer info";

  auto second = rt->register_node_with_peer_info(info, false);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->node_ref().same_entry(first->node_ref()));
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(domains->republished, 1) << "no change handling the second time";

  const SharedPeerInfo unsigned_info =
      peer(kOther, node({udp("203.0.113.6:5150")}), RoutingDomain::PublicInternet, false);
  EXPECT_FALSE(rt->register_node_with_peer_info(unsigned_info, false));
  auto admitted = rt->register_node_with_peer_info(unsigned_info, true);
  ASSERT_TRUE(admitted) << admitted.error().to_string();
  EXPECT_EQ(admitted->node_ref().peer_info(RoutingDomain::PublicInternet), unsigned_info);

  // A bootstrap record's unsigned peer info for a node already known by its
  // signed one (made later, so stamped later) leaves the signed one: it is
  // what the node's peers and route blobs must carry.
  const SharedPeerInfo from_record =
      peer(kPeer, node({udp("203.0.113.5:5150")}, {}, 1'000'000), RoutingDomain::PublicInternet, false);
  auto again = rt->register_node_with_peer_info(from_record, true);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->node_ref().peer_info(RoutingDomain::PublicInternet), info);

  auto by_id = rt->register_node_with_id(RoutingDomain::LocalNetwork, kPeer);
  ASSERT_TRUE(by_id);
  EXPECT_TRUE(by_id->node_ref().same_entry(first->node_ref()));
  EXPECT_EQ(by_id->filter().routing_domain_set, RoutingDomainSet{RoutingDomain::LocalNetwork});
}

TEST_F(Registration, AListKeepsTheGoodOnesAndLogsTheBadOnes) {
  log::ScopedCapture capture;
  std::vector<SharedPeerInfo> list = {peer(own_id(), node({udp("203.0.113.1:5150")})),
                                      peer(kPeer, node({udp("203.0.113.5:5150")})), peer(kOther, node({}))};
  const std::vector<NodeRef> refs = rt->register_nodes_with_peer_info_list(std::move(list));
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].best_node_id(), kPeer);
  std::vector<std::string> lines;
  for (const auto& r : capture->matching(log::Level::Debug, "rtab"))
    if (r.message.rfind("failed to register node with peer info from find node answer: ", 0) == 0)
      lines.push_back(r.message);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("not valid in the PublicInternet routing domain"), std::string::npos) << lines[0];
}

TEST_F(Registration, TheSendersDomainDependsOnWhereItArrived) {
  const PeerInfo info = *peer(kPeer, node({udp("192.168.1.5:5150")}));
  EXPECT_EQ(rt->sender_peer_info_routing_domain(RoutingDomain::LocalNetwork, info), RoutingDomain::LocalNetwork);
  EXPECT_EQ(rt->sender_peer_info_routing_domain(RoutingDomain::PublicInternet, info), RoutingDomain::PublicInternet);
  domains->valid = RoutingDomainSet{RoutingDomain::LocalNetwork};
  EXPECT_EQ(rt->sender_peer_info_routing_domain(RoutingDomain::PublicInternet, info), std::nullopt);
}

// A relay's entry gains an id of another kind: its peer info pair reaches
// the change handling, which republishes; the double's republication
// takes the inner lock for writing, as a purge does, so handling it under
// that lock would never return.
TEST_F(Registration, ANodeIdChangeOfARelayRepublishesOutsideTheInnerLock) {
  domains->relays[RoutingDomain::PublicInternet] = {NodeIdGroup::typed_group_from_value(kPeer)};
  ASSERT_TRUE(rt->register_node_with_peer_info(peer(kPeer, node({udp("203.0.113.5:5150")})), false));
  ASSERT_EQ(domains->republished, 1);
  int purges = 0;
  domains->on_republish = [&] { rt->with_inner_mut([&](RoutingTableInner&) { ++purges; }); };

  NodeIdGroup more = NodeIdGroup::typed_group_from_value(kPeer);
  more.typed_group_add(kForeign);
  auto changed = rt->register_node_ids(more);
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_EQ(changed->node_ids(), more);
  EXPECT_EQ(domains->republished, 2);
  EXPECT_EQ(purges, 1);
  EXPECT_EQ(entries(), 1u);

  // The same ids again change nothing.
  ASSERT_TRUE(rt->register_node_ids(more));
  EXPECT_EQ(domains->republished, 2);
}

}  // namespace
}  // namespace lumerk::registration_test
