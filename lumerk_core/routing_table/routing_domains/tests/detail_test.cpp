// The domain details: address scopes and dial-info validity, the caches,
// the low-water mark, and the small queries.
#include <gtest/gtest.h>

#include <thread>

#include "lumerk_core/routing_table/routing_domains/tests/domain_fixture.h"

namespace lumerk::testing::detail_test {
namespace {

constexpr const char* kInvalid = "shouldn't be registering invalid addresses: ";

TEST(RoutingDomainScopeTest, ContainmentAndDialInfoValidityPerDomain) {
  struct Case {
    RoutingDomain domain;
    std::vector<IfAddr> interfaces;
    const char* address;
    uint16_t port;
    bool contained;
    bool accepted;
    bool refusal_logged;
  };
  const auto pub = RoutingDomain::PublicInternet;
  const auto loc = RoutingDomain::LocalNetwork;
  const std::vector<IfAddr> lan = {if_v4("192.168.1.10", "255.255.255.0"), if_v4("100.64.0.2", "255.192.0.0"),
                                   if_v4("169.254.7.7", "255.255.0.0"), if_v6("fd00::1", "ffff:ffff:ffff:ffff::")};
  const std::vector<IfAddr> everything = {if_v4("10.0.0.1", "0.0.0.0")};
  const std::vector<Case> cases = {
      {pub, {}, "192.0.0.9", 5150, true, true, false},
      {pub, {}, "10.1.2.3", 5150, false, false, false},
      {pub, {}, "203.0.113.5", 5150, false, false, false},
      {pub, {}, "224.0.0.1", 5150, false, false, false},
      {pub, {}, "2606:4700::1", 5150, true, true, false},
      {pub, {}, "fd00::1", 5150, false, false, false},
      {pub, {}, "198.51.99.7", 0, true, false, true},
      {loc, lan, "192.168.1.77", 5150, true, true, false},
      {loc, lan, "192.168.2.77", 5150, false, false, false},
      {loc, lan, "100.64.0.1", 5150, true, true, false},
      {loc, lan, "169.254.1.1", 5150, true, true, false},
      {loc, lan, "fd00::9", 5150, true, true, false},
      {loc, lan, "192.168.1.77", 0, true, false, true},
      {loc, {}, "127.0.0.1", 5150, true, false, true},
      {loc, {}, "::1", 5150, true, false, true},
      {loc, {}, "10.1.2.3", 5150, false, false, false},
      // An interface whose subnet covers everything: a public address is
      // still never local; a special one is contained but not valid.
      {loc, everything, "1.1.1.1", 5150, false, false, false},
      {loc, everything, "192.0.0.9", 5150, false, false, false},
      {loc, everything, "203.0.113.5", 5150, true, false, true},
  };
  for (const Case& c : cases) {
    DomainFixture f;
    const Address address = Address::parse(c.address).value();
    const DialInfo dial_info = DialInfo::udp(SocketAddress{address, c.port});
    const auto check = [&](RoutingDomainDetail& d) {
      d.interface_addresses_mut() = c.interfaces;
      EXPECT_EQ(d.can_contain_address(address), c.contained) << c.address;
      EXPECT_EQ(d.ensure_dial_info_is_valid(dial_info), c.accepted) << c.address << ":" << c.port;
    };
    if (c.domain == pub)
      f.public_internet.write(check);
    else
      f.local_network.write(check);
    const auto debug = f.rtab(log::Level::Debug);
    EXPECT_EQ(debug, c.refusal_logged ? std::vector<std::string>{kInvalid + dial_info.to_string()}
                                      : std::vector<std::string>{})
        << c.address;
  }
  // Validity on its own, whatever the domain holds.
  EXPECT_TRUE(dial_info_is_valid(DialInfo::udp(sa("100.64.0.1:5150"))));
  EXPECT_TRUE(dial_info_is_valid(DialInfo::tcp(sa("169.254.1.1:5150"))));
  EXPECT_TRUE(dial_info_is_valid(DialInfo::udp(sa("[fe80::1]:5150"))));
  EXPECT_FALSE(dial_info_is_valid(DialInfo::udp(sa("203.0.113.5:5150"))));
  EXPECT_FALSE(dial_info_is_valid(DialInfo::udp(sa("0.0.0.0:5150"))));
  EXPECT_FALSE(dial_info_is_valid(DialInfo::udp(sa("[ff02::1]:5150"))));
}

TEST(RoutingDomainDetailTest, DomainsAndTheirSourceDomains) {
  DomainFixture f;
  EXPECT_EQ(RoutingDomainSet::all().bits(), 3);
  EXPECT_EQ(to_string(RoutingDomainSet::all()), "LocalNetwork | PublicInternet");
  EXPECT_EQ(routing_domain_short_name(RoutingDomain::PublicInternet), "PUB");
  EXPECT_EQ(f.read_pi([](const RoutingDomainDetail& d) { return d.peer_info_source_domains(); }),
            RoutingDomainSet::all());
  EXPECT_EQ(f.read_ln([](const RoutingDomainDetail& d) { return d.peer_info_source_domains(); }),
            RoutingDomainSet{RoutingDomain::LocalNetwork});
  EXPECT_EQ(f.read_ln([](const RoutingDomainDetail& d) { return d.routing_domain(); }), RoutingDomain::LocalNetwork);
}

TEST(RoutingDomainDetailTest, CachesAreSharedUntilCleared) {
  DomainFixture f;
  // Concurrent callers share one build.
  std::vector<SharedPeerInfo> seen(4);
  {
    std::vector<std::jthread> threads;
    for (auto& s : seen)
      threads.emplace_back([&] { s = f.read_pi([](const RoutingDomainDetail& d) { return d.make_peer_info(); }); });
  }
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(f.counts->peer_infos, 1);
  const auto r1 = f.read_pi([](const RoutingDomainDetail& d) { return d.relay_requirements(); });
  EXPECT_EQ(f.read_pi([](const RoutingDomainDetail& d) { return d.relay_requirements(); }), r1);
  EXPECT_EQ(f.counts->relay_requirements, 1);

  // Bootstrap peers, the entry summary and the low-water mark leave the
  // caches alone; clear_caches drops both.
  f.read_pi([&](const RoutingDomainDetail& d) {
    d.add_bootstrap_peer(f.entry_ref(node_id(0x21)));
    d.set_entry_summary(std::make_shared<const EntrySummary>());
    d.update_low_water_mark(std::make_shared<const LowWaterMark>());
    EXPECT_EQ(d.make_peer_info(), seen[0]);
    EXPECT_EQ(d.bootstrap_peers().size(), 1u);
    d.clear_bootstrap_peers();
    EXPECT_TRUE(d.bootstrap_peers().empty());
    d.clear_caches();
    EXPECT_NE(d.make_peer_info(), seen[0]);
    EXPECT_NE(d.relay_requirements(), r1);
  });
  EXPECT_EQ(f.counts->peer_infos, 2);
  EXPECT_EQ(f.counts->relay_requirements, 2);
}

TEST(RoutingDomainDetailTest, NatAddressTypesAreTheFamiliesReachedThroughTranslation) {
  DomainFixture f;
  f.public_internet.write([](RoutingDomainDetail& d) {
    EXPECT_TRUE(d.nat_address_types().empty());
    d.common_mut().dial_info_details = {udp("198.51.99.7:5150"), udp("[2606:4700::1]:5150"),
                                        tcp("[2606:4700::1]:5151")};
    d.interface_addresses_mut() = {if_v6("2606:4700::1", "ffff:ffff:ffff:ffff::")};
    EXPECT_EQ(d.nat_address_types(), AddressTypeSet{AddressType::IPV4});
    d.interface_addresses_mut().push_back(if_v4("198.51.99.7", "255.255.255.0"));
    EXPECT_TRUE(d.nat_address_types().empty());
    d.common_mut().network_config = {{ProtocolType::UDP}, {ProtocolType::TCP}, {AddressType::IPV4}, {}};
    EXPECT_EQ(d.outbound_dial_info_filter(), (DialInfoFilter{{ProtocolType::UDP}, {AddressType::IPV4}}));
    EXPECT_EQ(d.inbound_dial_info_filter(), (DialInfoFilter{{ProtocolType::TCP}, {AddressType::IPV4}}));
  });
}

LowWaterMark mark(std::vector<std::pair<const char*, CapabilityCounts>> kinds) {
  LowWaterMark m;
  for (const auto& [kind, counts] : kinds)
    m.per_crypto_kind[CryptoKind({uint8_t(kind[0]), uint8_t(kind[1]), uint8_t(kind[2]), uint8_t(kind[3])})] = counts;
  return m;
}

TEST(RoutingDomainDetailTest, LowWaterMarkReplacesAfterResetAndOtherwiseKeepsTheSmaller) {
  DomainFixture f;
  struct Step {
    bool reset_first;
    LowWaterMark sample;
    LowWaterMark expected;
  };
  const std::vector<Step> steps = {
      // The first update replaces the empty mark.
      {false, mark({{"LMK0", {10, 5, 8}}}), mark({{"LMK0", {10, 5, 8}}})},
      // Later ones keep the smaller per counter, and the kinds only the
      // stored mark has.
      {false, mark({{"LMK0", {12, 3, 9}}, {"XYZZ", {4, 4, 4}}}), mark({{"LMK0", {10, 3, 8}}, {"XYZZ", {4, 4, 4}}})},
      {false, mark({{"LMK0", {20, 20, 20}}}), mark({{"LMK0", {10, 3, 8}}, {"XYZZ", {4, 4, 4}}})},
      // After a reset the next sample replaces, even a larger one.
      {true, mark({{"LMK0", {30, 30, 30}}}), mark({{"LMK0", {30, 30, 30}}})},
      {false, mark({{"LMK0", {31, 29, 31}}}), mark({{"LMK0", {30, 29, 30}}})},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    f.read_pi([&](const RoutingDomainDetail& d) {
      if (steps[i].reset_first) d.reset_low_water_mark();
      d.update_low_water_mark(std::make_shared<const LowWaterMark>(steps[i].sample));
      EXPECT_EQ(*d.low_water_mark(), steps[i].expected) << i;
    });
  }
  // The unchanged third step logged nothing; the rest one line each.
  const auto lines = f.rtab(log::Level::Debug);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[PUB] changed low water mark from None to LMK0: {any=10, connectivity=5, distance_metric=8}");
  EXPECT_EQ(lines[2], "[PUB] changed low water mark from LMK0: {any=10, connectivity=3, distance_metric=8}, XYZZ: "
                      "{any=4, connectivity=4, distance_metric=4} to LMK0: {any=30, connectivity=30, "
                      "distance_metric=30}");
  // A first sample equal to the empty mark changes nothing and leaves the
  // reset flag set, so the next sample still replaces.
  f.read_ln([&](const RoutingDomainDetail& d) {
    d.update_low_water_mark(std::make_shared<const LowWaterMark>());
    d.update_low_water_mark(std::make_shared<const LowWaterMark>(mark({{"LMK0", {3, 3, 3}}})));
    d.update_low_water_mark(std::make_shared<const LowWaterMark>(mark({{"LMK0", {9, 9, 9}}})));
    EXPECT_EQ(*d.low_water_mark(), mark({{"LMK0", {3, 3, 3}}}));
  });
}

TEST(RoutingDomainDetailTest, DisplayTextsNameTheirParts) {
  DomainFixture f;
  const auto pi = f.read_pi([](const RoutingDomainDetail& d) { return d.to_display_string(); });
  EXPECT_NE(pi.find("published_peer_info: None"), std::string::npos) << pi;
  EXPECT_NE(pi.find("opt_last_relay_requirements: None"), std::string::npos) << pi;
  const auto ln = f.read_ln([](const RoutingDomainDetail& d) { return d.to_display_string(true); });
  EXPECT_EQ(ln.find("published_peer_info"), std::string::npos) << ln;
  EXPECT_NE(ln.find("interface_addresses: []"), std::string::npos) << ln;
}

}  // namespace
}  // namespace lumerk::testing::detail_test
