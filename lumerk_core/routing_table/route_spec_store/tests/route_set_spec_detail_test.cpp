// The route-set record: its checks, the hop references of a loaded set,
// its persisted statistics and its text forms.
#include <gtest/gtest.h>

#include "lumerk_core/routing_table/route_spec_store/route_set_spec_detail.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"

namespace lumerk::route_set_spec_detail_test {
namespace {

using namespace lumerk::testing;

PublicKey route_key(uint8_t fill, CryptoKind kind = kCryptoKindLMK0) {
  return PublicKey(kind, BarePublicKey(std::vector<uint8_t>(32, fill)));
}
SecretKey route_secret(uint8_t fill) {
  return SecretKey(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, fill)));
}

RouteSpecDetailMap one_route(std::vector<NodeId> hops) {
  return {{route_key(1), {route_secret(0xA1), std::move(hops)}}};
}

TEST(RouteSetSpecDetail, CreateRefusesEmptyParts) {
  const DirectionSet both{Direction::Inbound, Direction::Outbound};
  const SequenceOrderingSet orderings{SequenceOrdering::Ordered};
  const struct {
    RouteSpecDetailMap route_set;
    DirectionSet directions;
    SequenceOrderingSet orderings;
    const char* context;
    const char* argument;
  } cases[] = {
      {{}, {}, {}, "route set is empty", "route_set"},
      // The directions are checked before the orderings.
      {one_route({node_id(2)}), {}, {}, "directions is empty", "directions"},
      {one_route({node_id(2)}), both, {}, "orderings is empty", "orderings"},
  };
  for (const auto& c : cases) {
    auto r = RouteSetSpecDetail::create(c.route_set, c.directions, Stability::Reliable, c.orderings, true);
    ASSERT_FALSE(r) << c.context;
    EXPECT_EQ(r.error().variant(), LumerkAPIError::Variant::MissingArgument);
    EXPECT_EQ(r.error().context(), c.context);
    EXPECT_EQ(r.error().argument(), c.argument);
  }
  auto ok =
      RouteSetSpecDetail::create(one_route({node_id(2), node_id(3)}), both, Stability::LowLatency, orderings, false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->directions(), both);
  EXPECT_EQ(ok->stability(), Stability::LowLatency);
  EXPECT_EQ(ok->orderings(), orderings);
  EXPECT_FALSE(ok->automatic());
  EXPECT_EQ(ok->hop_count(), 2u);
  EXPECT_EQ(ok->public_keys(), std::vector<PublicKey>{route_key(1)});
  EXPECT_EQ(ok->stats(), RouteSetSpecDetailStats{});
}

TEST(RouteSetSpecDetail, HopNodeRefsTakeTheFirstRouteThatResolves) {
  TableFixture f;
  const NodeId a = id_near_own(0, 0x80);
  const NodeId b = id_near_own(0, 0x40);
  const NodeId unknown = id_near_own(0, 0x20);
  f.add(a);
  f.add(b);
  const CryptoKind other = CryptoKind::from_chars("ABCD");
  const auto make = [](RouteSpecDetailMap set) {
    return RouteSetSpecDetail::create(std::move(set), DirectionSet{Direction::Outbound}, Stability::Reliable,
                                      SequenceOrderingSet{SequenceOrdering::Unordered}, true)
        .value();
  };
  // The LMK0 route comes first in key order and misses a hop; the second
  // route resolves.
  const RouteSetSpecDetail second =
      make({{route_key(1), {route_secret(1), {a, unknown}}}, {route_key(2, other), {route_secret(2), {b, a}}}});
  auto refs = second.hop_node_refs(*f.rt);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_TRUE((*refs)[0].same_entry(f.rt->lookup_node_ref(b).value().value()));

  EXPECT_FALSE(make({{route_key(1), {route_secret(1), {a, unknown}}}}).hop_node_refs(*f.rt));
  EXPECT_TRUE(make({{route_key(1), {route_secret(1), {a, b}}}}).hop_node_refs(*f.rt));
}

TEST(RouteSetSpecDetail, PersistedStatisticsRoundTheLiveOnes) {
  RouteSetSpecDetailStats saved;
  saved.created_ts = 55;
  saved.latency.average = 21;
  saved.transfer.down.total = 300;
  AnswerStats a;
  a.answers = 4;
  saved.answer_by_ordering = {{SequenceOrdering::Ordered, a}};
  const RouteSetSpecDetail d = RouteSetSpecDetail::restore(one_route({node_id(2)}), DirectionSet{Direction::Inbound},
                                                           Stability::Reliable,
                                                           SequenceOrderingSet{SequenceOrdering::Ordered}, true, saved);
  GuardedRouteStats live(d.live_stats());
  live.write([](RouteStats& s) {
    EXPECT_EQ(s.created_ts(), 55u);
    EXPECT_EQ(s.ordering_stats(SequenceOrdering::Ordered)->answer_stats.answers, 4u);
    // Only those; the windows start empty.
    EXPECT_TRUE(s.ordering_stats(SequenceOrdering::Ordered)->answer_stats_accounting.rolling_answer_spans().empty());
    EXPECT_TRUE(s.per_route_stats().empty());
    s.record_question_received(SequenceOrdering::Unordered, 60, 10);
    s.record_latency(80);
    s.roll_transfers(60, 1'000'060);
    roll_answer_stats_by_ordering(s, 70);
  });
  // The statistics' read lock, then the record's own.
  live.read([&](const RouteStats& s) {
    d.save_answer_by_ordering(s);
    d.copy_latency(s);
    d.copy_transfer(s);
  });
  const RouteSetSpecDetailStats after = d.stats();
  EXPECT_EQ(after.created_ts, 55u);
  EXPECT_EQ(after.latency.average, 80u);
  EXPECT_EQ(after.transfer.down.total, 310u);
  ASSERT_EQ(after.answer_by_ordering.size(), 2u);
  EXPECT_EQ(after.answer_by_ordering[0].first, SequenceOrdering::Unordered);
  EXPECT_EQ(after.answer_by_ordering[0].second.questions, 1u);
  // The rolled ordering's window held nothing since the restore.
  EXPECT_EQ(after.answer_by_ordering[1].second.answers, 0u);
}

TEST(RouteSetSpecDetail, TextFormsMaskTheSecretKeys) {
  const SecretKey secret = route_secret(0xA1);
  const RouteSetSpecDetail d = RouteSetSpecDetail::create(one_route({node_id(2)}), DirectionSet{Direction::Outbound},
                                                          Stability::Reliable,
                                                          SequenceOrderingSet{SequenceOrdering::Unordered}, true)
                                   .value();
  const std::string text = d.debug_text();
  EXPECT_EQ(text.find(secret.secret_text().substr(5)), std::string::npos) << text;
  EXPECT_NE(text.find(secret.masked_text()), std::string::npos) << text;
  EXPECT_EQ(text, "RouteSetSpecDetail { route_set: {" + route_key(1).to_string() +
                      ": RouteSpecDetail { secret_key: " + secret.masked_text() + ", hops: [" + node_id(2).to_string() +
                      "] }}, directions: Outbound, stability: Reliable, orderings: Unordered, automatic: true }");
}

}  // namespace
}  // namespace lumerk::route_set_spec_detail_test
