// The editors: what a commit applies, logs, clears, resets and posts, and
// what it leaves alone.
#include <gtest/gtest.h>

#include "lumerk_core/routing_table/routing_domains/tests/domain_fixture.h"

namespace lumerk::testing::editor_test {
namespace {

const DialInfoDetail kPublicUdp = udp("198.51.99.7:5150");  // globally routable
const DialInfoDetail kPublicTcp = tcp("198.51.99.7:5151");

bool entry_updated(const NodeRef& n) {
  return n.operate([](const BucketEntryInner& e) { return e.updated_since_last_network_change(); });
}
void mark_updated(const NodeRef& n) {
  n.operate_mut([](BucketEntryInner& e) { e.set_updated_since_last_network_change(true); });
}

RelayCompilation compilation_of(std::vector<RoutingDomainRelay> relays) {
  return {std::make_shared<const RelayRequirements>(),
          std::make_shared<const std::vector<RoutingDomainRelay>>(std::move(relays))};
}

TEST(RoutingDomainEditorTest, EmptyQueueLooksUpLocksLogsAndPostsNothing) {
  // No routing table in the registry (a look-up would stop the program),
  // and a LocalNetwork detail behind the PublicInternet lock (taking the
  // lock would log the downcast failure).
  DomainFixture f(false);
  PublicInternetDetailLock wrong{
      f.registry, std::make_unique<LocalNetworkRoutingDomainDetail>(f.registry, counting_builders(f.counts))};
  const auto events = f.posted_by([&] {
    PublicInternetRoutingDomainEditor editor(wrong);
    editor.commit();
    editor.commit();
  });
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(f.capture->records().empty());
  wrong.read([](const RoutingDomainDetail& d) { expect_invariants(d); });
}

TEST(RoutingDomainEditorTest, DowncastFailureKeepsTheQueueAndAppliesNothing) {
  DomainFixture f;
  PublicInternetDetailLock wrong{
      f.registry, std::make_unique<LocalNetworkRoutingDomainDetail>(f.registry, counting_builders(f.counts))};
  PublicInternetRoutingDomainEditor editor(wrong);
  editor.set_confirmed(true);
  const auto events = f.posted_by([&] { editor.commit(); });
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(editor.queued(), 1u);
  EXPECT_EQ(f.rtab(log::Level::Error),
            std::vector<std::string>{"Failed to downcast routing domain detail to PublicInternetRoutingDomainDetail"});
  wrong.read([](const RoutingDomainDetail& d) {
    EXPECT_FALSE(d.confirmed());
    expect_invariants(d);
  });
}

TEST(RoutingDomainEditorTest, QueueThatChangesNothingIsEmptiedSilently) {
  DomainFixture f;
  const NodeRef peer = f.entry_ref(node_id(0x21));
  RoutingDomainNetworkConfig config{
      {ProtocolType::UDP}, {ProtocolType::UDP}, {AddressType::IPV4}, {Capability::from_chars("ROUT")}};
  {
    PublicInternetRoutingDomainEditor editor(f.public_internet);
    editor.add_dial_info_detail(kPublicUdp);
    editor.set_network_config(config);
    editor.set_confirmed(true);
    (void)f.posted_by([&] { editor.commit(); });
  }
  const SharedPeerInfo cached = f.read_pi([](const RoutingDomainDetail& d) { return d.make_peer_info(); });
  const SharedRelayRequirements requirements =
      f.read_pi([](const RoutingDomainDetail& d) { return d.relay_requirements(); });
  mark_updated(peer);
  f.clear_log();

  PublicInternetRoutingDomainEditor editor(f.public_internet);
  editor.add_dial_info_detail(kPublicUdp);
  editor.set_network_config(config);
  editor.set_confirmed(true);
  editor.clear_dial_info_details(AddressTypeSet{AddressType::IPV6}, std::nullopt);  // matches nothing
  const auto events = f.posted_by([&] { editor.commit(); });

  EXPECT_TRUE(events.empty());
  EXPECT_EQ(editor.queued(), 0u);
  EXPECT_TRUE(f.rtab(log::Level::Info).empty());
  EXPECT_TRUE(entry_updated(peer));  // no entry reset
  f.read_pi([&](const RoutingDomainDetail& d) {
    EXPECT_EQ(d.make_peer_info(), cached);  // caches kept
    EXPECT_EQ(d.relay_requirements(), requirements);
    EXPECT_EQ(d.common().dial_info_details, std::vector<DialInfoDetail>{kPublicUdp});
    expect_invariants(d);
  });
  EXPECT_EQ(f.counts->peer_infos, 1);
  EXPECT_EQ(f.counts->relay_requirements, 1);
}

TEST(RoutingDomainEditorTest, RelayStatesAndInterfaceAddressesChangeTheDetailSilently) {
  DomainFixture f;
  const NodeRef relay_node = f.entry_ref(node_id(0x31));
  const RoutingDomainRelay relay =
      RoutingDomainRelay::create(RoutingDomain::PublicInternet, relay_node, RelayKind::Inbound);
  {
    PublicInternetRoutingDomainEditor editor(f.public_internet);
    editor.set_relay_compilation(compilation_of({relay}));
    editor.commit();
  }
  const SharedPeerInfo cached = f.read_pi([](const RoutingDomainDetail& d) { return d.make_peer_info(); });
  f.clear_log();

  const RoutingDomainRelayState state{111, 222};
  // The same bytes under another crypto kind: not the relay.
  const NodeId other_kind(CryptoKind::from_chars("XYZZ"), relay.relay_id.value());
  const auto events = f.posted_by([&] {
    PublicInternetRoutingDomainEditor editor(f.public_internet);
    editor.set_relay_state(other_kind, RoutingDomainRelayState{7, 7});
    editor.set_relay_state(node_id(0x99), RoutingDomainRelayState{8, 8});  // not a relay
    editor.set_relay_state(relay.relay_id, state);
    editor.set_interface_addresses({if_v4("198.51.99.7", "255.255.255.0"), if_v4("192.168.1.2", "255.255.255.0"),
                                    if_v4("1.1.1.1", "255.0.0.0"), if_v4("127.0.0.1", "255.0.0.0")});
    editor.commit();
  });
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(f.rtab(log::Level::Info).empty());
  f.read_pi([&](const RoutingDomainDetail& d) {
    EXPECT_EQ(d.relay_state(relay.relay_id), state);
    EXPECT_FALSE(d.relay_state(other_kind).has_value());
    EXPECT_EQ(d.common().relay_states.size(), 1u);
    // Public scope only, sorted.
    EXPECT_EQ(d.interface_addresses(),
              (std::vector<IfAddr>{if_v4("1.1.1.1", "255.0.0.0"), if_v4("198.51.99.7", "255.255.255.0")}));
    EXPECT_EQ(d.make_peer_info(), cached);
    expect_invariants(d);
  });

  // The LocalNetwork editor keeps the local scope.
  LocalNetworkRoutingDomainEditor local(f.local_network);
  local.set_interface_addresses({if_v6("fe80::1", "ffff:ffff:ffff:ffff::"), if_v4("192.168.1.2", "255.255.255.0"),
                                 if_v4("1.1.1.1", "255.0.0.0"), if_v6("fd00::5", "ffff:ffff:ffff:ffff::")});
  local.commit();
  f.read_ln([&](const RoutingDomainDetail& d) {
    EXPECT_EQ(d.interface_addresses(),
              (std::vector<IfAddr>{if_v4("192.168.1.2", "255.255.255.0"), if_v6("fd00::5", "ffff:ffff:ffff:ffff::"),
                                   if_v6("fe80::1", "ffff:ffff:ffff:ffff::")}));
    expect_invariants(d);
  });
  EXPECT_TRUE(f.rtab(log::Level::Info).empty());
}

TEST(RoutingDomainEditorTest, DialInfoReplacedByAnotherClassIsLoggedRemovedThenAdded) {
  DomainFixture f;
  const NodeRef peer = f.entry_ref(node_id(0x21));
  {
    PublicInternetRoutingDomainEditor editor(f.public_internet);
    editor.add_dial_info_detail(kPublicTcp);
    editor.add_dial_info_detail(kPublicUdp);
    editor.add_dial_info_detail(udp("10.0.0.1:5150"));  // not in the public scope: silent
    editor.add_dial_info_detail(udp("198.51.99.8:0"));  // port 0: refused with a debug line
    (void)f.posted_by([&] { editor.commit(); });
  }
  EXPECT_EQ(f.rtab(log::Level::Debug),
            std::vector<std::string>{"shouldn't be registering invalid addresses: udp|198.51.99.8:0"});
  EXPECT_EQ(f.rtab(log::Level::Info),
            std::vector<std::string>{"[PublicInternet] added dial info:\n    Direct:udp|198.51.99.7:5150\n"
                                     "    Direct:tcp|198.51.99.7:5151"});
  mark_updated(peer);
  f.clear_log();

  const DialInfoDetail mapped{DialInfoClass::Mapped, kPublicUdp.dial_info};
  const auto events = f.posted_by([&] {
    PublicInternetRoutingDomainEditor editor(f.public_internet);
    editor.clear_dial_info_details(std::nullopt, ProtocolTypeSet{ProtocolType::UDP});
    editor.add_dial_info_detail(mapped);
    editor.commit();
  });
  EXPECT_EQ(f.rtab(log::Level::Info),
            (std::vector<std::string>{"[PublicInternet] removed dial info:\n    Direct:udp|198.51.99.7:5150",
                                      "[PublicInternet] added dial info:\n    Mapped:udp|198.51.99.7:5150"}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].routing_domain, RoutingDomain::PublicInternet);
  EXPECT_TRUE(events[0].dial_info_changed);
  EXPECT_FALSE(events[0].confirmation_changed);
  EXPECT_FALSE(events[0].relays_changed);
  EXPECT_FALSE(entry_updated(peer));
  f.read_pi([&](const RoutingDomainDetail& d) {
    EXPECT_EQ(d.common().dial_info_details, (std::vector<DialInfoDetail>{kPublicTcp, mapped}));
    expect_invariants(d);
  });
}

TEST(RoutingDomainEditorTest, ResetAndCommitClearsConfirmationAndPostsOnlyThatChange) {
  DomainFixture f;
  // Nothing to reset: nothing posted.
  EXPECT_TRUE(f.posted_by([&] { PublicInternetRoutingDomainEditor(f.public_internet).reset_and_commit(); }).empty());
  {
    PublicInternetRoutingDomainEditor editor(f.public_internet);
    editor.set_confirmed(true);
    editor.commit();
  }
  f.clear_log();
  const auto events = f.posted_by([&] { PublicInternetRoutingDomainEditor(f.public_internet).reset_and_commit(); });
  EXPECT_EQ(f.rtab(log::Level::Info), std::vector<std::string>{"[PublicInternet] changed confirmation: true->false"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].confirmation_changed);
  EXPECT_FALSE(events[0].dial_info_changed);
  EXPECT_FALSE(events[0].relays_changed);
  f.read_pi([](const RoutingDomainDetail& d) {
    EXPECT_FALSE(d.confirmed());
    expect_invariants(d);
  });
}

TEST(RoutingDomainEditorTest, NetworkConfigLinesPrintEmptySetsAsTheLabelAlone) {
  DomainFixture f;
  const auto events = f.posted_by([&] {
    LocalNetworkRoutingDomainEditor editor(f.local_network);
    editor.set_network_config({{ProtocolType::UDP, ProtocolType::TCP},
                               {},
                               {AddressType::IPV6, AddressType::IPV4},
                               {Capability::from_chars("SGNL"), Capability::from_chars("DIAL")}});
    editor.commit();
  });
  EXPECT_EQ(f.rtab(log::Level::Info),
            (std::vector<std::string>{"[LocalNetwork] changed network: outbound EnumSet()->EnumSet(UDP | TCP)",
                                      "[LocalNetwork] changed network: address types EnumSet()->EnumSet(IPV6 | IPV4)",
                                      "[LocalNetwork] changed network: capabilities {}->{DIAL, SGNL}"}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].routing_domain, RoutingDomain::LocalNetwork);
  EXPECT_FALSE(events[0].dial_info_changed || events[0].relays_changed || events[0].confirmation_changed);
  f.read_ln([](const RoutingDomainDetail& d) { expect_invariants(d); });
}

TEST(RoutingDomainEditorTest, StoppedEventBusLeavesTheChangesAndTheResetStanding) {
  DomainFixture f;
  const NodeRef peer = f.entry_ref(node_id(0x21));
  mark_updated(peer);
  LocalNetworkRoutingDomainEditor editor(f.local_network);
  editor.set_confirmed(true);
  editor.commit();  // the registry's bus was never started
  EXPECT_TRUE(f.read_ln([](const RoutingDomainDetail& d) { return d.confirmed(); }));
  EXPECT_FALSE(entry_updated(peer));
  EXPECT_EQ(f.rtab(log::Level::Info), std::vector<std::string>{"[LocalNetwork] changed confirmation: false->true"});
  EXPECT_EQ(f.rtab(log::Level::Warn), std::vector<std::string>{"failed to post RoutingDomainCommitEvent: Not started"});
  for (const auto& r : f.capture->matching(log::Level::Warn, "rtab")) EXPECT_EQ(*r.field("__LUMERK_LOG_KEY"), "rd");
  f.read_ln([](const RoutingDomainDetail& d) { expect_invariants(d); });
}

TEST(RoutingDomainEditorTest, RelayCompilationKeepsStatesOfStayingRelaysAndTracksEntries) {
  DomainFixture f;
  f.table.clock->advance_us(1'000'000);
  const NodeRef a = f.entry_ref(node_id(0x41));
  const NodeRef b = f.entry_ref(node_id(0x42));
  const NodeRef c = f.entry_ref(node_id(0x43));
  const auto relay = [](const NodeRef& n) {
    return RoutingDomainRelay::create(RoutingDomain::PublicInternet, n, RelayKind::Inbound);
  };
  const Timestamp t0 = monotonic_timestamp();
  auto events = f.posted_by([&] {
    PublicInternetRoutingDomainEditor editor(f.public_internet);
    editor.set_relay_compilation(compilation_of({relay(a), relay(b)}));
    editor.set_relay_state(node_id(0x41), RoutingDomainRelayState{5, 6});  // sees the compilation before it
    editor.commit();
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].relays_changed);
  EXPECT_EQ(f.rtab(log::Level::Info), std::vector<std::string>{"[PublicInternet] relays changed: [] -> [" +
                                                               a.to_string() + "," + b.to_string() + "]"});
  f.read_pi([&](const RoutingDomainDetail& d) {
    EXPECT_EQ(d.relay_state(node_id(0x41)), (RoutingDomainRelayState{5, 6}));
    EXPECT_EQ(d.relay_state(node_id(0x42)), (RoutingDomainRelayState{t0, t0}));
    expect_invariants(d);
  });

  // An equal compilation changes nothing; a new one keeps a, drops b, adds c.
  f.table.clock->advance_us(1'000'000);
  const Timestamp t1 = monotonic_timestamp();
  f.clear_log();
  events = f.posted_by([&] {
    PublicInternetRoutingDomainEditor same(f.public_internet);
    same.set_relay_compilation(compilation_of({relay(a), relay(b)}));
    same.commit();
    PublicInternetRoutingDomainEditor next(f.public_internet);
    next.set_relay_compilation(compilation_of({relay(a), relay(c)}));
    next.commit();
  });
  ASSERT_EQ(events.size(), 1u);
  f.read_pi([&](const RoutingDomainDetail& d) {
    EXPECT_EQ(d.relay_state(node_id(0x41)), (RoutingDomainRelayState{5, 6}));
    EXPECT_FALSE(d.relay_state(node_id(0x42)).has_value());
    EXPECT_EQ(d.relay_state(node_id(0x43)), (RoutingDomainRelayState{t1, t1}));
    expect_invariants(d);
  });

  // No compilation: states emptied, relays gone.
  events = f.posted_by([&] {
    PublicInternetRoutingDomainEditor editor(f.public_internet);
    editor.set_relay_compilation(std::nullopt);
    editor.commit();
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].relays_changed);
  f.read_pi([&](const RoutingDomainDetail& d) {
    EXPECT_TRUE(d.relays().empty());
    EXPECT_FALSE(d.relay_compilation().has_value());
    expect_invariants(d);
  });
}

}  // namespace
}  // namespace lumerk::testing::editor_test
