// The domain queries: which domain an address, a flow or a peer's node info
// belongs to, and the per-domain answers.
#include <gtest/gtest.h>

#include "lumerk_core/routing_table/routing_domains/tests/controller_fixture.h"

namespace lumerk::testing::queries_test {
namespace {

constexpr RoutingDomain kPI = RoutingDomain::PublicInternet;
constexpr RoutingDomain kLN = RoutingDomain::LocalNetwork;

// A node with a LAN address, IPv6 and IPv4 link-local addresses, and no
// interface in the shared 100.64/10 block.
struct QueriesFixture : ControllerFixture {
  QueriesFixture() {
    set_local_interfaces({if_v4("192.168.1.10", "255.255.255.0"), if_v4("169.254.5.5", "255.255.0.0"),
                          if_v6("fe80::1", "ffff:ffff:ffff:ffff::")});
  }
};

Flow flow(std::string_view remote, std::optional<std::string_view> local = std::nullopt) {
  Flow f{PeerAddress{ProtocolType::UDP, sa(remote)}, std::nullopt};
  if (local) f.local = sa(*local);
  return f;
}

TEST(RoutingDomainQueriesTest, FlowsTakeTheirDomainFromBothEnds) {
  QueriesFixture f;
  struct Case {
    const char* what;
    Flow flow;
    std::optional<RoutingDomain> expected;
  };
  const std::vector<Case> cases = {
      {"global remote, no local", flow("198.51.99.7:5150"), kPI},
      {"LAN remote, no local", flow("192.168.1.20:5150"), kLN},
      {"private remote in no network of ours", flow("10.9.9.9:5150"), std::nullopt},
      {"global remote seen on a private local", flow("198.51.99.7:5150", "192.168.1.10:5150"), kPI},
      {"private remote seen on a global local", flow("192.168.1.20:5150", "198.51.99.1:5150"), kPI},
      // Looking at these locals would give no domain (100.64/10: no
      // interface) or the public internet (2002::/16).
      {"local 100.64.0.1 is not looked at", flow("198.51.99.7:5150", "100.64.0.1:5150"), kPI},
      {"local 2002::1 is not looked at", flow("[fe80::2]:5150", "[2002::1]:5150"), kLN},
      {"link-local on both ends (IPv4)", flow("169.254.5.6:5150", "169.254.5.5:5150"), kLN},
      {"link-local on both ends (IPv6)", flow("[fe80::2]:5150", "[fe80::1]:5150"), kLN},
      {"local in no network of ours", flow("198.51.99.7:5150", "10.9.9.9:5150"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(f.controllers->routing_domain_for_flow(c.flow), c.expected) << c.what;
  EXPECT_EQ(f.controllers->routing_domain_for_address(sa("192.168.1.99:1").address), kLN);
  EXPECT_EQ(f.controllers->routing_domain_for_address(sa("192.168.2.1:1").address), std::nullopt);
}

TEST(RoutingDomainQueriesTest, NodeInfoIsValidOnlyWhereEveryDialInfoIs) {
  QueriesFixture f;
  struct Case {
    const char* what;
    NodeInfo node_info;
    RoutingDomainSet expected;
  };
  const std::vector<Case> cases = {
      {"no dial info", node({}), {}},
      {"global only", node({udp("198.51.99.7:5150")}), {kPI}},
      {"LAN only", node({udp("192.168.1.20:5150")}), {kLN}},
      {"global and LAN", node({udp("198.51.99.7:5150"), udp("192.168.1.20:5150")}), {}},
      {"LAN with a global relay", node({udp("192.168.1.20:5150")}, {relay({udp("198.51.99.8:5150")})}), {}},
      {"relay dial info alone", node({}, {relay({udp("198.51.99.8:5150")})}), {kPI}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(f.controllers->routing_domains_for_peer_info(c.node_info), c.expected) << c.what;
}

TEST(RoutingDomainQueriesTest, PerDomainAnswersComeFromTheDomainsState) {
  QueriesFixture f;
  const RoutingDomainNetworkConfig config{{ProtocolType::TCP}, {ProtocolType::UDP}, {AddressType::IPV4}, {}};
  f.edit(kPI, [&](RoutingDomainEditor& e) { e.set_network_config(config); });
  EXPECT_EQ(f.controllers->outbound_dial_info_filter(kPI), (DialInfoFilter{{ProtocolType::TCP}, {AddressType::IPV4}}));
  EXPECT_EQ(f.controllers->outbound_dial_info_filter(kLN), (DialInfoFilter{ProtocolTypeSet{}, AddressTypeSet{}}));
  EXPECT_TRUE(f.controllers->routing_domain_relays(kPI).empty());
  NodeRef relay_node(f.table.rt->weak(), f.table.add(id_near_own(0, 0x20)));
  const RelayCompilation compilation{
      std::make_shared<const RelayRequirements>(),
      std::make_shared<const std::vector<RoutingDomainRelay>>(
          std::vector<RoutingDomainRelay>{RoutingDomainRelay::create(kPI, relay_node, RelayKind::Inbound)})};
  f.edit(kPI, [&](RoutingDomainEditor& e) { e.set_relay_compilation(compilation); });
  const auto relays = f.controllers->routing_domain_relays(kPI);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_TRUE(relays[0].relay_node.node_ref().same_entry(relay_node));
  EXPECT_EQ(f.controllers->get_current_peer_info(kLN)->routing_domain(), kLN);
  EXPECT_EQ(f.controllers->get_published_peer_info(kLN), nullptr);
  f.controller(kLN).publish_peer_info();
  EXPECT_EQ(f.controllers->own_peer_info(kLN), f.controllers->get_current_peer_info(kLN));
}

}  // namespace
}  // namespace lumerk::testing::queries_test
