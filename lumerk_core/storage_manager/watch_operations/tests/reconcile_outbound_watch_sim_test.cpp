// The reconcile of an outbound watch on twelve whole cores of the DHT
// scenario (slow, lossy links; the last core hostile when scripted): the
// watch placed on the closest holders and listed by the watcher, the next
// reconcile time, the count and watch ids asked, a fanout that fails, a
// forged acceptance, and the record's nodes recorded while the watch lock
// is held and a close of the record waits behind it.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/watch_operations/tests/watch_operations_scenario.h"
#include "lumerk_tools/sleep.h"

namespace lumerk::sim::reconcile_outbound_watch_sim_test {
namespace {

using namespace watch_operations_scenario;

// One reconcile with every other core holding the record: the watch lands
// on at least the consensus count of the closest holders, each of which
// keeps it under the id A lists; A's record now remembers them; the next
// reconcile is a minute after the attempt began.
TEST_F(OutboundWatchOperationsOnSim, OneReconcilePlacesTheWatchOnTheClosestHolders) {
  const uint64_t consensus = internal_config().network.dht.get_value_count;
  const DhtTestRecord record = held_by(all_others());
  const RecordKey key = plain_key(record.key);
  // No remembered holders: the fanout starts from the routing table alone.
  ASSERT_TRUE(local(a(), record.key)->detail.nodes.empty());
  ASSERT_TRUE(drive_desired_watch(*sm(a()), key, params(5)));

  const auto [start, end] = reconcile(record.key);

  const OutboundWatchManager m = manager();
  const OutboundWatch* w = m.watch(record.key);
  ASSERT_TRUE(w && w->state);
  const OutboundWatchState& st = *w->state;
  ASSERT_GE(st.nodes().size(), consensus);
  EXPECT_EQ(st.params(), params(5));
  EXPECT_EQ(st.opt_last_consensus_node_count(), st.nodes().size());
  ASSERT_TRUE(st.opt_next_reconcile_ts());
  EXPECT_GE(*st.opt_next_reconcile_ts(), start + 60 * kSec);
  EXPECT_LE(*st.opt_next_reconcile_ts(), end + 60 * kSec);

  const std::vector<std::size_t> nearest = by_distance(record.key);
  const std::optional<LocalRecord> remembered = local(a(), record.key);
  ASSERT_TRUE(remembered);
  for (const PerNodeKey& node_key : st.nodes()) {
    SCOPED_TRACE(node_key.debug_text());
    const std::optional<std::size_t> holder = core_of(node_key.node_id);
    ASSERT_TRUE(holder);
    // Among the closest: no farther than the consensus width allows.
    const auto rank = std::find(nearest.begin(), nearest.end(), *holder) - nearest.begin();
    EXPECT_LT(static_cast<uint64_t>(rank), internal_config().network.dht.consensus_width);
    const auto per_node = m.per_node_states.find(node_key);
    ASSERT_NE(per_node, m.per_node_states.end());
    EXPECT_EQ(per_node->second.count, 5u);
    EXPECT_GT(per_node->second.expiration, end);
    EXPECT_TRUE(inbound_ids(*holder, record.key).contains(per_node->second.watch_id));
    EXPECT_TRUE(remembered->detail.nodes.contains(node_key.node_id));
  }
}

// Only two cores hold the record: two nodes take the watch, fewer than the
// consensus count, so the next reconcile is 5 s after the attempt began.
TEST_F(OutboundWatchOperationsOnSim, TooFewHoldersBringTheNextReconcileWithinSeconds) {
  const uint64_t consensus = internal_config().network.dht.get_value_count;
  ASSERT_EQ(consensus, 3u);
  // Both holders must be heard.
  lossless_links_of_a();
  const DhtTestRecord made = s().make_record(a(), 4);
  const std::vector<std::size_t> nearest = by_distance(made.key);
  const DhtTestRecord record = keep(made, {nearest[0], nearest[1]});
  ASSERT_TRUE(drive_desired_watch(*sm(a()), plain_key(record.key), params(5)));

  const auto [start, end] = reconcile(record.key);

  const std::optional<OutboundWatchState> st = state(record.key);
  ASSERT_TRUE(st);
  std::set<std::size_t> listed;
  for (const PerNodeKey& k : st->nodes()) listed.insert(core_of(k.node_id).value_or(0));
  EXPECT_EQ(listed, (std::set<std::size_t>{nearest[0], nearest[1]}));
  ASSERT_TRUE(st->opt_next_reconcile_ts());
  EXPECT_GE(*st->opt_next_reconcile_ts(), start + 5 * kSec);
  EXPECT_LE(*st->opt_next_reconcile_ts(), end + 5 * kSec);
}

// Unchanged parameters ask every node for the notifications still owed, a
// per-node watch the state does not list is asked under its id, and
// changed parameters ask for the desired count and the new expiration.
TEST_F(OutboundWatchOperationsOnSim, TheCountAndIdsAskedFollowTheState) {
  lossless_links_of_a();
  const DhtTestRecord record = held_by(all_others());
  const RecordKey key = plain_key(record.key);
  const std::size_t nearest = by_distance(record.key).front();
  ASSERT_TRUE(drive_desired_watch(*sm(a()), key, params(10)));
  ASSERT_TRUE(drive_accepted_nodes(*sm(a()), key, {}));
  const PerNodeKey unlisted{key, s().core(nearest).node_id()};
  sm(a())->with_inner([&](StorageManagerInner& inner) {
    OutboundWatchManager& m = inner.outbound_watch_manager;
    m.watch(record.key)->state->edit(m.per_node_states, outbound_watch_edit::CountOnly{3});
    m.per_node_states.insert_or_assign(
        unlisted, OutboundWatchPerNodeState{4242, SafetySelection::unsafe(), std::nullopt, 0, 3, std::nullopt,
                                            node_ref(a(), s().core(nearest)), nullptr});
  });

  std::shared_ptr<Asked> asked = note_questions();
  reconcile(record.key);
  std::vector<std::pair<std::size_t, WatchValueQFields>> questions = asked->take();
  ASSERT_FALSE(questions.empty());
  bool nearest_asked = false;
  for (const auto& [core, q] : questions) {
    SCOPED_TRACE(core);
    EXPECT_EQ(q.count, 3u);
    EXPECT_EQ(q.subkeys, range(0, 3));
    if (core == nearest) {
      nearest_asked = true;
      EXPECT_EQ(q.watch_id, 4242u);
    } else {
      EXPECT_FALSE(q.watch_id);
    }
  }
  EXPECT_TRUE(nearest_asked);

  // Now they want an hour: the desired count is asked again, with the
  // nodes' own ids.
  const Timestamp hour = raw_timestamp() + 3'600 * kSec;
  ASSERT_TRUE(drive_desired_watch(*sm(a()), key, params(10, hour)));
  const std::optional<OutboundWatchState> before = state(record.key);
  ASSERT_TRUE(before && !before->nodes().empty());
  reconcile(record.key);
  questions = asked->take();
  ASSERT_FALSE(questions.empty());
  for (const auto& [core, q] : questions) {
    SCOPED_TRACE(core);
    EXPECT_EQ(q.count, 10u);
    EXPECT_LE(q.duration, 3'600 * kSec);
    EXPECT_GT(q.duration, 3'500 * kSec);
  }
  for (const PerNodeKey& k : before->nodes()) {
    const std::size_t core = core_of(k.node_id).value_or(0);
    SCOPED_TRACE(core);
    const auto it = std::find_if(questions.begin(), questions.end(), [&](const auto& p) { return p.first == core; });
    if (it == questions.end()) continue;  // consensus came first
    EXPECT_TRUE(it->second.watch_id);
  }
  const std::optional<OutboundWatchState> after = state(record.key);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->params(), params(10, hour));
}

// A fanout that ends with an RPC error (here: more subkey ranges than a
// question may carry) leaves the state as it was but for the next
// reconcile time.
TEST_F(OutboundWatchOperationsOnSim, AFanoutErrorChangesOnlyTheNextReconcileTime) {
  const DhtTestRecord record = held_by(all_others());
  const RecordKey key = plain_key(record.key);
  OutboundWatchParameters wide = params(5);
  wide.subkeys = ValueSubkeyRangeSet{};
  for (uint32_t i = 0; i <= MAX_WATCH_VALUE_Q_SUBKEY_RANGES_LEN; ++i) wide.subkeys.insert(2 * i, 2 * i);
  ASSERT_TRUE(drive_desired_watch(*sm(a()), key, wide));
  const PerNodeKey held{key, b().node_id()};
  ASSERT_TRUE(drive_accepted_nodes(
      *sm(a()), key,
      {{held, OutboundWatchPerNodeState{7, SafetySelection::unsafe(), std::nullopt, raw_timestamp() + 600 * kSec, 5,
                                        std::nullopt, node_ref(a(), b()), nullptr}}}));
  const OutboundWatchManager before = manager();

  log::ScopedCapture capture;
  const auto [start, end] = reconcile(record.key);

  EXPECT_EQ(lines(capture, "watch", "WatchValue fanout error: ").size(), 1u);
  EXPECT_EQ(lines(capture, "stor", "Outbound watch fanout error: ").size(), 1u);
  const OutboundWatchManager after = manager();
  const OutboundWatchState& st = *after.watch(record.key)->state;
  ASSERT_TRUE(st.opt_next_reconcile_ts());
  EXPECT_GE(*st.opt_next_reconcile_ts(), start + 5 * kSec);
  EXPECT_LE(*st.opt_next_reconcile_ts(), end + 5 * kSec);
  OutboundWatchState expected = *before.watch(record.key)->state;
  expected.edit(before.per_node_states, outbound_watch_edit::NextReconcile{*st.opt_next_reconcile_ts()});
  EXPECT_EQ(st, expected);
  EXPECT_EQ(after.per_node_states, before.per_node_states);
  EXPECT_TRUE(local(a(), record.key)->detail.nodes.empty());
}

// The hostile core, among the nearest to the record, accepts under another
// watch id and names peers farther than itself. Asked by a reconcile under
// the id A holds there, it is ignored: its per-node state stays, the state
// no longer lists it. Asked without an id, it is ignored too.
TEST_F(OutboundWatchOperationsOnSim, AForgedAcceptanceIsIgnoredAndNeverListed) {
  lossless_links_of_a();
  // Its answers come first: none is cut off by the others' consensus.
  LinkParams quick;
  quick.latency = std::chrono::milliseconds(1);
  s().cores().net().set_link(a().host(), s().hostile().host(), quick);
  s().cores().net().set_link(s().hostile().host(), a().host(), quick);
  // Among the first few asked.
  const auto near_hostile = [&](const OpaqueRecordKey& k) {
    const std::vector<std::size_t> nearest = by_distance(k);
    return std::find(nearest.begin(), nearest.begin() + 3, kHostile) != nearest.begin() + 3;
  };
  std::optional<DhtTestRecord> made;
  for (int attempt = 0; attempt < 256; ++attempt) {
    made = s().make_record(a(), 4);
    if (near_hostile(made->key)) break;
  }
  ASSERT_TRUE(near_hostile(made->key));
  const DhtTestRecord record = keep(*made, all_others());
  const RecordKey key = plain_key(record.key);
  const SharedPeerInfo farther = s().core(by_distance(record.key).back()).published_peer_info();
  ASSERT_TRUE(farther);
  const ScriptedWatchAnswer forged = [farther](std::size_t core,
                                               const WatchValueQFields& q) -> std::optional<RPCAnswer> {
    if (core != kHostile) return std::nullopt;
    const uint64_t other_id = q.watch_id ? *q.watch_id + 1 : 99;
    return RPCAnswer(RPCAnswerDetail{*RPCOperationWatchValueA::create(true, 30 * kSec, {farther}, other_id)});
  };
  std::shared_ptr<Asked> asked = note_questions(forged);
  const PerNodeKey hostile_key{key, s().hostile().node_id()};
  const auto hostile_asked_with = [&]() {
    std::vector<std::optional<uint64_t>> ids;
    for (const auto& [core, q] : asked->take())
      if (core == kHostile) ids.push_back(q.watch_id);
    return ids;
  };

  // A state that lists it from an earlier watch.
  ASSERT_TRUE(drive_desired_watch(*sm(a()), key, params(5)));
  const OutboundWatchPerNodeState held{
      77,           SafetySelection::unsafe(),    std::nullopt, raw_timestamp() + 600 * kSec, 5,
      std::nullopt, node_ref(a(), s().hostile()), nullptr};
  ASSERT_TRUE(drive_accepted_nodes(*sm(a()), key, {{hostile_key, held}}));
  reconcile(record.key);
  EXPECT_EQ(hostile_asked_with(), std::vector<std::optional<uint64_t>>{77});
  const OutboundWatchManager m = manager();
  const OutboundWatchState& st = *m.watch(record.key)->state;
  EXPECT_GE(st.nodes().size(), internal_config().network.dht.get_value_count);
  EXPECT_EQ(std::count(st.nodes().begin(), st.nodes().end(), hostile_key), 0);
  // Ignored, not refused: its per-node state is kept as it was.
  ASSERT_TRUE(m.per_node_states.contains(hostile_key));
  EXPECT_EQ(m.per_node_states.at(hostile_key), held);

  // Asked without an id (the honest nodes under theirs).
  OutboundWatchPerNodeStates per_node = m.copy_per_node_states(st.nodes());
  auto ran = s().cores().run(timeout(120'000, sm(a())->outbound_watch_value(key, params(5), per_node)));
  ASSERT_TRUE(ran && *ran) << (ran ? ran->error().to_string() : "timed out");
  s().cores().run_for(1'000);
  const OutboundWatchValueResult& result = **ran;
  const auto is_hostile = [&](const NodeRef& n) { return n.best_node_id() == s().hostile().node_id(); };
  EXPECT_EQ(std::count_if(result.ignored.begin(), result.ignored.end(), is_hostile), 1);
  EXPECT_EQ(std::count_if(result.rejected.begin(), result.rejected.end(), is_hostile), 0);
  EXPECT_EQ(std::count_if(result.accepted.begin(), result.accepted.end(),
                          [&](const AcceptedWatch& w) { return is_hostile(w.node_ref); }),
            0);
  EXPECT_GE(result.accepted.size(), internal_config().network.dht.get_value_count);
  EXPECT_EQ(hostile_asked_with(), std::vector<std::optional<uint64_t>>{std::nullopt});
}

// The fanout records the answering nodes while the reconcile holds the
// record's watch lock, and a close of the record queues for the lifetime
// lock in between: the reconcile takes no further lock of the record, so
// it ends, and the close gets its lock after it.
TEST_F(OutboundWatchOperationsOnSim, TheNodesAreRecordedUnderTheWatchLockWhileACloseWaits) {
  using namespace boost::asio::experimental::awaitable_operators;
  const DhtTestRecord record = held_by(all_others());
  ASSERT_TRUE(drive_desired_watch(*sm(a()), plain_key(record.key), params(5)));
  auto asked = std::make_shared<std::atomic<bool>>(false);
  for (std::size_t i = 1; i < kCores; ++i)
    s().front(i).set_script([asked](const RPCMessage& msg) -> std::optional<RPCAnswer> {
      if (watch_question(msg)) *asked = true;
      return std::nullopt;
    });

  std::optional<StorageManagerRecordLock> watch_lock =
      s().cores().run(sm(a())->record_lock_table().lock_record(record.key, StorageManagerLockPurpose::Watch));
  bool reconciled = false;
  bool reconciled_before_close_queued = false;
  bool close_after_reconcile = false;
  auto reconciling = [&]() -> Awaitable<void> {
    auto running = sm(a())->reconcile_outbound_watch(std::move(*watch_lock));
    co_await std::move(running);
    reconciled = true;
  };
  auto closing = [&]() -> Awaitable<void> {
    while (!*asked) co_await lumerk::sleep(1);
    reconciled_before_close_queued = reconciled;
    auto locking = sm(a())->record_lock_table().lock_record(record.key, StorageManagerLockPurpose::Close);
    [[maybe_unused]] StorageManagerRecordLock close = co_await std::move(locking);
    close_after_reconcile = reconciled;
  };
  auto both = [&]() -> Awaitable<void> { co_await (reconciling() && closing()); };
  ASSERT_TRUE(s().cores().run(timeout(30'000, both()))) << "the reconcile or the close hung";
  EXPECT_FALSE(reconciled_before_close_queued);
  EXPECT_TRUE(close_after_reconcile);
  const std::optional<OutboundWatchState> st = state(record.key);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->nodes().empty());
  EXPECT_FALSE(local(a(), record.key)->detail.nodes.empty());
}

}  // namespace
}  // namespace lumerk::sim::reconcile_outbound_watch_sim_test
