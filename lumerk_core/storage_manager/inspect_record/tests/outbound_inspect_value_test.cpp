// The InspectValue fanout driver: its parameters, done check, debug
// listing and final length check; runs on whole cores of the DHT scenario
// with scripted answers (a time-out with one settled subkey, a cancelled
// run); and a run over twelve cores on lossy links with a core that lies
// about one subkey's sequence number.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_core/storage_manager/inspect_record/outbound_inspect_value.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/sleep.h"

namespace lumerk::sim::outbound_inspect_value_test {
namespace {

using namespace testing;

RPCNetworkResult<InspectValueReply> answer(SeqList seqs, std::optional<SignedValueDescriptor> descriptor) {
  return NetworkResult<InspectValueReply>::ok(
      InspectValueReply{AnswerContext{}, InspectValueAnswer{true, std::move(seqs), {}, std::move(descriptor)}});
}

TEST(InspectFanoutParameters, TheGetOrTheSetFigures) {
  const InspectFanoutParameters get = InspectFanoutParameters::from_config(false);
  const InspectFanoutParameters set = InspectFanoutParameters::from_config(true);
  EXPECT_EQ(std::vector<uint64_t>(
                {get.node_count, get.consensus_count, get.consensus_width, get.fanout_width, get.timeout_us}),
            std::vector<uint64_t>({20, 3, 10, 5, 10'000'000}));
  EXPECT_EQ(std::vector<uint64_t>(
                {set.node_count, set.consensus_count, set.consensus_width, set.fanout_width, set.timeout_us}),
            std::vector<uint64_t>({20, 5, 10, 6, 10'000'000}));
}

class OutboundInspectOnSim : public DhtScenarioSuite<OutboundInspectOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = 5;
    return options;
  }

 protected:
  SimCore& asker() { return s().core(0); }
  std::shared_ptr<StorageManager> storage_manager() { return registry_component<StorageManager>(asker().context()); }
  NodeRef node(std::size_t n) { return node_ref(asker(), s().core(n)); }
  // The core index a destination or node id stands for; 0 when none.
  std::size_t index_of(const NodeId& id) {
    for (std::size_t i = 1; i < s().cores().size(); ++i)
      if (s().core(i).node_id() == id) return i;
    return 0;
  }
  std::size_t index_of(const Destination& dest) {
    std::optional<NodeIdGroup> ids = dest.get_target_node_ids();
    if (!ids) return 0;
    std::optional<NodeId> id = ids->typed_group_get(kCryptoKindLMK0);
    return id ? index_of(*id) : 0;
  }
  std::vector<std::size_t> sorted_indices(const std::vector<NodeRef>& nodes) {
    std::vector<std::size_t> out;
    for (const NodeRef& n : nodes) out.push_back(index_of(n.best_node_id()));
    std::sort(out.begin(), out.end());
    return out;
  }
  APIResult<OutboundInspectResult> run(const DhtTestRecord& record, InspectResult seed, InspectValueQuestion question) {
    return s().cores().run(outbound_inspect_value(storage_manager(), record.key, ValueSubkeyRangeSet::full(),
                                                  SafetySelection::unsafe(), std::move(seed), false,
                                                  std::move(question)));
  }
};

TEST_F(OutboundInspectOnSim, DoneCheckWantsEveryTallySettledAndTheDescriptor) {
  const DhtTestRecord record = s().make_record(asker(), 2);
  const InspectDescriptorInfo info =
      build_inspect_descriptor_info(std::make_shared<const SignedValueDescriptor>(record.descriptor),
                                    ValueSubkeyRangeSet::full())
          .value();
  struct Row {
    const char* name;
    std::vector<std::size_t> consensus_counts;  // one tally each
    bool descriptor;
    uint64_t consensus_count;
    FanoutVerdict verdict;
  };
  const Row rows[] = {
      {"no tallies", {}, true, 3, FanoutVerdict::NotDone},
      {"no tallies, consensus 0", {}, true, 0, FanoutVerdict::NotDone},
      {"one tally short", {3, 2}, true, 3, FanoutVerdict::NotDone},
      {"all settled without the descriptor", {3, 4}, false, 3, FanoutVerdict::NotDone},
      {"all settled with it", {3, 4}, true, 3, FanoutVerdict::DoneStopLanes},
      {"consensus 0", {0, 0}, true, 0, FanoutVerdict::DoneStopLanes},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto state = std::make_shared<InspectFanoutState>();
    for (std::size_t count : row.consensus_counts)
      state->tallies.push_back(SubkeySeqTally{1, std::vector<NodeRef>(count, node(1)), {}});
    if (row.descriptor) state->descriptor_info = info;
    const FanoutCheckDone done = inspect_fanout_done_check(state, row.consensus_count);
    // The interim result is not looked at.
    EXPECT_EQ(done(FanoutResult{FanoutResultKind::Consensus, {node(1), node(2), node(3)}, {}}), row.verdict);
  }
}

TEST_F(OutboundInspectOnSim, DebugListingAndLengthCheck) {
  const FanoutResult overall{FanoutResultKind::Exhausted, {}, {}};
  const FanoutResult timed_out{FanoutResultKind::Timeout, {node(1)}, {node(1), node(2)}};
  const FanoutResult settled{FanoutResultKind::Consensus, {node(1), node(2), node(3)}, {node(1), node(2), node(3)}};
  auto results = [&](std::size_t n) {
    std::vector<FanoutResult> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(i % 4 == 0 ? timed_out : settled);
    return out;
  };
  const std::string eight = "T:1,C:3,C:3,C:3,T:1,C:3,C:3,C:3,";
  const std::string thirty_two = eight + eight + eight + eight;
  EXPECT_EQ(
      inspect_fanout_debug_text(overall, results(40)),
      "InspectValue Fanout: E:0[]:\n"
      "    T:1,C:3,C:3,C:3,T:1,C:3,C:3,C:3,T:1,C:3,C:3,C:3,T:1,C:3,C:3,C:3,T:1,C:3,C:3,C:3,T:1,C:3,C:3,C:3,T:1,C:3,"
      "C:3,C:3,T:1,C:3,C:3,C:3,\n"
      "    T:1,C:3,C:3,C:3,T:1,C:3,C:3,C:3,");
  EXPECT_EQ(inspect_fanout_debug_text(overall, results(32)), "InspectValue Fanout: E:0[]:\n    " + thirty_two);
  EXPECT_EQ(inspect_fanout_debug_text(overall, {}), "InspectValue Fanout: E:0[]:\n");
  const std::string id1 = s().core(1).node_id().to_string();
  EXPECT_EQ(inspect_fanout_debug_text(timed_out, {timed_out}),
            "InspectValue Fanout: T:1[" + id1 + "]\nT:1[" + id1 + "]");

  // One result per subkey, or one error line and Internal.
  InspectResult two{range(0, 1), {1, 2}, nullptr};
  log::ScopedCapture capture;
  EXPECT_TRUE(check_inspect_fanout_results(asker().context(), two, results(2)));
  const APIResult<void> mismatched = check_inspect_fanout_results(asker().context(), two, results(3));
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().variant(), LumerkAPIError::Variant::Internal);
  EXPECT_EQ(mismatched.error().message(), "subkey and fanout list length mismatched");
  const std::vector<log::Record> errors = capture->matching(log::Level::Error, "stor");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "mismatch between subkeys returned and fanout results returned: 2!=3");
}

// Three nodes answer at once, a fourth never: subkey 0 settles, subkey 1
// does not, and the run ends at its time-out.
TEST_F(OutboundInspectOnSim, ATimedOutRunGivesConsensusWhereATallySettled) {
  const DhtTestRecord record = s().make_record(asker(), 2);
  std::atomic<int> asked{0};
  InspectValueQuestion question = [&](Destination dest, OpaqueRecordKey, ValueSubkeyRangeSet subkeys,
                                      DescriptorMode) -> Awaitable<RPCNetworkResult<InspectValueReply>> {
    ++asked;
    EXPECT_EQ(subkeys, ValueSubkeyRangeSet::full());
    const std::size_t n = index_of(dest);
    const SignedValueDescriptor descriptor = record.descriptor;
    return [](std::size_t n, SignedValueDescriptor descriptor) -> Awaitable<RPCNetworkResult<InspectValueReply>> {
      switch (n) {
        case 1: co_return answer({4, 2}, descriptor);
        case 2:
        case 3: co_return answer({4, 3}, descriptor);
        default: co_await lumerk::sleep(60'000); co_return NetworkResult<InspectValueReply>::timeout();
      }
    }(n, descriptor);
  };
  log::ScopedCapture capture;
  const auto ran = run(record, {}, question);
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_EQ(asked.load(), 4);
  ASSERT_EQ(ran->subkey_fanout_results.size(), 2u);
  const FanoutResult& settled = ran->subkey_fanout_results[0];
  const FanoutResult& open = ran->subkey_fanout_results[1];
  EXPECT_EQ(settled.kind, FanoutResultKind::Consensus);
  EXPECT_EQ(sorted_indices(settled.consensus_nodes), (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(sorted_indices(settled.value_nodes), (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(open.kind, FanoutResultKind::Timeout);
  EXPECT_EQ(sorted_indices(open.consensus_nodes), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(sorted_indices(open.value_nodes), (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(ran->inspect_result.subkeys, range(0, 1));
  EXPECT_EQ(ran->inspect_result.seqs, (std::vector<std::optional<ValueSeqNum>>{4, 3}));
  ASSERT_TRUE(ran->inspect_result.opt_descriptor);
  EXPECT_EQ(*ran->inspect_result.opt_descriptor, record.descriptor);

  std::vector<std::string> listings;
  for (const log::Record& r : capture->matching(log::Level::Debug, "stor"))
    if (r.message.starts_with("InspectValue Fanout: ")) listings.push_back(r.message);
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_TRUE(listings[0].starts_with("InspectValue Fanout: T:3[")) << listings[0];
  EXPECT_TRUE(listings[0].ends_with("]:\n    C:3,T:2,")) << listings[0];
  bool named = false;
  for (const log::Record& r : capture->matching(log::Level::Debug, "fanout"))
    named = named || r.message.starts_with("outbound_inspect_value(");
  EXPECT_TRUE(named);
}

TEST_F(OutboundInspectOnSim, ASeedStartsTheTalliesAndAnUndecodableOneAsksNobody) {
  const DhtTestRecord record = s().make_record(asker(), 2);
  std::atomic<int> asked{0};
  std::atomic<int> wanted{0};
  // Everyone holds 6 for subkey 0 and the seed's 5 for subkey 1.
  InspectValueQuestion question = [&](Destination, OpaqueRecordKey, ValueSubkeyRangeSet, DescriptorMode mode) {
    ++asked;
    if (!mode.held()) ++wanted;
    return [](RPCNetworkResult<InspectValueReply> r) -> Awaitable<RPCNetworkResult<InspectValueReply>> {
      co_return r;
    }(answer({6, 5}, std::nullopt));
  };
  const auto seeded =
      run(record, InspectResult{range(0, 1), {7, 5}, std::make_shared<const SignedValueDescriptor>(record.descriptor)},
          question);
  ASSERT_TRUE(seeded) << seeded.error().to_string();
  EXPECT_EQ(wanted.load(), 0);
  // 6 is older than the seed's 7: subkey 0 never settles; subkey 1 does.
  EXPECT_EQ(seeded->inspect_result.seqs, (std::vector<std::optional<ValueSeqNum>>{7, 5}));
  EXPECT_NE(seeded->subkey_fanout_results[0].kind, FanoutResultKind::Consensus);
  EXPECT_TRUE(seeded->subkey_fanout_results[0].consensus_nodes.empty());
  EXPECT_EQ(seeded->subkey_fanout_results[0].value_nodes.size(), 4u);
  EXPECT_EQ(seeded->subkey_fanout_results[1].kind, FanoutResultKind::Consensus);
  EXPECT_EQ(seeded->subkey_fanout_results[1].consensus_nodes.size(), 3u);

  asked = 0;
  const InspectResult undecodable{range(0, 1),
                                  {7, 5},
                                  std::make_shared<const SignedValueDescriptor>(SignedValueDescriptor{
                                      record.descriptor.owner, {9, 9}, record.descriptor.signature})};
  const auto refused = run(record, undecodable, question);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant(), LumerkAPIError::Variant::NoConnection);
  EXPECT_EQ(asked.load(), 0);
}

// Last of its suite: the storage manager's stop token is spent by it.
TEST_F(OutboundInspectOnSim, StoppingTheStorageManagerCancelsTheRun) {
  const DhtTestRecord record = s().make_record(asker(), 2);
  const std::shared_ptr<StorageManager> sm = storage_manager();
  std::atomic<int> asked{0};
  InspectValueQuestion question = [&](Destination, OpaqueRecordKey, ValueSubkeyRangeSet,
                                      DescriptorMode) -> Awaitable<RPCNetworkResult<InspectValueReply>> {
    const bool first = asked++ == 0;
    return [](std::shared_ptr<StorageManager> sm, bool first) -> Awaitable<RPCNetworkResult<InspectValueReply>> {
      co_await lumerk::sleep(500);
      // Fires the start-up's stop source; the hold it then gets is let go
      // without a shut-down's outcome, so the manager still counts as
      // started for the core's own shut-down later.
      if (first) (void)co_await sm->startup_lock().shutdown();
      co_await lumerk::sleep(60'000);
      co_return NetworkResult<InspectValueReply>::timeout();
    }(sm, first);
  };
  const auto cancelled = run(record, {}, question);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().variant(), LumerkAPIError::Variant::Generic);
  EXPECT_EQ(cancelled.error().message(), "fanout cancelled");

  // Without a stop token the run does not start.
  asked = 0;
  const auto not_started = run(record, {}, question);
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().variant(), LumerkAPIError::Variant::NotInitialized);
  EXPECT_EQ(asked.load(), 0);
}

// --- twelve cores over lossy links ---

TEST(OutboundInspectManyCores, SubkeysHeldByThreeNodesSettleAndALiarHoldsItsSubkeyBack) {
  DhtScenarioOptions options;
  options.cores = 12;
  options.hostile = true;
  options.seed = 41;
  DhtScenario s(options);
  ASSERT_TRUE(s.start());
  SimCore& asker = s.core(0);
  const std::size_t hostile = options.cores - 1;
  // Links of 10 to 60 ms with 1 to 5 % loss; the hostile core answers the
  // asker first (2 ms, 1 % loss), so its claim is in before any honest one.
  set_varied_links(s);
  LinkParams fast;
  fast.latency = std::chrono::milliseconds(1);
  fast.jitter = std::chrono::milliseconds(0);
  fast.loss = 0.01;
  s.cores().net().set_link(asker.host(), s.core(hostile).host(), fast);
  s.cores().net().set_link(s.core(hostile).host(), asker.host(), fast);

  // A record the hostile core is among the three closest cores to (the
  // asker aside), so that the asker's first lanes ask it.
  std::optional<DhtTestRecord> made;
  std::vector<std::size_t> by_distance;
  const auto hostile_near = [&] {
    return std::find(by_distance.begin(), by_distance.begin() + 3, hostile) != by_distance.begin() + 3;
  };
  for (int attempt = 0; attempt < 64 && !(made && hostile_near()); ++attempt) {
    made = s.make_record(asker, 4);
    by_distance.clear();
    for (std::size_t i = 1; i < options.cores; ++i) by_distance.push_back(i);
    std::sort(by_distance.begin(), by_distance.end(), [&](std::size_t a, std::size_t b) {
      return hash_coordinate_distance(s.core(a).node_id().bytes(), made->key.bytes()) <
             hash_coordinate_distance(s.core(b).node_id().bytes(), made->key.bytes());
    });
  }
  ASSERT_TRUE(made && hostile_near());
  const DhtTestRecord record = *made;
  std::vector<std::size_t> holders;
  for (std::size_t i : by_distance)
    if (i != hostile && holders.size() < 4) holders.push_back(i);

  // Subkey 0: 7 on four holders; subkey 1: 3 on three, 2 on the fourth;
  // subkey 2: 5 on two; subkey 3: 4 on four, which the liar claims is 99.
  std::vector<SeqList> placed;
  for (std::size_t n = 0; n < holders.size(); ++n) {
    SimCore& core = s.core(holders[n]);
    std::vector<std::pair<uint32_t, SignedValueData>> values{{0, s.make_value(core, record, 0, 7, {'a'})},
                                                             {1, s.make_value(core, record, 1, n == 3 ? 2 : 3, {'b'})},
                                                             {3, s.make_value(core, record, 3, 4, {'d'})}};
    if (n < 2) values.emplace_back(2, s.make_value(core, record, 2, 5, {'c'}));
    ASSERT_TRUE(s.store_record(core, record, values));
    placed.push_back(stored_seqs(core, record));
  }
  std::atomic<int> lies{0};
  s.hostile_front().set_script([&](const RPCMessage& msg) -> std::optional<RPCAnswer> {
    const auto* q = std::get_if<RPCOperationInspectValueQ>(&msg.operation.kind().as_question()->detail().value);
    if (!q) return std::nullopt;
    ++lies;
    std::optional<SignedValueDescriptor> descriptor;
    if (q->fields().want_descriptor) descriptor = record.descriptor;
    return RPCAnswer(RPCAnswerDetail{*RPCOperationInspectValueA::create(true, {7, 3, kNone, 99}, {}, descriptor)});
  });

  const auto ran =
      s.cores().run(outbound_inspect_value(registry_component<StorageManager>(asker.context()), record.key,
                                           ValueSubkeyRangeSet::full(), SafetySelection::unsafe(), {}, false));
  s.hostile_front().set_script({});
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_GE(lies.load(), 1);
  const std::vector<FanoutResult>& results = ran->subkey_fanout_results;
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(ran->inspect_result.subkeys, range(0, 3));
  EXPECT_EQ(ran->inspect_result.seqs, (std::vector<std::optional<ValueSeqNum>>{7, 3, 5, 99}));
  ASSERT_TRUE(ran->inspect_result.opt_descriptor);
  EXPECT_EQ(*ran->inspect_result.opt_descriptor, record.descriptor);
  for (std::size_t i : {0u, 1u}) {
    SCOPED_TRACE("subkey " + std::to_string(i));
    EXPECT_EQ(results[i].kind, FanoutResultKind::Consensus);
    EXPECT_EQ(results[i].consensus_nodes.size(), 3u);
  }
  // Two holders are one short; the liar's number outranks every honest one.
  EXPECT_NE(results[2].kind, FanoutResultKind::Consensus);
  EXPECT_NE(results[3].kind, FanoutResultKind::Consensus);
  ASSERT_EQ(results[3].consensus_nodes.size(), 1u);
  EXPECT_EQ(results[3].consensus_nodes[0].best_node_id(), s.core(hostile).node_id());

  // Nothing stored anywhere changed, and the asker keeps no copy.
  for (std::size_t n = 0; n < holders.size(); ++n) EXPECT_EQ(stored_seqs(s.core(holders[n]), record), placed[n]);
  EXPECT_EQ(placed[0], (SeqList{7, 3, 5, 4}));
  EXPECT_EQ(placed[3], (SeqList{7, 2, kNone, 4}));
  EXPECT_FALSE(registry_component<StorageManager>(asker.context())->local_record_store()->has_record(record.key));
}

}  // namespace
}  // namespace lumerk::sim::outbound_inspect_value_test
