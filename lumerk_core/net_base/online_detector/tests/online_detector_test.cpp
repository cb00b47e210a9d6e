#include <gtest/gtest.h>

#include "lumerk_core/net_base/online_detector/online_detector.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::online_detector_test {
namespace {

using testing::ScopedManualClock;
using Report = OnlineDetectorReport;

constexpr uint64_t kSecond = 1'000'000;
constexpr auto PUB = RoutingDomain::PublicInternet;

NodeId node(uint32_t n) {
  std::array<uint8_t, 32> b{};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
  return NodeId(kCryptoKindLMK0, BareNodeId(b));
}

struct Fixture {
  ScopedManualClock clock;
  OnlineDetector detector{nullptr};
  Fixture() { detector.set_enabled_framing_types(FramingTypeSet::all()); }
  Timestamp now() { return static_cast<Timestamp>(clock->wall_us()); }
  void fail(uint32_t id, FramingType ft) { detector.update(PUB, Report::failure({node(id)}, now(), ft)); }
  void go_offline() { detector.update(PUB, Report::addresses_changed()); }
  void go_online() { detector.update(PUB, Report::success()); }
};

TEST(OnlineDetector, LocalNetworkReportsChangeNothing) {
  Fixture f;
  for (auto r : {Report::addresses_changed(), Report::reset(), Report::success(),
                 Report::failure({node(1)}, 0, FramingType::Zero)})
    f.detector.update(RoutingDomain::LocalNetwork, r);
  EXPECT_FALSE(f.detector.domain_state(RoutingDomain::LocalNetwork));
  EXPECT_FALSE(f.detector.is_offline(RoutingDomain::LocalNetwork));
  EXPECT_FALSE(f.detector.is_offline(PUB));
}

TEST(OnlineDetector, FourDistinctNodesPerEnabledFramingTypeGoOffline) {
  Fixture f;
  for (uint32_t i = 0; i < 4; ++i) f.fail(i, FramingType::Zero);
  for (uint32_t i = 10; i < 13; ++i) f.fail(i, FramingType::One);
  f.fail(10, FramingType::One);  // a repeated node id adds nothing
  EXPECT_FALSE(f.detector.is_offline(PUB));
  log::ScopedCapture capture;
  f.fail(13, FramingType::One);
  EXPECT_TRUE(f.detector.is_offline(PUB));
  EXPECT_EQ(capture->matching(log::Level::Info, "net").at(0).message, "PublicInternet offline detected");
  EXPECT_TRUE(f.detector.domain_state(PUB)->pending_failures.empty());
}

TEST(OnlineDetector, SuccessRestartsTheCountAndOldFailuresAreIgnored) {
  Fixture f;
  for (uint32_t i = 0; i < 3; ++i) {
    f.fail(i, FramingType::Zero);
    f.fail(i, FramingType::One);
  }
  f.go_online();  // while online: empties the sets
  f.fail(3, FramingType::Zero);
  f.fail(3, FramingType::One);
  EXPECT_FALSE(f.detector.is_offline(PUB));
  EXPECT_EQ(f.detector.domain_state(PUB)->pending_failures.at(FramingType::Zero).size(), 1u);

  // Online again after an outage: failures stamped before that return count
  // for nothing.
  const Timestamp before = f.now();
  f.clock->advance_us(kSecond);
  f.go_offline();
  f.clock->advance_us(kSecond);
  f.go_online();
  for (uint32_t i = 0; i < 8; ++i)
    f.detector.update(PUB, Report::failure({node(i)}, before, i % 2 ? FramingType::One : FramingType::Zero));
  EXPECT_FALSE(f.detector.is_offline(PUB));
  EXPECT_TRUE(f.detector.domain_state(PUB)->pending_failures.empty());
}

TEST(OnlineDetector, WithNoEnabledFramingTypeFailuresNeverGoOffline) {
  Fixture f;
  f.detector.set_enabled_framing_types({});
  for (uint32_t i = 0; i < 20; ++i) f.fail(i, i % 2 ? FramingType::One : FramingType::Zero);
  EXPECT_FALSE(f.detector.is_offline(PUB));
  // One framing type enabled: only its set counts.
  f.detector.set_enabled_framing_types({FramingType::One});
  f.fail(100, FramingType::One);
  EXPECT_TRUE(f.detector.is_offline(PUB));
}

TEST(OnlineDetector, OfflineOnlyTheFirstSuccessCounts) {
  Fixture f;
  const Timestamp t0 = f.now();
  f.go_offline();
  EXPECT_EQ(f.detector.domain_state(PUB)->offline_started_ts, t0);
  f.clock->advance_us(kSecond);
  for (auto r : {Report::failure({node(1)}, f.now(), FramingType::Zero), Report::addresses_changed(), Report::reset()})
    f.detector.update(PUB, r);
  EXPECT_TRUE(f.detector.is_offline(PUB));
  EXPECT_EQ(f.detector.domain_state(PUB)->last_transition_ts, t0);
  f.clock->advance_us(kSecond);
  f.go_online();
  const auto s = f.detector.domain_state(PUB).value();
  EXPECT_EQ(s.online_state, OnlineState::Online);
  EXPECT_FALSE(s.offline_started_ts);
  ASSERT_EQ(s.recent_offline_intervals.size(), 1u);
  EXPECT_EQ(s.recent_offline_intervals[0], std::make_pair(t0, t0 + 2 * kSecond));
}

TEST(OnlineDetector, RecentOfflinePeriodsAreKeptFor120Seconds) {
  Fixture f;
  f.go_offline();
  f.clock->advance_us(kSecond);
  f.go_online();  // period A ends at E
  const Timestamp e = f.now();
  f.clock->advance_us(kSecond);
  f.go_offline();
  f.clock->advance_us(120 * kSecond - kSecond);  // now = E + 120 s
  f.go_online();
  EXPECT_EQ(f.detector.domain_state(PUB)->recent_offline_intervals.size(), 2u);  // E is exactly 120 s old
  EXPECT_EQ(f.detector.domain_state(PUB)->recent_offline_intervals.front().second, e);
  f.go_offline();
  f.clock->advance_us(1);
  f.go_online();  // E is now 120 s + 1 µs old
  const auto periods = f.detector.domain_state(PUB)->recent_offline_intervals;
  ASSERT_EQ(periods.size(), 2u);
  EXPECT_GT(periods.front().second, e);
}

TEST(OnlineDetector, OfflineDuration) {
  Fixture f;
  EXPECT_EQ(f.detector.offline_duration(PUB, 100, 200), 0u);  // no entry yet
  f.clock->set_wall_us(50);
  f.go_offline();
  f.clock->set_wall_us(150);
  f.go_online();
  EXPECT_EQ(f.detector.offline_duration(PUB, 100, 200), 50u);
  f.clock->set_wall_us(180);
  f.go_offline();
  EXPECT_EQ(f.detector.offline_duration(PUB, 100, 200), 70u);
  EXPECT_EQ(f.detector.offline_duration(PUB, 200, 100), 0u);
  EXPECT_EQ(f.detector.offline_duration(PUB, 200, 200), 0u);
  EXPECT_EQ(f.detector.offline_duration(RoutingDomain::LocalNetwork, 0, 1000), 0u);
  EXPECT_EQ(f.detector.offline_duration(PUB, 0, 1000), 100u + 820u);
}

TEST(OnlineDetector, FlappingWarnsOnceAtPenaltyFourPointNine) {
  Fixture f;
  f.detector.update(PUB, Report::reset());  // the first report: offline, flap state cleared
  ASSERT_TRUE(f.detector.is_offline(PUB));
  log::ScopedCapture capture;
  const double expected[] = {0.0, 1.0, 1.989, 2.966, 3.932, 4.887};
  bool online = false;
  for (int i = 0; i < 6; ++i) {
    f.clock->advance_us(kSecond);
    online ? f.go_offline() : f.go_online();
    online = !online;
    EXPECT_NEAR(f.detector.domain_state(PUB)->flap_detector.penalty(), expected[i], 0.001) << i;
  }
  auto warnings = capture->matching(log::Level::Debug, "net");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "DEBUGWARN: PublicInternet online state FLAPPING (penalty=4.9)");
  EXPECT_TRUE(f.detector.domain_state(PUB)->flap_detector.flapping());

  // Still at or above the threshold after decay: no new warning.
  for (int i = 0; i < 3; ++i) {
    f.clock->advance_us(kSecond);
    online ? f.go_offline() : f.go_online();
    online = !online;
  }
  EXPECT_EQ(capture->matching(log::Level::Debug, "net").size(), 1u);
  EXPECT_EQ(capture->matching(log::Level::Info, "net").size(), 9u);

  // A reset that goes offline clears the flap state.
  if (!online) f.go_online();
  f.detector.update(PUB, Report::reset());
  const auto s = f.detector.domain_state(PUB).value();
  EXPECT_EQ(s.flap_detector.penalty(), 0.0);
  EXPECT_FALSE(s.flap_detector.flapping());
  EXPECT_FALSE(s.flap_last_value);
}

TEST(FlapDetector, DecayAndLeavingTheFlappingState) {
  FlapDetector d;
  EXPECT_FALSE(d.record_event(1'000'000));
  EXPECT_EQ(d.penalty(), 1.0);  // the first event does not decay
  // Events every 30 s never flap: the penalty tends to about 3.414.
  Timestamp t = 1'000'000;
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(d.record_event(t += 30'000'000));
  EXPECT_NEAR(d.penalty(), 3.414, 0.001);

  FlapDetector e;
  for (int i = 0; i < 5; ++i) e.record_event(1 + i * 1'000'000);
  ASSERT_TRUE(e.flapping());
  // Ten minutes later the decayed penalty is far below the threshold: the
  // event leaves flapping and does not re-enter it.
  EXPECT_FALSE(e.record_event(600'000'001));
  EXPECT_FALSE(e.flapping());
}

}  // namespace
}  // namespace lumerk::online_detector_test

namespace lumerk::online_detector_test {
namespace {

TEST(OnlineDetector, RecentOnlineTsIsTheEndOfARecentOfflinePeriod) {
  Fixture f;
  EXPECT_EQ(f.detector.recent_online_ts(PUB), std::nullopt);  // no state yet
  f.go_online();
  EXPECT_EQ(f.detector.recent_online_ts(PUB), std::nullopt);  // never offline
  f.go_offline();
  EXPECT_EQ(f.detector.recent_online_ts(PUB), std::nullopt);  // offline now
  f.clock->advance_us(5 * kSecond);
  f.go_online();
  const Timestamp back = f.now();
  EXPECT_EQ(f.detector.recent_online_ts(PUB), std::optional(back));
  f.clock->advance_us(120 * kSecond);
  EXPECT_EQ(f.detector.recent_online_ts(PUB), std::optional(back));
  f.clock->advance_us(1);
  EXPECT_EQ(f.detector.recent_online_ts(PUB), std::nullopt);
  EXPECT_EQ(f.detector.recent_online_ts(RoutingDomain::LocalNetwork), std::nullopt);
}

}  // namespace
}  // namespace lumerk::online_detector_test
