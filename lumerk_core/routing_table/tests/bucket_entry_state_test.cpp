#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/routing_table/buckets/bucket_entry_inner.h"
#include "lumerk_core/routing_table/tests/record_builders.h"

namespace lumerk::bucket_entry_state_test {
namespace {

using testing::node_id;
using Reason = BucketEntryStateReason;

constexpr Timestamp kSec = 1'000'000;
constexpr TransportKey kTcp{ProtocolType::TCP, AddressType::IPV4};
constexpr TransportKey kWs{ProtocolType::WS, AddressType::IPV6};
constexpr TransportKey kUdp{ProtocolType::UDP, AddressType::IPV4};

// Offline on the public internet during [from, to).
OfflineDurationSource offline_during(Timestamp from, Timestamp to) {
  return [=](Timestamp start, Timestamp end) -> TimestampDuration {
    const Timestamp a = std::max(start, from);
    const Timestamp b = std::min(end, to);
    return b > a ? b - a : 0;
  };
}

std::unique_ptr<BucketEntryInner> entry(OfflineDurationSource offline = {}) {
  return std::make_unique<BucketEntryInner>(node_id(1), 0, std::move(offline));
}

void fail(BucketEntryInner& e, TransportKey key, int times) {
  for (int i = 0; i < times; ++i) e.send_failed(kSec, true, key);
}

void lose_question(BucketEntryInner& e, TransportKey key, Timestamp at) {
  e.message_sent(at, 10, true, key);
  e.question_lost(at, key, at);
}

TEST(BucketEntryState, DecisionOverEventScripts) {
  using Script = std::function<void(BucketEntryInner&)>;
  struct Case {
    const char* what;
    Script script;
    Timestamp now;
    Reason expected;
    OfflineDurationSource offline = {};
  } cases[] = {
      {"fresh", [](auto&) {}, kSec, Reason::initial()},
      {"ordered send failed twice", [](auto& e) { fail(e, kTcp, 2); }, kSec,
       Reason::missing(BucketEntryMissingReason::FailedToSend)},
      {"ordered send failed three times", [](auto& e) { fail(e, kTcp, 3); }, kSec,
       Reason::dead(BucketEntryDeadReason::ExcessiveSendFailures)},
      {"failures spread over TCP and WS count as one ordering",
       [](auto& e) {
         fail(e, kTcp, 2);
         fail(e, kWs, 1);
       },
       kSec, Reason::dead(BucketEntryDeadReason::ExcessiveSendFailures)},
      {"unordered send failed eight times", [](auto& e) { fail(e, kUdp, 8); }, kSec,
       Reason::missing(BucketEntryMissingReason::FailedToSend)},
      {"unordered send failed nine times", [](auto& e) { fail(e, kUdp, 9); }, kSec,
       Reason::dead(BucketEntryDeadReason::ExcessiveSendFailures)},
      {"failures then a send",
       [](auto& e) {
         fail(e, kTcp, 2);
         e.message_sent(2 * kSec, 10, false, kTcp);
       },
       3 * kSec, Reason::initial()},
      {"one lost ordered question", [](auto& e) { lose_question(e, kTcp, 2 * kSec); }, 61 * kSec,
       Reason::missing(BucketEntryMissingReason::LostQuestions)},
      {"lost ordered question 60 s old", [](auto& e) { lose_question(e, kTcp, 2 * kSec); }, 62 * kSec,
       Reason::dead(BucketEntryDeadReason::SteadyLostQuestions)},
      {"lost question 70 s old, 20 s of it offline", [](auto& e) { lose_question(e, kTcp, 2 * kSec); }, 72 * kSec,
       Reason::missing(BucketEntryMissingReason::LostQuestions), offline_during(10 * kSec, 30 * kSec)},
      {"two lost unordered questions",
       [](auto& e) {
         lose_question(e, kUdp, kSec);
         lose_question(e, kUdp, kSec);
       },
       2 * kSec, Reason::initial()},
      {"three lost unordered questions",
       [](auto& e) {
         for (int i = 0; i < 3; ++i) lose_question(e, kUdp, kSec);
       },
       2 * kSec, Reason::missing(BucketEntryMissingReason::LostQuestions)},
      {"answers for 30 s", [](auto& e) { e.answer_received(kSec, kSec, 10, kUdp); }, 31 * kSec, Reason::unreliable()},
      {"answers for 70 s", [](auto& e) { e.answer_received(kSec, kSec, 10, kUdp); }, 71 * kSec, Reason::reliable()},
      {"answers for 70 s, 20 s of it offline", [](auto& e) { e.answer_received(kSec, kSec, 10, kUdp); }, 71 * kSec,
       Reason::unreliable(), offline_during(40 * kSec, 60 * kSec)},
      {"unordered steady 70 s, ordered streak 10 s",
       [](auto& e) {
         e.answer_received(kSec, kSec, 10, kUdp);
         e.answer_received(61 * kSec, 61 * kSec, 10, kTcp);
       },
       71 * kSec, Reason::unreliable()},
      {"a loss ends the run of answers",
       [](auto& e) {
         e.answer_received(kSec, kSec, 10, kUdp);
         lose_question(e, kUdp, 50 * kSec);
         e.answer_received(60 * kSec, 60 * kSec, 10, kUdp);
       },
       71 * kSec, Reason::unreliable()},
      // The node restarted: a question sent while it was away times out
      // after it answered a later one.
      {"a question sent before an answered one, lost after its answer",
       [](auto& e) {
         e.message_sent(kSec, 10, true, kUdp);
         e.message_sent(2 * kSec, 10, true, kUdp);
         e.answer_received(2 * kSec, 2 * kSec + 5000, 10, kUdp);
         e.question_lost(6 * kSec, kUdp, kSec);
       },
       80 * kSec, Reason::reliable()},
      {"a question sent after the answered one, lost",
       [](auto& e) {
         e.answer_received(2 * kSec, 2 * kSec + 5000, 10, kUdp);
         e.message_sent(3 * kSec, 10, true, kUdp);
         e.question_lost(8 * kSec, kUdp, 3 * kSec);
       },
       80 * kSec, Reason::dead(BucketEntryDeadReason::SteadyLostQuestions)},
      {"a later question answered over TCP leaves a UDP loss standing",
       [](auto& e) {
         e.message_sent(kSec, 10, true, kUdp);
         e.answer_received(2 * kSec, 2 * kSec + 5000, 10, kTcp);
         e.question_lost(6 * kSec, kUdp, kSec);
       },
       80 * kSec, Reason::dead(BucketEntryDeadReason::SteadyLostQuestions)},
      // Nothing asks a Dead node again: heard from once more, over any
      // ordering, it starts again.
      {"dead by ordered send failures, then an unordered answer",
       [](auto& e) {
         fail(e, kTcp, 3);
         e.answer_received(2 * kSec, 2 * kSec, 10, kUdp);
       },
       3 * kSec, Reason::unreliable()},
      {"dead by a lost ordered question, then an unordered answer",
       [](auto& e) {
         lose_question(e, kTcp, 2 * kSec);
         e.answer_received(63 * kSec, 63 * kSec, 10, kUdp);
       },
       64 * kSec, Reason::unreliable()},
      {"dead by a lost ordered question, then a message",
       [](auto& e) {
         lose_question(e, kTcp, 2 * kSec);
         e.message_received(63 * kSec, 10, kUdp);
       },
       64 * kSec, Reason::initial()},
      {"an unordered answer before the ordered loss is 60 s old leaves it standing",
       [](auto& e) {
         lose_question(e, kTcp, 2 * kSec);
         e.answer_received(50 * kSec, 50 * kSec, 10, kUdp);
       },
       64 * kSec, Reason::dead(BucketEntryDeadReason::SteadyLostQuestions)},
      {"unreachable twice",
       [](auto& e) {
         for (int i = 0; i < 2; ++i) e.record_node_unreachable();
       },
       kSec, Reason::initial()},
      {"unreachable three times",
       [](auto& e) {
         for (int i = 0; i < 3; ++i) e.record_node_unreachable();
       },
       kSec, Reason::dead(BucketEntryDeadReason::ExcessiveUnreachable)},
      {"unreachable three times, then a message",
       [](auto& e) {
         for (int i = 0; i < 3; ++i) e.record_node_unreachable();
         e.message_received(kSec, 10, kUdp);
       },
       kSec, Reason::initial()},
      {"punished whatever the statistics",
       [](auto& e) {
         e.answer_received(kSec, kSec, 10, kUdp);
         e.set_punishment(PunishmentReason::InvalidFraming);
       },
       71 * kSec, Reason::punished(PunishmentReason::InvalidFraming)},
  };
  for (const auto& c : cases) {
    auto e = entry(c.offline);
    c.script(*e);
    EXPECT_EQ(e->compute_state_reason(c.now), c.expected)
        << c.what << ": " << e->compute_state_reason(c.now).to_string();
    EXPECT_EQ(e->state(c.now), c.expected.state()) << c.what;
  }
}

TEST(BucketEntryState, TextForms) {
  struct Case {
    Reason reason;
    const char* plain;
    const char* code;
  } cases[] = {
      {Reason::punished(PunishmentReason::Manual), "Punished(Manual)", "PMANUL"},
      {Reason::dead(BucketEntryDeadReason::ExcessiveUnreachable), "Dead(Excessive unreachable attempts)", "DUNRCH"},
      {Reason::dead(BucketEntryDeadReason::NeverSeenLostQuestions), "Dead(Never seen + lost questions)", "DNEVER"},
      {Reason::missing(BucketEntryMissingReason::FailedToSend), "Missing(Failed to send)", "MFSEND"},
      {Reason::missing(BucketEntryMissingReason::LostQuestions), "Missing(Lost questions)", "MLOSTQ"},
      {Reason::initial(), "Initial", "INITAL"},
      {Reason::unreliable(), "Unreliable", "UNRLBL"},
      {Reason::reliable(), "Reliable", "RELIBL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reason.to_text(), c.plain);
    EXPECT_EQ(c.reason.to_text(true), c.code);
  }
  EXPECT_NE(Reason::dead(BucketEntryDeadReason::ExcessiveSendFailures),
            Reason::dead(BucketEntryDeadReason::SteadyLostQuestions));
  EXPECT_LT(BucketEntryState::Missing, BucketEntryState::Initial);
}

TEST(StateStatsAccounting, HistoryChangesBoundAndTotals) {
  StateStatsAccounting a;
  auto created = a.record_state_reason(5, Reason::initial());
  ASSERT_TRUE(created);
  EXPECT_EQ(created->to_text(true), "created INITAL at " + format_timestamp_us(5));
  EXPECT_EQ(created->to_text(), "created Initial at 5");
  EXPECT_FALSE(a.record_state_reason(9, Reason::initial()));  // same state: nothing recorded
  EXPECT_EQ(a.rolling_state_reason_spans().size(), 1u);

  auto change = a.record_state_reason(10 * kSec + 5, Reason::unreliable());
  ASSERT_TRUE(change);
  EXPECT_EQ(change->to_text(), "from Initial to Unreliable in 10000000");
  EXPECT_EQ(change->to_text(true), "from INITAL to UNRLBL in " + format_duration_us(10 * kSec));

  // Scripted run: Initial 5..10s+5, Unreliable to 30s, Missing to 35s,
  // Reliable to 100s, then Dead.
  a.record_state_reason(30 * kSec, Reason::missing(BucketEntryMissingReason::LostQuestions));
  a.record_state_reason(35 * kSec, Reason::reliable());
  ASSERT_TRUE(a.take_last_stats());
  a.record_state_reason(100 * kSec, Reason::dead(BucketEntryDeadReason::ExcessiveSendFailures));
  const auto stats = a.take_last_stats();
  ASSERT_TRUE(stats);
  EXPECT_FALSE(a.take_last_stats());  // taken once
  EXPECT_EQ(stats->span, 100 * kSec - 5);
  EXPECT_EQ(stats->per_state, (std::map<BucketEntryState, TimestampDuration>{
                                  {BucketEntryState::Initial, 10 * kSec},
                                  {BucketEntryState::Unreliable, 20 * kSec - 5},
                                  {BucketEntryState::Missing, 5 * kSec},
                                  {BucketEntryState::Reliable, 65 * kSec},
                              }));
  StateReasonStats reasons;
  reasons.no_answer_steadily = 10 * kSec;
  reasons.unreliable_answer = 20 * kSec - 5;
  reasons.lost_questions = 5 * kSec;
  EXPECT_EQ(stats->reason, reasons) << stats->reason.debug_text();

  // Beyond 32 spans the oldest go.
  for (Timestamp t = 1; t <= 40; ++t)
    a.record_state_reason(100 * kSec + t, t % 2 ? Reason::initial() : Reason::unreliable());
  EXPECT_EQ(a.rolling_state_reason_spans().size(), 32u);
  EXPECT_EQ(a.rolling_state_reason_spans().front().enter_ts, 100 * kSec + 9);
  EXPECT_EQ(a.rolling_state_reason_spans().back().enter_ts, 100 * kSec + 40);
}

TEST(BucketEntryState, QueriesRecordAndPublish) {
  auto e = entry();
  EXPECT_EQ(e->state(kSec), BucketEntryState::Initial);
  EXPECT_EQ(e->state(2 * kSec), BucketEntryState::Initial);
  e->answer_received(2 * kSec, 3 * kSec, 10, kUdp);
  EXPECT_EQ(e->state(4 * kSec), BucketEntryState::Unreliable);
  EXPECT_EQ(e->state_reason_history(),
            (std::deque<StateReasonSpan>{{kSec, Reason::initial()}, {4 * kSec, Reason::unreliable()}}));
  EXPECT_FALSE(e->compute_state_reason(100 * kSec) == Reason::unreliable());  // compute records nothing
  EXPECT_EQ(e->state_reason_history().size(), 2u);

  EXPECT_FALSE(e->state_stats());
  e->publish_state_stats();
  ASSERT_TRUE(e->state_stats());
  EXPECT_EQ(e->state_stats()->per_state.at(BucketEntryState::Initial), 3 * kSec);
  e->publish_state_stats();  // nothing new: the published value stays
  EXPECT_TRUE(e->state_stats());
}

TEST(BucketEntryState, ReviveOnlyDeadOrMissing) {
  struct Case {
    const char* what;
    std::function<void(BucketEntryInner&)> script;
    BucketEntryState before;
    BucketEntryState after;
  } cases[] = {
      {"dead by send failures", [](auto& e) { fail(e, kTcp, 3); }, BucketEntryState::Dead, BucketEntryState::Initial},
      {"missing by a lost question", [](auto& e) { lose_question(e, kTcp, kSec); }, BucketEntryState::Missing,
       BucketEntryState::Initial},
      {"dead by unreachable",
       [](auto& e) {
         for (int i = 0; i < 3; ++i) e.record_node_unreachable();
       },
       BucketEntryState::Dead, BucketEntryState::Initial},
      {"punished",
       [](auto& e) {
         fail(e, kTcp, 3);
         e.set_punishment(PunishmentReason::Manual);
       },
       BucketEntryState::Punished, BucketEntryState::Punished},
      {"initial", [](auto&) {}, BucketEntryState::Initial, BucketEntryState::Initial},
      {"unreliable", [](auto& e) { e.answer_received(kSec, kSec, 1, kUdp); }, BucketEntryState::Unreliable,
       BucketEntryState::Unreliable},
      {"reliable", [](auto& e) { e.answer_received(kSec, kSec, 1, kUdp); }, BucketEntryState::Reliable,
       BucketEntryState::Reliable},
  };
  for (const auto& c : cases) {
    auto e = entry();
    e->contact_method_failures_mut()[ContactMethod::Existing{}] = kSec;
    c.script(*e);
    const Timestamp now = c.before == BucketEntryState::Reliable ? 100 * kSec : 10 * kSec;
    ASSERT_EQ(e->state(now), c.before) << c.what;
    const RPCStats stats_before = e->rpc_stats();
    const bool had_maps = !e->per_transport_stats().empty();
    e->revive(now);
    EXPECT_EQ(e->state(now), c.after) << c.what;
    if (c.before == c.after) {
      EXPECT_EQ(e->rpc_stats(), stats_before) << c.what;
      EXPECT_EQ(!e->per_transport_stats().empty(), had_maps) << c.what;
      EXPECT_EQ(e->contact_method_failures().size(), 1u) << c.what;
      continue;
    }
    RPCStats expected;
    expected.messages_sent = stats_before.messages_sent;
    expected.messages_rcvd = stats_before.messages_rcvd;
    expected.recent_lost_questions = stats_before.recent_lost_questions;
    EXPECT_EQ(e->rpc_stats(), expected) << c.what << ": " << e->rpc_stats().debug_text();
    EXPECT_TRUE(e->per_sequence_ordering_stats().empty()) << c.what;
    EXPECT_TRUE(e->per_transport_stats().empty()) << c.what;
    EXPECT_TRUE(e->contact_method_failures().empty()) << c.what;
  }
}

}  // namespace
}  // namespace lumerk::bucket_entry_state_test
