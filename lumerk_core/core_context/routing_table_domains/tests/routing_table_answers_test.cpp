// The network libraries' questions to the routing table and its routing
// domains, answered by the real controllers and table: what each answers
// for a known state, and nothing once the parts are gone.
#include <gtest/gtest.h>

#include "lumerk_core/core_context/routing_table_domains/routing_table_answers.h"
#include "lumerk_core/net_base/address_filter/address_filter.h"
#include "lumerk_core/routing_table/routing_domains/tests/controller_fixture.h"
#include "lumerk_core/routing_table/tests/selection_fixture.h"

namespace lumerk::routing_table_answers_test {
namespace {

using testing::if_v4;
using testing::udp;

constexpr RoutingDomain kAnswersPI = RoutingDomain::PublicInternet;
constexpr RoutingDomain kAnswersLN = RoutingDomain::LocalNetwork;

Address address_of(std::string_view text) { return SocketAddress::parse(text).value().address; }

TEST(ControllerPlatformRoutingTable, TheDomainOfAnAddressAndTheOwnDialInfos) {
  testing::ControllerFixture f;
  f.set_local_interfaces({if_v4("192.168.1.5", "255.255.255.0")});
  // The table's own published peer info lists one public dial info.
  f.table.own_peer_info->public_internet =
      std::make_shared<const PeerInfo>(kAnswersPI, f.table.rt->node_ids(), testing::node({udp("198.51.99.7:5150")}),
                                       std::vector<uint8_t>{}, std::vector<Signature>{});
  ControllerPlatformRoutingTable answers(f.controllers, f.table.rt->weak());
  EXPECT_EQ(answers.routing_domain_for_address(address_of("192.168.1.9:1")), kAnswersLN);
  EXPECT_EQ(answers.routing_domain_for_address(address_of("198.51.99.9:1")), kAnswersPI);
  EXPECT_TRUE(answers.matches_own_socket_address(testing::sa("198.51.99.7:5150")));
  EXPECT_FALSE(answers.matches_own_socket_address(testing::sa("198.51.99.7:5151")));

  ControllerPlatformRoutingTable gone(std::weak_ptr<const RoutingDomainControllers>{},
                                      std::weak_ptr<const RoutingTable>{});
  EXPECT_EQ(gone.routing_domain_for_address(address_of("198.51.99.9:1")), std::nullopt);
  EXPECT_FALSE(gone.matches_own_socket_address(testing::sa("198.51.99.7:5150")));
}

TEST(ControllerConfirmationRoutingDomains, ReadinessCountsConfirmationAndConfigurationOfEachDomain) {
  testing::ControllerFixture f;
  ControllerConfirmationRoutingDomains domains(f.controllers);
  for (RoutingDomain d : {kAnswersLN, kAnswersPI}) {
    SCOPED_TRACE(to_string(d));
    f.ready = false;
    EXPECT_EQ(domains.publish_readiness(d), PublishReadiness::NeedsRelays);
    f.ready = true;
    EXPECT_EQ(domains.publish_readiness(d), PublishReadiness::ReadyToPublish);

    // Nothing counted of a kind until the health pass counts it.
    EXPECT_EQ(domains.node_count(d, kCryptoKindLMK0), std::nullopt);
    auto summary = std::make_shared<EntrySummary>();
    summary->per_crypto_kind[kCryptoKindLMK0].live.any_capabilities = 5;
    summary->per_crypto_kind[kCryptoKindLMK0].total.any_capabilities = 9;
    f.controller(d).detail([&](const RoutingDomainDetail& detail) { detail.set_entry_summary(summary); });
    EXPECT_EQ(domains.node_count(d, kCryptoKindLMK0), 5u);
    EXPECT_EQ(domains.node_count(d, CryptoKind::from_chars("ABCD")), std::nullopt);

    EXPECT_FALSE(domains.current_peer_info_has_dial_info(d));
    EXPECT_FALSE(domains.dial_info_confirmed(d));
    const DialInfoDetail detail = d == kAnswersLN ? udp("192.168.1.5:5150") : udp("198.51.99.7:5150");
    if (d == kAnswersLN) f.set_local_interfaces({if_v4("192.168.1.5", "255.255.255.0")});
    f.edit(d, [&](RoutingDomainEditor& e) {
      e.set_network_config(
          RoutingDomainNetworkConfig{ProtocolTypeSet{ProtocolType::UDP}, ProtocolTypeSet{ProtocolType::TCP},
                                     AddressTypeSet{AddressType::IPV4}, CapabilitySet{Capability::from_chars("ROUT")}});
      e.add_dial_info_detail(detail);
      e.set_confirmed(true);
    });
    EXPECT_TRUE(domains.current_peer_info_has_dial_info(d));
    EXPECT_TRUE(domains.dial_info_confirmed(d));
    EXPECT_EQ(domains.network_config(d), (ConfirmationNetworkConfig{ProtocolTypeSet{ProtocolType::UDP},
                                                                    ProtocolTypeSet{ProtocolType::TCP},
                                                                    AddressTypeSet{AddressType::IPV4},
                                                                    {Capability::from_chars("ROUT")}}));

    // The withdrawal is the controller's.
    ASSERT_TRUE(f.controller(d).publish_peer_info());
    ASSERT_NE(f.controller(d).get_published_peer_info(), nullptr);
    domains.unpublish_peer_info(d);
    EXPECT_EQ(f.controller(d).get_published_peer_info(), nullptr);
  }

  // Before the controllers are made, or once they are gone.
  std::shared_ptr<RoutingDomainControllers> unmade = RoutingDomainControllers::create(f.registry, {});
  ControllerConfirmationRoutingDomains none(unmade);
  ControllerConfirmationRoutingDomains gone(std::weak_ptr<const RoutingDomainControllers>{});
  for (ControllerConfirmationRoutingDomains* absent : {&none, &gone}) {
    EXPECT_EQ(absent->publish_readiness(kAnswersPI), PublishReadiness::Invalid);
    EXPECT_FALSE(absent->current_peer_info_has_dial_info(kAnswersPI));
    EXPECT_EQ(absent->node_count(kAnswersPI, kCryptoKindLMK0), std::nullopt);
    EXPECT_FALSE(absent->dial_info_confirmed(kAnswersPI));
    EXPECT_EQ(absent->network_config(kAnswersPI), ConfirmationNetworkConfig{});
    absent->unpublish_peer_info(kAnswersPI);
  }
}

class TableAddressDetection : public ::testing::Test, public testing::SelectionFixture {};

TEST_F(TableAddressDetection, TheFastestPublicEntriesThatPassEveryFilterSeenByTheirNodeInfo) {
  const Capability kDial = Capability::from_chars("DIAL");
  make({
      {testing::seeded_id(1), testing::Want::Reliable, {kAnswersPI}, true, {kDial}, 50},
      {testing::seeded_id(2), testing::Want::Reliable, {kAnswersPI}, true, {}, 10},
      {testing::seeded_id(3), testing::Want::Reliable, {kAnswersLN}, true, {kDial}, 5},
      {testing::seeded_id(4), testing::Want::Unreliable, {kAnswersPI}, true, {kDial}, 20},
  });
  TableAddressDetectionPeers peers(rt->weak());
  std::vector<std::optional<DetectionCandidateInfo>> seen;
  std::vector<DetectionFilter> filters;
  filters.push_back([&](const std::optional<DetectionCandidateInfo>& info) {
    seen.push_back(info);
    return true;
  });
  filters.push_back(
      [&](const std::optional<DetectionCandidateInfo>& info) { return info && info->capabilities.contains(kDial); });
  const std::vector<NetworkNodeRefPtr> found = peers.find_fastest_nodes_for_address_detection(kAnswersPI, 10, filters);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->best_node_id(), testing::seeded_id(1));
  EXPECT_EQ(found[1]->best_node_id(), testing::seeded_id(4));
  ASSERT_EQ(seen.size(), 3u);  // the three public entries
  for (const auto& info : seen) {
    ASSERT_TRUE(info);
    EXPECT_EQ(info->dial_info_details, std::vector<DialInfoDetail>{udp("203.0.113.7:5150")});
    EXPECT_TRUE(info->relay_ids.empty());
  }
  EXPECT_EQ(peers.find_fastest_nodes_for_address_detection(kAnswersPI, 1, filters).size(), 1u);

  TableAddressDetectionPeers gone(std::weak_ptr<const RoutingTable>{});
  EXPECT_TRUE(gone.find_fastest_nodes_for_address_detection(kAnswersPI, 10, filters).empty());
}

// The address filter of a core punishes through the table: the entry is
// marked and forgets its flows, and forgiving clears the mark. Without the
// marks registered, the first punishment stopped the whole node.
TEST_F(TableAddressDetection, ThePunishmentsOfTheAddressFilterMarkTheTablesEntries) {
  make({{testing::seeded_id(1), testing::Want::Reliable, {kAnswersPI}, true, {}, 10}});
  const ComponentDirectoryHandle directory = std::make_shared<ComponentDirectory>();
  directory->register_component<NodePunishmentMarks>(std::make_shared<TablePunishmentMarks>(rt->weak()));
  AddressFilter filter(directory);
  auto entry = rt->lookup_node_ref(testing::seeded_id(1));
  ASSERT_TRUE(entry && *entry);
  (*entry)->set_last_flow(
      Flow{PeerAddress{ProtocolType::UDP, SocketAddress::parse("203.0.113.7:5150").value()}, std::nullopt},
      raw_timestamp());
  ASSERT_FALSE((*entry)->operate([](const BucketEntryInner& e) { return e.last_flows().empty(); }));

  filter.punish_node_id(testing::seeded_id(1), PunishmentReason::FailedToDecodeOperation);
  EXPECT_TRUE(filter.is_node_punished(testing::seeded_id(1)));
  EXPECT_EQ((*entry)->operate([](const BucketEntryInner& e) { return e.punishment(); }),
            PunishmentReason::FailedToDecodeOperation);
  EXPECT_TRUE((*entry)->operate([](const BucketEntryInner& e) { return e.last_flows().empty(); }));
  // A node the table does not hold is punished in the filter only.
  filter.punish_node_id(testing::seeded_id(9), PunishmentReason::FailedToDecodeOperation);
  EXPECT_TRUE(filter.is_node_punished(testing::seeded_id(9)));

  TablePunishmentMarks marks(rt->weak());
  marks.clear_node_punishment(testing::seeded_id(1));
  EXPECT_EQ((*entry)->operate([](const BucketEntryInner& e) { return e.punishment(); }), std::nullopt);
  // Once the table is gone the marks change nothing.
  TablePunishmentMarks gone(std::weak_ptr<const RoutingTable>{});
  gone.mark_node_punished(testing::seeded_id(1), PunishmentReason::FailedToDecodeOperation);
  EXPECT_EQ((*entry)->operate([](const BucketEntryInner& e) { return e.punishment(); }), std::nullopt);
}

}  // namespace
}  // namespace lumerk::routing_table_answers_test
