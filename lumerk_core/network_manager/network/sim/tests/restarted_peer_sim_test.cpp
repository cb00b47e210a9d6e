// A peer that restarts while a question to it is under way, on the
// simulated network: the question times out only after the peer, back
// again, has answered a later one. The loss is stale, and the asker keeps
// the peer in its table as the later answer shows it. Counted as fresh, it
// would end the run of answers and, with no further question to the peer
// (a small network that needs bootstrap pings nobody), leave the peer
// Dead ("Steady lost questions") a minute later, for good.
#include <gtest/gtest.h>

#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/operations/rpc_status.h"

namespace lumerk::sim::restarted_peer_sim_test {
namespace {

using testing::SimCore;
using testing::SimCoreOptions;
using testing::SimCores;

NodeRef entry_of(const SimCore& asker, const NodeId& peer) {
  return asker.routing_table()->lookup_node_ref(peer).value().value();
}

// A direct status question from `asker` to `peer` over UDP.
Awaitable<RPCResult<StatusOutcome>> ask_over_udp(const SimCore& asker, const NodeId& peer) {
  const NodeRefFilter filter{RoutingDomainSet::all(),
                             DialInfoFilter{ProtocolTypeSet{ProtocolType::UDP}, AddressTypeSet::all()}};
  return asker.rpc()->rpc_call_status(Destination::direct(FilteredNodeRef(entry_of(asker, peer), filter)));
}

bool answered(const RPCResult<StatusOutcome>& outcome) { return outcome && outcome->as_answer() != nullptr; }

// The same question; when its outcome came goes to `*done_at`. Whether it
// was answered.
Awaitable<bool> ask_noting_the_end(const SimCore* asker, NodeId peer, Timestamp* done_at) {
  const RPCResult<StatusOutcome> outcome = co_await ask_over_udp(*asker, peer);
  *done_at = raw_timestamp();
  co_return answered(outcome);
}

TEST(RestartedPeerOnSim, AQuestionLostWhileThePeerRestartedDoesNotOutweighItsLaterAnswer) {
  SimCores cores(83);
  // The asker sends only the test's questions: no pings, searches or route
  // work of its own.
  SimCoreOptions quiet;
  quiet.adjust_routing_domain_hooks = testing::keep_tick_off_own_messages;
  SimCore* asker = cores.add_core(quiet);
  ASSERT_TRUE(asker && cores.add_core());
  ASSERT_TRUE(cores.attach_all());
  cores.introduce_all();
  const NodeId peer_id = cores.core(1).node_id();
  ASSERT_TRUE(answered(cores.run(ask_over_udp(*asker, peer_id))));

  // The peer goes and comes back (same keys, same host); while it is not
  // attached yet, a question to it leaves and waits for its answer.
  // Attached, the peer answers a new question before the first one times
  // out.
  SimCore* peer = cores.restart(1);
  ASSERT_TRUE(peer);
  Timestamp lost_at = 0;
  MustJoinHandle<bool> lost = cores.run([&]() -> Awaitable<MustJoinHandle<bool>> {
    co_return spawn("question to the peer not yet attached", ask_noting_the_end(asker, peer_id, &lost_at));
  }());
  cores.run_for(100);
  ASSERT_TRUE(cores.attach(*peer));
  ASSERT_TRUE(cores.introduce(*peer, *asker));
  ASSERT_TRUE(answered(cores.run(ask_over_udp(*asker, peer_id))));
  const Timestamp answered_at = raw_timestamp();
  ASSERT_FALSE(cores.run(lost.join())) << "the peer answered before it was attached";
  ASSERT_GT(lost_at, answered_at) << "the first question timed out before the second was answered";

  // The late loss left the run of answers alone, and a minute and more of
  // silence later the peer is not Dead.
  const NodeRef entry = entry_of(*asker, peer_id);
  const auto [lost_questions, steady_loss] = entry.operate([](const BucketEntryInner& e) {
    const RPCStats& s = e.per_sequence_ordering_stats().at(SequenceOrdering::Unordered);
    return std::pair(s.recent_lost_questions, s.first_steady_lost_question_ts.has_value());
  });
  EXPECT_EQ(lost_questions, 0u);
  EXPECT_FALSE(steady_loss);
  cores.run_for(70'000);
  const BucketEntryStateReason state = entry.state_reason(raw_timestamp());
  EXPECT_GE(state.state(), BucketEntryState::Unreliable) << state.to_string();

  // A question lost now, sent after the last answered one, counts.
  cores.run(cores.core(1).shutdown());
  EXPECT_FALSE(answered(cores.run(ask_over_udp(*asker, peer_id))));
  const auto [now_lost, now_steady] = entry.operate([](const BucketEntryInner& e) {
    const RPCStats& s = e.per_sequence_ordering_stats().at(SequenceOrdering::Unordered);
    return std::pair(s.recent_lost_questions, s.first_steady_lost_question_ts.has_value());
  });
  EXPECT_EQ(now_lost, 1u);
  EXPECT_TRUE(now_steady);
}

}  // namespace
}  // namespace lumerk::sim::restarted_peer_sim_test
