// The health pass: a controller's counts from the pass's entry snapshots,
// and the routing table's pass over domain doubles with its snapshot,
// readiness events and log lines.
#include <gtest/gtest.h>

#include "lumerk_core/routing_table/routing_domains/tests/controller_fixture.h"
#include "lumerk_core/routing_table/routing_table_health.h"

namespace lumerk::testing::health_test {
namespace {

constexpr RoutingDomain kHealthPI = RoutingDomain::PublicInternet;
constexpr RoutingDomain kHealthLN = RoutingDomain::LocalNetwork;

SharedPeerInfo health_peer_info(bool signed_info) {
  NodeInfo ni = NodeInfo::create(10, {kEnv0}, {}, {Capability{{'D', 'H', 'T', 'V'}}}, ProtocolTypeSet::all(),
                                 AddressTypeSet::all(), {udp("198.51.99.40:5150")}, {});
  std::vector<Signature> signatures;
  if (signed_info) signatures.push_back(Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 0x44))));
  return std::make_shared<const PeerInfo>(kHealthPI, NodeIdGroup{}, std::move(ni), std::vector<uint8_t>{},
                                          std::move(signatures));
}

// Snapshots of entries with a peer info in the public internet.
struct HealthEntries {
  const ControllerFixture& f;
  EntriesWithMinState entries;

  void add(uint8_t fill, BucketEntryStateReason state, bool signed_info) {
    auto s = std::make_shared<BucketEntrySnapshot>(
        BucketEntrySnapshot{NodeRef(f.table.rt->weak(), f.table.add(node_id(fill)))});
    s->node_ids = NodeIdGroup::typed_group_from_value(node_id(fill));
    s->state_reason = state;
    s->domains[kHealthPI].peer_info = health_peer_info(signed_info);
    entries.entries.push_back(std::move(s));
  }
};

CapabilityCounts lmk0_of(const LowWaterMark& mark) { return mark.per_crypto_kind.at(kCryptoKindLMK0); }

TEST(RoutingDomainHealthCountsTest, SignedPeerInfosMakeTheSummaryResponsiveOutsidePeersTheSample) {
  ControllerFixture f;
  RoutingDomainController& pi = f.controller(kHealthPI);
  HealthEntries none{f, {}};
  RoutingDomainHealth h = pi.update_routing_domain_health(none.entries, 56, false);
  EXPECT_TRUE(h.entry_summary->per_crypto_kind.empty());
  EXPECT_EQ(lmk0_of(*h.low_water_mark), (CapabilityCounts{0, 0, 0}));

  HealthEntries some{f, {}};
  some.add(0x21, BucketEntryStateReason::unreliable(), true);
  some.add(0x22, BucketEntryStateReason::unreliable(), false);  // unsigned: sample only
  some.add(0x23, BucketEntryStateReason::initial(), true);      // Initial: summary only
  h = pi.update_routing_domain_health(some.entries, 56, true);
  const EntrySummaryDetail& lmk0 = h.entry_summary->per_crypto_kind.at(kCryptoKindLMK0);
  EXPECT_EQ(lmk0.total.any_capabilities, 2u);
  EXPECT_EQ(lmk0.live.any_capabilities, 2u);
  EXPECT_EQ(lmk0.responsive.any_capabilities, 1u);
  EXPECT_EQ(lmk0.responsive.distance_metric_capabilities, 1u);
  EXPECT_EQ(lmk0_of(*h.low_water_mark), (CapabilityCounts{2, 0, 2}));
  // What the pass stored is what the detail holds.
  EXPECT_EQ(*pi.detail([](const RoutingDomainDetail& d) { return d.entry_summary(); }), *h.entry_summary);

  // A later, smaller sample lowers the mark; a larger one only replaces it
  // after a reset.
  HealthEntries one{f, {}};
  one.add(0x31, BucketEntryStateReason::reliable(), true);
  EXPECT_EQ(lmk0_of(*pi.update_routing_domain_health(one.entries, 56, false).low_water_mark),
            (CapabilityCounts{1, 0, 1}));
  EXPECT_EQ(lmk0_of(*pi.update_routing_domain_health(some.entries, 56, false).low_water_mark),
            (CapabilityCounts{1, 0, 1}));
  EXPECT_EQ(lmk0_of(*pi.update_routing_domain_health(some.entries, 56, true).low_water_mark),
            (CapabilityCounts{2, 0, 2}));
  // Nothing of the public internet's peers counts in the local network.
  RoutingDomainHealth local = f.controller(kHealthLN).update_routing_domain_health(some.entries, 56, false);
  EXPECT_TRUE(local.entry_summary->per_crypto_kind.empty());
  EXPECT_EQ(lmk0_of(*local.low_water_mark), (CapabilityCounts{0, 0, 0}));
}

class HealthTargetDouble final : public RoutingDomainHealthTarget {
 public:
  RoutingDomainHealth health{std::make_shared<const EntrySummary>(), std::make_shared<const LowWaterMark>(), false,
                             false};
  std::vector<bool> resets;

  RoutingDomainHealth update_routing_domain_health(const EntriesWithMinState&, uint32_t, bool reset) override {
    resets.push_back(reset);
    return health;
  }
  std::string routing_domain_health_text(const RoutingDomainHealth& h, bool) const override {
    return std::string("Ready: ") + (h.inbound_ready ? "in" : "-") + (h.outbound_ready ? "out" : "-");
  }
};

TEST(RoutingTableHealthPassTest, ReadinessChangesPostEventsAndLogOnce) {
  ControllerFixture f;
  HealthTargetDouble local, pub;
  RoutingDomainHealthPassParts parts;
  parts.targets = {{kHealthLN, &local}, {kHealthPI, &pub}};
  parts.event_bus = f.registry.event_bus();
  f.table.add(node_id(0x41));
  pub.health.inbound_ready = pub.health.outbound_ready = true;

  auto pass = [&](RoutingDomainSet reset) {
    f.clear_log();
    return events_posted_by<RoutingDomainReadyEvent>(f.registry,
                                                     [&] { f.table.rt->update_routing_domain_health(reset, parts); });
  };
  std::vector<RoutingDomainReadyEvent> events = pass({});
  ASSERT_EQ(events.size(), 2u);  // the first pass: one per domain, whatever the flags
  EXPECT_EQ(std::tie(events[0].routing_domain, events[0].inbound_ready, events[0].outbound_ready),
            std::make_tuple(kHealthLN, false, false));
  EXPECT_EQ(std::tie(events[1].routing_domain, events[1].inbound_ready, events[1].outbound_ready),
            std::make_tuple(kHealthPI, true, true));
  EXPECT_EQ(f.rtab(log::Level::Debug), std::vector<std::string>{"Ready changed: PUB(NONE -> IN|OUT)"});
  const SharedRoutingTableHealth health = f.table.rt->get_routing_table_health();
  EXPECT_EQ(health->entry_count, 1u);
  EXPECT_EQ(health->entry_count_by_state.size(), 1u);
  EXPECT_EQ(health->routing_domain_health.size(), 2u);
  EXPECT_TRUE(health->routing_domain_health.at(kHealthPI).outbound_ready);
  std::vector<std::string> health_lines;
  for (const auto& r : f.capture.sink().matching(log::Level::Debug, "rtab::health")) health_lines.push_back(r.message);
  ASSERT_EQ(health_lines.size(), 1u);
  EXPECT_TRUE(health_lines[0].starts_with("Routing Table Health:\n    All Domains:\n        total=1, live="))
      << health_lines[0];
  EXPECT_NE(health_lines[0].find("\n    PUB:\n        Ready: inout"), std::string::npos) << health_lines[0];

  events = pass({kHealthPI});  // equal flags: nothing
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(f.rtab(log::Level::Debug).empty());
  EXPECT_EQ(pub.resets, (std::vector<bool>{false, true}));
  EXPECT_EQ(local.resets, (std::vector<bool>{false, false}));

  pub.health.outbound_ready = false;
  events = pass({});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].routing_domain, kHealthPI);
  EXPECT_EQ(f.rtab(log::Level::Debug), std::vector<std::string>{"Ready changed: PUB(IN|OUT -> IN)"});

  // A stopped bus: the post fails with a warning and the pass goes on.
  pub.health.inbound_ready = false;
  f.clear_log();
  f.table.rt->update_routing_domain_health({}, parts);
  EXPECT_EQ(f.rtab(log::Level::Warn), std::vector<std::string>{"failed to post RoutingDomainReadyEvent: Not started"});
  EXPECT_FALSE(f.table.rt->get_routing_table_health()->routing_domain_health.at(kHealthPI).inbound_ready);
}

TEST(RoutingTableHealthPassTest, CountingQueriesSumTheirStates) {
  RoutingTableHealth h;
  h.entry_count_by_state = {{BucketEntryState::Punished, 1},    {BucketEntryState::Dead, 2},
                            {BucketEntryState::Missing, 4},     {BucketEntryState::Initial, 8},
                            {BucketEntryState::Unreliable, 16}, {BucketEntryState::Reliable, 32}};
  EXPECT_EQ(live_entry_count(h), 56u);
  EXPECT_EQ(responsive_entry_count(h), 48u);
  EXPECT_EQ(reliable_entry_count(h), 32u);
  EXPECT_EQ(readiness_set_text(readiness_set(false, false)), "NONE");
  EXPECT_EQ(readiness_set_text(readiness_set(false, true)), "OUT");
}

}  // namespace
}  // namespace lumerk::testing::health_test
