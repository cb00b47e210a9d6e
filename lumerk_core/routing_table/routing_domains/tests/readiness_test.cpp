// Readiness of a routing domain: the public internet's per-kind needs and
// responsive-peer target, the inbound stage, and the flap detector.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "lumerk_core/routing_table/routing_domains/readiness.h"

namespace lumerk::readiness_test {
namespace {

struct ReadinessKindCounts {
  uint64_t maybe_live = 0;
  uint64_t live_external = 0;
  uint64_t responsive = 0;
};

EntrySummary readiness_summary_of(ReadinessKindCounts c) {
  EntrySummaryDetail d;
  d.maybe_live.distance_metric_capabilities = c.maybe_live;
  d.live_external.distance_metric_capabilities = c.live_external;
  d.responsive.distance_metric_capabilities = c.responsive;
  EntrySummary s;
  s.per_crypto_kind[kCryptoKindLMK0] = d;
  return s;
}

LowWaterMark readiness_mark_of(uint64_t distance_metric) {
  LowWaterMark m;
  m.per_crypto_kind[kCryptoKindLMK0].distance_metric_capabilities = distance_metric;
  return m;
}

// Which of the three lists hold LMK0: bootstrap, peer minimum refresh, more tested nodes.
struct KindNeeds {
  bool bootstrap = false;
  bool refresh = false;
  bool tested = false;
  friend bool operator==(const KindNeeds&, const KindNeeds&) = default;
};
std::ostream& operator<<(std::ostream& o, const KindNeeds& n) {
  return o << "{bootstrap=" << n.bootstrap << " refresh=" << n.refresh << " tested=" << n.tested << "}";
}

KindNeeds kind_needs_of(const EntrySummary& summary, const LowWaterMark& mark, std::map<CryptoKind, Timestamp>& since,
                        Timestamp now) {
  const PublicInternetReadinessInputs in = readiness_inputs_of({kCryptoKindLMK0}, summary, mark, since, now, 20);
  return {!in.needs_bootstrap.empty(), !in.needs_peer_minimum_refresh.empty(), !in.needs_more_tested_nodes.empty()};
}

TEST(PublicInternetReadinessInputsTest, LiveAndResponsivePeersDecideTheNeedsOfAKind) {
  struct Case {
    const char* what;
    EntrySummary summary;
    LowWaterMark mark;
    KindNeeds expected;
  };
  const std::vector<Case> cases = {
      {"no summary for the kind", EntrySummary{}, LowWaterMark{}, {true, false, false}},
      {"maybe_live 3", readiness_summary_of({3, 0, 1}), {}, {true, false, false}},
      {"maybe_live 4", readiness_summary_of({4, 0, 1}), {}, {false, true, false}},
      {"maybe_live 19", readiness_summary_of({19, 0, 1}), {}, {false, true, false}},
      {"maybe_live 20", readiness_summary_of({20, 0, 1}), {}, {false, false, false}},
      {"responsive below the target", readiness_summary_of({20, 8, 1}), {}, {false, true, true}},
      {"responsive at the target", readiness_summary_of({20, 8, 2}), {}, {false, false, false}},
      {"the mark raises the target", readiness_summary_of({20, 8, 2}), readiness_mark_of(30), {false, true, true}},
      {"bootstrap and too few tested", readiness_summary_of({3, 8, 1}), {}, {true, false, true}},
  };
  for (const Case& c : cases) {
    std::map<CryptoKind, Timestamp> since;
    EXPECT_EQ(kind_needs_of(c.summary, c.mark, since, 1'000'000), c.expected) << c.what;
  }
}

TEST(PublicInternetReadinessInputsTest, TenSecondsWithoutAResponsivePeerCallForBootstrap) {
  std::map<CryptoKind, Timestamp> since;
  const Timestamp t0 = 50'000'000;
  const EntrySummary none = readiness_summary_of({20, 0, 0});
  EXPECT_FALSE(kind_needs_of(none, {}, since, t0).bootstrap);
  EXPECT_FALSE(kind_needs_of(none, {}, since, t0 + 9'999'999).bootstrap);
  EXPECT_TRUE(kind_needs_of(none, {}, since, t0 + 10'000'000).bootstrap);
  // One responsive peer ends the period; the next one starts afresh.
  EXPECT_FALSE(kind_needs_of(readiness_summary_of({20, 0, 1}), {}, since, t0 + 10'000'001).bootstrap);
  EXPECT_TRUE(since.empty());
  EXPECT_FALSE(kind_needs_of(none, {}, since, t0 + 11'000'000).bootstrap);
  EXPECT_FALSE(kind_needs_of(none, {}, since, t0 + 20'999'999).bootstrap);
  EXPECT_TRUE(kind_needs_of(none, {}, since, t0 + 21'000'000).bootstrap);
  // A clock set back saturates at no time at all.
  EXPECT_FALSE(kind_needs_of(readiness_summary_of({20, 0, 0}), {}, since, t0).bootstrap);
}

TEST(PublicInternetReadinessInputsTest, TheResponsiveTargetIsTruncatedAndCapped) {
  struct Case {
    uint64_t live_external;
    std::optional<uint64_t> mark;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, 0},
      {3, std::nullopt, 0},
      {4, std::nullopt, 1},
      {7, std::nullopt, 1},
      {8, std::nullopt, 2},
      {100, std::nullopt, 12},
      {8, 30, 12},
      {8, 5, 2},
      {8, 6, 3},
      {0, 1, 0},
      {48, std::nullopt, 12},
      {44, std::nullopt, 11},
  };
  for (const Case& c : cases)
    EXPECT_EQ(responsive_target(c.live_external, c.mark), c.expected)
        << c.live_external << " / " << (c.mark ? std::to_string(*c.mark) : "none");
  EXPECT_EQ(responsive_target(UINT64_MAX, std::nullopt), kMaxResponsiveTarget);
}

TEST(PublicInternetInboundStageTest, ConfirmationUsabilityAndRelays) {
  using In = PublicInternetInboundStage;
  struct Case {
    bool confirmed, usable, needed, present;
    In expected;
  };
  const std::vector<Case> cases = {
      {false, true, false, false, In::NeedsDialInfoConfirmation},
      {false, false, false, false, In::Invalid},
      {true, false, false, false, In::Unusable},
      {true, true, false, false, In::ReadyToPublish},
      {true, true, true, true, In::ReadyToPublish},
      {true, true, true, false, In::NeedsRelays},
      {true, true, false, true, In::NeedsRelays},
  };
  for (const Case& c : cases)
    EXPECT_EQ(inbound_stage(c.confirmed, c.usable, c.needed, c.present), c.expected)
        << c.confirmed << c.usable << c.needed << c.present;
  EXPECT_EQ(to_string(In::NeedsDialInfoConfirmation), "NeedsDialInfoConfirmation");
  EXPECT_EQ(to_string(PublicInternetReadinessStage::NeedsSafetyRoutes), "NeedsSafetyRoutes");
}

TEST(ValueFlapDetectorTest, ChangesASecondApartFlapOnTheFourth) {
  ValueFlapDetector<bool> d(3.0, 30'000'000.0);
  Timestamp now = 1'000'000'000;
  EXPECT_FALSE(d.update(now, false).flapped);  // the first value is no change
  EXPECT_EQ(d.penalty(), 0.0);
  EXPECT_FALSE(d.update(now, false).flapped);  // neither is the same value
  EXPECT_EQ(d.penalty(), 0.0);
  std::vector<double> penalties;
  std::vector<bool> flapped;
  bool value = false;
  for (int i = 0; i < 5; ++i) {
    now += 1'000'000;
    value = !value;
    const FlapUpdate u = d.update(now, value);
    penalties.push_back(u.penalty);
    flapped.push_back(u.flapped);
  }
  const std::vector<double> expected = {1.0, 1.977, 2.932, 3.865, 4.777};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(penalties[i], expected[i], 0.0005) << i;
  EXPECT_EQ(flapped, (std::vector<bool>{false, false, false, true, false}));
  EXPECT_EQ(fmt::format("{:.1f}", penalties[3]), "3.9");

  // Decayed below the threshold, the next change clears flapping and does
  // not report; the detector reports again only at the threshold.
  now += 90'000'000;  // three half-lives: 4.777 / 8 + 1
  value = !value;
  EXPECT_FALSE(d.update(now, value).flapped);
  EXPECT_FALSE(d.flapping());
  now += 1'000'000;
  value = !value;
  EXPECT_FALSE(d.update(now, value).flapped);
  now += 1'000'000;
  value = !value;
  EXPECT_TRUE(d.update(now, value).flapped);
}

TEST(ValueFlapDetectorTest, ASetComparesAsASet) {
  ValueFlapDetector<std::set<int>> d(4.0, 60'000'000.0);
  EXPECT_FALSE(d.update(1, {1, 2}).flapped);
  d.update(2, {2, 1});
  EXPECT_EQ(d.penalty(), 0.0);
  d.update(3, {1});
  EXPECT_EQ(d.penalty(), 1.0);
}

}  // namespace
}  // namespace lumerk::readiness_test
