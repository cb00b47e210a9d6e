// A route's statistics: the updates, the answer path's latency split and
// the verdicts taken from them.
#include <gtest/gtest.h>

#include "lumerk_core/routing_table/route_spec_store/route_stats.h"

namespace lumerk::route_stats_test {
namespace {

constexpr SequenceOrdering kU = SequenceOrdering::Unordered;
constexpr SequenceOrdering kO = SequenceOrdering::Ordered;
const SequenceOrderingSet kBoth{kU, kO};
constexpr Timestamp kT0 = 1'000'000'000;

PublicKey key(uint8_t fill) { return PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, fill))); }
RouteId route_id(uint8_t fill) { return RouteId(kCryptoKindLMK0, BareRouteId(std::vector<uint8_t>(32, fill))); }

TEST(RouteStatsVerdicts, LostTargetsFailuresAndDeath) {
  RouteStats s;
  for (uint8_t i = 1; i <= 4; ++i) s.record_lost_answer(kO, key(i), kT0);
  // The same target again does not count twice.
  s.record_lost_answer(kO, key(4), kT0);
  EXPECT_FALSE(s.is_dead(SequenceOrderingSet{kO}));
  EXPECT_EQ(s.dead_reason(), RouteDeadReason::NotDead);
  s.record_lost_answer(kO, key(5), kT0);
  EXPECT_TRUE(s.is_dead(SequenceOrderingSet{kO}));
  EXPECT_EQ(s.dead_reason(), RouteDeadReason::LostAnswers);
  // An ordering of the set without a record keeps the set alive.
  EXPECT_FALSE(s.is_dead(kBoth));
  EXPECT_FALSE(s.is_dead(SequenceOrderingSet{}));

  TimestampDuration sum = 0;
  s.record_answer_received_allocated(kO, kT0 + 1, 10, sum);
  EXPECT_FALSE(s.is_dead(SequenceOrderingSet{kO}));
  EXPECT_TRUE(s.ordering_stats(kO)->lost_answer_targets.empty());

  // A send resets the failures; one failure after it closes the ordering.
  s.record_send_failed(kU);
  s.record_question_sent(kU, kT0, 5);
  EXPECT_EQ(s.ordering_stats(kU)->failed_to_send, 0u);
  s.record_send_failed(kU);
  EXPECT_FALSE(s.is_dead(kBoth));
  s.record_test_failed(kO);
  EXPECT_TRUE(s.is_dead(kBoth));
  EXPECT_EQ(s.dead_reason(), RouteDeadReason::FailedToSend);
  // A passed test clears both kinds of failure.
  s.record_test_passed(kO, kT0 + 2);
  EXPECT_FALSE(s.is_dead(kBoth));
  EXPECT_EQ(s.dead_reason(), RouteDeadReason::NotDead);

  // A failed test stays until a test passes: each ordering's test failing
  // while the other's next test is already on its way still kills the set
  // (a send used to clear the failure, and such a route lived for ever).
  RouteStats t;
  t.record_question_sent(kU, kT0, 5);
  t.record_question_sent(kO, kT0, 5);
  t.record_test_failed(kU);
  EXPECT_FALSE(t.is_dead(kBoth));
  t.record_question_sent(kU, kT0 + 1, 5);
  EXPECT_FALSE(t.is_reliable(kU, kT0 + 1));
  t.record_test_failed(kO);
  EXPECT_TRUE(t.is_dead(kBoth));
  EXPECT_EQ(t.dead_reason(), RouteDeadReason::FailedToSend);
  EXPECT_FALSE(t.usable_for_sequencing(false, kBoth, Sequencing::PreferOrdered));
  t.record_test_passed(kU, kT0 + 2);
  EXPECT_FALSE(t.is_dead(kBoth));

  // The reason names the last failing ordering.
  RouteStats r;
  r.record_send_failed(kU);
  for (uint8_t i = 1; i <= 5; ++i) r.record_lost_answer(kO, key(i), kT0);
  EXPECT_EQ(r.dead_reason(), RouteDeadReason::LostAnswers);
  EXPECT_EQ(RouteStats().dead_reason(), RouteDeadReason::NotDead);
}

TEST(RouteStatsVerdicts, ReliableAndTestDueAtTheirBounds) {
  RouteStats s;
  s.record_test_passed(kU, kT0);
  s.record_tested(kBoth, kT0);
  EXPECT_TRUE(s.is_reliable(kU, kT0 + 30'000'000));
  EXPECT_FALSE(s.is_reliable(kU, kT0 + 30'000'001));
  // A clock that went back counts as no time passed.
  EXPECT_TRUE(s.is_reliable(kU, kT0 - 5));
  // Tested but never seen.
  EXPECT_FALSE(s.is_reliable(kO, kT0));

  EXPECT_EQ(s.orderings_needing_test(kBoth, kT0 + 9'999'999), SequenceOrderingSet{});
  EXPECT_EQ(s.orderings_needing_test(kBoth, kT0 + 10'000'000), kBoth);
  RouteStats fresh;
  EXPECT_EQ(fresh.orderings_needing_test(SequenceOrderingSet{kO}, kT0), SequenceOrderingSet{kO});
  // Queries create no record.
  EXPECT_TRUE(fresh.answer_by_ordering().empty());

  // A remote route needs both orderings healthy.
  EXPECT_EQ(s.needs_testing(kT0, key(1)), key(1));
  s.record_test_passed(kO, kT0);
  EXPECT_EQ(s.needs_testing(kT0, key(1)), std::nullopt);
  s.record_lost_answer(kO, key(2), kT0);
  EXPECT_EQ(s.needs_testing(kT0, key(1)), key(1));
}

TEST(RouteStatsVerdicts, UsableForSequencing) {
  const SequenceOrderingSet only_ordered{kO};
  const SequenceOrderingSet only_unordered{kU};
  RouteStats clean;
  RouteStats ordered_lost;
  for (uint8_t i = 1; i <= 5; ++i) ordered_lost.record_lost_answer(kO, key(i), kT0);
  RouteStats all_failed;
  all_failed.record_send_failed(kU);
  all_failed.record_send_failed(kO);
  const struct {
    const char* what;
    const RouteStats& stats;
    bool dead;
    SequenceOrderingSet orderings;
    Sequencing sequencing;
    bool usable;
  } cases[] = {
      {"dead first", clean, true, kBoth, Sequencing::PreferOrdered, false},
      {"no stats, ensure", clean, false, kBoth, Sequencing::EnsureOrdered, true},
      {"no stats, prefer", clean, false, only_unordered, Sequencing::PreferOrdered, true},
      {"unordered only, ensure", clean, false, only_unordered, Sequencing::EnsureOrdered, false},
      {"empty set", clean, false, SequenceOrderingSet{}, Sequencing::PreferUnordered, false},
      {"ordered lost, ensure", ordered_lost, false, kBoth, Sequencing::EnsureOrdered, false},
      {"ordered lost, prefer ordered", ordered_lost, false, kBoth, Sequencing::PreferOrdered, true},
      {"ordered lost, prefer unordered", ordered_lost, false, kBoth, Sequencing::PreferUnordered, true},
      {"ordered lost, ordered only", ordered_lost, false, only_ordered, Sequencing::PreferUnordered, false},
      {"every ordering failed", all_failed, false, kBoth, Sequencing::PreferUnordered, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.stats.usable_for_sequencing(c.dead, c.orderings, c.sequencing), c.usable) << c.what;
}

TEST(RouteStatsVerdicts, ClassifyForTesting) {
  const Timestamp now = kT0 + 60'000'000;
  RouteStats healthy;
  healthy.record_test_passed(kU, now);
  RouteStats never_valid;
  RouteStats stale;
  stale.record_test_passed(kU, kT0);
  stale.record_latency(700);
  const struct {
    const char* what;
    const RouteStats& stats;
    RouteTestFacts facts;
    int list;  // -1 none, 0 must test, 1 first, 2 second, 3 expired
  } cases[] = {
      {"healthy", healthy, {true, true, 2}, -1},          {"published", stale, {true, true, 2}, 0},
      {"never valid", never_valid, {false, false, 2}, 0}, {"not automatic", stale, {false, false, 2}, -1},
      {"first hop count", stale, {false, true, 2}, 1},    {"second hop count", stale, {false, true, 3}, 2},
      {"other hop count", stale, {false, true, 4}, 3},
  };
  for (const auto& c : cases) {
    RouteTestLists lists;
    lists.first_hop_count = 2;
    lists.second_hop_count = 3;
    c.stats.classify_for_testing(SequenceOrderingSet{kU}, now, c.facts, route_id(1), lists);
    const std::size_t sizes[] = {lists.must_test.size(), lists.first_hop_count_routes.size(),
                                 lists.second_hop_count_routes.size(), lists.expired.size()};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(sizes[i], i == c.list ? 1u : 0u) << c.what << " list " << i;
    if (c.list == 1) EXPECT_EQ(lists.first_hop_count_routes[0], std::make_pair(route_id(1), TimestampDuration{700}));
  }
}

TEST(RouteStatsUpdates, AnswerWithoutOrderingRecordsOnlyLatency) {
  GuardedRouteStats safety;
  GuardedRouteStats remote;
  safety.write([](RouteStats& s) { s.record_latency(100); });
  record_routed_answer({&safety, key(1), nullptr, std::nullopt, &remote}, std::nullopt, kT0, kT0 + 1000, 64);
  remote.read([](const RouteStats& s) {
    EXPECT_TRUE(s.answer_by_ordering().empty());
    EXPECT_EQ(s.transfer_stats_accounting().current_transfer.down, 0u);
    // The round trip less the safety route's average latency.
    EXPECT_EQ(s.latency().average, 900u);
    // The paired figures of the safety route carry the round trip.
    ASSERT_NE(s.per_route_stats().peek(key(1)), nullptr);
    EXPECT_EQ(s.per_route_stats().peek(key(1))->round_trip.average, 1000u);
  });
  safety.read([](const RouteStats& s) {
    EXPECT_TRUE(s.answer_by_ordering().empty());
    EXPECT_EQ(s.transfer_stats_accounting().current_transfer.down, 0u);
  });
}

TEST(RouteStatsUpdates, ReplyRouteEqualToTheSafetyRouteCountsOnce) {
  GuardedRouteStats own;
  record_routed_answer({&own, key(1), &own, key(1), nullptr}, kO, kT0, kT0 + 1000, 64);
  own.read([](const RouteStats& s) {
    const RouteOrderingStats* o = s.ordering_stats(SequenceOrdering::Ordered);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(o->answer_stats_accounting.rolling_answer_spans().size(), 1u);
    EXPECT_EQ(o->answer_stats_accounting.rolling_answer_spans()[0].answers, 1u);
    EXPECT_EQ(s.transfer_stats_accounting().current_transfer.down, 64u);
    // Without a remote route our route takes half the round trip.
    EXPECT_EQ(s.latency().average, 500u);
    EXPECT_EQ(o->last_seen_ts, kT0 + 1000);
    EXPECT_EQ(o->last_answer_ts, kT0 + 1000);
  });

  // Two routes of ours: the remote sample is the round trip less both.
  GuardedRouteStats safety;
  GuardedRouteStats reply;
  GuardedRouteStats remote;
  safety.write([](RouteStats& s) { s.record_latency(300); });
  reply.write([](RouteStats& s) { s.record_latency(400); });
  record_routed_answer({&safety, key(1), &reply, key(2), &remote}, kO, kT0, kT0 + 1000, 8);
  remote.read([](const RouteStats& s) {
    EXPECT_EQ(s.latency().average, 300u);
    // The reply route's key is the pair.
    EXPECT_NE(s.per_route_stats().peek(key(2)), nullptr);
    EXPECT_EQ(s.per_route_stats().peek(key(1)), nullptr);
  });
}

TEST(RouteStatsUpdates, PairedFiguresRollsAndReset) {
  RouteStats s(kT0);
  for (uint8_t i = 0; i < 20; ++i) s.record_transfer_sent(key(i), 1);
  EXPECT_EQ(s.per_route_stats().size(), kRoutePairedStatsCapacity);
  EXPECT_EQ(s.per_route_stats().peek(key(3)), nullptr);
  EXPECT_NE(s.per_route_stats().peek(key(19)), nullptr);

  s.record_question_received(kU, kT0, 100, key(19));
  s.record_question_sent(kU, kT0, 40);
  s.roll_transfers(kT0, kT0 + 1'000'000);
  EXPECT_EQ(s.transfer().down.total, 100u);
  EXPECT_EQ(s.transfer().up.total, 40u);
  EXPECT_EQ(s.per_route_stats().peek(key(19))->transfer.down.total, 100u);

  s.update_answer_stats(kT0 + 5);
  EXPECT_EQ(s.ordering_stats(kU)->answer_stats.questions, 1u);

  const RouteStats copy = s.clone();
  s.reset_answer_stats();
  EXPECT_TRUE(s.answer_by_ordering().empty());
  EXPECT_TRUE(s.per_route_stats().empty());
  EXPECT_EQ(s.transfer().down.total, 100u);
  EXPECT_EQ(s.created_ts(), kT0);
  // The copy is deep.
  EXPECT_EQ(copy.answer_by_ordering().size(), 1u);
  EXPECT_EQ(copy.per_route_stats().size(), kRoutePairedStatsCapacity);
}

TEST(RouteStatsUpdates, SnapshotAndLatestTimestamp) {
  RouteSetSpecDetailStats saved;
  saved.created_ts = 77;
  saved.latency.average = 9;
  saved.transfer.up.total = 12;
  AnswerStats a;
  a.questions = 3;
  AnswerStats b;
  b.questions = 5;
  saved.answer_by_ordering = {{kO, a}, {kO, b}};
  RouteStats s = RouteStats::from_snapshot(saved);
  EXPECT_EQ(s.created_ts(), 77u);
  EXPECT_EQ(s.latency().average, 9u);
  EXPECT_EQ(s.transfer().up.total, 12u);
  ASSERT_EQ(s.answer_by_ordering().size(), 1u);
  // A later pair of an ordering wins.
  EXPECT_EQ(s.ordering_stats(kO)->answer_stats.questions, 5u);
  EXPECT_FALSE(s.ordering_stats(kO)->last_seen_ts);
  EXPECT_EQ(s.latest_timestamp_in_map(), std::nullopt);
  EXPECT_FALSE(s.ever_known_valid());

  s.record_question_received(kU, 40, 0);
  s.record_test_passed(kO, 30);
  EXPECT_EQ(s.latest_timestamp_in_map(), Timestamp{40});

  RouteSetSpecDetailStats out;
  s.save_answer_by_ordering(out);
  ASSERT_EQ(out.answer_by_ordering.size(), 2u);
  EXPECT_EQ(out.answer_by_ordering[0].first, kU);
  EXPECT_EQ(out.answer_by_ordering[1].second.questions, 5u);
}

}  // namespace
}  // namespace lumerk::route_stats_test
