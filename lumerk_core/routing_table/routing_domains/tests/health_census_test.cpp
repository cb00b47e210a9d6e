// The census a routing domain takes of the routing table's entries: one
// pass over entries in every state, with and without a block shared with
// the node (directly, by IPv6 prefix, through a relay), with and without
// each capability group, of one and two crypto kinds, and without a signed
// peer info in the domain; and the forms the counts are read in.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/routing_table/routing_domains/tests/controller_fixture.h"

namespace lumerk::testing::health_census_test {
namespace {

constexpr RoutingDomain kCensusPI = RoutingDomain::PublicInternet;
constexpr RoutingDomain kCensusLN = RoutingDomain::LocalNetwork;
constexpr CryptoKind kCensusXYZZ = CryptoKind::from_chars("XYZZ");

std::vector<Capability> census_caps(std::initializer_list<const char*> codes) {
  std::vector<Capability> out;
  for (const char* c : codes) out.push_back(Capability{{c[0], c[1], c[2], c[3]}});
  return out;
}

struct CensusEntry {
  BucketEntryStateReason state;
  std::vector<Capability> capabilities;
  std::vector<DialInfoDetail> details;
  std::vector<RelayInfo> relays = {};
  bool with_second_kind = false;
  // The domain of its peer info (none: no peer info), and whether signed.
  std::optional<RoutingDomain> domain = kCensusPI;
  bool signed_info = true;
};

TEST(HealthCensus, OnePassCountsEachEntryInTheClassesItReaches) {
  ControllerFixture f;
  // Our own addresses in the public internet: one IPv4, one IPv6.
  f.edit(kCensusPI, [](RoutingDomainEditor& e) {
    e.add_dial_info_detail(udp("198.51.99.7:5150"));
    e.add_dial_info_detail(udp("[2a01:4f8:1:100::1]:5150"));
  });
  ASSERT_NE(f.controller(kCensusPI).detail([](const RoutingDomainDetail& d) { return d.make_peer_info(); }), nullptr);

  const auto all = census_caps({"RLAY", "SGNL", "ROUT", "DIAL", "DHTV"});
  const auto outside = std::vector<DialInfoDetail>{udp("203.0.113.1:5150")};
  const std::vector<CensusEntry> specs = {
      // 0: punished, 1: dead: total only.
      {BucketEntryStateReason::punished(PunishmentReason{}), all, outside},
      {BucketEntryStateReason::dead(BucketEntryDeadReason{}), census_caps({"DHTV"}), outside},
      // 2: missing, three of the four connectivity codes.
      {BucketEntryStateReason::missing(BucketEntryMissingReason::Unreachable), census_caps({"RLAY", "SGNL", "ROUT"}),
       outside},
      // 3: initial, our IPv4 address on another port and protocol; the four
      // codes in another order.
      {BucketEntryStateReason::initial(), census_caps({"DIAL", "ROUT", "SGNL", "RLAY"}), {tcp("198.51.99.7:6000")}},
      // 4: unreliable, equal to our IPv6 address in the first 56 bits and
      // different in bit 56; repeated codes.
      {BucketEntryStateReason::unreliable(),
       census_caps({"RLAY", "RLAY", "SGNL", "ROUT", "DIAL", "DIAL"}),
       {udp("[2a01:4f8:1:180::9]:5150")}},
      // 5: reliable, different from our IPv6 address in bit 55; DHTV alone.
      {BucketEntryStateReason::reliable(), census_caps({"DHTV"}), {udp("[2a01:4f8:1::9]:5150")}},
      // 6: reliable, outside, but its relay is at our IPv4 address.
      {BucketEntryStateReason::reliable(),
       census_caps({"DHTV", "DIAL", "RLAY", "ROUT", "SGNL"}),
       outside,
       {relay({udp("198.51.99.7:5150")})}},
      // 7: initial, outside, ids of two kinds, no capabilities.
      {BucketEntryStateReason::initial(), {}, {udp("203.0.113.8:5150")}, {}, true},
      // Left out: an unsigned peer info, one in the other domain only, none.
      {BucketEntryStateReason::reliable(), all, outside, {}, false, kCensusPI, false},
      {BucketEntryStateReason::reliable(), all, outside, {}, false, kCensusLN},
      {BucketEntryStateReason::reliable(), all, outside, {}, false, std::nullopt},
  };
  EntriesWithMinState entries;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const CensusEntry& spec = specs[i];
    const NodeId id = node_id(static_cast<uint8_t>(0x30 + i));
    auto s = std::make_shared<BucketEntrySnapshot>(BucketEntrySnapshot{NodeRef(f.table.rt->weak(), f.table.add(id))});
    s->node_ids = spec.with_second_kind ? NodeIdGroup::typed_group_from_list({id, NodeId(kCensusXYZZ, id.value())})
                                        : NodeIdGroup::typed_group_from_value(id);
    s->state_reason = spec.state;
    if (spec.domain) {
      NodeInfo ni = NodeInfo::create(10, {kEnv0}, {}, spec.capabilities, ProtocolTypeSet::all(), AddressTypeSet::all(),
                                     spec.details, spec.relays);
      std::vector<Signature> signatures;
      if (spec.signed_info)
        signatures.push_back(Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 0x44))));
      s->domains[*spec.domain].peer_info = std::make_shared<const PeerInfo>(
          *spec.domain, s->node_ids, std::move(ni), std::vector<uint8_t>{}, std::move(signatures));
    }
    entries.entries.push_back(std::move(s));
  }

  const RoutingDomainHealth health = f.controller(kCensusPI).update_routing_domain_health(entries, 56, true);
  ASSERT_NE(health.entry_summary, nullptr);
  const EntrySummary& summary = *health.entry_summary;
  EntrySummaryDetail combined;
  combined.total = {8, 4, 4};
  combined.maybe_live = {6, 3, 2};
  combined.live = {5, 3, 2};
  combined.live_external = {2, 0, 1};
  combined.responsive = {3, 2, 2};
  EXPECT_EQ(summary.combined, combined) << summary.combined.to_text(true);
  ASSERT_EQ(summary.per_crypto_kind.size(), 2u);
  EXPECT_EQ(summary.per_crypto_kind.at(kCryptoKindLMK0), combined);
  EntrySummaryDetail second;
  second.total = second.maybe_live = second.live = second.live_external = {1, 0, 0};
  EXPECT_EQ(summary.per_crypto_kind.at(kCensusXYZZ), second) << summary.per_crypto_kind.at(kCensusXYZZ).to_text(true);

  // The local network's census of the same entries holds only the one
  // signed there.
  const RoutingDomainHealth local = f.controller(kCensusLN).update_routing_domain_health(entries, 56, true);
  EXPECT_EQ(local.entry_summary->combined.responsive, (CapabilityCounts{1, 1, 1}));
  EXPECT_EQ(local.entry_summary->combined.total, (CapabilityCounts{1, 1, 1}));
}

TEST(HealthCensus, TextAndJsonFormsOfTheCounts) {
  const CapabilityCounts counts{7, 0, 3};
  EXPECT_EQ(counts.to_text(), "{any=7, connectivity=0, distance_metric=3}");
  EXPECT_EQ(counts.to_text(true), "any=7\nconnectivity=0\ndistance_metric=3");

  EntrySummaryDetail detail;
  detail.total = {5, 4, 3};
  detail.maybe_live = {4, 3, 2};
  detail.live = {3, 2, 1};
  detail.live_external = {2, 1, 0};
  detail.responsive = {1, 0, 0};
  EXPECT_EQ(detail.to_text(),
            "total:{any=5, connectivity=4, distance_metric=3} / maybe_live:{any=4, connectivity=3, distance_metric=2}"
            " / live:{any=3, connectivity=2, distance_metric=1} / live_external:{any=2, connectivity=1, "
            "distance_metric=0} / responsive:{any=1, connectivity=0, distance_metric=0}");
  EXPECT_EQ(detail.to_text(true),
            "total: {any=5, connectivity=4, distance_metric=3}\nmaybe_live: {any=4, connectivity=3, distance_metric=2}"
            "\nlive: {any=3, connectivity=2, distance_metric=1}\nlive_external: {any=2, connectivity=1, "
            "distance_metric=0}\nresponsive: {any=1, connectivity=0, distance_metric=0}");

  // Written in the fields' order, read back in any order.
  const std::string text = serialize_json(counts);
  EXPECT_EQ(text, R"({"any_capabilities":7,"connectivity_capabilities":0,"distance_metric_capabilities":3})");
  EXPECT_EQ(deserialize_json<CapabilityCounts>(text).value(), counts);
  EXPECT_EQ(deserialize_json<CapabilityCounts>(
                R"({"distance_metric_capabilities":3,"any_capabilities":7,"connectivity_capabilities":0})")
                .value(),
            counts);
}

}  // namespace
}  // namespace lumerk::testing::health_census_test
