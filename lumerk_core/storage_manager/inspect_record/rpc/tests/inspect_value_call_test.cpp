// The InspectValue fanout call on whole cores of the DHT scenario, with
// scripted answers: how answers fold into the per-subkey tallies, the
// verdict of every kind of answer, and the descriptor info answers are
// held to.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/storage_manager/inspect_record/rpc/inspect_value_call.h"

namespace lumerk::sim::inspect_value_call_test {
namespace {

using namespace testing;
using D = FanoutCallDisposition;

Awaitable<RPCNetworkResult<InspectValueReply>> ready(RPCNetworkResult<InspectValueReply> r) { co_return r; }

RPCNetworkResult<InspectValueReply> answer(bool accepted, SeqList seqs, PeerList peers,
                                           std::optional<SignedValueDescriptor> descriptor) {
  return NetworkResult<InspectValueReply>::ok(InspectValueReply{
      AnswerContext{}, InspectValueAnswer{accepted, std::move(seqs), std::move(peers), std::move(descriptor)}});
}

std::vector<std::string> messages(log::ScopedCapture& capture) {
  std::vector<std::string> out;
  // Only this call's lines: the cores' own traffic logs there too.
  for (const log::Record& r : capture->matching(log::Level::Debug, "network_result"))
    for (std::string_view mine : {"InspectValue ", "Got seqs back", "wrong number of seqs", "seqs list length"})
      if (r.message.starts_with(mine)) out.push_back(r.message);
  return out;
}

class InspectValueCallOnSim : public DhtScenarioSuite<InspectValueCallOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = 5;
    return options;
  }

 protected:
  SimCore& asker() { return s().core(0); }
  // Node n (1 to 4) as the asker knows it.
  NodeRef node(std::size_t n) { return node_ref(asker(), s().core(n)); }
  // The asker's node indices of `nodes`, in their order.
  std::vector<std::size_t> indices(const std::vector<NodeRef>& nodes) {
    std::vector<std::size_t> out;
    for (const NodeRef& n : nodes)
      for (std::size_t i = 1; i < s().cores().size(); ++i)
        if (n.best_node_id() == s().core(i).node_id()) out.push_back(i);
    return out;
  }

  InspectValueCallInputs inputs(std::shared_ptr<InspectFanoutState> state, const DhtTestRecord& record,
                                uint64_t consensus_count, InspectValueQuestion question) {
    return InspectValueCallInputs{asker().context(),
                                  state,
                                  record.key,
                                  ValueSubkeyRangeSet::full(),
                                  SafetySelection::unsafe(),
                                  RoutingDomain::PublicInternet,
                                  consensus_count,
                                  std::move(question)};
  }
  // The call for node n answering `asked`.
  RPCResult<FanoutCallOutput> call(const InspectValueCallInputs& in, std::size_t n,
                                   RPCNetworkResult<InspectValueReply> asked) {
    InspectValueCallInputs scripted = in;
    scripted.question = [&](Destination, OpaqueRecordKey, ValueSubkeyRangeSet, DescriptorMode) { return ready(asked); };
    return s().cores().run(inspect_value_call_routine(scripted)(node(n)));
  }
};

// --- the merge ---

TEST_F(InspectValueCallOnSim, AnswersFoldIntoTheTallies) {
  const DhtTestRecord record = s().make_record(asker(), 3);
  struct Step {
    std::size_t node;
    SeqList seqs;
  };
  struct Tally {
    std::optional<ValueSeqNum> seq;
    std::vector<std::size_t> consensus, values;
  };
  struct Row {
    const char* name;
    uint64_t consensus_count;
    std::vector<Tally> seeded;  // no nodes
    std::vector<Step> steps;
    std::vector<Tally> after;
  };
  const Row rows[] = {
      {"first answer", 3, {}, {{1, {5, kNone, 7}}}, {{5, {1}, {1}}, {kNone, {1}, {1}}, {7, {1}, {1}}}},
      {"same seq",
       3,
       {},
       {{1, {5, kNone, 7}}, {2, {5, kNone, 7}}},
       {{5, {1, 2}, {1, 2}}, {kNone, {1}, {1, 2}}, {7, {1, 2}, {1, 2}}}},
      {"larger seq restarts the consensus",
       3,
       {},
       {{1, {5, kNone, 7}}, {2, {6, kNone, 8}}},
       {{6, {2}, {1, 2}}, {kNone, {1}, {1, 2}}, {8, {2}, {1, 2}}}},
      {"smaller or absent only joins the value nodes",
       3,
       {},
       {{1, {5, kNone, 7}}, {2, {4, kNone, kNone}}},
       {{5, {1}, {1, 2}}, {kNone, {1}, {1, 2}}, {7, {1}, {1, 2}}}},
      {"the first number for an absent subkey",
       3,
       {},
       {{1, {5, kNone, 7}}, {2, {5, kNone, 7}}, {3, {5, 2, 7}}},
       {{5, {1, 2, 3}, {1, 2, 3}}, {2, {3}, {1, 2, 3}}, {7, {1, 2, 3}, {1, 2, 3}}}},
      {"consensus 2 freezes a settled subkey",
       2,
       {},
       {{1, {5, kNone, 7}}, {2, {5, kNone, 7}}, {3, {9, 3, 9}}},
       {{5, {1, 2}, {1, 2}}, {3, {3}, {1, 2, 3}}, {7, {1, 2}, {1, 2}}}},
      {"consensus 1", 1, {}, {{1, {5, kNone, 7}}, {2, {9, 3, 9}}}, {{5, {1}, {1}}, {kNone, {1}, {1}}, {7, {1}, {1}}}},
      {"consensus 0", 0, {}, {{1, {5, kNone, 7}}, {2, {9, 3, 9}}}, {{5, {1}, {1}}, {kNone, {1}, {1}}, {7, {1}, {1}}}},
      {"seeded tallies",
       3,
       {{5, {}, {}}, {kNone, {}, {}}, {7, {}, {}}},
       {{1, {5, 2, 6}}, {2, {4, kNone, 7}}},
       {{5, {1}, {1, 2}}, {2, {1}, {1, 2}}, {7, {2}, {1, 2}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto state = std::make_shared<InspectFanoutState>();
    state->descriptor_info =
        build_inspect_descriptor_info(std::make_shared<const SignedValueDescriptor>(record.descriptor),
                                      ValueSubkeyRangeSet::full())
            .value();
    for (const Tally& t : row.seeded) state->tallies.push_back(SubkeySeqTally{t.seq, {}, {}});
    const InspectValueCallInputs in = inputs(state, record, row.consensus_count, {});
    for (const Step& step : row.steps) {
      const auto called = call(in, step.node, answer(true, step.seqs, {s().core(step.node).published_peer_info()}, {}));
      ASSERT_TRUE(called) << called.error().to_string();
      // Accepted with its peers, whether or not the answer changed a tally.
      EXPECT_EQ(called->disposition, D::Accepted);
      EXPECT_EQ(called->peers.size(), 1u);
    }
    ASSERT_EQ(state->tallies.size(), row.after.size());
    for (std::size_t i = 0; i < row.after.size(); ++i) {
      SCOPED_TRACE("subkey " + std::to_string(i));
      EXPECT_EQ(state->tallies[i].seq, row.after[i].seq);
      EXPECT_EQ(indices(state->tallies[i].consensus_nodes), row.after[i].consensus);
      EXPECT_EQ(indices(state->tallies[i].value_nodes), row.after[i].values);
    }
  }

  // Seeded with another count than the descriptor's subkeys: every answer
  // that matches the descriptor is refused.
  auto state = std::make_shared<InspectFanoutState>();
  state->descriptor_info =
      build_inspect_descriptor_info(std::make_shared<const SignedValueDescriptor>(record.descriptor),
                                    ValueSubkeyRangeSet::full())
          .value();
  state->tallies.resize(2);
  log::ScopedCapture capture;
  const auto called = call(inputs(state, record, 3, {}), 1, answer(true, {5, kNone, 7}, {}, {}));
  ASSERT_TRUE(called);
  EXPECT_EQ(called->disposition, D::Disqualified);
  EXPECT_TRUE(state->tallies[0].value_nodes.empty());
  EXPECT_EQ(messages(capture),
            (std::vector<std::string>{"Got seqs back: len=3",
                                      "seqs list length should always be equal by now: 3 (wanted 2)"}));
}

// --- the verdicts ---

TEST_F(InspectValueCallOnSim, VerdictsAndWhatTheyLeaveInTheState) {
  const DhtTestRecord record = s().make_record(asker(), 4);
  const DhtTestRecord foreign = s().make_record(asker(), 4);
  const SignedValueDescriptor undecodable{record.descriptor.owner, {1, 2, 3}, record.descriptor.signature};
  const PeerList peers{s().core(2).published_peer_info()};
  ASSERT_TRUE(peers[0]);
  const auto& desc = record.descriptor;

  struct Row {
    const char* name;
    bool knows_descriptor;
    RPCNetworkResult<InspectValueReply> asked;
    D disposition;
    bool returns_peers;
    bool descriptor_after;
    std::size_t tallies_after;
    std::vector<std::string> log;
  };
  const Row rows[] = {
      {"time-out", false, NetworkResult<InspectValueReply>::timeout(), D::Timeout, false, false, 0, {}},
      {"network failure",
       false,
       NetworkResult<InspectValueReply>::no_connection(std::make_error_code(std::errc::host_unreachable)),
       D::Disqualified,
       false,
       false,
       0,
       {}},
      {"invalid message",
       true,
       NetworkResult<InspectValueReply>::invalid_message("not an answer"),
       D::Disqualified,
       false,
       true,
       0,
       {}},
      {"not accepted",
       false,
       answer(false, {1, 2, 3, 4}, peers, desc),
       D::Rejected,
       true,
       false,
       0,
       {"InspectValue missed, fanout call returned peers 1"}},
      {"descriptor without seqs",
       false,
       answer(true, {}, peers, desc),
       D::Rejected,
       true,
       true,
       0,
       {"InspectValue returned no seq, fanout call returned peers 1"}},
      {"seqs without any descriptor",
       false,
       answer(true, {1, 2, 3, 4}, peers, {}),
       D::Disqualified,
       false,
       false,
       0,
       {"Got seqs back: len=4", "InspectValue returned a value with no descriptor invalid descriptor"}},
      {"3 seqs for 4 subkeys",
       false,
       answer(true, {1, 2, 3}, peers, desc),
       D::Disqualified,
       false,
       true,
       0,
       {"Got seqs back: len=3", "wrong number of seqs returned 3 (wanted 4)"}},
      {"undecodable descriptor",
       false,
       answer(true, {1, 2, 3, 4}, peers, undecodable),
       D::Disqualified,
       false,
       false,
       0,
       {}},
      // A descriptor that comes while one is known is not even compared.
      {"accepted, another descriptor ignored",
       true,
       answer(true, {1, 2, 3, 4}, peers, foreign.descriptor),
       D::Accepted,
       true,
       true,
       4,
       {"Got seqs back: len=4", "InspectValue fanout call returned peers 1"}},
      {"accepted with the descriptor",
       false,
       answer(true, {1, kNone, 3, 4}, peers, desc),
       D::Accepted,
       true,
       true,
       4,
       {"Got seqs back: len=4", "InspectValue fanout call returned peers 1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto state = std::make_shared<InspectFanoutState>();
    const auto known = std::make_shared<const SignedValueDescriptor>(desc);
    if (row.knows_descriptor)
      state->descriptor_info = build_inspect_descriptor_info(known, ValueSubkeyRangeSet::full()).value();
    std::optional<DescriptorMode> sent;
    InspectValueCallInputs in = inputs(
        state, record, 3, [&](Destination, OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, DescriptorMode mode) {
          EXPECT_EQ(key, record.key);
          EXPECT_EQ(subkeys, ValueSubkeyRangeSet::full());
          sent = mode;
          return ready(row.asked);
        });
    log::ScopedCapture capture;
    const auto called = s().cores().run(outbound_inspect_value_call(in, node(1)));
    ASSERT_TRUE(called) << called.error().to_string();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->held(), row.knows_descriptor ? known.get() : nullptr);
    EXPECT_EQ(called->disposition, row.disposition);
    EXPECT_EQ(called->peers.size(), row.returns_peers ? 1u : 0u);
    ASSERT_EQ(state->descriptor_info.has_value(), row.descriptor_after);
    if (row.descriptor_after) {
      EXPECT_EQ(*state->descriptor_info->descriptor, desc);
      EXPECT_EQ(state->descriptor_info->subkeys, range(0, 3));
    }
    EXPECT_EQ(state->tallies.size(), row.tallies_after);
    std::vector<std::string> lines = messages(capture);
    if (std::string(row.name) == "undecodable descriptor") {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0],
                "InspectValue returned an invalid descriptor: " +
                    LumerkAPIError::no_connection(DHTSchema::decode(undecodable.schema_data).error().to_string())
                        .to_string());
    } else {
      EXPECT_EQ(lines, row.log);
    }
  }

  // The question's own error fails the call unchanged.
  const auto failed = s().cores().run(
      outbound_inspect_value_call(inputs(std::make_shared<InspectFanoutState>(), record, 3,
                                         [](Destination, OpaqueRecordKey, ValueSubkeyRangeSet, DescriptorMode) {
                                           return ready(err(RPCError::internal("boom")));
                                         }),
                                  node(1)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "[RPCError: Internal(boom)]");
}

// --- the descriptor info ---

TEST_F(InspectValueCallOnSim, DescriptorInfoKeepsTheRequestedSubkeysOfTheSchema) {
  const DhtTestRecord small = s().make_record(asker(), 5);
  // A schema holds at most 1024 subkeys.
  const DhtTestRecord large = s().make_record(asker(), 1024);
  struct Row {
    const char* name;
    const DhtTestRecord& record;
    ValueSubkeyRangeSet requested;
    ValueSubkeyRangeSet cut;
  };
  ValueSubkeyRangeSet split = range(1, 1);
  split.insert(3, 9);
  ValueSubkeyRangeSet split_cut = range(1, 1);
  split_cut.insert(3, 4);
  const Row rows[] = {
      {"every subkey", small, ValueSubkeyRangeSet::full(), range(0, 4)},
      {"past the schema", small, split, split_cut},
      {"none of the schema", small, range(5, 100), {}},
      {"nothing asked", small, {}, {}},
      {"every subkey of the largest schema", large, ValueSubkeyRangeSet::full(), range(0, 1023)},
      {"a range past the largest schema", large, range(500, 1999), range(500, 1023)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto descriptor = std::make_shared<const SignedValueDescriptor>(row.record.descriptor);
    const APIResult<InspectDescriptorInfo> info = build_inspect_descriptor_info(descriptor, row.requested);
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->descriptor.get(), descriptor.get());
    EXPECT_EQ(info->subkeys, row.cut);
  }
  const APIResult<InspectDescriptorInfo> bad = build_inspect_descriptor_info(
      std::make_shared<const SignedValueDescriptor>(
          SignedValueDescriptor{small.descriptor.owner, {'D', 'F', 'L'}, small.descriptor.signature}),
      ValueSubkeyRangeSet::full());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().variant(), LumerkAPIError::Variant::NoConnection);
  EXPECT_EQ(bad.error().message(), DHTSchema::decode(std::vector<uint8_t>{'D', 'F', 'L'}).error().to_string());
}

}  // namespace
}  // namespace lumerk::sim::inspect_value_call_test
