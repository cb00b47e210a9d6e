// The public internet as route allocation reads it, over a real controller:
// reachability through the domain's contact methods, the relay-candidate
// test with the domain's parameters (long-lived protected connections at
// the 20 s threshold, the offer to relay), and this node's current relays.
#include <gtest/gtest.h>

#include "lumerk_core/routing_table/routing_domains/public_internet/route_allocation_domain.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_domains/tests/controller_fixture.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::testing::route_allocation_domain_test {
namespace {

constexpr RoutingDomain kAllocPI = RoutingDomain::PublicInternet;
constexpr TransportKey kAllocUdp4{ProtocolType::UDP, AddressType::IPV4};

SharedPeerInfo alloc_peer(const NodeId& id, std::vector<DialInfoDetail> details, std::vector<EnvelopeVersion> envs,
                          std::vector<Capability> caps = {Capability::from_chars("RLAY")},
                          std::vector<RelayInfo> relays = {}) {
  NodeInfo ni = NodeInfo::create(10, std::move(envs), {}, std::move(caps), ProtocolTypeSet::all(),
                                 AddressTypeSet::all(), std::move(details), std::move(relays));
  return std::make_shared<const PeerInfo>(kAllocPI, NodeIdGroup::typed_group_from_value(id), std::move(ni),
                                          std::vector<uint8_t>{}, std::vector<Signature>{});
}

// A public internet confirmed on 198.51.100.1 over every transport.
struct AllocationDomainFixture {
  ControllerFixture f{[](RoutingDomainControllerHooks& hooks) { hooks.compute_readiness = nullptr; }};
  Timestamp start = 0;
  std::shared_ptr<const RoutingDomainController> controller;
  std::unique_ptr<PublicInternetRouteAllocationDomain> domain;

  AllocationDomainFixture() {
    f.edit(kAllocPI, [](RoutingDomainEditor& e) {
      e.set_network_config({ProtocolTypeSet::all(), ProtocolTypeSet::all(), AddressTypeSet::all(), {}});
      e.add_dial_info_detail(udp("198.51.100.1:5150"));
      e.set_confirmed(true);
    });
    start = raw_timestamp();
    controller = f.controllers->public_internet_controller();
    domain = std::make_unique<PublicInternetRouteAllocationDomain>(controller);
  }
  SharedPeerInfo own() const {
    return controller->detail([](const RoutingDomainDetail& d) { return d.make_peer_info(); });
  }
  // An Unreliable entry that answered once over UDP IPv4.
  NodeRef peer(uint8_t fill, std::vector<DialInfoDetail> details,
               std::vector<Capability> caps = {Capability::from_chars("RLAY")},
               std::vector<RelayInfo> relays = {}) const {
    SharedBucketEntry e = f.table.add(node_id(fill));
    const SharedPeerInfo info = alloc_peer(node_id(fill), std::move(details), own()->node_info().envelope_support(),
                                           std::move(caps), std::move(relays));
    e->with_mut([&](BucketEntryInner& in) {
      (void)in.update_signed_node_info(kAllocPI, info, start);
      in.answer_received(start - 1000, start, 100, kAllocUdp4);
    });
    return NodeRef(f.table.rt->weak(), e);
  }
  BucketEntrySnapshot snapshot(const NodeRef& n) const { return BucketEntrySnapshot::of(n, start); }
};

TEST(RouteAllocationDomainTest, ReachabilityFollowsTheDomainsContactMethods) {
  AllocationDomainFixture d;
  const SharedPeerInfo own = d.own();
  ASSERT_NE(own, nullptr);
  const SharedPeerInfo udp_only = alloc_peer(node_id(0x31), {udp("203.0.113.31:5150")}, {kEnv0});
  const SharedPeerInfo tcp_too =
      alloc_peer(node_id(0x32), {udp("203.0.113.32:5150"), tcp("203.0.113.32:5151")}, {kEnv0});
  const SharedPeerInfo nowhere = alloc_peer(node_id(0x33), {}, {kEnv0});
  EXPECT_TRUE(d.domain->has_contact_method(own, udp_only, Sequencing::PreferUnordered));
  EXPECT_FALSE(d.domain->has_contact_method(own, udp_only, Sequencing::EnsureOrdered));
  EXPECT_TRUE(d.domain->has_contact_method(own, tcp_too, Sequencing::EnsureOrdered));
  EXPECT_TRUE(d.domain->has_contact_method(udp_only, tcp_too, Sequencing::PreferUnordered));
  EXPECT_FALSE(d.domain->has_contact_method(own, nowhere, Sequencing::PreferUnordered));
}

TEST(RouteAllocationDomainTest, RelayCandidatesNeedProtectedConnectionsOfTwentySeconds) {
  AllocationDomainFixture d;
  struct Case {
    const char* what;
    std::optional<TimestampDuration> span;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"no dropped protected connection", std::nullopt, true},
      {"exactly 20 s", 20'000'000, true},
      {"just below 20 s", 19'999'999, false},
  };
  uint8_t fill = 0x40;
  for (const Case& c : cases) {
    const NodeRef n = d.peer(fill, {udp("203.0.113." + std::to_string(fill) + ":5150")});
    ++fill;
    if (c.span) n.operate_mut([&](BucketEntryInner& in) { in.record_protected_drop_span(*c.span); });
    EXPECT_EQ(d.domain->relay_candidate_test()(d.snapshot(n)), c.passes) << c.what;
  }
  {
    SCOPED_TRACE("a peer that does not offer to relay");
    const NodeRef n = d.peer(0x50, {udp("203.0.113.80:5150")}, {});
    EXPECT_FALSE(d.domain->relay_candidate_test()(d.snapshot(n)));
  }
}

TEST(RouteAllocationDomainTest, TheCurrentRelaysAreTheCompilations) {
  AllocationDomainFixture d;
  EXPECT_TRUE(d.domain->relay_node_ids().empty());
  const NodeRef r = d.peer(0x60, {udp("203.0.113.60:5150")});
  auto none = std::make_shared<RelayRequirements>();
  none->routing_domain = kAllocPI;
  d.f.edit(kAllocPI, [&](RoutingDomainEditor& e) {
    e.set_relay_compilation(RelayCompilation{
        none, std::make_shared<const std::vector<RoutingDomainRelay>>(
                  std::vector<RoutingDomainRelay>{RoutingDomainRelay::create(kAllocPI, r, RelayKind::Inbound)})});
  });
  const std::vector<NodeIdGroup> relays = d.domain->relay_node_ids();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].typed_group_get(kCryptoKindLMK0), node_id(0x60));
}

// A whole allocation over the real domain: a peer behind a symmetric NAT
// (no dial info of its own, reached through its relay) cannot relay, so
// while two peers that can are at hand it is no hop, and beside one it is
// the first hop, before the one that can.
TEST(RouteAllocationDomainTest, AHopBehindASymmetricNatComesOnlyBeforeAHopThatCanRelay) {
  const std::vector<Capability> routing = {Capability::from_chars("ROUT"), Capability::from_chars("RLAY")};
  struct Case {
    const char* what;
    TimestampDuration natted_tm90;
    bool with_second_public_peer;
    std::vector<uint8_t> hops;
  };
  const std::vector<Case> cases = {
      {"slowest, beside two public peers", 90'000, true, {0x72, 0x73}},
      {"fastest, beside one public peer", 1'000, false, {0x71, 0x72}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AllocationDomainFixture d;
    d.f.table.own_peer_info->public_internet = d.own();
    const RelayInfo via = relay({udp("203.0.113.90:5150")}, {node_id(0x90)});
    std::vector<std::pair<NodeRef, TimestampDuration>> peers = {
        {d.peer(0x71, {}, routing, {via}), c.natted_tm90}, {d.peer(0x72, {udp("203.0.113.72:5150")}, routing), 5'000}};
    if (c.with_second_public_peer) peers.push_back({d.peer(0x73, {udp("203.0.113.73:5150")}, routing), 6'000});
    for (const auto& [n, tm90] : peers)
      n.operate_mut([tm90 = tm90](BucketEntryInner& in) {
        LatencyStats l;
        l.average = l.tm90 = tm90;
        in.peer_stats_mut().latency = l;
      });

    RouteSpecStore store("test-key");
    RouteAllocationContext context;
    context.routing_table = d.f.table.rt;
    context.domain = std::make_shared<PublicInternetRouteAllocationDomain>(d.controller);
    context.crypto = d.f.crypto;
    context.draw = [] { return 0u; };
    RouteAllocationRequest request;
    request.crypto_kinds = {kCryptoKindLMK0};
    request.hop_count = 2;
    request.directions = {Direction::Inbound, Direction::Outbound};
    request.stability = Stability::LowLatency;
    Runtime rt{1, 1};
    const APIResult<AllocatedRoute> route = rt.block_on(store.allocate_route(context, request));
    ASSERT_TRUE(route) << route.error().to_string();
    std::vector<uint8_t> hops;
    for (const NodeRef& hop : store.allocated_route_info(route->id)->hop_node_refs)
      hops.push_back(hop.node_ids().typed_group_get(kCryptoKindLMK0)->bytes()[0]);
    EXPECT_EQ(hops, c.hops);
  }
}

}  // namespace
}  // namespace lumerk::testing::route_allocation_domain_test
