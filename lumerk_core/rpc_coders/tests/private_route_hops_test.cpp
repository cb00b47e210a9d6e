// The first hop of a private route and its text form, over every kind of
// hops and route node.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/rpc_coders/private_safety_route.h"

namespace lumerk::private_route_hops_test {
namespace {

std::vector<uint8_t> filled(std::size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

SharedPeerInfo peer_info_with(NodeId id) {
  NodeInfo info = NodeInfo::create(10, {}, {}, {}, ProtocolTypeSet::all(), AddressTypeSet::all(), {}, {});
  return std::make_shared<const PeerInfo>(RoutingDomain::PublicInternet, NodeIdGroup::typed_group_from_value(id),
                                          std::move(info), std::vector<uint8_t>{1}, std::vector<Signature>{});
}

TEST(PrivateRouteHops, FirstHopIdAndText) {
  const PublicKey key(kCryptoKindLMK0, BarePublicKey(filled(32, 1)));
  const NodeId hop_id(kCryptoKindLMK0, BareNodeId(filled(32, 2)));
  const NodeId foreign_id(CryptoKind::from_chars("ABCD"), BareNodeId(filled(32, 3)));
  const RouteHopData data{Nonce(filled(24, 5)), filled(48, 9)};
  struct Case {
    const char* name;
    PrivateRouteHops hops;
    std::optional<NodeId> first_hop;
    std::string hops_text;
  };
  const Case cases[] = {
      {"node id", {RouteHop{RouteNode::node_id(hop_id), data}}, hop_id, "->" + hop_id.to_string()},
      {"peer info",
       {RouteHop{RouteNode::peer_info(peer_info_with(hop_id)), std::nullopt}},
       hop_id,
       "->" + hop_id.to_string()},
      // From another node: no id of the route's kind is no first hop, not
      // a stop.
      {"peer info without the route's kind",
       {RouteHop{RouteNode::peer_info(peer_info_with(foreign_id)), data}},
       std::nullopt,
       "->None"},
      {"hop data", {data}, std::nullopt, "->?"},
      {"empty", {PrivateRouteHops::Empty{}}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const PrivateRoute route{key, c.hops};
    EXPECT_EQ(route.first_hop_id(), c.first_hop) << c.name;
    EXPECT_EQ(route.display_text(), "PR(" + key.to_string() + "+" + c.hops_text + ")") << c.name;
  }
}

}  // namespace
}  // namespace lumerk::private_route_hops_test
