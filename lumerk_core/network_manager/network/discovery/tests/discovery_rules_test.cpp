// The rules of a discovery run that need no network: the early end, the
// merge of check outcomes, the order of the reports, the checks chosen
// behind a NAT, the peer filters and the dial info of a detection.
#include <gtest/gtest.h>

#include "lumerk_core/network_manager/network/discovery/dial_info_confirmation.h"
#include "lumerk_core/network_manager/network/discovery/discovery_context.h"
#include "lumerk_core/network_manager/network/discovery/tests/discovery_doubles.h"

namespace lumerk::discovery_rules_test {
namespace {

using C = DialInfoClass;
using lumerk::testing::named_node;

SocketAddress sa(const char* ip, uint16_t port) { return SocketAddress{*Address::parse(ip), port}; }

ExternalAddressReport report(const char* ip, uint16_t port, std::string reporter = "peer") {
  return ExternalAddressReport{DialInfo::udp(sa(ip, port)), sa(ip, port), named_node(reporter, 0)};
}

DiscoveryOutcome classified(C c, const char* ip, uint16_t port, AddressType type = AddressType::IPV4) {
  return DiscoveryOutcome{DialInfoDetail{c, DialInfo::udp(sa(ip, port))}, {}, AddressTypeSet{type}};
}

TEST(DiscoveryRules, PendingDetectionMayImprove) {
  struct Case {
    std::optional<C> best;
    PendingClassCounts pending;
    bool improves;
  };
  const std::vector<Case> cases = {
      {C::Mapped, {{C::Mapped, 3}, {C::Direct, 1}}, false},
      {C::Direct, {{C::Mapped, 1}}, true},
      {C::Direct, {{C::Blocked, 1}}, false},
      {C::Blocked, {{C::Direct, 1}}, false},
      {C::FullConeNAT, {{C::Direct, 1}}, true},
      {C::FullConeNAT, {{C::Blocked, 1}}, true},
      {C::FullConeNAT, {{C::AddressRestrictedNAT, 1}}, false},
      {C::PortRestrictedNAT, {{C::AddressRestrictedNAT, 1}}, false},
      {C::AddressRestrictedNAT, {{C::FullConeNAT, 1}}, true},
      {std::nullopt, {{C::PortRestrictedNAT, 1}}, true},
      {std::nullopt, {}, false},
      {std::nullopt, {{C::PortRestrictedNAT, 0}}, false},
      {C::FullConeNAT, {{C::Mapped, 0}, {C::Direct, 0}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(pending_detection_may_improve(cases[i].pending, cases[i].best), cases[i].improves) << "case " << i;
}

TEST(DiscoveryRules, MergeTakesABetterRankWithItsOwnDialInfo) {
  std::optional<DiscoveryOutcome> best;
  merge_discovery_outcome(best, classified(C::Blocked, "198.51.100.1", 5150));
  merge_discovery_outcome(best, classified(C::Mapped, "198.51.100.9", 40000, AddressType::IPV6));
  ASSERT_TRUE(best && best->dial_info);
  EXPECT_EQ(*best->dial_info, (DialInfoDetail{C::Mapped, DialInfo::udp(sa("198.51.100.9", 40000))}));
  EXPECT_EQ(best->external_address_types, (AddressTypeSet{AddressType::IPV4, AddressType::IPV6}));

  // Equal rank: the first stays, dial info and all.
  std::optional<DiscoveryOutcome> blocked;
  merge_discovery_outcome(blocked, classified(C::Blocked, "198.51.100.1", 5150));
  merge_discovery_outcome(blocked, classified(C::Direct, "198.51.100.2", 5150));
  EXPECT_EQ(blocked->dial_info->class_, C::Blocked);
  EXPECT_EQ(blocked->dial_info->dial_info.address().to_string(), "198.51.100.1");

  // A symmetric-NAT verdict gives way to anything; a classified best stays.
  std::optional<DiscoveryOutcome> symmetric;
  merge_discovery_outcome(symmetric, DiscoveryOutcome{std::nullopt, {}, AddressTypeSet{AddressType::IPV4}});
  merge_discovery_outcome(symmetric, classified(C::PortRestrictedNAT, "198.51.100.3", 1));
  EXPECT_EQ(symmetric->dial_info->class_, C::PortRestrictedNAT);
  merge_discovery_outcome(symmetric, DiscoveryOutcome{std::nullopt, {}, AddressTypeSet{AddressType::IPV6}});
  EXPECT_EQ(symmetric->dial_info->class_, C::PortRestrictedNAT);
  EXPECT_EQ(symmetric->external_address_types, (AddressTypeSet{AddressType::IPV4, AddressType::IPV6}));
}

TEST(DiscoveryRules, ReportsSortByAddressThenLocalPortThenPort) {
  std::vector<ExternalAddressReport> reports = {report("2001:db8::1", 1), report("203.0.113.5", 40001),
                                                report("203.0.113.5", 5150), report("198.51.100.7", 9),
                                                report("203.0.113.5", 3000)};
  sort_external_reports(reports, 5150);
  std::vector<std::string> order;
  for (const auto& r : reports) order.push_back(r.address.to_string());
  EXPECT_EQ(order, (std::vector<std::string>{"198.51.100.7:9", "203.0.113.5:5150", "203.0.113.5:3000",
                                             "203.0.113.5:40001", "[2001:db8::1]:1"}));
}

std::vector<DiscoveryCheckKind> kinds(const std::vector<PlannedCheck>& checks) {
  std::vector<DiscoveryCheckKind> out;
  for (const auto& c : checks) out.push_back(c.kind);
  return out;
}

TEST(DiscoveryRules, NatChecksFollowTheReports) {
  using K = DiscoveryCheckKind;
  const std::vector<ExternalAddressReport> five_ports = {report("203.0.113.5", 1), report("203.0.113.5", 2),
                                                         report("203.0.113.5", 3), report("203.0.113.5", 4),
                                                         report("203.0.113.5", 6)};
  EXPECT_EQ(kinds(plan_nat_checks(five_ports, 5150, std::nullopt)), (std::vector<K>{K::SymmetricNat}));

  std::vector<ExternalAddressReport> other_ip(4, report("203.0.113.5", 40000));
  other_ip.push_back(report("203.0.113.6", 40000));
  EXPECT_EQ(kinds(plan_nat_checks(other_ip, 5150, std::nullopt)), (std::vector<K>{K::SymmetricNat}));

  std::vector<ExternalAddressReport> stable = {report("203.0.113.5", 40000, "a"), report("203.0.113.5", 40000, "b"),
                                               report("203.0.113.5", 40000, "c")};
  const auto checks = plan_nat_checks(stable, 5150, std::nullopt);
  EXPECT_EQ(kinds(checks), (std::vector<K>{K::ManualForward, K::FullCone, K::Restricted}));
  EXPECT_EQ(checks[0].dial_info, DialInfo::udp(sa("203.0.113.5", 5150)));
  EXPECT_TRUE(checks[1].peer->same_entry(*named_node("a", 0)));
  EXPECT_TRUE(checks[2].peer->same_entry(*named_node("b", 0)));
  EXPECT_EQ(checks[2].dial_info, DialInfo::udp(sa("203.0.113.5", 40000)));

  std::vector<ExternalAddressReport> with_local = {report("203.0.113.5", 5150), report("203.0.113.5", 5150)};
  EXPECT_EQ(kinds(plan_nat_checks(with_local, 5150, std::nullopt)), (std::vector<K>{K::FullCone, K::Restricted}));

  // The first report is the mapped dial info: only the manual forward.
  EXPECT_EQ(kinds(plan_nat_checks(stable, 5150, DialInfo::udp(sa("203.0.113.5", 40000)))),
            (std::vector<K>{K::ManualForward}));
}

TEST(DiscoveryRules, DetectionFiltersKeepUnrelayedValidatorsOfTheProtocol) {
  const auto filters = address_detection_filters(ProtocolType::UDP, AddressType::IPV4);
  const auto passes = [&](const std::optional<DetectionCandidateInfo>& info) {
    return std::all_of(filters.begin(), filters.end(), [&](const DetectionFilter& f) { return f(info); });
  };
  const DetectionCandidateInfo good = lumerk::testing::validator_info(sa("198.51.100.1", 5150));
  EXPECT_TRUE(passes(good));
  EXPECT_FALSE(passes(std::nullopt));
  DetectionCandidateInfo relayed = good;
  relayed.relay_ids.push_back(lumerk::testing::placeholder_node_id());
  EXPECT_FALSE(passes(relayed));
  DetectionCandidateInfo no_dial = good;
  no_dial.capabilities.clear();
  EXPECT_FALSE(passes(no_dial));
  DetectionCandidateInfo restricted = good;
  restricted.dial_info_details.push_back({C::AddressRestrictedNAT, DialInfo::udp(sa("198.51.100.1", 9))});
  EXPECT_FALSE(passes(restricted));
  DetectionCandidateInfo tcp_only = good;
  tcp_only.dial_info_details = {{C::Direct, DialInfo::tcp(sa("198.51.100.1", 5150))}};
  EXPECT_FALSE(passes(tcp_only));
}

TEST(DiscoveryRules, ADetectedDialInfoWidensToItsGroup) {
  LumerkConfig config;
  config.network.protocol.ws.path = "chat";
  const DiscoveryGroups groups = {{{AddressType::IPV4, true, 5150}, {ProtocolType::TCP, ProtocolType::WS}}};
  std::vector<DialInfoDetail> out;
  const DialInfoDetail found{C::FullConeNAT, DialInfo::tcp(sa("203.0.113.5", 40000))};
  add_detected_dial_info(config, out, groups, DetectedDialInfo{found, 5150});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].class_, C::FullConeNAT);
  ASSERT_TRUE(out[1].dial_info.is_ws());
  EXPECT_EQ(*out[1].dial_info.request(), "203.0.113.5:40000/chat");
  EXPECT_EQ(out[1].dial_info.socket_address(), sa("203.0.113.5", 40000));

  add_detected_dial_info(config, out, groups, DetectedDialInfo{std::nullopt, 5150});
  EXPECT_EQ(out.size(), 2u);
}

}  // namespace
}  // namespace lumerk::discovery_rules_test
