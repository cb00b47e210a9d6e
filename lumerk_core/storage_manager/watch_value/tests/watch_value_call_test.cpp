// The WatchValue fanout's per-node call and its call routine on whole cores
// of the DHT scenario, against a core whose answers the test scripts: the
// list, outcome and peers of every kind of answer (through the real
// question sender and its checks), and which watch id the routine asks
// each node with.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/storage_manager/watch_value/watch_value_call.h"
#include "lumerk_tools/log.h"

namespace lumerk::sim::watch_value_call_test {
namespace {

using namespace testing;
using D = FanoutCallDisposition;

constexpr uint64_t kSecond = 1'000'000;
constexpr Timestamp kMaxTimestamp = std::numeric_limits<Timestamp>::max();

RPCAnswer watch_answer(bool accepted, uint64_t duration, PeerList peers, uint64_t watch_id) {
  return RPCAnswer(RPCAnswerDetail{*RPCOperationWatchValueA::create(accepted, duration, std::move(peers), watch_id)});
}

// A full record key (with an encryption part) at `opaque`.
RecordKey full_key(const OpaqueRecordKey& opaque) {
  return RecordKey(
      opaque.kind(),
      BareRecordKey{BareOpaqueRecordKey(std::vector<uint8_t>(opaque.bytes().begin(), opaque.bytes().end())),
                    BareSharedSecret(std::vector<uint8_t>(32, 0xee))});
}

class WatchValueCallOnSim : public DhtScenarioSuite<WatchValueCallOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = 5;
    options.hostile = true;
    return options;
  }

 protected:
  void TearDown() override { s().hostile_front().set_script({}); }

  SimCore& asker() { return s().core(0); }
  SimCore& server() { return s().hostile(); }
  KeyPair new_watcher() { return s().crypto_system(asker())->generate_keypair(); }

  OutboundWatchValueNodeCall node_call(const RecordKey& key, std::optional<uint64_t> watch_id,
                                       std::shared_ptr<OutboundWatchValueContext> context) {
    return OutboundWatchValueNodeCall{watch_id,
                                      SafetySelection::unsafe(),
                                      asker().context(),
                                      node_ref(asker(), server()),
                                      key,
                                      new_watcher(),
                                      std::move(context),
                                      0,
                                      range(0, 1),
                                      3,
                                      RoutingDomain::PublicInternet,
                                      {}};
  }
  // The questions the server is asked from now on, each answered with
  // `answer`.
  std::shared_ptr<std::vector<WatchValueQFields>> answer_with(
      RPCAnswer answer, std::vector<std::optional<PublicKey>>* signers = nullptr) {
    auto asked = std::make_shared<std::vector<WatchValueQFields>>();
    s().hostile_front().set_script([asked, answer, signers](const RPCMessage& msg) -> std::optional<RPCAnswer> {
      const auto* q = std::get_if<RPCOperationWatchValueQ>(&msg.operation.kind().as_question()->detail().value);
      if (!q) return std::nullopt;
      asked->push_back(q->fields());
      if (signers) signers->push_back(msg.signer);
      return answer;
    });
    return asked;
  }

  std::vector<std::string> call_lines(log::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (std::string_view target : {"watch", "network_result"})
      for (const log::Record& r : capture->matching(log::Level::Debug, target))
        if (r.message.starts_with("WatchValue ")) out.push_back(std::string(target) + ": " + r.message);
    return out;
  }
};

Awaitable<RPCNetworkResult<Answer<WatchValueAnswer>>> ready(RPCNetworkResult<Answer<WatchValueAnswer>> r) {
  co_return r;
}

TEST_F(WatchValueCallOnSim, EveryAnswerFilesTheNodeOnceAndTellsTheFanout) {
  // A key at the server's own place: any other peer is farther from it.
  const RecordKey key = full_key(key_at(server().node_id()));
  const SharedPeerInfo self = server().published_peer_info();
  const SharedPeerInfo farther = s().core(1).published_peer_info();
  ASSERT_TRUE(self && farther);
  const PublicKey reply_route_key(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 0x61)));
  const RouteId reply_route_id(kCryptoKindLMK0, BareRouteId(std::vector<uint8_t>(32, 0x61)));

  enum class List { Accepted, Rejected, Ignored };
  struct Row {
    std::string_view name;
    std::optional<uint64_t> question_id;
    std::optional<RPCAnswer> scripted;  // none: the stand-in question below
    std::optional<RPCNetworkResult<Answer<WatchValueAnswer>>> stand_in;
    bool answers_lost;
    List list;
    D disposition;
    std::size_t peers;
    // The watch line's verdict, none without one.
    std::optional<std::string_view> verdict;
    uint64_t duration;  // of an accepted answer
  };
  using R = NetworkResult<Answer<WatchValueAnswer>>;
  Answer<WatchValueAnswer> routed{AnswerContext{}, WatchValueAnswer{true, 5'000 * kSecond, {}, 9}};
  routed.answer_context.reply_context.opt_reply_private_route_ref =
      AllocatedRouteRef{reply_route_id, reply_route_key, nullptr};
  const Row rows[] = {
      {"time-out",
       std::nullopt,
       watch_answer(true, 30 * kSecond, {self}, 4),
       {},
       true,
       List::Ignored,
       D::Timeout,
       0,
       {},
       0},
      {"no connection",
       std::nullopt,
       {},
       R::no_connection(std::make_error_code(std::errc::host_unreachable)),
       false,
       List::Ignored,
       D::Disqualified,
       0,
       {},
       0},
      {"answer id 6 to question id 5",
       5,
       watch_answer(true, 30 * kSecond, {self}, 6),
       {},
       false,
       List::Ignored,
       D::Disqualified,
       0,
       {},
       0},
      {"id 0 with a duration",
       std::nullopt,
       watch_answer(true, 30 * kSecond, {}, 0),
       {},
       false,
       List::Ignored,
       D::Disqualified,
       0,
       {},
       0},
      {"non-closer peers",
       std::nullopt,
       watch_answer(false, 0, {farther}, 0),
       {},
       false,
       List::Ignored,
       D::Disqualified,
       0,
       {},
       0},
      {"not accepted: its closer peers handed on",
       5,
       watch_answer(false, 0, {self}, 8),
       {},
       false,
       List::Rejected,
       D::Rejected,
       1,
       {},
       0},
      {"id 0 without a duration passes: stale",
       std::nullopt,
       watch_answer(true, 0, {self}, 0),
       {},
       false,
       List::Rejected,
       D::Stale,
       1,
       "rejected",
       0},
      {"accepted",
       5,
       watch_answer(true, 30 * kSecond, {self}, 5),
       {},
       false,
       List::Accepted,
       D::Accepted,
       1,
       "accepted",
       30 * kSecond},
      {"accepted for longer than time lasts",
       std::nullopt,
       watch_answer(true, kMaxTimestamp - 1, {}, 3),
       {},
       false,
       List::Accepted,
       D::Accepted,
       0,
       "accepted",
       kMaxTimestamp - 1},
      {"accepted over a reply route",
       std::nullopt,
       {},
       R::ok(routed),
       false,
       List::Accepted,
       D::Accepted,
       0,
       "accepted",
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto context = std::make_shared<OutboundWatchValueContext>();
    OutboundWatchValueNodeCall call = node_call(key, row.question_id, context);
    std::shared_ptr<std::vector<WatchValueQFields>> asked;
    if (row.scripted) asked = answer_with(*row.scripted);
    if (row.stand_in)
      call.question = [&](Destination dest, OpaqueRecordKey, ValueSubkeyRangeSet, Timestamp, uint32_t,
                          std::optional<uint64_t>, KeyPair) {
        EXPECT_EQ(dest.get_safety_selection(), SafetySelection::unsafe());
        return ready(*row.stand_in);
      };
    const LinkParams link = s().cores().net().link(server().host(), asker().host());
    if (row.answers_lost) {
      LinkParams lost = link;
      lost.loss = 1.0;
      s().cores().net().set_link(server().host(), asker().host(), lost);
    }
    log::ScopedCapture capture;
    const Timestamp before = raw_timestamp();
    const RPCResult<FanoutCallOutput> out = s().cores().run(outbound_watch_value_node_call(std::move(call)));
    const Timestamp after = raw_timestamp();
    s().cores().net().set_link(server().host(), asker().host(), link);

    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->disposition, row.disposition);
    EXPECT_EQ(out->peers.size(), row.peers);
    if (asked) EXPECT_EQ(asked->size(), 1u);
    const OutboundWatchValueResult lists = context->result();
    EXPECT_EQ(lists.accepted.size() + lists.rejected.size() + lists.ignored.size(), 1u);
    const std::vector<NodeRef>* nodes = row.list == List::Rejected  ? &lists.rejected
                                        : row.list == List::Ignored ? &lists.ignored
                                                                    : nullptr;
    if (nodes) {
      ASSERT_EQ(nodes->size(), 1u);
      EXPECT_EQ(nodes->front().best_node_id(), server().node_id());
    } else {
      ASSERT_EQ(lists.accepted.size(), 1u);
      const AcceptedWatch& a = lists.accepted.front();
      EXPECT_EQ(a.node_ref.best_node_id(), server().node_id());
      if (row.stand_in) {
        EXPECT_EQ(a.watch_id, 9u);
        EXPECT_EQ(a.expiration, 5'000 * kSecond);
        ASSERT_TRUE(a.opt_value_changed_route);
        EXPECT_EQ(a.opt_value_changed_route->route_key, reply_route_key);
      } else {
        EXPECT_EQ(a.watch_id, row.question_id.value_or(3));
        // From the send time, half the round trip and the granted time;
        // no sum past the largest timestamp.
        EXPECT_GE(a.expiration, saturating_time_add(before, row.duration));
        EXPECT_LE(a.expiration, saturating_time_add(after, row.duration));
        if (row.duration == kMaxTimestamp - 1) EXPECT_EQ(a.expiration, kMaxTimestamp);
        // Sent directly, without a reply route.
        EXPECT_FALSE(a.opt_value_changed_route);
      }
    }

    std::vector<std::string> lines;
    const std::string node_text = " (" + node_ref(asker(), server()).to_string() + ")";
    if (row.verdict) lines.push_back("watch: WatchValue " + std::string(*row.verdict) + " for " + key.masked_text());
    if (row.list != List::Ignored)
      lines.push_back("network_result: WatchValue fanout call returned peers " + std::to_string(row.peers) + node_text);
    std::vector<std::string> got = call_lines(capture);
    ASSERT_EQ(got.size(), lines.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i].starts_with(lines[i])) << got[i];
      EXPECT_TRUE(got[i].ends_with(node_text)) << got[i];
    }
  }
}

TEST_F(WatchValueCallOnSim, AnRPCErrorFailsTheCallAndFilesNothing) {
  auto context = std::make_shared<OutboundWatchValueContext>();
  // A cancel (count 0) without a watch id never leaves this node.
  OutboundWatchValueNodeCall call = node_call(full_key(key_at(server().node_id())), std::nullopt, context);
  call.count = 0;
  const RPCResult<FanoutCallOutput> out = s().cores().run(outbound_watch_value_node_call(std::move(call)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "[RPCError: Internal(can't cancel zero watch id)]");
  const OutboundWatchValueResult lists = context->result();
  EXPECT_TRUE(lists.accepted.empty() && lists.rejected.empty() && lists.ignored.empty());
}

TEST_F(WatchValueCallOnSim, TheRoutineAsksWithTheWatchIdOfTheRecordsOwnPerNodeWatch) {
  const RecordKey key = full_key(key_at(server().node_id()));
  const RecordKey other = full_key(key_of_kind(kCryptoKindLMK0, 0x5a));
  // Same bytes, no encryption part: another record key.
  const RecordKey unencrypted(key.kind(), BareRecordKey{key.value().key, std::nullopt});
  const KeyPair own_watcher = new_watcher();
  const KeyPair signer = new_watcher();
  const OutboundWatchPerNodeState held{77, SafetySelection::unsafe(), std::nullopt, 1, 1, std::nullopt};

  struct Row {
    std::string_view name;
    std::vector<RecordKey> snapshot_records;  // per-node states of the server for these records
    std::optional<uint64_t> asked_id;
  };
  const Row rows[] = {
      {"a node in the snapshot: its watch id", {other, key}, 77},
      {"another record's per-node state never matches", {other, unencrypted}, std::nullopt},
      {"an empty snapshot", {}, std::nullopt},
  };
  for (bool once : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (once ? ", called once" : ""));
      std::vector<std::optional<PublicKey>> signers;
      auto asked = answer_with(watch_answer(false, 0, {}, 0), &signers);
      OutboundWatchPerNodeStates snapshot;
      for (const RecordKey& r : row.snapshot_records)
        snapshot.insert_or_assign(PerNodeKey{r, server().node_id()}, held);
      if (!row.snapshot_records.empty()) snapshot.insert_or_assign(PerNodeKey{key, s().core(1).node_id()}, held);
      auto env = std::make_shared<const OutboundWatchValueCallEnv>(
          OutboundWatchValueCallEnv{OutboundWatchParameters{raw_timestamp() + 60 * kSecond, 4, range(2, 3), own_watcher,
                                                            SafetySelection::unsafe()},
                                    std::make_shared<OutboundWatchValueContext>(),
                                    asker().context(),
                                    key,
                                    signer,
                                    std::move(snapshot),
                                    RoutingDomain::PublicInternet,
                                    {}});
      const std::weak_ptr<const OutboundWatchValueCallEnv> alive = env;

      RPCResult<FanoutCallOutput> out = [&] {
        if (!once) {
          FanoutCallRoutine routine = outbound_watch_value_call_routine(env);
          env.reset();
          return s().cores().run(routine(node_ref(asker(), server())));
        }
        auto call = outbound_watch_value_call_once(std::move(env), node_ref(asker(), server()));
        // The call holds its own copies.
        EXPECT_TRUE(alive.expired());
        return s().cores().run(std::move(call));
      }();
      ASSERT_TRUE(out) << out.error().to_string();
      EXPECT_EQ(out->disposition, D::Rejected);
      ASSERT_EQ(asked->size(), 1u);
      const WatchValueQFields& q = asked->front();
      EXPECT_EQ(q.watch_id, row.asked_id);
      EXPECT_EQ(q.key, key_at(server().node_id()));
      EXPECT_EQ(q.subkeys, range(2, 3));
      EXPECT_EQ(q.count, 4u);
      EXPECT_GT(q.duration, 50 * kSecond);
      EXPECT_LE(q.duration, 60 * kSecond);
      // Signed with the fanout's watcher, not the parameters' own.
      EXPECT_EQ(signers, (std::vector<std::optional<PublicKey>>{key_pair_public(signer)}));
    }
  }
}

}  // namespace
}  // namespace lumerk::sim::watch_value_call_test
