// The routing table's questions to the routing domains, answered by their
// controllers: nothing before a controller is made, the controller's
// answers afterwards (contact-method resolution's candidate lists
// included), and a republication that publishes the changed peer info; and the network state update's edits and publications, applied
// on the controllers.
#include <gtest/gtest.h>

#include "lumerk_core/core_context/routing_table_domains/platform_routing_domains.h"
#include "lumerk_core/core_context/routing_table_domains/routing_table_domains.h"
#include "lumerk_core/routing_table/routing_domains/tests/controller_fixture.h"

namespace lumerk::routing_table_domains_test {
namespace {

using testing::id_near_own;
using testing::if_v4;
using testing::udp;

constexpr RoutingDomain kTablePI = RoutingDomain::PublicInternet;
constexpr RoutingDomain kTableLN = RoutingDomain::LocalNetwork;

// Contact-method resolution's request toward a peer with one direct UDP
// dial info on the local network.
ContactMethodRequest lan_request() {
  auto peer = [](uint8_t id, const char* dial_info) {
    return std::make_shared<const PeerInfo>(kTableLN, NodeIdGroup::typed_group_from_value(testing::node_id(id)),
                                            testing::node({udp(dial_info)}), std::vector<uint8_t>{},
                                            std::vector<Signature>{});
  };
  return ContactMethodRequest{peer(0x11, "192.168.1.10:5150"), peer(0x22, "192.168.1.20:5150"), ProtocolTypeSet::all(),
                              AddressTypeSet::all(),           Sequencing::PreferUnordered,     false};
}

TEST(ControllerRoutingTableDomains, NothingBeforeTheControllersAreMadeOrOnceTheyAreGone) {
  testing::ControllerFixture f;
  std::shared_ptr<RoutingDomainControllers> unmade = RoutingDomainControllers::create(f.registry, {});
  const ControllerRoutingTableDomains none(unmade);
  ControllerRoutingTableDomains gone(f.controllers);
  f.controllers.reset();
  for (RoutingDomain d : {kTableLN, kTablePI}) {
    EXPECT_TRUE(gone.peer_info_source_domains(d).empty());
    EXPECT_TRUE(gone.relay_dial_infos(d).empty());
    EXPECT_EQ(gone.current_peer_info(d), nullptr);
    EXPECT_TRUE(gone.get_contact_method(d, lan_request()).empty());
    EXPECT_TRUE(none.get_contact_method(d, lan_request()).empty());
    EXPECT_TRUE(none.peer_info_source_domains(d).empty());
    EXPECT_EQ(none.current_peer_info(d), nullptr);
    EXPECT_TRUE(none.relay_node_ids(d).empty());
    EXPECT_TRUE(none.relay_dial_infos(d).empty());
    EXPECT_TRUE(none.own_dial_info_details(d).empty());
    EXPECT_TRUE(none.outbound_dial_info_filter(d).is_dead());
  }
  EXPECT_TRUE(none.routing_domains_for_peer_info(testing::node({udp("203.0.113.7:5150")})).empty());
}

TEST(ControllerRoutingTableDomains, TheControllersAnswers) {
  testing::ControllerFixture f;
  ControllerRoutingTableDomains domains(f.controllers);
  EXPECT_EQ(domains.peer_info_source_domains(kTablePI), RoutingDomainSet::all());
  EXPECT_EQ(domains.peer_info_source_domains(kTableLN), RoutingDomainSet{kTableLN});
  const NodeInfo peer = testing::node({udp("203.0.113.7:5150")});
  EXPECT_EQ(domains.routing_domains_for_peer_info(peer), f.controllers->routing_domains_for_peer_info(peer));
  for (RoutingDomain d : {kTableLN, kTablePI})
    EXPECT_EQ(domains.outbound_dial_info_filter(d), f.controllers->outbound_dial_info_filter(d));
  // The candidate list is the domain controller's.
  EXPECT_EQ(domains.get_contact_method(kTableLN, lan_request()),
            std::vector<ContactMethod>{ContactMethod::Direct{udp("192.168.1.20:5150").dial_info}});
  for (RoutingDomain d : {kTableLN, kTablePI})
    EXPECT_EQ(domains.current_peer_info(d), f.controllers->get_current_peer_info(d));

  // A relay of the compilation, by id and with its dial infos.
  NodeRef relay_node(f.table.rt->weak(), f.table.add(id_near_own(0, 0x10)));
  const NodeIdGroup relay_ids = relay_node.node_ids();
  relay_node.operate_mut([&](BucketEntryInner& e) {
    e.domain_info(kTablePI).peer_info = std::make_shared<const PeerInfo>(
        kTablePI, relay_ids, testing::node({}, {}, 3), std::vector<uint8_t>{}, std::vector<Signature>{});
  });
  RoutingDomainRelay relay = RoutingDomainRelay::create(kTablePI, relay_node, RelayKind::Inbound);
  relay.dial_info_details = {udp("198.51.99.11:5150")};
  f.edit(kTablePI, [&](RoutingDomainEditor& e) {
    e.set_relay_compilation(RelayCompilation{std::make_shared<const RelayRequirements>(),
                                             std::make_shared<const std::vector<RoutingDomainRelay>>(1, relay)});
    e.add_dial_info_detail(udp("198.51.99.7:5150"));
  });
  EXPECT_EQ(domains.relay_node_ids(kTablePI), std::vector<NodeIdGroup>{relay_node.node_ids()});
  const std::vector<RelayDialInfos> relays = domains.relay_dial_infos(kTablePI);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_TRUE(relays[0].node.same_entry(relay_node));
  EXPECT_EQ(relays[0].dial_infos, std::vector<DialInfo>{udp("198.51.99.11:5150").dial_info});
  EXPECT_EQ(domains.own_dial_info_details(kTablePI), std::vector<DialInfoDetail>{udp("198.51.99.7:5150")});
  EXPECT_TRUE(domains.relay_dial_infos(kTableLN).empty());

  // The republication drops the cached peer info and publishes the new one.
  const auto events = f.posted_by([&]() -> Awaitable<void> {
    domains.republish_peer_info(kTablePI);
    co_return;
  });
  EXPECT_EQ(events.size(), 1u);
  const SharedPeerInfo published = f.controller(kTablePI).get_published_peer_info();
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(published, domains.current_peer_info(kTablePI));
  EXPECT_EQ(published->node_info().dial_info_detail_list(), std::vector<DialInfoDetail>{udp("198.51.99.7:5150")});
}

TEST(ControllerPlatformRoutingDomains, EditsApplyOnTheControllersAtTheirCommitOnly) {
  testing::ControllerFixture f;
  ControllerPlatformRoutingDomains domains(f.controllers);
  const std::vector<IfAddr> interfaces = {if_v4("198.51.99.7", "255.255.255.0"), if_v4("192.168.1.5", "255.255.255.0")};
  struct Case {
    RoutingDomain domain;
    DialInfoDetail detail;
    IfAddr kept;  // the one interface address of the domain's scope
  };
  for (const Case& c : {Case{kTableLN, udp("192.168.1.5:5150"), if_v4("192.168.1.5", "255.255.255.0")},
                        Case{kTablePI, udp("198.51.99.7:5150"), if_v4("198.51.99.7", "255.255.255.0")}}) {
    SCOPED_TRACE(to_string(c.domain));
    auto apply = [&](PlatformRoutingDomainEditor& e) {
      e.set_interface_addresses(interfaces);
      e.set_network_config(ProtocolTypeSet{ProtocolType::UDP}, ProtocolTypeSet{ProtocolType::UDP},
                           AddressTypeSet{AddressType::IPV4}, {Capability::from_chars("ROUT")});
      e.clear_dial_info_details(std::nullopt, std::nullopt);
      e.add_dial_info_detail(c.detail);
      e.set_confirmed(true);
    };
    // Dropped uncommitted: nothing applies.
    apply(*domains.edit_routing_domain(c.domain));
    f.controller(c.domain).detail([&](const RoutingDomainDetail& d) {
      EXPECT_TRUE(d.interface_addresses().empty());
      EXPECT_TRUE(d.common().dial_info_details.empty());
      EXPECT_FALSE(d.confirmed());
    });
    std::unique_ptr<PlatformRoutingDomainEditor> editor = domains.edit_routing_domain(c.domain);
    apply(*editor);
    editor->commit();
    f.controller(c.domain).detail([&](const RoutingDomainDetail& d) {
      EXPECT_EQ(d.interface_addresses(), std::vector<IfAddr>{c.kept});
      EXPECT_EQ(d.common().dial_info_details, std::vector<DialInfoDetail>{c.detail});
      EXPECT_EQ(d.outbound_protocols(), ProtocolTypeSet{ProtocolType::UDP});
      EXPECT_EQ(d.address_types(), AddressTypeSet{AddressType::IPV4});
      EXPECT_EQ(d.capabilities(), CapabilitySet{Capability::from_chars("ROUT")});
      EXPECT_TRUE(d.confirmed());
    });
    // The publication is the controller's: the peer info now holds the dial info.
    EXPECT_EQ(f.controller(c.domain).get_published_peer_info(), nullptr);
    domains.publish_peer_info(c.domain);
    const SharedPeerInfo published = f.controller(c.domain).get_published_peer_info();
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(published->node_info().dial_info_detail_list(), std::vector<DialInfoDetail>{c.detail});
  }
}

TEST(ControllerPlatformRoutingDomains, WithoutTheControllersEditsAndPublicationsDoNothing) {
  testing::ControllerFixture f;
  std::shared_ptr<RoutingDomainControllers> unmade = RoutingDomainControllers::create(f.registry, {});
  ControllerPlatformRoutingDomains none(unmade);
  ControllerPlatformRoutingDomains gone(f.controllers);
  f.controllers.reset();
  for (PlatformRoutingDomains* domains : std::vector<PlatformRoutingDomains*>{&none, &gone})
    for (RoutingDomain d : {kTableLN, kTablePI}) {
      std::unique_ptr<PlatformRoutingDomainEditor> editor = domains->edit_routing_domain(d);
      ASSERT_NE(editor, nullptr);
      editor->set_interface_addresses({if_v4("192.168.1.5", "255.255.255.0")});
      editor->add_dial_info_detail(udp("192.168.1.5:5150"));
      editor->set_confirmed(true);
      editor->commit();
      domains->publish_peer_info(d);
    }
  EXPECT_TRUE(f.rtab(log::Level::Info).empty());
}

}  // namespace
}  // namespace lumerk::routing_table_domains_test
