// The network state on simulated hosts: the watched domains of a host
// behind NAT and of a public one, a host moved to another LAN reaching the
// routing domains' editor through the interfaces task, and the address
// check that each start of a network manager builds afresh.
#include <gtest/gtest.h>

#include "lumerk_core/network_manager/network/native/protocol/tests/transport_doubles.h"
#include "lumerk_core/network_manager/network/sim/sim_platform_network.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_harness.h"
#include "lumerk_core/network_manager/network/tests/routing_domains_double.h"
#include "lumerk_core/network_manager/network/native/tests/native_world.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::sim::sim_network_state_test {
namespace {

using lumerk::testing::RecordingRoutingDomains;

// Whether the public address is watched is decided from the host's
// addresses.
LumerkConfig automatic_detection() {
  LumerkConfig c = testing::sim_node_config();
  c.network.detect_address_changes = std::nullopt;
  return c;
}

struct StateNode {
  StateNode(std::shared_ptr<SimNetwork> router, NodeIndex host) : directory(std::make_shared<ComponentDirectory>()) {
    directory->register_component<PlatformRoutingTable>(routing);
    directory->register_component<PlatformRoutingDomains>(domains);
    PlatformNetworkRegistry registry;
    registry.directory = directory;
    registry.config = std::make_shared<const LumerkConfig>(automatic_detection());
    net = std::make_shared<SimPlatformNetwork>(std::move(router), host, harness.registry, std::move(registry));
  }

  lumerk::testing::TransportHarness harness;
  std::shared_ptr<lumerk::testing::TestPlatformRoutingTable> routing =
      std::make_shared<lumerk::testing::TestPlatformRoutingTable>();
  std::shared_ptr<RecordingRoutingDomains> domains = std::make_shared<RecordingRoutingDomains>();
  ComponentDirectoryHandle directory;
  std::shared_ptr<SimPlatformNetwork> net;
};

TEST(SimNetworkState, WatchedDomainsAndAMoveToAnotherLan) {
  lumerk::testing::ScopedManualClock clock;
  Runtime rt(1, 1, clock->gated_auto_advance());
  auto router = SimNetwork::create(rt.executor(), 11);
  const NodeIndex lan_host = router->add_host_behind(NatType::PortRestricted);
  const NodeIndex public_host = router->add_public_host();
  StateNode behind(router, lan_host), open(router, public_host);
  for (StateNode* n : {&behind, &open}) {
    auto started = rt.block_on(n->net->startup());
    ASSERT_TRUE(started && *started == PlatformStartup::Started)
        << (started ? "bind retry" : started.error().to_string());
  }
  EXPECT_EQ(behind.net->routing_domain_detect_address_changes(),
            (std::set<RoutingDomain>{RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}));
  EXPECT_EQ(open.net->routing_domain_detect_address_changes(), std::set<RoutingDomain>{RoutingDomain::LocalNetwork});
  // UDP and TCP in use: both framing types, both transports.
  EXPECT_EQ(behind.harness.network_manager->framing_types(), FramingTypeSet::all());
  EXPECT_EQ(behind.harness.network_manager->low_level_protocols(), LowLevelProtocolTypeSet::all());

  const std::string first_address = router->address_of(lan_host).to_string();
  auto local_edits = behind.domains->committed(RoutingDomain::LocalNetwork);
  ASSERT_EQ(local_edits.size(), 1u);
  EXPECT_EQ(local_edits[0].changes.front(), "set_interface_addresses " + first_address + "/24");

  // Moved to another LAN: the next tick's interfaces task finds the new
  // address and hands it to both domains.
  behind.domains->clear();
  router->move_lan_host(lan_host, router->add_nat(NatType::FullCone));
  const std::string second_address = router->address_of(lan_host).to_string();
  ASSERT_NE(second_address, first_address);
  ASSERT_TRUE(rt.block_on(behind.net->tick()));
  rt.block_on(behind.net->cancel_tasks());  // waits for the task's run
  const auto edits = behind.domains->committed();
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].domain, RoutingDomain::PublicInternet);
  EXPECT_EQ(edits[1].domain, RoutingDomain::LocalNetwork);
  for (const auto& e : edits) EXPECT_EQ(e.changes.front(), "set_interface_addresses " + second_address + "/24");
  EXPECT_EQ(behind.harness.network_manager->routable_address_reports(), 1u);
  ASSERT_EQ(behind.harness.network_manager->local_address_reports().size(), 1u);
  EXPECT_EQ(behind.harness.network_manager->local_address_reports()[0],
            std::set<Address>{router->address_of(lan_host)});

  rt.block_on(open.net->cancel_tasks());
  for (StateNode* n : {&behind, &open}) rt.block_on(n->net->shutdown());
  EXPECT_TRUE(behind.net->routing_domain_detect_address_changes().empty());
}

TEST(SimNetworkState, EachStartBuildsANewAddressCheckWithTheWatchedDomains) {
  testing::SimHarness sim(12);
  auto& node = sim.add_node("behind", sim.net().add_host_behind(NatType::AddressRestricted), automatic_detection());
  std::shared_ptr<PlatformNetwork> previous;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(sim.run(node.nm->startup()), PlatformStartup::Started);
    const auto net = node.nm->net();
    EXPECT_NE(net, previous);
    previous = net;
    const auto config = node.nm->address_check_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->routing_domain_detect_address_changes,
              (std::set<RoutingDomain>{RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}));
    EXPECT_EQ(config->ip6_prefix_size, 56u);
    EXPECT_EQ(node.nm->low_level_protocols(), LowLevelProtocolTypeSet::all());
    EXPECT_EQ(node.domains->committed().size(), 2u * (round + 1));
    sim.run(node.nm->shutdown());
  }
}

}  // namespace
}  // namespace lumerk::sim::sim_network_state_test
