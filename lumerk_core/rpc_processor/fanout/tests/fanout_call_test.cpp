// The fanout call on a manual clock over a real routing table with
// scripted peers: the sliding deadline and the grace after done, the two
// done verdicts, the four result kinds, cancellation (also by a caller
// that gives up on the run, and of a call to a node the queue gives up)
// and lane errors; and
// one node's find-node call as a fanout search takes it: the mapping of
// its outcome to peers and a disposition, and the capability check of the
// peers it returned.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <utility>

#include "lumerk_core/envelope_format/envelope/envelope.h"
#include "lumerk_core/rpc_processor/fanout/fanout_call.h"
#include "lumerk_core/rpc_processor/fanout/tests/fanout_world.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::fanout_call_test {
namespace {

SharedPeerInfo peer_offering(std::vector<Capability> capabilities) {
  NodeInfo info = NodeInfo::create(1, {kEnvelopeVersionENV0}, {}, std::move(capabilities), ProtocolTypeSet::all(),
                                   AddressTypeSet::all(), {}, {});
  return std::make_shared<const PeerInfo>(RoutingDomain::PublicInternet, NodeIdGroup{}, std::move(info),
                                          std::vector<uint8_t>{1}, std::vector<Signature>{});
}

TEST(FanoutCallTest, FindNodeOutcomesMapToDispositions) {
  const PeerList two = {peer_offering({}), peer_offering({})};
  struct Case {
    const char* name;
    RPCNetworkResult<PeerList> result;
    std::optional<FanoutCallDisposition> disposition;  // none: the error passes on
    std::size_t peers;
  };
  const std::vector<Case> cases = {
      {"error", err(RPCError::internal("boom")), std::nullopt, 0},
      {"timeout", NetworkResult<PeerList>::timeout(), FanoutCallDisposition::Timeout, 0},
      {"unavailable", NetworkResult<PeerList>::service_unavailable("busy"), FanoutCallDisposition::Rejected, 0},
      {"no connection", NetworkResult<PeerList>::no_connection(io_error(IoErrorKind::Other)),
       FanoutCallDisposition::Rejected, 0},
      {"already exists", NetworkResult<PeerList>::already_exists(io_error(IoErrorKind::Other)),
       FanoutCallDisposition::Rejected, 0},
      {"invalid answer", NetworkResult<PeerList>::invalid_message("not a find_node answer"),
       FanoutCallDisposition::Rejected, 0},
      {"answered", NetworkResult<PeerList>::ok(two), FanoutCallDisposition::Accepted, 2},
      {"answered with none", NetworkResult<PeerList>::ok({}), FanoutCallDisposition::Accepted, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RPCResult<FanoutCallOutput> out = find_node_fanout_output(c.result);
    ASSERT_EQ(out.has_value(), c.disposition.has_value());
    if (!out) {
      EXPECT_EQ(out.error().to_string(), "[RPCError: Internal(boom)]");
      continue;
    }
    EXPECT_EQ(out->disposition, *c.disposition);
    EXPECT_EQ(out->peers.size(), c.peers);
  }
}

TEST(FanoutCallTest, EveryPeerMustOfferEveryCapabilityAskedFor) {
  const Capability a = Capability::from_chars("ROUT");
  const Capability b = Capability::from_chars("SGNL");
  const PeerList both = {peer_offering({b, a}), peer_offering({a, b})};
  PeerList one_short = both;
  one_short.push_back(peer_offering({a}));
  EXPECT_TRUE(peers_meet_capabilities(both, {a, b}));
  EXPECT_FALSE(peers_meet_capabilities(one_short, {a, b}));
  EXPECT_TRUE(peers_meet_capabilities(one_short, {}));
  EXPECT_TRUE(peers_meet_capabilities({}, {a, b}));
}

using testing::FanoutScript;
using testing::FanoutWorld;

std::vector<uint8_t> ranks_of(const std::vector<NodeRef>& nodes) {
  std::vector<uint8_t> out;
  for (const NodeRef& n : nodes) out.push_back(FanoutWorld::rank_of(n));
  return out;
}

struct Ran {
  RPCResult<FanoutResult> result;
  uint64_t elapsed_us;
};
Ran run_call(FanoutWorld& w, const FanoutCall& call, StopToken stop = {}) {
  const Timestamp start = w.now();
  RPCResult<FanoutResult> result = w.block_on(call.run({}, std::move(stop), true));
  return {std::move(result), w.now() - start};
}

TEST(FanoutCallRun, EachAcceptMovesTheDeadlineOutUntilDone) {
  FanoutWorld w;
  w.add_all(1, 3);
  for (uint8_t r = 1; r <= 3; ++r) w.script(r, {FanoutCallDisposition::Accepted, {}, 800});
  // One lane: the answers come at 0.8, 1.6 and 2.4 s, each pushing the
  // 1 s time-out on; nothing is left to ask after the last.
  const FanoutCall call = w.call(1, 0, 0, 1'000'000);
  Ran ran = run_call(w, call);
  ASSERT_TRUE(ran.result) << ran.result.error().to_string();
  EXPECT_EQ(ran.result->kind, FanoutResultKind::Timeout);
  EXPECT_EQ(ranks_of(ran.result->value_nodes), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_GE(ran.elapsed_us, 3'400'000u);
  EXPECT_LT(ran.elapsed_us, 3'450'000u);
}

TEST(FanoutCallRun, OnceDoneOnlyTheGraceCanPullTheDeadlineIn) {
  struct Case {
    const char* name;
    std::optional<uint64_t> grace_us;
    uint64_t ends_at_us;
  };
  const std::vector<Case> cases = {
      {"no grace: the deadline of the start stands", std::nullopt, 1'000'000},
      {"a short grace ends the run early", 300'000, 400'000},
      {"a long grace does not move it out", 5'000'000, 1'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FanoutWorld w;
    w.add_all(1, 2);
    w.script(1, {FanoutCallDisposition::Accepted, {}, 100});
    w.script(2, {FanoutCallDisposition::Accepted, {}, 5'000});
    FanoutCall call = w.call(2, 0, 0, 1'000'000);
    call.check_done = [](const FanoutResult& r) {
      return r.value_nodes.empty() ? FanoutVerdict::NotDone : FanoutVerdict::DoneLetLanesFinish;
    };
    if (c.grace_us) call.done_grace = [g = *c.grace_us](FanoutResult) { return g; };
    Ran ran = run_call(w, call);
    ASSERT_TRUE(ran.result) << ran.result.error().to_string();
    EXPECT_EQ(ran.result->kind, FanoutResultKind::Consensus) << "the rule said done at the deadline";
    EXPECT_EQ(ranks_of(ran.result->value_nodes), std::vector<uint8_t>{1});
    EXPECT_GE(ran.elapsed_us, c.ends_at_us);
    EXPECT_LT(ran.elapsed_us, c.ends_at_us + 50'000);
    EXPECT_EQ(w.running(), 0) << "the call in flight was cancelled";
  }
}

TEST(FanoutCallRun, DoneLetLanesFinishAgainstDoneStopLanes) {
  for (FanoutVerdict verdict : {FanoutVerdict::DoneLetLanesFinish, FanoutVerdict::DoneStopLanes}) {
    SCOPED_TRACE(static_cast<int>(verdict));
    FanoutWorld w;
    w.add_all(1, 4);
    w.script(1, {FanoutCallDisposition::Accepted, {}, 100});
    w.script(2, {FanoutCallDisposition::Accepted, {}, 300});
    w.script(3, {FanoutCallDisposition::Accepted, {}, 500});
    FanoutCall call = w.call(3, 0, 0, 10'000'000);
    call.check_done = [verdict](const FanoutResult& r) {
      return r.value_nodes.empty() ? FanoutVerdict::NotDone : verdict;
    };
    Ran ran = run_call(w, call);
    ASSERT_TRUE(ran.result) << ran.result.error().to_string();
    EXPECT_EQ(ran.result->kind, FanoutResultKind::Consensus);
    std::vector<uint8_t> asked = w.asked();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<uint8_t>{1, 2, 3})) << "no lane asks for more once done";
    EXPECT_EQ(w.running(), 0);
    if (verdict == FanoutVerdict::DoneStopLanes) {
      EXPECT_EQ(ranks_of(ran.result->value_nodes), std::vector<uint8_t>{1}) << "calls in flight are not recorded";
      EXPECT_LT(ran.elapsed_us, 150'000u);
    } else {
      EXPECT_EQ(ranks_of(ran.result->value_nodes), (std::vector<uint8_t>{1, 2, 3})) << "the last evaluation";
      EXPECT_GE(ran.elapsed_us, 500'000u);
      EXPECT_LT(ran.elapsed_us, 600'000u);
    }
  }
}

TEST(FanoutCallRun, TheFourKindsOfResult) {
  using D = FanoutCallDisposition;
  using K = FanoutResultKind;
  struct Case {
    const char* name;
    std::map<uint8_t, FanoutScript> scripts;
    K stop_on;  // the rule says DoneStopLanes for this kind
    K kind;
    std::vector<uint8_t> consensus;
  };
  // Consensus count 2 in a window of the 3 nearest of nodes 1 to 4.
  const FanoutScript late{D::Accepted, {}, 60'000};
  const std::vector<Case> cases = {
      {"two accepted inside the window", {{2, {D::Rejected}}}, K::Consensus, K::Consensus, {1, 3}},
      {"the window closed short", {{1, {D::Rejected}}, {2, {D::Timeout}}}, K::Exhausted, K::Exhausted, {3}},
      {"done before any call", {}, K::Incomplete, K::Incomplete, {}},
      {"nobody answers in time", {{1, late}, {2, late}, {3, late}}, K::Consensus, K::Timeout, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FanoutWorld w;
    w.add_all(1, 4);
    for (const auto& [rank, script] : c.scripts) w.script(rank, script);
    FanoutCall call = w.call(3, 2, 3, 1'000'000);
    call.rejections_cut = false;
    call.check_done = [stop_on = c.stop_on](const FanoutResult& r) {
      return r.kind == stop_on ? FanoutVerdict::DoneStopLanes : FanoutVerdict::NotDone;
    };
    Ran ran = run_call(w, call);
    ASSERT_TRUE(ran.result) << ran.result.error().to_string();
    EXPECT_EQ(ran.result->kind, c.kind);
    EXPECT_EQ(ranks_of(ran.result->consensus_nodes), c.consensus);
    if (c.kind == K::Incomplete) EXPECT_TRUE(w.asked().empty());
    if (c.kind == K::Timeout) {
      EXPECT_GE(ran.elapsed_us, 1'000'000u);
      EXPECT_LT(ran.elapsed_us, 1'050'000u);
    }
  }
}

TEST(FanoutCallRun, CancellationAndLaneErrorsEndTheCall) {
  const auto stop_lanes_at_first_value = [](const FanoutResult& r) {
    return r.value_nodes.empty() ? FanoutVerdict::NotDone : FanoutVerdict::DoneStopLanes;
  };
  {
    SCOPED_TRACE("cancelled by the caller");
    FanoutWorld w;
    w.add_all(1, 5);
    for (uint8_t r = 1; r <= 5; ++r) w.script(r, {FanoutCallDisposition::Accepted, {}, 5'000});
    auto caller = std::make_shared<StopSource>();
    FanoutCall call = w.call(3, 0, 0, 10'000'000);
    call.call_routine = [caller, inner = w.routine()](NodeRef n) {
      caller->fire();
      return inner(std::move(n));
    };
    Ran ran = run_call(w, call, caller->token());
    ASSERT_FALSE(ran.result);
    EXPECT_EQ(ran.result.error().to_string(), "[RPCError: Ignore(fanout cancelled)]");
    EXPECT_EQ(w.running(), 0) << "no lane left running";
  }
  {
    SCOPED_TRACE("given up by its caller");
    FanoutWorld w;
    w.add_all(1, 5);
    for (uint8_t r = 1; r <= 5; ++r) w.script(r, {FanoutCallDisposition::Accepted, {}, 5'000});
    const FanoutCall call = w.call(3, 0, 0, 10'000'000);
    const auto given_up = w.block_on(timeout(100, call.run({}, StopToken{}, true)));
    EXPECT_FALSE(given_up);
    EXPECT_GE(w.asked().size(), 1u);
    // Before the call goes: its lanes use it.
    EXPECT_EQ(w.running(), 0) << "no lane left running";
  }
  {
    // The done verdict comes first and the lanes are being ended when the
    // caller gives up: a lane whose call takes its time to end still holds
    // the call and its context, so the run waits for it all the same.
    SCOPED_TRACE("given up by its caller while the lanes end");
    FanoutWorld w;
    w.add_all(1, 2);
    w.script(1, {FanoutCallDisposition::Accepted, {}, 50});
    w.script(2, {FanoutCallDisposition::Accepted, {}, 1'000});
    FanoutCall call = w.call(2, 0, 0, 10'000'000);
    call.check_done = stop_lanes_at_first_value;
    call.call_routine = [inner = w.routine()](NodeRef n) -> Awaitable<RPCResult<FanoutCallOutput>> {
      co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
      co_return co_await inner(std::move(n));
    };
    w.block_on(timeout(100, call.run({}, StopToken{}, true)));
    EXPECT_EQ(w.asked().size(), 2u);
    EXPECT_EQ(w.running(), 0) << "no lane left running";
  }
  {
    // The done verdict stops two lanes in their calls: one call ends at
    // once, the other takes many turns to unwind. The run returns only
    // after both (looked at on the one worker thread, where the slow call
    // cannot move on meanwhile).
    SCOPED_TRACE("lanes stopped by the verdict end one after another");
    FanoutWorld w;
    w.add_all(1, 3);
    w.script(1, {FanoutCallDisposition::Accepted, {}, 10});
    w.script(2, {FanoutCallDisposition::Accepted, {}, 5'000});
    w.script(3, {FanoutCallDisposition::Accepted, {}, 5'000});
    enum Stage : int { NotAsked, Calling, Unwinding, Ended };
    auto slow = std::make_shared<std::atomic<int>>(NotAsked);
    FanoutCall call = w.call(3, 0, 0, 10'000'000);
    call.check_done = stop_lanes_at_first_value;
    call.call_routine = [inner = w.routine(), slow](NodeRef n) -> Awaitable<RPCResult<FanoutCallOutput>> {
      const bool is_slow = FanoutWorld::rank_of(n) == 3;
      if (is_slow) slow->store(Calling);
      std::exception_ptr cancelled;
      try {
        co_return co_await inner(std::move(n));
      } catch (...) {
        if (!is_slow) throw;
        cancelled = std::current_exception();
      }
      slow->store(Unwinding);
      co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
      const Executor ex = co_await asio::this_coro::executor;
      for (int turn = 0; turn < 100; ++turn) co_await asio::post(ex, asio::use_awaitable);
      slow->store(Ended);
      std::rethrow_exception(cancelled);
    };
    const auto [result, stage_at_return] =
        w.block_on([](const FanoutCall& call,
                      std::shared_ptr<std::atomic<int>> slow) -> Awaitable<std::pair<RPCResult<FanoutResult>, int>> {
          RPCResult<FanoutResult> result = co_await call.run({}, StopToken{}, true);
          co_return std::pair(std::move(result), slow->load());
        }(call, slow));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(ranks_of(result->value_nodes), std::vector<uint8_t>{1});
    EXPECT_EQ(stage_at_return, Ended) << "the slow call had not ended when the run returned";
    EXPECT_EQ(w.running(), 0) << "no lane left running";
  }
  {
    SCOPED_TRACE("a lane's error");
    FanoutWorld w;
    w.add_all(1, 3);
    w.script(2, {FanoutCallDisposition::Accepted, {}, 50, RPCError::internal("broken")});
    Ran ran = run_call(w, w.call(3, 0, 0, 10'000'000));
    ASSERT_FALSE(ran.result);
    EXPECT_EQ(ran.result.error().to_string(), "[RPCError: Internal(broken)]");
    EXPECT_EQ(w.running(), 0);
  }
}

// More lanes than candidates: most lanes wait for work, the one answer
// makes the search done, and every lane, however late it first runs, ends
// cleanly with the token it took at its creation.
TEST(FanoutCallRun, LanesStartedAfterTheDoneVerdictEndCleanly) {
  FanoutWorld w;
  w.add(1);
  w.script(1, {FanoutCallDisposition::Accepted, {}, 0});
  for (FanoutVerdict verdict : {FanoutVerdict::DoneLetLanesFinish, FanoutVerdict::DoneStopLanes}) {
    FanoutCall call = w.call(16, 0, 0, 10'000'000);
    call.check_done = [verdict](const FanoutResult& r) {
      return r.value_nodes.empty() ? FanoutVerdict::NotDone : verdict;
    };
    Ran ran = run_call(w, call);
    ASSERT_TRUE(ran.result) << ran.result.error().to_string();
    EXPECT_EQ(ranks_of(ran.result->value_nodes), std::vector<uint8_t>{1});
    EXPECT_LT(ran.elapsed_us, 100'000u) << "the waiting lanes and the tick end with the verdict";
  }
}

TEST(FanoutCallRun, PeersAnAnswerNamesAreRegisteredAndAsked) {
  FanoutWorld w;
  w.add_all(5, 6);
  w.script(5, {FanoutCallDisposition::Accepted, {2, 7}, 10});
  w.script(2, {FanoutCallDisposition::Accepted, {1}, 10});
  Ran ran = run_call(w, w.call(1, 0, 0, 200'000));
  ASSERT_TRUE(ran.result) << ran.result.error().to_string();
  EXPECT_EQ(w.asked(), (std::vector<uint8_t>{5, 2, 1, 6, 7}));
  EXPECT_TRUE(w.table->lookup_node_ref(testing::fanout_node_id(1)).value().has_value());
}

TEST(FanoutCallRun, ACallToANodePushedPastTheWidthIsCancelledAndItsLaneGoesOn) {
  // Two lanes ask 2 and 5 at once; 2's answer names 1, which leaves 5
  // third of a width of two while its call still runs: that call ends at
  // once and its lane asks 1. Done with two values, the run waits for its
  // lanes: a call to 5 left running would hold it for 5 s.
  FanoutWorld w;
  w.add(2);
  w.add(5);
  w.script(2, {FanoutCallDisposition::Accepted, {1}, 100});
  w.script(5, {FanoutCallDisposition::Accepted, {}, 5'000});
  w.script(1, {FanoutCallDisposition::Accepted, {}, 100});
  FanoutCall call = w.call(2, 0, 2, 10'000'000);
  call.check_done = [](const FanoutResult& r) {
    return r.value_nodes.size() < 2 ? FanoutVerdict::NotDone : FanoutVerdict::DoneLetLanesFinish;
  };
  Ran ran = run_call(w, call);
  ASSERT_TRUE(ran.result) << ran.result.error().to_string();
  EXPECT_EQ(ranks_of(ran.result->value_nodes), (std::vector<uint8_t>{1, 2}));
  std::vector<uint8_t> asked = w.asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<uint8_t>{1, 2, 5}));
  EXPECT_LT(ran.elapsed_us, 1'000'000u) << "the call to 5 ran to its answer";
  EXPECT_EQ(w.running(), 0);
}

}  // namespace
}  // namespace lumerk::fanout_call_test
