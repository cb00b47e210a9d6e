#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lumerk_core/routing_table/buckets/bucket_entry_inner.h"
#include "lumerk_core/routing_table/tests/record_builders.h"

namespace lumerk::bucket_entry_stats_test {
namespace {

using testing::node_id;

constexpr TransportKey kTcp{ProtocolType::TCP, AddressType::IPV4};
constexpr TransportKey kUdp{ProtocolType::UDP, AddressType::IPV4};
constexpr TransportKey kUdp6{ProtocolType::UDP, AddressType::IPV6};

struct Fixture {
  BucketEntryInner e{node_id(1), 0};

  // The record at each level the event of `key` touches.
  std::vector<RPCStats> levels(TransportKey key) const {
    return {e.rpc_stats(), e.per_sequence_ordering_stats().at(key.sequence_ordering()),
            e.per_transport_stats().at(key)};
  }
};

TEST(BucketEntryStats, SendsFailuresAnswersAndLossesAtAllLevels) {
  Fixture f;
  // A question fails twice, then goes out.
  f.e.send_failed(10, true, kTcp);
  f.e.send_failed(20, true, kTcp);
  for (const auto& s : f.levels(kTcp)) {
    EXPECT_EQ(s.failed_to_send, 2u);
    EXPECT_EQ(s.last_question_ts, 20u);
    EXPECT_EQ(s.messages_sent, 0u);
  }
  f.e.message_sent(30, 100, true, kTcp);
  for (const auto& s : f.levels(kTcp)) {
    EXPECT_EQ(s.failed_to_send, 0u);
    EXPECT_EQ(s.last_question_ts, 30u);
    EXPECT_EQ(s.messages_sent, 1u);
  }
  // A statement does not move last_question_ts.
  f.e.message_sent(40, 100, false, kTcp);
  EXPECT_EQ(f.e.rpc_stats().last_question_ts, 30u);
  EXPECT_EQ(f.e.rpc_stats().messages_sent, 2u);

  // Three losses, then an answer.
  for (Timestamp t : {50, 60, 70}) f.e.question_lost(t, kTcp, t);
  for (const auto& s : f.levels(kTcp)) {
    EXPECT_EQ(s.recent_lost_questions, 3u);
    EXPECT_EQ(s.first_steady_lost_question_ts, 50u);
    EXPECT_FALSE(s.first_steady_answer_ts);
  }
  f.e.answer_received(70, 80, 50, kTcp);
  f.e.answer_received(85, 90, 50, kTcp);  // a second answer keeps the run's start
  for (const auto& s : f.levels(kTcp)) {
    EXPECT_EQ(s.recent_lost_questions, 0u);
    EXPECT_FALSE(s.first_steady_lost_question_ts);
    EXPECT_EQ(s.first_steady_answer_ts, 80u);
    EXPECT_EQ(s.last_seen_ts, 90u);
    EXPECT_EQ(s.messages_rcvd, 2u);
  }
  // A loss in between starts the next run of answers anew.
  f.e.question_lost(95, kTcp, 95);
  f.e.answer_received(96, 99, 50, kTcp);
  EXPECT_EQ(f.e.rpc_stats().first_steady_answer_ts, 99u);
}

TEST(BucketEntryStats, OrderingsTransportsLatencyAndBytes) {
  Fixture f;
  f.e.message_received(10, 7, kTcp);
  f.e.message_received(11, 8, kUdp);
  f.e.message_received(12, 9, kUdp6);
  EXPECT_EQ(f.e.per_sequence_ordering_stats().at(SequenceOrdering::Ordered).messages_rcvd, 1u);
  EXPECT_EQ(f.e.per_sequence_ordering_stats().at(SequenceOrdering::Unordered).messages_rcvd, 2u);
  EXPECT_EQ(f.e.per_transport_stats().size(), 3u);
  EXPECT_EQ(f.e.per_transport_stats().at(kUdp).last_seen_ts, 11u);
  EXPECT_EQ(f.e.rpc_stats().messages_rcvd, 3u);

  // An answer "earlier" than its question has latency 0.
  f.e.answer_received(100, 90, 1, kUdp);
  ASSERT_TRUE(f.e.peer_stats().latency);
  EXPECT_EQ(f.e.peer_stats().latency->slowest, 0u);
  f.e.answer_received(100, 130, 1, kUdp);
  EXPECT_EQ(f.e.peer_stats().latency->slowest, 30u);

  f.e.message_sent(200, 40, false, kUdp);
  EXPECT_EQ(f.e.transfer_stats_accounting().current_transfer, (TransferCount{.down = 26, .up = 40}));
  f.e.roll_transfers(0, 1'000'000);
  EXPECT_EQ(f.e.peer_stats().transfer.down.total, 26u);
  EXPECT_EQ(f.e.peer_stats().transfer.up.total, 40u);
  EXPECT_EQ(f.e.transfer_stats_accounting().current_transfer, TransferCount{});
}

TEST(BucketEntryStats, PerRouteStatsKeepTheSixteenMostRecent) {
  Fixture f;
  auto route = [](uint8_t n) { return RouteId(kCryptoKindLMK0, BareRouteId(std::vector<uint8_t>(32, n))); };

  f.e.record_route_answer(route(0), 1234, 10);
  const PerRouteStats* first = f.e.per_route_stats().peek(route(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->round_trip, (LatencyStats{1234, 1234, 1234, 1234, 1234, 1234, 1234}));
  EXPECT_EQ(first->transfer_accounting.current_transfer.down, 10u);

  for (uint8_t n = 1; n < 16; ++n) f.e.record_route_bytes_sent(route(n), n);
  f.e.record_route_bytes_received(route(0), 5);  // route 0 becomes the most recent
  f.e.record_route_bytes_sent(route(16), 1);     // the 17th route pushes out route 1
  EXPECT_EQ(f.e.per_route_stats().size(), BucketEntryInner::kMaxRouteStats);
  EXPECT_FALSE(f.e.per_route_stats().contains(route(1)));
  EXPECT_TRUE(f.e.per_route_stats().contains(route(0)));
  EXPECT_TRUE(f.e.per_route_stats().contains(route(16)));
  EXPECT_EQ(f.e.per_route_stats().peek(route(0))->transfer_accounting.current_transfer.down, 15u);

  // Route bytes reach the route's transfer statistics at the next roll.
  EXPECT_EQ(f.e.per_route_stats().peek(route(2))->transfer.up.total, 0u);
  f.e.roll_transfers(0, 1'000'000);
  EXPECT_EQ(f.e.per_route_stats().peek(route(2))->transfer.up.total, 2u);
}

TEST(BucketEntryStats, QuestionsAnswersAndLossesFeedTheAnswerAccounting) {
  Fixture f;
  f.e.message_sent(10, 1, true, kUdp);
  f.e.message_sent(11, 1, false, kUdp);  // a statement asks nothing
  f.e.answer_received(10, 20, 1, kUdp);
  f.e.message_sent(30, 1, true, kTcp);
  f.e.question_lost(40, kTcp, 30);
  f.e.message_sent(50, 1, true, kTcp);
  f.e.answer_received(50, 60, 1, kTcp);
  EXPECT_FALSE(f.e.answer_stats());
  f.e.roll_answers(100);
  ASSERT_TRUE(f.e.answer_stats());
  const AnswerStats& a = *f.e.answer_stats();
  EXPECT_EQ(a.span, 90u);  // from the first question
  EXPECT_EQ(a.questions, 3u);
  EXPECT_EQ(a.answers, 2u);
  EXPECT_EQ(a.lost_questions, 1u);
  EXPECT_EQ(a.steady_answers_maximum, 1u);
  EXPECT_EQ(a.steady_lost_questions_maximum, 1u);
  EXPECT_EQ(f.e.answer_stats_accounting().rolling_answer_spans().size(), 2u);
}

TEST(BucketEntryStats, ProtectedDropSpansAndEnvelopeVersions) {
  Fixture f;
  EXPECT_FALSE(f.e.connection_stats().protected_drop_span);
  f.e.record_protected_drop_span(10'000'000);
  f.e.record_protected_drop_span(30'000'000);
  ASSERT_TRUE(f.e.connection_stats().protected_drop_span);
  EXPECT_EQ(f.e.connection_stats().protected_drop_span->fastest, 10'000'000u);
  EXPECT_EQ(f.e.connection_stats().protected_drop_span->slowest, 30'000'000u);

  const EnvelopeVersion env1{'E', 'N', 'V', '1'};
  f.e.set_envelope_support({env1, testing::kEnv0, env1, testing::kEnv0});
  EXPECT_EQ(f.e.envelope_support(), (std::vector<EnvelopeVersion>{testing::kEnv0, env1}));
  EXPECT_FALSE(f.e.peer_info(RoutingDomain::PublicInternet));
  EXPECT_FALSE(f.e.updated_since_last_network_change());
}

}  // namespace
}  // namespace lumerk::bucket_entry_stats_test
