// The candidate queue over real routing-table entries: the order in which
// lanes are served, the candidates given up beyond the consensus width and
// behind a run of rejections (and not, when the rejection cut is off), the
// slow- and stale-node throttle, the reports and the text form.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "lumerk_core/rpc_processor/fanout/fanout_queue.h"
#include "lumerk_core/rpc_processor/fanout/tests/fanout_world.h"
#include "lumerk_tools/log.h"

namespace lumerk::fanout_queue_test {
namespace {

using testing::fanout_node_id;
using testing::FanoutWorld;

FanoutQueue make_queue(uint64_t consensus_count, uint64_t consensus_width, std::optional<uint64_t> in_progress_timeout,
                       bool rejections_cut = true) {
  const HashCoordinate target = testing::fanout_target();
  return FanoutQueue(FanoutQueueSettings{"q", "key", kCryptoKindLMK0,
                                         [target](const NodeId& a, const NodeId& b) -> std::weak_ordering {
                                           return hash_coordinate_distance(a.bytes(), target.bytes()) <=>
                                                  hash_coordinate_distance(b.bytes(), target.bytes());
                                         },
                                         consensus_count, consensus_width, in_progress_timeout, rejections_cut});
}

FanoutNodeStatus status_of(const FanoutQueue& q, uint8_t rank) { return q.node(fanout_node_id(rank)).state.status; }

// One lane at a time: ask, take the node, report the scripted outcome.
// Returns the ranks asked, in order, until no candidate is handed out.
std::vector<uint8_t> drive_one_lane(FanoutQueue& q, const std::map<uint8_t, FanoutNodeStatus>& outcomes, Timestamp ts) {
  std::vector<uint8_t> asked;
  for (;;) {
    BoundedReceiver<FanoutWork> receiver = q.next("lane#0").value();
    std::optional<FanoutWork> work = receiver.try_recv();
    if (!work) return asked;
    const uint8_t rank = FanoutWorld::rank_of(work->node_ref);
    asked.push_back(rank);
    const auto it = outcomes.find(rank);
    switch (it == outcomes.end() ? FanoutNodeStatus::Accepted : it->second) {
      case FanoutNodeStatus::Rejected: q.rejected(std::move(work->node_ref), ts); break;
      case FanoutNodeStatus::Timeout: q.timeout(std::move(work->node_ref), ts); break;
      default: q.accepted(std::move(work->node_ref), ts); break;
    }
  }
}

TEST(FanoutQueueTest, ThirtyNodesAreAskedNearestFirstAndTheSurplusIsGivenUp) {
  FanoutWorld w;
  std::vector<NodeRef> nodes = w.add_all(1, 30);
  std::reverse(nodes.begin(), nodes.end());  // added farthest first
  using S = FanoutNodeStatus;
  // 2 and 4 time out, 6 and 7 reject in a row: with a consensus count of 2
  // that run gives up every unfinished candidate behind 7; positions past
  // the width of 20 (ranks 21 to 30) are given up on arrival.
  const std::map<uint8_t, S> outcomes = {
      {2, S::Timeout}, {3, S::Rejected}, {4, S::Timeout}, {6, S::Rejected}, {7, S::Rejected}};
  struct Case {
    const char* name;
    bool rejections_cut;
    std::vector<uint8_t> asked;
  };
  std::vector<uint8_t> all_twenty(20);
  for (uint8_t i = 0; i < 20; ++i) all_twenty[i] = static_cast<uint8_t>(i + 1);
  const std::vector<Case> cases = {
      {"the run of rejections cuts", true, {1, 2, 3, 4, 5, 6, 7}},
      {"rejections cut nothing (the node search)", false, all_twenty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FanoutQueue q = make_queue(2, 20, std::nullopt, c.rejections_cut);
    q.update(nodes, 1000);
    ASSERT_EQ(q.node_ids().size(), 30u);
    for (uint8_t r = 1; r <= 30; ++r) EXPECT_EQ(q.node_ids()[r - 1], fanout_node_id(r));
    for (uint8_t r = 21; r <= 30; ++r) {
      EXPECT_EQ(status_of(q, r), S::Disqualified) << int(r);
      EXPECT_TRUE(q.node(fanout_node_id(r)).stop_token.is_stopped()) << int(r);
    }
    EXPECT_EQ(drive_one_lane(q, outcomes, 2000), c.asked);
    EXPECT_EQ(q.pending_requests(), 1u) << "the last request waits for a candidate";
    for (uint8_t r = 8; r <= 20; ++r) {
      EXPECT_EQ(status_of(q, r), c.rejections_cut ? S::Disqualified : S::Accepted) << int(r);
      EXPECT_EQ(q.node(fanout_node_id(r)).stop_token.is_stopped(), c.rejections_cut) << int(r);
    }
    EXPECT_EQ(status_of(q, 3), S::Rejected);
    EXPECT_EQ(status_of(q, 4), S::Timeout);
    // Nodes named again keep their record and position.
    q.update({nodes.back(), nodes.front()}, 3000);
    EXPECT_EQ(q.node_ids().size(), 30u);
    EXPECT_EQ(status_of(q, 1), S::Accepted);
  }
}

TEST(FanoutQueueTest, APendingRequestIsServedFirstComeFirstServedOnceCandidatesArrive) {
  FanoutWorld w;
  FanoutQueue q = make_queue(0, 0, std::nullopt);
  BoundedReceiver<FanoutWork> first = q.next("lane#0").value();
  BoundedReceiver<FanoutWork> second = q.next("lane#1").value();
  std::optional<BoundedReceiver<FanoutWork>> dropped = q.next("lane#2").value();
  BoundedReceiver<FanoutWork> fourth = q.next("lane#3").value();
  EXPECT_FALSE(first.try_recv());
  dropped.reset();  // that lane went away: its request is skipped
  q.update({w.add(9), w.add(3), w.add(5)}, 1000);
  EXPECT_EQ(q.pending_requests(), 4u) << "update hands out nothing";
  q.send_more_work(1000);
  EXPECT_EQ(FanoutWorld::rank_of(first.try_recv()->node_ref), 3);
  EXPECT_EQ(FanoutWorld::rank_of(second.try_recv()->node_ref), 5);
  EXPECT_EQ(FanoutWorld::rank_of(fourth.try_recv()->node_ref), 9);
  EXPECT_EQ(q.pending_requests(), 0u);
}

TEST(FanoutQueueTest, SlowAndStaleNodesLetOneMoreCandidateBeAskedEach) {
  constexpr uint64_t kLimit = 1'650'000;
  EXPECT_EQ(FanoutCall::in_progress_timeout_for(5000), kLimit);
  struct Case {
    const char* name;
    uint64_t consensus_count;
    // What B reported; none: still in progress.
    std::optional<FanoutNodeStatus> b_reported;
    uint64_t b_age_us;
    bool c_handed_out;
    bool throttle_line;
  };
  const std::vector<Case> cases = {
      {"A and B accepted", 2, FanoutNodeStatus::Accepted, 0, false, false},
      // B's older value (or none) cannot make a consensus with A's.
      {"B stale", 2, FanoutNodeStatus::Stale, 0, true, false},
      {"B in progress, slow", 2, std::nullopt, kLimit + 1, true, true},
      {"B in progress for exactly the limit", 2, std::nullopt, kLimit, true, false},
      {"B in progress, recent", 2, std::nullopt, 10, true, false},
      {"consensus count 0", 0, std::nullopt, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FanoutWorld w;
    log::ScopedCapture capture;
    FanoutQueue q = make_queue(c.consensus_count, 0, kLimit);
    const Timestamp t0 = w.now();
    // A Timeout node in front changes nothing.
    q.update({w.add(1), w.add(2), w.add(3), w.add(4)}, t0);
    if (c.consensus_count == 0) {
      EXPECT_FALSE(q.next("lane#0").value().try_recv());
      continue;
    }
    q.timeout(q.next("lane#0").value().try_recv()->node_ref, t0);
    q.accepted(q.next("lane#0").value().try_recv()->node_ref, t0);
    std::optional<FanoutWork> b = q.next("lane#0").value().try_recv();
    ASSERT_TRUE(b);
    EXPECT_EQ(FanoutWorld::rank_of(b->node_ref), 3);
    if (c.b_reported == FanoutNodeStatus::Accepted) q.accepted(b->node_ref, t0);
    if (c.b_reported == FanoutNodeStatus::Stale) q.stale(b->node_ref, t0);
    w.clock_->advance_us(c.b_age_us);
    std::optional<FanoutWork> next = q.next("lane#1").value().try_recv();
    EXPECT_EQ(next.has_value(), c.c_handed_out);
    if (next) EXPECT_EQ(FanoutWorld::rank_of(next->node_ref), 4);
    bool throttled = false;
    for (const log::Record& r : capture->matching(log::Level::Debug, "fanout"))
      throttled = throttled || r.message == "q: Throttle unlock due to 1 slow nodes";
    EXPECT_EQ(throttled, c.throttle_line);
  }
}

TEST(FanoutQueueTest, ReportsAndTheTextForm) {
  FanoutWorld w;
  log::ScopedCapture capture;
  FanoutQueue q = make_queue(1, 0, std::nullopt);
  EXPECT_EQ(q.to_string(), "nodes:\n");
  const NodeRef a = w.add(1);
  q.update({a}, 1000);
  q.accepted(a, 1200);  // still queued: refused
  EXPECT_EQ(status_of(q, 1), FanoutNodeStatus::Queued);
  bool refused = false;
  for (const log::Record& r : capture->matching(log::Level::Error, "fanout"))
    refused = refused || r.message == "accepted: node should be in progress";
  EXPECT_TRUE(refused);
  q.update({}, 1300);      // moves an unfinished node's last sight
  q.send_more_work(1500);  // no request pending: nothing changes
  EXPECT_EQ(status_of(q, 1), FanoutNodeStatus::Queued);
  std::optional<FanoutWork> work = q.next("lane#0").value().try_recv();
  ASSERT_TRUE(work);
  // next reads the clock itself: rebuild the history on fixed times.
  FanoutNodeState state;
  state.since = state.last = 1000;
  state.set_status(FanoutNodeStatus::InProgress, 1500);
  state.set_status(FanoutNodeStatus::Accepted, 2100);
  EXPECT_EQ(state.to_string(), "Accepted<--InProgress(600)<--Queued(500)@1000");
  q.accepted(work->node_ref, q.node(fanout_node_id(1)).state.since + 600);
  const std::string text = q.to_string();
  EXPECT_TRUE(
      text.starts_with("nodes:\n    " + fanout_node_id(1).to_string() + ": Accepted<--InProgress(600)<--Queued("))
      << text;
  EXPECT_TRUE(text.ends_with(")@1000")) << text;
  q.all_accepted_to_queued(5000);
  EXPECT_EQ(status_of(q, 1), FanoutNodeStatus::Queued);
  q.all_unfinished_to_timeout(6000);
  EXPECT_EQ(status_of(q, 1), FanoutNodeStatus::Timeout);
}

}  // namespace
}  // namespace lumerk::fanout_queue_test
