// The SetValue question on whole cores of the DHT scenario: what the node
// receives and the debug lines, the context's descriptor checking a
// returned value when the question carries none, and the answers the
// sender refuses or hands back, against a scripted core.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"

namespace lumerk::sim::rpc_set_value_question_test {
namespace {

using namespace testing;

RPCAnswer set_value_a(bool accepted, bool need_descriptor, std::optional<SignedValueData> value, PeerList peers) {
  return RPCAnswer(RPCAnswerDetail{*RPCOperationSetValueA::create(accepted, need_descriptor, std::move(value), peers)});
}

class SetValueQuestionOnSim : public DhtScenarioSuite<SetValueQuestionOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = 4;
    options.hostile = true;
    return options;
  }

 protected:
  void TearDown() override {
    for (std::size_t i = 0; i < s().cores().size(); ++i) s().front(i).set_script({});
  }

  SimCore& asker() { return s().core(0); }
  SimCore& server() { return s().hostile(); }

  // The question from the asker to `at`, on the simulated network.
  RPCNetworkResult<Answer<SetValueAnswer>> ask(const SimCore& at, const DhtTestRecord& record, uint32_t subkey,
                                               const SignedValueData& value, bool send_descriptor) {
    return s().cores().run(asker().rpc()->rpc_call_set_value(
        to(asker(), at), record.key, subkey, value, std::make_shared<const SignedValueDescriptor>(record.descriptor),
        send_descriptor));
  }
};

TEST_F(SetValueQuestionOnSim, TheDescriptorTravelsOnlyWhenSentAndTheLinesSayWhich) {
  const DhtTestRecord record = s().make_record(asker(), 4);
  const SignedValueData value = s().make_value(asker(), record, 2, 7, {'h', 'i'});
  const Destination dest = to(asker(), server());

  // The context holds the descriptor in both forms; the question only
  // when it is sent.
  for (bool send : {true, false}) {
    SCOPED_TRACE(send);
    auto parts = set_value_question_parts(dest, record.key, 2, value, record.descriptor, send);
    ASSERT_TRUE(parts);
    const SetValueQFields& q = std::get<RPCOperationSetValueQ>(parts->detail.value).fields();
    EXPECT_EQ(q.descriptor.has_value(), send);
    EXPECT_EQ(q.value, value);
    const auto& context = std::get<ValidateSetValueContext>(parts->context->value);
    EXPECT_EQ(context.descriptor, record.descriptor);
    EXPECT_EQ(context.opaque_record_key, record.key);
    EXPECT_EQ(context.subkey, 2u);
  }
  // The debug text is built for the debug lines alone.
  const log::Level level = log::max_level();
  log::set_max_level(log::Level::Info);
  auto quiet = set_value_question_parts(dest, record.key, 2, value, record.descriptor, true);
  log::set_max_level(level);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->debug_text, "");
  EXPECT_TRUE(std::get<RPCOperationSetValueQ>(quiet->detail.value).fields().descriptor.has_value());

  std::vector<bool> received;
  s().hostile_front().set_script([&](const RPCMessage& msg) -> std::optional<RPCAnswer> {
    const auto& q = std::get<RPCOperationSetValueQ>(msg.operation.kind().as_question()->detail().value);
    received.push_back(q.fields().descriptor.has_value());
    return set_value_a(true, false, std::nullopt, {});
  });
  std::vector<std::string> lines;
  {
    log::ScopedCapture capture;
    for (bool send : {true, false}) ASSERT_EQ(outcome(ask(server(), record, 2, value, send)), "Value");
    for (const auto& r : capture->matching(log::Level::Debug, kDhtLog))
      if (r.message.starts_with("OUT ") || r.message.starts_with("Peers: ")) lines.push_back(r.message);
  }
  EXPECT_EQ(received, (std::vector<bool>{true, false}));
  const std::string key_text = record.key.to_string();
  const std::string shown = "{len=2, seq=7, writer=" + key_pair_public(record.owner).to_string() +
                            ", data_size=2, total_size=74}";
  const std::string answered = "OUT <== SetValueA(" + key_text + " #2 +accept peers=0) <= " + dest.debug_text();
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "OUT ==> SetValueQ(" + key_text + " #2+senddesc " + shown + ") => " + dest.debug_text(), answered,
                "Peers: []", "OUT ==> SetValueQ(" + key_text + " #2 " + shown + ") => " + dest.debug_text(), answered,
                "Peers: []"}));

  // A private route fails before anything is sent.
  const auto route = std::make_shared<const PrivateRoute>(
      PrivateRoute{PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 3))),
                   PrivateRouteHops{PrivateRouteHops::Empty{}}});
  const auto routed = s().cores().run(
      asker().rpc()->rpc_call_set_value(Destination::private_route(route, SafetySelection::unsafe()), record.key, 2,
                                        value, std::make_shared<const SignedValueDescriptor>(record.descriptor), true));
  EXPECT_EQ(outcome(routed), "[RPCError: Internal(Never send set value requests over private routes)]");
  EXPECT_EQ(received.size(), 2u);
}

// The answers the sender gets back from a scripted node, each asked
// without the descriptor: the context's descriptor alone checks a
// returned value.
TEST_F(SetValueQuestionOnSim, AnswersHandedBackOrRefused) {
  const DhtTestRecord record = s().make_record(asker(), 4);
  const SignedValueData sent = s().make_value(asker(), record, 0, 1, {'a'});
  const SignedValueData newer = s().make_value(asker(), record, 0, 9, {'n'});
  const SharedPeerInfo target_info = server().published_peer_info();
  ASSERT_TRUE(target_info);

  // The asker punishes a node whose answer does not verify: those rows
  // ask core 2, the last of them last.
  struct Row {
    const char* name;
    std::optional<RPCAnswer> answer;
    std::string outcome;
    bool accepted = false;
    bool need_descriptor = false;
    bool with_value = false;
    std::size_t at = 3;
  };
  const std::vector<Row> rows = {
      {"refused, needs the descriptor", set_value_a(false, true, std::nullopt, {}), "Value", false, true, false},
      {"accepted with a newer value", set_value_a(true, false, newer, {target_info}), "Value", true, false, true},
      {"an answer of another kind", RPCAnswer(RPCAnswerDetail{*RPCOperationAppCallA::create({'x'})}),
       "InvalidMessage(not a setvalue answer)", false, false, false},
      // The RPC layer refuses a GetValue answer against the SetValue
      // question's context before the sender sees it.
      {"a getvalue answer", RPCAnswer(RPCAnswerDetail{*RPCOperationGetValueA::create(true, newer, {}, std::nullopt)}),
       "Timeout", false, false, false, 2},
      {"a value with a forged signature", set_value_a(true, false, DhtScenario::forged_signature(newer), {}), "Timeout",
       false, false, false, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    s().front(row.at).set_script([&](const RPCMessage&) { return row.answer; });
    const auto got = ask(s().core(row.at), record, 0, sent, false);
    ASSERT_EQ(outcome(got), row.outcome);
    if (row.outcome != "Value") continue;
    const SetValueAnswer& a = got->value().answer;
    EXPECT_EQ(a.accepted, row.accepted);
    EXPECT_EQ(a.need_descriptor, row.need_descriptor);
    ASSERT_EQ(a.value.has_value(), row.with_value);
    if (row.with_value) EXPECT_EQ(*a.value, newer);
  }
}

// One peer farther from the record than the asked node refuses the whole
// answer, even with a closer peer and a value beside it.
TEST_F(SetValueQuestionOnSim, AFartherPeerRefusesTheWholeAnswer) {
  // Records until the asker is farther from it than the asked node.
  DhtTestRecord record = s().make_record(asker(), 1);
  const auto distance = [&](const SimCore& c) {
    return hash_coordinate_distance(c.node_id().bytes(), record.key.bytes());
  };
  for (int i = 0; i < 64 && !(distance(asker()) > distance(server())); ++i) record = s().make_record(asker(), 1);
  ASSERT_GT(distance(asker()), distance(server()));
  const SignedValueData sent = s().make_value(asker(), record, 0, 1, {'a'});
  const SignedValueData newer = s().make_value(asker(), record, 0, 9, {'n'});
  const PeerList peers{server().published_peer_info(), asker().published_peer_info()};
  s().hostile_front().set_script([&](const RPCMessage&) { return set_value_a(true, false, newer, peers); });
  EXPECT_EQ(outcome(ask(server(), record, 0, sent, false)), "InvalidMessage(non-closer peers returned)");
}

// An honest node drops a question whose value does not verify: no answer
// comes, and the sender gives the time-out, not an error.
TEST_F(SetValueQuestionOnSim, NoReplyIsATimeout) {
  const DhtTestRecord record = s().make_record(asker(), 1);
  const SignedValueData forged = DhtScenario::forged_signature(s().make_value(asker(), record, 0, 1, {'a'}));
  EXPECT_EQ(outcome(ask(s().core(1), record, 0, forged, true)), "Timeout");
}

}  // namespace
}  // namespace lumerk::sim::rpc_set_value_question_test
