// Relay management of the public internet: the requirements a domain's
// dial info leaves, the random pick among the fastest candidates and a
// relay's rank, and runs of the task routine over a real routing table
// whose entries a test puts into their states, on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <set>

#include "lumerk_core/routing_table/routing_domains/public_internet/relay_choice.h"
#include "lumerk_core/routing_table/routing_domains/tests/controller_fixture.h"

namespace lumerk::testing::relay_management_test {
namespace {

constexpr RoutingDomain kRelayPI = RoutingDomain::PublicInternet;
constexpr TransportKey kUdp4{ProtocolType::UDP, AddressType::IPV4};

// Every IPv4 transport (the address types the cases' node speaks) but these.
std::set<ProtocolAddressType> all_transports_but(std::set<ProtocolAddressType> covered) {
  std::set<ProtocolAddressType> out;
  for (ProtocolType p : kProtocolTypes)
    if (!covered.contains({p, AddressType::IPV4})) out.insert({p, AddressType::IPV4});
  return out;
}

TEST(RelayRequirementsTest, WhatTheDialInfoLeavesUncovered) {
  const IfAddr interface = if_v4("198.51.100.1", "255.255.255.0");
  struct Case {
    const char* what;
    std::vector<DialInfoDetail> details;
    std::set<ProtocolAddressType> transports;
    std::set<OrderingAddressType> orderings;
    std::set<LowLevelProtocolPort> keepalives;
  };
  using PA = ProtocolAddressType;
  using OA = OrderingAddressType;
  const auto v4 = AddressType::IPV4;
  // The node speaks IPv4 only: no IPv6 pair can need a relay.
  const std::set<OA> all_but_unordered_v4 = {{SequenceOrdering::Ordered, v4}};
  std::set<OA> all_orderings = all_but_unordered_v4;
  all_orderings.insert({SequenceOrdering::Unordered, v4});
  const std::vector<Case> cases = {
      {"one direct UDP IPv4 on an interface address",
       {udp("198.51.100.1:5150")},
       all_transports_but({PA{ProtocolType::UDP, v4}}),
       all_but_unordered_v4,
       {}},
      {"full cone adds a keepalive even without NAT",
       {udp("198.51.100.1:5150", DialInfoClass::FullConeNAT)},
       all_transports_but({PA{ProtocolType::UDP, v4}}),
       all_but_unordered_v4,
       {{LowLevelProtocolType::UDP, v4, 5150}}},
      {"a mapped address makes IPv4 NAT'd: nothing of IPv4 counts",
       {udp("198.51.100.1:5150"), tcp("203.0.113.9:5151", DialInfoClass::Mapped)},
       all_transports_but({}),
       all_orderings,
       {}},
      {"a port-restricted address covers nothing",
       {udp("198.51.100.1:5150", DialInfoClass::PortRestrictedNAT)},
       all_transports_but({}),
       all_orderings,
       {}},
  };
  for (const Case& c : cases) {
    DomainFixture f;
    f.public_internet.write([&](RoutingDomainDetail& d) {
      d.common_mut().network_config = {ProtocolTypeSet::all(), ProtocolTypeSet::all(), AddressTypeSet{v4}, {}};
      d.common_mut().dial_info_details = c.details;
      d.interface_addresses_mut() = {interface};
      const SharedRelayRequirements r = compute_relay_requirements(d);
      EXPECT_EQ(r->routing_domain, kRelayPI) << c.what;
      EXPECT_EQ(r->dial_info_filter, (DialInfoFilter{ProtocolTypeSet::all(), AddressTypeSet{v4}})) << c.what;
      EXPECT_EQ(r->need_relay_transports, c.transports) << c.what;
      EXPECT_EQ(r->need_relay_orderings, c.orderings) << c.what;
      EXPECT_EQ(r->need_nat_keepalives, c.keepalives) << c.what;
      EXPECT_TRUE(r->needs_relays()) << c.what;
      EXPECT_EQ(r->low_level_port_info.protocol_to_port.at(PA{ProtocolType::UDP, v4}),
                (LowLevelPort{LowLevelProtocolType::UDP, 5150}))
          << c.what;
    });
  }
  // A node reached directly on every transport it speaks needs no relay.
  DomainFixture f;
  f.public_internet.write([&](RoutingDomainDetail& d) {
    const ProtocolTypeSet udp_tcp{ProtocolType::UDP, ProtocolType::TCP};
    d.common_mut().network_config = {udp_tcp, udp_tcp, AddressTypeSet{v4}, {}};
    d.common_mut().dial_info_details = {udp("198.51.100.1:5150"), tcp("198.51.100.1:5150")};
    d.interface_addresses_mut() = {interface};
    const SharedRelayRequirements r = compute_relay_requirements(d);
    EXPECT_TRUE(r->need_relay_transports.empty());
    EXPECT_TRUE(r->need_relay_orderings.empty());
    EXPECT_FALSE(r->needs_relays());
  });
}

// A relaying peer in the public internet: RLAY, our envelope versions, one
// direct UDP IPv4 dial info of its own address block.
SharedPeerInfo relay_peer_info(const NodeId& id, uint8_t host, std::vector<EnvelopeVersion> envelopes) {
  NodeInfo ni = NodeInfo::create(10, std::move(envelopes), {}, {Capability{{'R', 'L', 'A', 'Y'}}},
                                 ProtocolTypeSet::all(), AddressTypeSet::all(),
                                 {udp("203.0.113." + std::to_string(host) + ":5150")}, {});
  return std::make_shared<const PeerInfo>(kRelayPI, NodeIdGroup::typed_group_from_value(id), std::move(ni),
                                          std::vector<uint8_t>{}, std::vector<Signature>{});
}

// Both controllers with relay management's own routine, a public internet
// that is usable and confirmed on 198.51.100.1, the requirements a test
// sets (UDP over IPv4 at first) and a draw a test sets.
struct RelayRunFixture {
  SharedRelayRequirements requirements;
  std::atomic<uint32_t> draw_value{0};
  std::atomic<int> draws{0};
  std::unique_ptr<ControllerFixture> f;
  Timestamp start = 0;

  RelayRunFixture() {
    set_requirements({{ProtocolType::UDP, AddressType::IPV4}}, {{SequenceOrdering::Unordered, AddressType::IPV4}}, {});
    f = std::make_unique<ControllerFixture>([this](RoutingDomainControllerHooks& hooks) {
      hooks.compute_readiness = nullptr;
      hooks.compute_relay_requirements = [this](const RoutingDomainDetail&) { return requirements; };
      hooks.relay_draw = [this] {
        ++draws;
        return draw_value.load();
      };
    });
    f->edit(kRelayPI, [](RoutingDomainEditor& e) {
      e.set_network_config({ProtocolTypeSet::all(), ProtocolTypeSet::all(), AddressTypeSet::all(), {}});
      e.add_dial_info_detail(udp("198.51.100.1:5150"));
      e.set_confirmed(true);
    });
    start = raw_timestamp();
  }

  PublicInternetRoutingDomainController& pi() const { return *f->controllers->public_internet_controller(); }

  void set_requirements(std::set<ProtocolAddressType> transports, std::set<OrderingAddressType> orderings,
                        std::set<LowLevelProtocolPort> keepalives) {
    auto r = std::make_shared<RelayRequirements>();
    r->routing_domain = kRelayPI;
    r->dial_info_filter = DialInfoFilter::all();
    r->low_level_port_info.protocol_to_port[{ProtocolType::UDP, AddressType::IPV4}] = {LowLevelProtocolType::UDP, 5150};
    r->need_relay_transports = std::move(transports);
    r->need_relay_orderings = std::move(orderings);
    r->need_nat_keepalives = std::move(keepalives);
    requirements = std::move(r);
    if (f) f->controller(kRelayPI).detail([](const RoutingDomainDetail& d) { d.clear_caches(); });
  }

  std::vector<EnvelopeVersion> own_envelopes() const {
    const SharedPeerInfo own =
        f->controller(kRelayPI).detail([](const RoutingDomainDetail& d) { return d.make_peer_info(); });
    return own ? own->node_info().envelope_support() : std::vector<EnvelopeVersion>{};
  }

  // An entry of `fill` with a relaying peer info; with `latency_us` it has
  // answered once over UDP IPv4 at the start (Unreliable), without it is
  // Initial.
  NodeRef candidate(uint8_t fill, std::optional<TimestampDuration> latency_us) const {
    SharedBucketEntry e = f->table.add(node_id(fill));
    const SharedPeerInfo info = relay_peer_info(node_id(fill), fill, own_envelopes());
    e->with_mut([&](BucketEntryInner& in) {
      (void)in.update_signed_node_info(kRelayPI, info, start);
      if (latency_us) in.answer_received(start - *latency_us, start, 100, kUdp4);
    });
    return NodeRef(f->table.rt->weak(), e);
  }
  template <class G>
  void change_entry(const NodeRef& node, G&& change) const {
    node.operate_mut([&](BucketEntryInner& in) { change(in); });
  }

  // Makes `relays` the compilation, each with a fresh state.
  void seed(const std::vector<NodeRef>& relays) const {
    std::vector<RoutingDomainRelay> list;
    for (const NodeRef& n : relays) list.push_back(RoutingDomainRelay::create(kRelayPI, n, RelayKind::Inbound));
    f->edit(kRelayPI, [&](RoutingDomainEditor& e) {
      e.set_relay_compilation(
          RelayCompilation{requirements, std::make_shared<const std::vector<RoutingDomainRelay>>(std::move(list))});
    });
  }

  // One run at `cur_ts`; the peer-info changes it posted.
  std::vector<PeerInfoChangeEvent> run(Timestamp cur_ts) {
    f->clear_log();
    return f->posted_by([&]() -> Awaitable<void> {
      auto running = pi().relay_management_task_routine({}, 0, cur_ts);
      auto done = co_await std::move(running);
      EXPECT_TRUE(done);
    });
  }

  std::vector<NodeId> relay_ids() const {
    std::vector<NodeId> out;
    for (const RoutingDomainRelay& r : f->controllers->routing_domain_relays(kRelayPI)) out.push_back(r.relay_id);
    return out;
  }
  std::optional<RelayCompilation> compilation() const {
    return f->controller(kRelayPI).detail([](const RoutingDomainDetail& d) { return d.relay_compilation(); });
  }
  RoutingDomainRelayState state_of(uint8_t fill) const {
    return f->controller(kRelayPI)
        .detail([&](const RoutingDomainDetail& d) { return d.relay_state(node_id(fill)); })
        .value();
  }
  // The debug lines of the relay checks (publication logs its own).
  std::vector<std::string> debug_lines() const {
    std::vector<std::string> out;
    for (std::string& line : f->rtab(log::Level::Debug))
      if (line.rfind("Relay ", 0) == 0 || line.rfind("Valid relay ", 0) == 0) out.push_back(std::move(line));
    return out;
  }
  bool logged(const std::string& line) const {
    const std::vector<std::string> lines = debug_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

std::string id_text(uint8_t fill) { return node_id(fill).to_string(); }

TEST(RelayManagementTaskTest, ANewRelayIsTheFastestCandidateAndIsPublished) {
  RelayRunFixture r;
  r.candidate(0x21, 30'000);
  r.candidate(0x22, 10'000);
  r.candidate(0x23, std::nullopt);  // Initial: no candidate
  const std::vector<PeerInfoChangeEvent> published = r.run(r.start);
  EXPECT_EQ(r.relay_ids(), std::vector<NodeId>{node_id(0x22)});
  EXPECT_EQ(r.draws.load(), 1);
  ASSERT_EQ(published.size(), 1u);
  ASSERT_NE(published[0].opt_new_peer_info, nullptr);
  ASSERT_EQ(published[0].opt_new_peer_info->node_info().relay_info_list().size(), 1u);
  const RoutingDomainRelay relay = r.compilation()->relay_list().at(0);
  EXPECT_EQ(texts(relay.dial_info_details), std::vector<std::string>{udp("203.0.113.34:5150").to_string()});
  ASSERT_EQ(relay.pings.size(), 1u);
  EXPECT_EQ(relay.pings[0].dial_info, udp("203.0.113.34:5150").dial_info);
}

TEST(RelayManagementTaskTest, AnUnconfirmedDomainChangesNothing) {
  RelayRunFixture r;
  r.candidate(0x22, 10'000);
  r.f->edit(kRelayPI, [](RoutingDomainEditor& e) { e.set_confirmed(false); });
  EXPECT_TRUE(r.run(r.start).empty());
  EXPECT_EQ(r.compilation(), std::nullopt);
  EXPECT_TRUE(r.debug_lines().empty());
}

TEST(RelayManagementTaskTest, ChecksOfTheCurrentRelays) {
  {
    SCOPED_TRACE("no relay state");
    RelayRunFixture r;
    const NodeRef a = r.candidate(0x21, 10'000);
    r.seed({a});
    r.f->controller(kRelayPI).detail_mut([](RoutingDomainDetail& d) { d.common_mut().relay_states.clear(); });
    r.run(r.start);
    EXPECT_EQ(r.f->rtab(log::Level::Error),
              std::vector<std::string>{"relay state not found for relay " + id_text(0x21)});
    EXPECT_EQ(r.relay_ids(), std::vector<NodeId>{node_id(0x21)});  // chosen again as a new relay
  }
  {
    SCOPED_TRACE("dead: replaced in the same run");
    RelayRunFixture r;
    const NodeRef a = r.candidate(0x21, 10'000);
    r.candidate(0x22, 20'000);
    r.seed({a});
    r.change_entry(a, [](BucketEntryInner& in) {
      for (uint32_t i = 0; i < BucketEntryInner::kUnreachableDeadCount; ++i) in.record_node_unreachable();
    });
    const std::vector<PeerInfoChangeEvent> published = r.run(r.start);
    EXPECT_TRUE(r.logged("Relay node is now Dead(" +
                         std::string(to_string(BucketEntryDeadReason::ExcessiveUnreachable)) + "), dropping relay " +
                         id_text(0x21)))
        << ::testing::PrintToString(r.debug_lines());
    EXPECT_EQ(r.relay_ids(), std::vector<NodeId>{node_id(0x22)});
    EXPECT_EQ(published.size(), 1u);
  }
  {
    SCOPED_TRACE("initial: kept, not optimized");
    RelayRunFixture r;
    const NodeRef a = r.candidate(0x21, std::nullopt);
    r.seed({a});
    const RoutingDomainRelayState before = r.state_of(0x21);
    r.run(before.last_optimized + 20'000'000);
    EXPECT_TRUE(r.logged("Relay node temporarily unresponsive, keeping relay " + id_text(0x21)));
    EXPECT_EQ(r.relay_ids(), std::vector<NodeId>{node_id(0x21)});
    EXPECT_EQ(r.state_of(0x21), before);
  }
  {
    SCOPED_TRACE("protected connection lifetimes");
    RelayRunFixture r;
    const NodeRef a = r.candidate(0x21, 10'000);
    const NodeRef b = r.candidate(0x22, std::nullopt);
    r.change_entry(a, [](BucketEntryInner& in) { in.record_protected_drop_span(20'000'000); });
    r.change_entry(b, [](BucketEntryInner& in) { in.record_protected_drop_span(19'999'999); });
    r.seed({a, b});
    r.run(r.start);
    EXPECT_TRUE(
        r.logged("Relay protected connection lifetime tm90=19999999 < 20000000, dropping relay " + id_text(0x22)))
        << ::testing::PrintToString(r.debug_lines());
    EXPECT_EQ(r.relay_ids(), std::vector<NodeId>{node_id(0x21)});
  }
  {
    SCOPED_TRACE("covered by an earlier relay");
    RelayRunFixture r;
    const NodeRef a = r.candidate(0x21, 10'000);
    const NodeRef b = r.candidate(0x22, 20'000);
    r.seed({a, b});
    r.run(r.start);
    EXPECT_EQ(r.debug_lines(),
              std::vector<std::string>{"Valid relay no longer useful in compilation, dropping relay " + id_text(0x22)});
    EXPECT_EQ(r.relay_ids(), std::vector<NodeId>{node_id(0x21)});
  }
}

TEST(RelayManagementTaskTest, OptimizationIsDueOnlyAfterMoreThanTenSeconds) {
  RelayRunFixture r;
  const NodeRef a = r.candidate(0x21, 10'000);
  r.candidate(0x22, 20'000);
  r.seed({a});
  const Timestamp t0 = r.state_of(0x21).last_optimized;
  r.run(t0 + 10'000'000);
  ASSERT_EQ(r.relay_ids(), std::vector<NodeId>{node_id(0x21)}) << ::testing::PrintToString(r.debug_lines());
  EXPECT_EQ(r.state_of(0x21).last_optimized, t0);
  r.run(t0 + 10'000'001);
  ASSERT_EQ(r.relay_ids(), std::vector<NodeId>{node_id(0x21)}) << ::testing::PrintToString(r.debug_lines());
  EXPECT_EQ(r.state_of(0x21).last_optimized, t0 + 10'000'001);
}

TEST(RelayManagementTaskTest, ARelayRankedBelowTheOptimizationPercentileIsReplaced) {
  // Fifty candidates, the i-th 1 + i ms away: position 17 is at exactly
  // 66.0 %, position 18 at 64.0 %.
  for (const std::size_t position : {std::size_t{17}, std::size_t{18}}) {
    SCOPED_TRACE(position);
    RelayRunFixture r;
    std::vector<NodeRef> nodes;
    for (uint8_t i = 0; i < 50; ++i) nodes.push_back(r.candidate(static_cast<uint8_t>(0x40 + i), (1 + i) * 1000));
    r.seed({nodes[position]});
    const uint8_t fill = static_cast<uint8_t>(0x40 + position);
    const Timestamp cur_ts = r.state_of(fill).last_optimized + 10'000'001;
    r.run(cur_ts);
    if (position == 17) {
      EXPECT_EQ(r.relay_ids(), std::vector<NodeId>{node_id(fill)});
      EXPECT_EQ(r.state_of(fill).last_optimized, cur_ts);
      EXPECT_TRUE(r.debug_lines().empty());
    } else {
      const std::vector<std::string> lines = r.debug_lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("Relay tm90 is (64.00% < 66.00%) (18 out of 50) (latency ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(" optimizing relay " + id_text(fill)), std::string::npos) << lines[0];
      EXPECT_EQ(r.relay_ids(), std::vector<NodeId>{node_id(0x40)});  // the draw 0: the fastest
    }
  }
}

TEST(RelayManagementTaskTest, NeedsDecideWhatIsCommittedAndPublished) {
  {
    SCOPED_TRACE("keepalive needs only: one pick ends the loop");
    RelayRunFixture r;
    r.set_requirements({}, {}, {{LowLevelProtocolType::UDP, AddressType::IPV4, 5150}});
    r.candidate(0x21, 10'000);
    r.candidate(0x22, 20'000);
    r.run(r.start);
    EXPECT_EQ(r.draws.load(), 1);
    ASSERT_TRUE(r.compilation().has_value());
    EXPECT_TRUE(r.compilation()->relay_list().empty());
  }
  {
    SCOPED_TRACE("unmet needs keep the old compilation");
    RelayRunFixture r;
    const NodeRef a = r.candidate(0x21, 10'000);
    r.candidate(0x22, 20'000);
    r.seed({a});
    const std::optional<RelayCompilation> before = r.compilation();
    r.set_requirements(
        {{ProtocolType::UDP, AddressType::IPV4}, {ProtocolType::UDP, AddressType::IPV6}},
        {{SequenceOrdering::Unordered, AddressType::IPV4}, {SequenceOrdering::Unordered, AddressType::IPV6}}, {});
    EXPECT_TRUE(r.run(r.start).empty());
    EXPECT_EQ(r.compilation(), before);
    EXPECT_EQ(r.pi().get_published_peer_info(), nullptr);
  }
  {
    SCOPED_TRACE("no needs clear the compilation");
    RelayRunFixture r;
    r.seed({r.candidate(0x21, 10'000)});
    r.set_requirements({}, {}, {});
    EXPECT_EQ(r.run(r.start).size(), 1u);
    EXPECT_EQ(r.compilation(), std::nullopt);
    EXPECT_NE(r.pi().get_published_peer_info(), nullptr);
  }
}

TEST(RelayCandidatePickTest, OnlyTheFastestFifteenPercentAreDrawn) {
  RelayRunFixture r;
  const RelayCandidateFilter filter =
      r.f->controller(kRelayPI).detail([](const RoutingDomainDetail& d) { return RelayCandidateFilter::of(d, 64); });
  auto candidates_of = [&](int n) {
    RelayCandidates out;
    // Listed slowest first: the order is the candidates' own.
    for (int i = n - 1; i >= 0; --i) {
      const NodeRef node = r.candidate(static_cast<uint8_t>(0x80 + i), (1 + i) * 1000);
      out.push_back(std::make_shared<const BucketEntrySnapshot>(BucketEntrySnapshot::of(node, r.start)));
    }
    return out;
  };
  auto pick_with = [&](const RelayCandidates& c, uint32_t draw) {
    return pick_fast_candidate(c, {}, filter, kRelaySelectionPercentile, [draw] { return draw; });
  };
  const RelayCandidates twenty_one = candidates_of(21);
  std::set<NodeId> drawn;
  std::mt19937 seeded(53);
  std::vector<uint32_t> draws = {0, 1, 2, 3, 4, 5, 0xffffffffu};
  for (int i = 0; i < 200; ++i) draws.push_back(static_cast<uint32_t>(seeded()));
  for (uint32_t draw : draws) drawn.insert(pick_with(twenty_one, draw)->best_node_id());
  EXPECT_EQ(drawn, (std::set<NodeId>{node_id(0x80), node_id(0x81), node_id(0x82), node_id(0x83)}));
  // The excluded ids are never drawn.
  EXPECT_EQ(pick_fast_candidate(twenty_one, {node_id(0x80)}, filter, kRelaySelectionPercentile, [] { return 0u; })
                ->best_node_id(),
            node_id(0x81));

  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    RelayRunFixture few;
    RelayCandidates c;
    for (int i = n - 1; i >= 0; --i) {
      const NodeRef node = few.candidate(static_cast<uint8_t>(0x80 + i), (1 + i) * 1000);
      c.push_back(std::make_shared<const BucketEntrySnapshot>(BucketEntrySnapshot::of(node, few.start)));
    }
    const RelayCandidateFilter few_filter = few.f->controller(kRelayPI).detail(
        [](const RoutingDomainDetail& d) { return RelayCandidateFilter::of(d, 64); });
    for (uint32_t draw : {0u, 1u, 7u, 0xffffffffu})
      EXPECT_EQ(
          pick_fast_candidate(c, {}, few_filter, kRelaySelectionPercentile, [draw] { return draw; })->best_node_id(),
          node_id(0x80));
  }
}

TEST(RelayCandidatePickTest, RankIsTheShareOfCandidatesSlowerThanTheRelay) {
  RelayRunFixture r;
  const RelayCandidateFilter filter =
      r.f->controller(kRelayPI).detail([](const RoutingDomainDetail& d) { return RelayCandidateFilter::of(d, 64); });
  RelayCandidates c;
  for (uint8_t i = 0; i < 50; ++i) {
    const NodeRef node = r.candidate(static_cast<uint8_t>(0x40 + i), (1 + i) * 1000);
    c.push_back(std::make_shared<const BucketEntrySnapshot>(BucketEntrySnapshot::of(node, r.start)));
  }
  const NodeRef initial = r.candidate(0x90, std::nullopt);
  c.push_back(std::make_shared<const BucketEntrySnapshot>(BucketEntrySnapshot::of(initial, r.start)));
  const std::optional<RelayRank> fastest = rank_relay(node_id(0x40), c, filter);
  ASSERT_TRUE(fastest);
  EXPECT_EQ(fastest->percentile, 100.0f);
  EXPECT_EQ(fastest->count, 50u);  // the Initial entry is no candidate
  const std::optional<RelayRank> at17 = rank_relay(node_id(0x40 + 17), c, filter);
  ASSERT_TRUE(at17);
  EXPECT_EQ(at17->percentile, 66.0f);
  EXPECT_EQ(at17->position, 17u);
  EXPECT_FALSE(rank_relay(node_id(0x90), c, filter));
}

}  // namespace
}  // namespace lumerk::testing::relay_management_test
