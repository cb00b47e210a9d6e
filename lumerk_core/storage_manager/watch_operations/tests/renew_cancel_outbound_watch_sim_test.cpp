// The renew and the cancel of an outbound watch on the DHT scenario, with
// their per-node exchanges: what each node is asked and how its answer
// (extended, refused, lost, forged) is recorded; the cancel's end of the
// watch on the nodes and the dead-watch cleanup after it; and a change
// inspection's report that waits for a running renew.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <limits>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/watch_operations/per_node_watch_calls.h"
#include "lumerk_core/storage_manager/watch_operations/tests/watch_operations_scenario.h"
#include "lumerk_tools/sleep.h"

namespace lumerk::sim::renew_cancel_outbound_watch_sim_test {
namespace {

using namespace watch_operations_scenario;

RPCAnswer watch_answer(bool accepted, uint64_t duration, PeerList peers, uint64_t watch_id) {
  return RPCAnswer(RPCAnswerDetail{*RPCOperationWatchValueA::create(accepted, duration, std::move(peers), watch_id)});
}

// --- the per-node exchanges -------------------------------------------------

// What the hostile core is asked, and by whom, answered with `answer`.
struct Heard {
  std::mutex mutex;
  std::vector<std::pair<WatchValueQFields, std::optional<PublicKey>>> questions;
};

TEST_F(OutboundWatchOperationsOnSim, APerNodeExchangeFilesTheNodeByItsAnswer) {
  lossless_links_of_a();
  // A key at the hostile core's own place: its own peer info is never
  // farther from it than the node.
  const OpaqueRecordKey key = key_at(s().hostile().node_id());
  const NodeRef node = node_ref(a(), s().hostile());
  const SharedPeerInfo self = s().hostile().published_peer_info();
  ASSERT_TRUE(self);
  const KeyPair watcher = s().crypto_system(a())->generate_keypair();
  const PublicKey anonymous = key_pair_public(*sm(a())->anonymous_signing_keys().typed_group_get(key.kind()));
  auto heard = std::make_shared<Heard>();
  auto answer_with = [&](std::optional<RPCAnswer> answer) {
    // Questions about other records (late ones of earlier tests) pass.
    s().hostile_front().set_script([heard, answer, key](const RPCMessage& msg) -> std::optional<RPCAnswer> {
      const RPCOperationWatchValueQ* q = watch_question(msg);
      if (!q || q->fields().key != key) return std::nullopt;
      std::lock_guard lock(heard->mutex);
      heard->questions.emplace_back(q->fields(), msg.signer);
      return answer;
    });
  };
  auto take_heard = [&] {
    s().cores().run_for(500);
    std::lock_guard lock(heard->mutex);
    return std::exchange(heard->questions, {});
  };
  const std::string node_text = " (" + node.to_string() + ")";

  enum class Outcome { Accepted, Rejected, Refused };
  struct ChangeRow {
    std::string_view name;
    RPCAnswer answer;
    bool with_watcher;
    uint32_t count;
    Outcome outcome;
    std::string line;  // the start of the one "stor" debug line; empty: none
  };
  const ChangeRow changes[] = {
      {"extended", watch_answer(true, 30 * kSec, {}, 41), true, 5, Outcome::Accepted,
       "WatchValue renewed: id=41 expiration="},
      {"extended, peers offered", watch_answer(true, 30 * kSec, {self}, 41), false, 5, Outcome::Accepted,
       "WatchValue renewed: id=41 expiration="},
      {"accepted without time", watch_answer(true, 0, {}, 41), true, 5, Outcome::Rejected,
       "WatchValue not renewed: id=41" + node_text},
      {"refused", watch_answer(false, 0, {self}, 0), false, 5, Outcome::Rejected,
       "WatchValue change failed: id=0" + node_text},
      {"accepted under another id", watch_answer(true, 30 * kSec, {}, 42), true, 5, Outcome::Refused, ""},
      {"count 0", watch_answer(true, 30 * kSec, {}, 41), true, 0, Outcome::Refused, ""},
  };
  for (const ChangeRow& row : changes) {
    SCOPED_TRACE(row.name);
    answer_with(row.answer);
    OutboundWatchParameters p = params(row.count, raw_timestamp() + 600 * kSec);
    if (row.with_watcher) p.opt_watcher = watcher;
    log::ScopedCapture capture;
    const Timestamp before = raw_timestamp();
    auto ran = s().cores().run(timeout(30'000, outbound_watch_value_change(a().context(), key, p, node, 41)));
    ASSERT_TRUE(ran);
    const auto asked = take_heard();
    std::vector<std::string> got_lines;
    for (const log::Record& r : capture->matching(log::Level::Debug, "stor"))
      if (r.message.starts_with("WatchValue ")) got_lines.push_back(r.message);

    if (row.count == 0) {
      ASSERT_FALSE(*ran);
      EXPECT_EQ(ran->error(), LumerkAPIError::internal("cancel should be done with outbound_watch_value_cancel"));
      EXPECT_TRUE(asked.empty());
      continue;
    }
    ASSERT_EQ(asked.size(), 1u);
    const WatchValueQFields& q = asked[0].first;
    EXPECT_EQ(q.watch_id, 41u);
    EXPECT_EQ(q.count, row.count);
    EXPECT_EQ(q.subkeys, p.subkeys);
    EXPECT_LE(q.duration, 600 * kSec);
    EXPECT_GT(q.duration, 500 * kSec);
    EXPECT_EQ(asked[0].second, row.with_watcher ? key_pair_public(watcher) : anonymous);
    if (row.outcome == Outcome::Refused) {
      ASSERT_FALSE(*ran);
      EXPECT_EQ(ran->error().variant(), LumerkAPIError::Variant::ParseError);
      EXPECT_EQ(ran->error().message(), "Invalid message");
      EXPECT_TRUE(got_lines.empty());
      continue;
    }
    ASSERT_TRUE(*ran) << ran->error().to_string();
    const OutboundWatchValueResult& result = **ran;
    EXPECT_TRUE(result.ignored.empty());
    ASSERT_EQ(got_lines.size(), 1u);
    EXPECT_TRUE(got_lines[0].starts_with(row.line)) << got_lines[0];
    if (row.outcome == Outcome::Rejected) {
      EXPECT_TRUE(result.accepted.empty());
      ASSERT_EQ(result.rejected.size(), 1u);
      EXPECT_TRUE(result.rejected[0].same_entry(node));
      continue;
    }
    EXPECT_TRUE(result.rejected.empty());
    ASSERT_EQ(result.accepted.size(), 1u);
    const AcceptedWatch& w = result.accepted[0];
    EXPECT_TRUE(w.node_ref.same_entry(node));
    EXPECT_EQ(w.watch_id, 41u);
    EXPECT_GE(w.expiration, before + 30 * kSec);
    EXPECT_FALSE(w.opt_value_changed_route);
    EXPECT_TRUE(got_lines[0].ends_with(node_text));
  }

  struct CancelRow {
    std::string_view name;
    RPCAnswer answer;
    bool with_watcher;
    std::optional<bool> dropped;  // none: the exchange fails
    std::string line;
  };
  const CancelRow cancels[] = {
      {"dropped", watch_answer(true, 0, {}, 41), false, true, "Outbound watch cancelled: id=41" + node_text},
      {"dropped, peers offered", watch_answer(true, 0, {self}, 41), true, true,
       "Outbound watch cancelled: id=41" + node_text},
      {"did not know it", watch_answer(false, 0, {}, 41), false, false,
       "Outbound watch id did not exist: id=41" + node_text},
      {"another id", watch_answer(true, 0, {}, 42), false, std::nullopt, ""},
  };
  for (const CancelRow& row : cancels) {
    SCOPED_TRACE(row.name);
    answer_with(row.answer);
    log::ScopedCapture capture;
    auto ran = s().cores().run(timeout(
        30'000, outbound_watch_value_cancel(a().context(), key, SafetySelection::unsafe(),
                                            row.with_watcher ? std::optional(watcher) : std::nullopt, node, 41)));
    ASSERT_TRUE(ran);
    const auto asked = take_heard();
    ASSERT_EQ(asked.size(), 1u);
    const WatchValueQFields& q = asked[0].first;
    EXPECT_EQ(q.watch_id, 41u);
    EXPECT_EQ(q.count, 0u);
    EXPECT_EQ(q.duration, 0u);
    EXPECT_TRUE(q.subkeys.empty());
    EXPECT_EQ(asked[0].second, row.with_watcher ? key_pair_public(watcher) : anonymous);
    std::vector<std::string> got_lines;
    for (const log::Record& r : capture->matching(log::Level::Debug, "stor"))
      if (r.message.starts_with("Outbound watch ")) got_lines.push_back(r.message);
    if (!row.dropped) {
      ASSERT_FALSE(*ran);
      EXPECT_EQ(ran->error().variant(), LumerkAPIError::Variant::ParseError);
      EXPECT_EQ(ran->error().message(), "Invalid message");
      EXPECT_TRUE(got_lines.empty());
      continue;
    }
    ASSERT_TRUE(*ran) << ran->error().to_string();
    EXPECT_EQ(**ran, *row.dropped);
    EXPECT_EQ(got_lines, std::vector<std::string>{row.line});
  }
}

// --- the renew --------------------------------------------------------------

// Unchanged parameters: every listed node, and only those, is asked once
// for the notifications still owed under its own id. A new expiration:
// the desired count and the new expiration, under the same ids.
TEST_F(OutboundWatchOperationsOnSim, ARenewAsksEveryListedNodeUnderItsOwnId) {
  lossless_links_of_a();
  const DhtTestRecord record = established(params(10));
  const RecordKey key = plain_key(record.key);
  sm(a())->with_inner([&](StorageManagerInner& inner) {
    OutboundWatchManager& m = inner.outbound_watch_manager;
    m.watch(record.key)->state->edit(m.per_node_states, outbound_watch_edit::CountOnly{3});
  });
  const std::vector<std::size_t> nodes = listed(record.key);
  const OutboundWatchManager before = manager();

  std::shared_ptr<Asked> asked = note_questions();
  renew(record.key);
  std::vector<std::pair<std::size_t, WatchValueQFields>> questions = asked->take();
  ASSERT_EQ(questions.size(), nodes.size());
  for (const auto& [core, q] : questions) {
    SCOPED_TRACE(core);
    EXPECT_NE(std::find(nodes.begin(), nodes.end(), core), nodes.end());
    EXPECT_EQ(q.count, 3u);
    EXPECT_EQ(q.watch_id, before.per_node_states.at(per_node_key(record, core)).watch_id);
  }
  EXPECT_EQ(listed(record.key), nodes);

  const Timestamp hour = raw_timestamp() + 3'600 * kSec;
  ASSERT_TRUE(drive_desired_watch(*sm(a()), key, params(10, hour)));
  renew(record.key);
  questions = asked->take();
  ASSERT_EQ(questions.size(), nodes.size());
  for (const auto& [core, q] : questions) {
    SCOPED_TRACE(core);
    EXPECT_EQ(q.count, 10u);
    EXPECT_LE(q.duration, 3'600 * kSec);
    EXPECT_GT(q.duration, 3'500 * kSec);
    EXPECT_EQ(q.watch_id, before.per_node_states.at(per_node_key(record, core)).watch_id);
  }
  const std::optional<OutboundWatchState> st = state(record.key);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->params(), params(10, hour));
  EXPECT_EQ(listed(record.key), nodes);
}

// The first listed node's answers are lost, the second refuses, the rest
// extend: the extended ones are renewed, the refusing one leaves the
// watch, the silent one keeps its per-node state and its place.
TEST_F(OutboundWatchOperationsOnSim, ARenewRecordsTheAnswersAndKeepsTheSilentNode) {
  const DhtTestRecord record = established(params(5));
  const std::vector<std::size_t> nodes = listed(record.key);
  ASSERT_GE(nodes.size(), 3u);
  const std::size_t silent = nodes[0];
  const std::size_t refusing = nodes[1];
  const OutboundWatchManager before = manager();
  lossless_links_of_a();
  lose_answers_of(silent);
  note_questions([refusing](std::size_t core, const WatchValueQFields&) -> std::optional<RPCAnswer> {
    if (core != refusing) return std::nullopt;
    return watch_answer(false, 0, {}, 0);
  });
  log::ScopedCapture capture;
  renew(record.key);

  const OutboundWatchManager after = manager();
  std::vector<std::size_t> expected = nodes;
  expected.erase(std::find(expected.begin(), expected.end(), refusing));
  EXPECT_EQ(listed(record.key), expected);
  EXPECT_FALSE(after.per_node_states.contains(per_node_key(record, refusing)));
  EXPECT_EQ(after.per_node_states.at(per_node_key(record, silent)),
            before.per_node_states.at(per_node_key(record, silent)));
  for (std::size_t i = 2; i < nodes.size(); ++i) {
    SCOPED_TRACE(nodes[i]);
    const PerNodeKey k = per_node_key(record, nodes[i]);
    EXPECT_EQ(after.per_node_states.at(k).watch_id, before.per_node_states.at(k).watch_id);
    EXPECT_GT(after.per_node_states.at(k).expiration, before.per_node_states.at(k).expiration);
  }
  EXPECT_EQ(lines(capture, "stor", "Outbound watch change error: ").size(), 1u);
}

// Nothing to record: every answer lost, or a count of 0 left (each call
// refused before anything is sent). The manager is left as it was.
TEST_F(OutboundWatchOperationsOnSim, ARenewWithoutAnAnswerRecordsNothing) {
  for (const bool exhausted : {false, true}) {
    SCOPED_TRACE(exhausted ? "no count left" : "every answer lost");
    const DhtTestRecord record = established(params(5));
    const std::vector<std::size_t> nodes = listed(record.key);
    if (exhausted) {
      sm(a())->with_inner([&](StorageManagerInner& inner) {
        OutboundWatchManager& m = inner.outbound_watch_manager;
        m.watch(record.key)->state->edit(m.per_node_states, outbound_watch_edit::CountOnly{0});
      });
    } else {
      for (std::size_t core : nodes) lose_answers_of(core);
    }
    const OutboundWatchManager before = manager();
    std::shared_ptr<Asked> asked = note_questions();
    log::ScopedCapture capture;
    renew(record.key);
    set_varied_links(s());

    EXPECT_EQ(manager(), before);
    const std::vector<std::string> errors = lines(capture, "stor", "Outbound watch change error: ");
    EXPECT_EQ(errors.size(), nodes.size());
    if (exhausted) {
      EXPECT_TRUE(asked->take().empty());
      for (const std::string& e : errors)
        EXPECT_NE(e.find("cancel should be done with outbound_watch_value_cancel"), std::string::npos) << e;
    }
  }
}

// A listed node whose per-node state is gone: one warning, it is not asked
// and leaves the watch, whose earliest expiration follows the others.
TEST_F(OutboundWatchOperationsOnSim, AListedNodeWithoutAPerNodeStateLeavesUnasked) {
  lossless_links_of_a();
  const DhtTestRecord record = established(params(5));
  const std::vector<std::size_t> nodes = listed(record.key);
  const std::size_t lost = nodes[0];
  sm(a())->with_inner([&](StorageManagerInner& inner) {
    inner.outbound_watch_manager.per_node_states.erase(per_node_key(record, lost));
  });
  std::shared_ptr<Asked> asked = note_questions();
  log::ScopedCapture capture;
  renew(record.key);

  EXPECT_EQ(warnings(capture), std::vector<std::string>{"missing per-node state for watch"});
  const auto questions = asked->take();
  EXPECT_EQ(questions.size(), nodes.size() - 1);
  for (const auto& [core, q] : questions) EXPECT_NE(core, lost);
  const std::vector<std::size_t> now = listed(record.key);
  EXPECT_EQ(std::find(now.begin(), now.end(), lost), now.end());
  const OutboundWatchManager m = manager();
  const OutboundWatchState& st = *m.watch(record.key)->state;
  Timestamp earliest = std::numeric_limits<Timestamp>::max();
  for (const PerNodeKey& k : st.nodes()) earliest = std::min(earliest, m.per_node_states.at(k).expiration);
  EXPECT_EQ(st.min_expiration(), earliest);
}

// A change inspection's report of the record waits for the renew that
// holds the watch lock; both end.
TEST_F(OutboundWatchOperationsOnSim, AnInspectionReportWaitsForARunningRenew) {
  using namespace boost::asio::experimental::awaitable_operators;
  const DhtTestRecord record = established(params(5));
  const RecordKey key = plain_key(record.key);
  const uint32_t remaining = state(record.key)->remaining_count();
  auto asked = std::make_shared<std::atomic<bool>>(false);
  note_questions([asked](std::size_t, const WatchValueQFields&) -> std::optional<RPCAnswer> {
    *asked = true;
    return std::nullopt;
  });
  std::optional<StorageManagerRecordLock> lock = watch_lock(record.key);
  bool renewed = false;
  bool renewed_when_reported = false;
  std::optional<uint32_t> remaining_while_renewing;
  auto renewing = [&]() -> Awaitable<void> {
    auto running = sm(a())->renew_outbound_watch(std::move(*lock));
    co_await std::move(running);
    renewed = true;
  };
  bool renewing_when_looked = false;
  auto look_meanwhile = [&]() -> Awaitable<void> {
    co_await lumerk::sleep(5);
    renewing_when_looked = !renewed;
    remaining_while_renewing = state(record.key)->remaining_count();
  };
  auto reporting = [&]() -> Awaitable<void> {
    while (!*asked) co_await lumerk::sleep(1);
    auto report = sm(a())->change_inspect_report(ValueData{1, {}, key_pair_public(record.owner)}, key, record.key,
                                                 ValueSubkeyRangeSet::single(0), 0, false);
    co_await (std::move(report) && look_meanwhile());
    renewed_when_reported = renewed;
  };
  auto both = [&]() -> Awaitable<void> { co_await (renewing() && reporting()); };
  ASSERT_TRUE(s().cores().run(timeout(30'000, both()))) << "the renew or the report hung";
  EXPECT_TRUE(renewed_when_reported);
  // Looked at while the renew still ran: the report had not counted yet.
  EXPECT_TRUE(renewing_when_looked);
  EXPECT_EQ(remaining_while_renewing, remaining);
  EXPECT_EQ(state(record.key)->remaining_count(), remaining - 1);
}

// --- the cancel -------------------------------------------------------------

// The application no longer wants the watch. Of three listed nodes one
// drops it, one did not know it, one's answers are lost: the first two
// per-node states go, the third stays; the state is cleared. The watch,
// now dead, is then cleaned up.
TEST_F(OutboundWatchOperationsOnSim, ACancelEndsTheWatchOnTheNodesThatAnswer) {
  const DhtTestRecord record = established(params(5));
  const RecordKey key = plain_key(record.key);
  const std::vector<std::size_t> nodes = listed(record.key);
  ASSERT_GE(nodes.size(), 3u);
  const std::size_t unaware = nodes[1];
  const std::size_t silent = nodes[2];
  const OutboundWatchManager before = manager();
  ASSERT_TRUE(drive_desired_watch(*sm(a()), key, std::nullopt));
  lossless_links_of_a();
  lose_answers_of(silent);
  note_questions([unaware](std::size_t core, const WatchValueQFields& q) -> std::optional<RPCAnswer> {
    if (core != unaware) return std::nullopt;
    return watch_answer(false, 0, {}, q.watch_id.value_or(0));
  });
  log::ScopedCapture capture;
  cancel(record.key);

  const OutboundWatchManager after = manager();
  const OutboundWatch* w = after.watch(record.key);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->state);
  EXPECT_FALSE(w->desired);
  for (std::size_t core : nodes) {
    SCOPED_TRACE(core);
    const PerNodeKey k = per_node_key(record, core);
    EXPECT_EQ(after.per_node_states.contains(k), core == silent);
    // Those that dropped it hold it no more.
    if (core != silent && core != unaware)
      EXPECT_FALSE(inbound_ids(core, record.key).contains(before.per_node_states.at(k).watch_id));
  }
  EXPECT_EQ(lines(capture, "stor", "Outbound watch cancel error: ").size(), 1u);
  EXPECT_TRUE(warnings(capture).empty());

  ASSERT_TRUE(s().cores().run(
      timeout(10'000, StorageManager::cleanup_dead_outbound_watch(watch_lock(record.key), a().context()))));
  EXPECT_FALSE(manager().watch(record.key));
}

// Every cancel fails while the application wants the watch again: no
// per-node state goes, the state is cleared all the same, and the watch is
// reconciled next.
TEST_F(OutboundWatchOperationsOnSim, ACancelClearsTheStateWhateverTheAnswers) {
  const DhtTestRecord record = established(params(5));
  const RecordKey key = plain_key(record.key);
  const std::vector<std::size_t> nodes = listed(record.key);
  ASSERT_TRUE(drive_desired_watch(*sm(a()), key, std::nullopt));
  for (std::size_t core : nodes) lose_answers_of(core);
  const OutboundWatchManager before = manager();
  StorageManager* watcher = sm(a()).get();
  auto wanted_again = std::make_shared<std::atomic<bool>>(false);
  note_questions([watcher, key, wanted_again](std::size_t, const WatchValueQFields&) -> std::optional<RPCAnswer> {
    if (!wanted_again->exchange(true)) EXPECT_TRUE(drive_desired_watch(*watcher, key, params(5)));
    return std::nullopt;
  });
  log::ScopedCapture capture;
  cancel(record.key);

  const OutboundWatchManager after = manager();
  EXPECT_EQ(after.per_node_states, before.per_node_states);
  const OutboundWatch* w = after.watch(record.key);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->state);
  EXPECT_EQ(w->desired, params(5));
  EXPECT_TRUE(w->needs_reconcile(a().context(), internal_config().network.dht.get_value_count, monotonic_timestamp()));
  EXPECT_EQ(lines(capture, "stor", "Outbound watch cancel error: ").size(), nodes.size());
}

// A state that lists no node: nothing is sent, the state is cleared.
TEST_F(OutboundWatchOperationsOnSim, ACancelWithoutNodesSendsNothing) {
  const DhtTestRecord record = held_by(all_others());
  const RecordKey key = plain_key(record.key);
  ASSERT_TRUE(drive_desired_watch(*sm(a()), key, params(5)));
  ASSERT_TRUE(drive_accepted_nodes(*sm(a()), key, {}));
  ASSERT_TRUE(drive_desired_watch(*sm(a()), key, std::nullopt));
  std::shared_ptr<Asked> asked = note_questions();
  cancel(record.key);
  EXPECT_TRUE(asked->take().empty());
  const OutboundWatchManager m = manager();
  ASSERT_TRUE(m.watch(record.key));
  EXPECT_FALSE(m.watch(record.key)->state);
}

}  // namespace
}  // namespace lumerk::sim::renew_cancel_outbound_watch_sim_test
