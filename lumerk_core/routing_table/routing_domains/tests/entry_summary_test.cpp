// Entry summary counts, the shared IP block test and the text forms.
#include <gtest/gtest.h>

#include "lumerk_core/routing_table/routing_domains/tests/domain_fixture.h"

namespace lumerk::testing::entry_summary_test {
namespace {

constexpr CryptoKind kOtherKind = CryptoKind::from_chars("XYZZ");

SharedPeerInfo peer_info(RoutingDomain domain, std::vector<Capability> caps, std::vector<DialInfoDetail> details = {},
                         std::vector<RelayInfo> relays = {}) {
  NodeInfo ni = NodeInfo::create(10, {kEnv0}, {}, std::move(caps), ProtocolTypeSet::all(), AddressTypeSet::all(),
                                 std::move(details), std::move(relays));
  return std::make_shared<const PeerInfo>(domain, NodeIdGroup{}, std::move(ni), std::vector<uint8_t>{},
                                          std::vector<Signature>{});
}

std::vector<Capability> caps(std::initializer_list<const char*> codes) {
  std::vector<Capability> out;
  for (const char* c : codes) out.push_back(Capability{{c[0], c[1], c[2], c[3]}});
  return out;
}

struct Counted {
  uint64_t total, maybe_live, live, live_external, responsive;
};
Counted any_counts(const EntrySummaryDetail& d) {
  return {d.total.any_capabilities, d.maybe_live.any_capabilities, d.live.any_capabilities,
          d.live_external.any_capabilities, d.responsive.any_capabilities};
}

TEST(EntrySummaryTest, StatesCountInTheirTiers) {
  TableFixture table;
  struct Case {
    BucketEntryStateReason state;
    bool shares;
    Counted expected;
  };
  const std::vector<Case> cases = {
      {BucketEntryStateReason::punished(PunishmentReason{}), false, {1, 0, 0, 0, 0}},
      {BucketEntryStateReason::dead(BucketEntryDeadReason{}), false, {1, 0, 0, 0, 0}},
      {BucketEntryStateReason::missing(BucketEntryMissingReason::Unreachable), false, {1, 1, 0, 0, 0}},
      {BucketEntryStateReason::initial(), false, {1, 1, 1, 1, 0}},
      {BucketEntryStateReason::initial(), true, {1, 1, 1, 0, 0}},
      {BucketEntryStateReason::unreliable(), false, {1, 1, 1, 1, 1}},
      {BucketEntryStateReason::reliable(), true, {1, 1, 1, 0, 1}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    BucketEntrySnapshot s{NodeRef(table.rt->weak(), table.add(node_id(uint8_t(0x10 + i))))};
    s.node_ids = NodeIdGroup::typed_group_from_value(node_id(uint8_t(0x10 + i)));
    s.state_reason = cases[i].state;
    EntrySummary summary;
    summary.add_entry(RoutingDomain::PublicInternet, s, cases[i].shares);
    const Counted got = any_counts(summary.combined);
    const Counted& want = cases[i].expected;
    EXPECT_EQ(std::tie(got.total, got.maybe_live, got.live, got.live_external, got.responsive),
              std::tie(want.total, want.maybe_live, want.live, want.live_external, want.responsive))
        << i;
    EXPECT_EQ(summary.per_crypto_kind.at(kCryptoKindLMK0), summary.combined) << i;
  }
}

TEST(EntrySummaryTest, CapabilitiesOfThePeerInfoInTheDomain) {
  TableFixture table;
  struct Case {
    std::optional<std::vector<Capability>> capabilities;  // none: no peer info in the domain
    RoutingDomain peer_info_domain;
    CapabilityCounts expected;
  };
  const auto pub = RoutingDomain::PublicInternet;
  const std::vector<Case> cases = {
      {std::nullopt, pub, {1, 0, 0}},
      {caps({}), pub, {1, 0, 0}},
      {caps({"DIAL", "ROUT", "SGNL", "RLAY"}), pub, {1, 1, 0}},
      {caps({"RLAY", "DHTV", "SGNL", "DIAL", "ROUT"}), pub, {1, 1, 1}},
      {caps({"RLAY", "SGNL", "ROUT", "DHTV"}), pub, {1, 0, 1}},
      // Only the peer info of the counted domain matters.
      {caps({"RLAY", "SGNL", "ROUT", "DIAL", "DHTV"}), RoutingDomain::LocalNetwork, {1, 0, 0}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    BucketEntrySnapshot s{NodeRef(table.rt->weak(), table.add(node_id(uint8_t(0x10 + i))))};
    if (cases[i].capabilities)
      s.domains[cases[i].peer_info_domain].peer_info = peer_info(cases[i].peer_info_domain, *cases[i].capabilities);
    CapabilityCounts counts;
    counts.add_entry(pub, s);
    EXPECT_EQ(counts, cases[i].expected) << i;
  }
}

TEST(EntrySummaryTest, EachKindOfAnEntryCountsOnceBesidesTheCombinedCount) {
  TableFixture table;
  BucketEntrySnapshot lmk0_only{NodeRef(table.rt->weak(), table.add(node_id(0x21)))};
  lmk0_only.node_ids = NodeIdGroup::typed_group_from_value(node_id(0x21));
  BucketEntrySnapshot other_only{NodeRef(table.rt->weak(), table.add(node_id(0x22)))};
  other_only.node_ids = NodeIdGroup::typed_group_from_value(NodeId(kOtherKind, node_id(0x22).value()));
  BucketEntrySnapshot both{NodeRef(table.rt->weak(), table.add(node_id(0x23)))};
  both.node_ids = NodeIdGroup::typed_group_from_list({node_id(0x23), NodeId(kOtherKind, node_id(0x23).value())});
  EntrySummary summary;
  for (const auto* s : {&lmk0_only, &other_only, &both}) summary.add_entry(RoutingDomain::LocalNetwork, *s, false);
  EXPECT_EQ(summary.combined.total.any_capabilities, 3u);
  EXPECT_EQ(summary.per_crypto_kind.at(kCryptoKindLMK0).total.any_capabilities, 2u);
  EXPECT_EQ(summary.per_crypto_kind.at(kOtherKind).total.any_capabilities, 2u);
  // Kinds in the order of their characters: LMK0 before XYZZ.
  EXPECT_EQ(summary.per_crypto_kind.begin()->first, kCryptoKindLMK0);
}

TEST(EntrySummaryTest, SharedIpBlocks) {
  struct Case {
    const char* name;
    std::vector<DialInfoDetail> own;
    std::vector<RelayInfo> own_relays;
    std::vector<DialInfoDetail> peer;
    std::vector<RelayInfo> peer_relays;
    uint32_t prefix;
    bool shares;
  };
  const std::vector<Case> cases = {
      {"ipv6 same /56", {udp("[2001:db8:1:100::1]:5150")}, {}, {udp("[2001:db8:1:1ff::9]:5150")}, {}, 56, true},
      {"ipv6 other /56", {udp("[2001:db8:1:100::1]:5150")}, {}, {udp("[2001:db8:1:200::1]:5150")}, {}, 56, false},
      {"ipv6 whole at 128", {udp("[2001:db8:1:100::1]:5150")}, {}, {udp("[2001:db8:1:100::2]:5150")}, {}, 128, false},
      {"ipv4 neighbours", {udp("198.51.99.7:5150")}, {}, {udp("198.51.99.8:5150")}, {}, 56, false},
      {"ipv4 same address", {udp("198.51.99.7:5150")}, {}, {tcp("198.51.99.7:6000")}, {}, 56, true},
      {"peer uses our relay",
       {udp("198.51.99.7:5150")},
       {relay({udp("203.0.114.1:5150")})},
       {udp("198.51.98.1:5150")},
       {relay({udp("203.0.114.1:5150")})},
       56,
       true},
      {"peer's relay is us",
       {udp("198.51.99.7:5150")},
       {},
       {udp("198.51.98.1:5150")},
       {relay({udp("198.51.99.7:5150")})},
       56,
       true},
      {"our relay is the peer",
       {udp("198.51.99.7:5150")},
       {relay({udp("198.51.98.1:5150")})},
       {udp("198.51.98.1:5150")},
       {},
       56,
       true},
      {"unrelated relays",
       {udp("198.51.99.7:5150")},
       {relay({udp("203.0.114.1:5150")})},
       {udp("198.51.98.1:5150")},
       {relay({udp("203.0.114.2:5150")})},
       56,
       false},
  };
  for (const Case& c : cases) {
    const auto own = peer_info(RoutingDomain::PublicInternet, {}, c.own, c.own_relays);
    const auto peer = peer_info(RoutingDomain::PublicInternet, {}, c.peer, c.peer_relays);
    EXPECT_EQ(shares_ip_block(*own, *peer, c.prefix), c.shares) << c.name;
  }
}

TEST(EntrySummaryTest, TextForms) {
  const CapabilityCounts counts{3, 1, 2};
  EXPECT_EQ(counts.to_text(), "{any=3, connectivity=1, distance_metric=2}");
  EXPECT_EQ(counts.to_text(true), "any=3\nconnectivity=1\ndistance_metric=2");
  EntrySummaryDetail detail;
  detail.total = counts;
  const std::string zero = "{any=0, connectivity=0, distance_metric=0}";
  EXPECT_EQ(detail.to_text(), "total:{any=3, connectivity=1, distance_metric=2} / maybe_live:" + zero +
                                  " / live:" + zero + " / live_external:" + zero + " / responsive:" + zero);
  EntrySummary summary;
  EXPECT_EQ(summary.to_text(), "None");
  summary.per_crypto_kind[kCryptoKindLMK0] = detail;
  summary.combined = detail;
  const std::string alt = summary.to_text(true);
  EXPECT_TRUE(alt.starts_with("Combined:\n    total: {any=3, connectivity=1, distance_metric=2}\n    maybe_live: "))
      << alt;
  EXPECT_NE(alt.find("\nLMK0:\n    total: "), std::string::npos) << alt;
  LowWaterMark mark;
  EXPECT_EQ(mark.to_text(true), "None");
  mark.per_crypto_kind[kCryptoKindLMK0] = counts;
  mark.per_crypto_kind[kOtherKind] = {};
  EXPECT_EQ(mark.to_text(true), "LMK0: {any=3, connectivity=1, distance_metric=2}\nXYZZ: " + zero);
}

}  // namespace
}  // namespace lumerk::testing::entry_summary_test
