// The frame of the DHT operations and the GetValue handler, on whole cores
// of the DHT scenario: the question sender's checks before anything is
// sent and on the reply, the handler's common checks, and GetValue
// questions answered end to end from a real remote record store.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"

namespace lumerk::sim::dht_frame_test {
namespace {

using namespace testing;

constexpr DhtOperation kAll[] = {DhtOperation::GetValue,   DhtOperation::SetValue,      DhtOperation::InspectValue,
                                 DhtOperation::WatchValue, DhtOperation::TransactBegin, DhtOperation::TransactCommand};

SharedPrivateRoute dummy_route(uint8_t fill = 3) {
  return std::make_shared<const PrivateRoute>(
      PrivateRoute{PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, fill))),
                   PrivateRouteHops{PrivateRouteHops::Empty{}}});
}

RPCQuestionDetail find_node_detail(const OpaqueRecordKey& key) {
  return RPCQuestionDetail{
      *RPCOperationFindNodeQ::create(HashCoordinate(key.kind(), BareHashCoordinate(key.bytes())), {})};
}

RPCQuestionDetail get_value_detail(const OpaqueRecordKey& key, uint32_t subkey, bool want_descriptor) {
  return RPCQuestionDetail{*RPCOperationGetValueQ::create(key, subkey, want_descriptor)};
}

// A GetValue question from `from` to `at` through the frame, its answer
// checked against the record the way the value reads check it.
Awaitable<RPCNetworkResult<Answer<RPCOperationGetValueA>>> ask_get_value(std::shared_ptr<RPCProcessor> processor,
                                                                         Destination dest, OpaqueRecordKey key,
                                                                         uint32_t subkey, bool want_descriptor,
                                                                         SharedSignedValueDescriptor known) {
  const DhtOperationParams& op = dht_operation_params(DhtOperation::GetValue);
  DhtQuestionBuilder build = [key, subkey, want_descriptor, known]() -> RPCResult<DhtQuestionParts> {
    RPCResult<RPCOperationGetValueQ> q = RPCOperationGetValueQ::create(key, subkey, want_descriptor);
    if (!q) return err(std::move(q.error()));
    auto context = std::make_shared<const ValidateContext>(ValidateContext{
        ValidateGetValueContext{key, known ? DescriptorMode::have(known) : DescriptorMode::want(), subkey}});
    return DhtQuestionParts{RPCQuestionDetail{std::move(*q)}, "GetValueQ(" + key.to_string() + ")", context,
                            std::nullopt};
  };
  auto asking = processor->dht_question(op, std::move(dest), key, std::move(build));
  RPCNetworkResult<DhtReply> reply = co_await std::move(asking);
  if (!reply) co_return err(std::move(reply.error()));
  if (!reply->is_value()) co_return reply->failure_as<Answer<RPCOperationGetValueA>>();
  co_return dht_answer<RPCOperationGetValueA>(op, key, std::move(*reply).value());
}

class DhtFrameOnSim : public DhtScenarioSuite<DhtFrameOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = 3;
    options.hostile = true;
    // Core 1 serves no DHT.
    options.adjust_config = [](std::size_t i, LumerkConfig& c) {
      if (i == 1) c.capabilities.disable.push_back(kDhtCapability);
    };
    return options;
  }

 protected:
  SimCore& asker() { return s().core(0); }
  SimCore& no_dht() { return s().core(1); }
  SimCore& server() { return s().hostile(); }
};

// --- the question sender ---

TEST_F(DhtFrameOnSim, SenderChecksBeforeAnythingIsSent) {
  struct Row {
    DhtOperation op;
    std::string private_route;
    // With a key of another crypto kind.
    std::string other_kind;
  };
  const std::string kInvalidKind = "[RPCError: Internal(Generic: invalid crypto kind)]";
  const std::string kNoNodeId = "[RPCError: Internal(No node id for crypto kind)]";
  const std::string kBuilt = "[RPCError: Internal(built)]";
  const Row rows[] = {
      {DhtOperation::GetValue, "Never send get value requests over private routes", kInvalidKind},
      {DhtOperation::SetValue, "Never send set value requests over private routes", kInvalidKind},
      {DhtOperation::InspectValue, "Never send inspect value requests over private routes", kInvalidKind},
      {DhtOperation::WatchValue, "Never send watch value requests over private routes", kNoNodeId},
      {DhtOperation::TransactBegin, "Never send transact value requests over private routes", kNoNodeId},
      // No peers in its answer: no node id is needed, the question is built.
      {DhtOperation::TransactCommand, "Never send transact command requests over private routes", kBuilt},
  };
  const std::shared_ptr<RPCProcessor> processor = asker().rpc();
  for (const Row& row : rows) {
    const DhtOperationParams& op = dht_operation_params(row.op);
    SCOPED_TRACE(std::string(op.name));
    int builds = 0;
    DhtQuestionBuilder build = [&]() -> RPCResult<DhtQuestionParts> {
      ++builds;
      return err(RPCError::internal("built"));
    };
    const auto routed = s().cores().run(
        processor->dht_question(op, Destination::private_route(dummy_route(), SafetySelection::unsafe()),
                                key_of_kind(kCryptoKindLMK0, 1), build));
    EXPECT_EQ(outcome(routed), "[RPCError: Internal(" + row.private_route + ")]");
    const auto other =
        s().cores().run(processor->dht_question(op, to(asker(), server()), key_of_kind(kOtherKind, 1), build));
    EXPECT_EQ(outcome(other), row.other_kind);
    EXPECT_EQ(builds, row.other_kind == kBuilt ? 1 : 0);
  }
}

// The checks on a reply, each row's answer kind through its own
// parameters: a statement is no answer, a FindNodeA is the wrong one.
template <class A>
std::string reply_outcome(DhtOperation operation, RPCMessage msg) {
  DhtReply reply{AnswerContext{}, std::move(msg), std::nullopt};
  NetworkResult<Answer<A>> r =
      dht_answer<A>(dht_operation_params(operation), key_of_kind(kCryptoKindLMK0, 1), std::move(reply));
  return r.is_value() ? "Value" : r.template failure_as<void>().to_string();
}

TEST_F(DhtFrameOnSim, SenderRefusesANonAnswerAndAWrongAnswerKind) {
  using Check = std::string (*)(DhtOperation, RPCMessage);
  const std::pair<DhtOperation, Check> rows[] = {
      {DhtOperation::GetValue, &reply_outcome<RPCOperationGetValueA>},
      {DhtOperation::SetValue, &reply_outcome<RPCOperationSetValueA>},
      {DhtOperation::InspectValue, &reply_outcome<RPCOperationInspectValueA>},
      {DhtOperation::WatchValue, &reply_outcome<RPCOperationWatchValueA>},
      {DhtOperation::TransactBegin, &reply_outcome<RPCOperationTransactBeginA>},
      {DhtOperation::TransactCommand, &reply_outcome<RPCOperationTransactCommandA>},
  };
  const OpaqueRecordKey key = key_of_kind(kCryptoKindLMK0, 1);
  auto question = [&] {
    return received_question(s(), asker(), server(), RPCQuestion(RespondTo::sender(), find_node_detail(key)));
  };
  for (const auto& [operation, check] : rows) {
    const DhtOperationParams& op = dht_operation_params(operation);
    SCOPED_TRACE(std::string(op.name));
    RPCMessage statement = question();
    statement.operation =
        RPCOperation::new_statement(RPCStatement(RPCStatementDetail{*set_app_message({'x'})}), SenderPeerInfo{});
    EXPECT_EQ(check(operation, std::move(statement)), "InvalidMessage(not an answer)");
    RPCMessage wrong = question();
    wrong.operation = RPCOperation::new_answer(
        wrong.operation, RPCAnswer(RPCAnswerDetail{*RPCOperationFindNodeA::create({})}), SenderPeerInfo{});
    EXPECT_EQ(check(operation, std::move(wrong)), "InvalidMessage(" + std::string(op.wrong_answer) + ")");
  }
}

TEST_F(DhtFrameOnSim, ReturnedPeersMustBeNoFartherThanTheTarget) {
  const SharedPeerInfo target_info = server().published_peer_info();
  const SharedPeerInfo other_info = asker().published_peer_info();
  ASSERT_TRUE(target_info && other_info);
  const NodeId target = server().node_id();
  const OpaqueRecordKey anywhere = key_of_kind(kCryptoKindLMK0, 0x5a);
  struct Row {
    const char* name;
    OpaqueRecordKey key;
    PeerList peers;
    std::string outcome;
  };
  const Row rows[] = {
      {"empty", anywhere, {}, "Value"},
      // The target's own peer info is exactly as far as the target.
      {"equal distance", anywhere, {target_info}, "Value"},
      // At the target's own id nothing is closer than the target.
      {"one farther", key_at(target), {target_info, other_info}, "InvalidMessage(non-closer peers returned)"},
      {"other kind",
       key_of_kind(kOtherKind, 1),
       {target_info},
       "InvalidMessage(missing cryptosystem in peers node ids: keys all need the same cryptosystem)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const NetworkResult<void> checked = dht_check_peers_closer(target, row.key, row.peers);
    EXPECT_EQ(checked.is_value() ? "Value" : checked.to_string(), row.outcome);
  }
  // Through the frame: a farther peer fails the whole answer, and an
  // operation without peers in its answer is not checked.
  RPCMessage msg =
      received_question(s(), asker(), server(), RPCQuestion(RespondTo::sender(), find_node_detail(anywhere)));
  RPCMessage farther = std::move(msg);
  farther.operation = RPCOperation::new_answer(farther.operation,
                                               RPCAnswer(RPCAnswerDetail{*RPCOperationGetValueA::create(
                                                   true, std::nullopt, {target_info, other_info}, std::nullopt)}),
                                               SenderPeerInfo{});
  DhtReply reply{AnswerContext{}, std::move(farther), target};
  const auto answered =
      dht_answer<RPCOperationGetValueA>(dht_operation_params(DhtOperation::GetValue), key_at(target), std::move(reply));
  EXPECT_EQ(answered.is_value() ? "Value" : answered.failure_as<void>().to_string(),
            "InvalidMessage(non-closer peers returned)");
}

// --- the handler ---

template <class Q>
std::string question_outcome(DhtOperation operation, const RPCMessage& msg, const RoutingTable& table) {
  return outcome(dht_question_of<Q>(dht_operation_params(operation), msg, table));
}

TEST_F(DhtFrameOnSim, HandlerChecksTheRouteTheCapabilityAndTheKind) {
  using Check = std::string (*)(DhtOperation, const RPCMessage&, const RoutingTable&);
  const std::pair<DhtOperation, Check> rows[] = {
      {DhtOperation::GetValue, &question_outcome<RPCOperationGetValueQ>},
      {DhtOperation::SetValue, &question_outcome<RPCOperationSetValueQ>},
      {DhtOperation::InspectValue, &question_outcome<RPCOperationInspectValueQ>},
      {DhtOperation::WatchValue, &question_outcome<RPCOperationWatchValueQ>},
      {DhtOperation::TransactBegin, &question_outcome<RPCOperationTransactBeginQ>},
      {DhtOperation::TransactCommand, &question_outcome<RPCOperationTransactCommandQ>},
  };
  const OpaqueRecordKey key = key_of_kind(kCryptoKindLMK0, 1);
  const RPCQuestion get(RespondTo::sender(), get_value_detail(key, 0, false));
  const RPCQuestion other(RespondTo::sender(), find_node_detail(key));
  const RoutingTable& served = *server().routing_table();
  const RoutingTable& unserved = *no_dht().routing_table();
  for (const auto& [operation, check] : rows) {
    const DhtOperationParams& op = dht_operation_params(operation);
    SCOPED_TRACE(std::string(op.name));
    const bool internal = operation == DhtOperation::GetValue || operation == DhtOperation::SetValue ||
                          operation == DhtOperation::InspectValue;
    auto refusal = [&](std::string_view text) {
      return internal ? "[RPCError: Internal(" + std::string(text) + ")]" : "InvalidMessage(" + std::string(text) + ")";
    };
    EXPECT_EQ(check(operation, received_question(s(), server(), asker(), get, HeaderKind::PrivateRouted), served),
              "InvalidMessage(" + std::string(op.handler_private_route_refusal) + ")");
    const std::string unavailable = "ServiceUnavailable(" +
                                    std::string(operation == DhtOperation::WatchValue
                                                    ? "DHTV capability is not available"
                                                    : "dht is not available") +
                                    ")";
    EXPECT_EQ(check(operation, received_question(s(), no_dht(), asker(), get), unserved), unavailable);
    // Nothing is published in the local network.
    EXPECT_EQ(
        check(operation,
              received_question(s(), server(), asker(), get, HeaderKind::Direct, RoutingDomain::LocalNetwork), served),
        unavailable);
    RPCMessage statement = received_question(s(), server(), asker(), get);
    statement.operation =
        RPCOperation::new_statement(RPCStatement(RPCStatementDetail{*set_app_message({'x'})}), SenderPeerInfo{});
    EXPECT_EQ(check(operation, statement, served), refusal("not a question"));
    const std::string wrong = check(operation, received_question(s(), server(), asker(), other), served);
    EXPECT_EQ(wrong, refusal(op.wrong_question));
    if (operation == DhtOperation::GetValue)
      EXPECT_EQ(check(operation, received_question(s(), server(), asker(), get), served), "Value");
  }
}

TEST_F(DhtFrameOnSim, RespondToTargetOfAReceivedQuestion) {
  const std::shared_ptr<RPCProcessor> processor = server().rpc();
  const std::shared_ptr<RpcRouteStore> routes = server().context().component_directory()->lookup<RpcRouteStore>();
  ASSERT_TRUE(routes);
  const OpaqueRecordKey key = key_of_kind(kCryptoKindLMK0, 1);
  const RPCQuestion to_sender(RespondTo::sender(), get_value_detail(key, 0, false));
  const RPCQuestion to_route(RespondTo::private_route(dummy_route()), get_value_detail(key, 0, false));

  const auto direct = dht_respond_to_target(*processor, *routes, received_question(s(), server(), asker(), to_sender));
  ASSERT_EQ(outcome(direct), "Value");
  EXPECT_EQ(direct->value(), Target{asker().node_id()});
  EXPECT_EQ(outcome(dht_respond_to_target(*processor, *routes, received_question(s(), server(), asker(), to_route))),
            "InvalidMessage(not responding to private route from direct question)");
  EXPECT_EQ(outcome(dht_respond_to_target(
                *processor, *routes, received_question(s(), server(), asker(), to_sender, HeaderKind::SafetyRouted))),
            "InvalidMessage(can't respond directly to non-direct question)");
  // A route without its first hop is refused by the route store.
  EXPECT_EQ(outcome(dht_respond_to_target(
                *processor, *routes, received_question(s(), server(), asker(), to_route, HeaderKind::SafetyRouted))),
            "[RPCError: Protocol(Generic: private route must have first hop)]");
}

// Last of its suite: the asker is detached for it.
TEST_F(DhtFrameOnSim, SenderOfADetachedCoreIsNotStarted) {
  Destination dest = to(asker(), server());
  ASSERT_TRUE(s().cores().detach(asker()));
  for (DhtOperation operation : kAll) {
    const DhtOperationParams& op = dht_operation_params(operation);
    SCOPED_TRACE(std::string(op.name));
    int builds = 0;
    DhtQuestionBuilder build = [&]() -> RPCResult<DhtQuestionParts> {
      ++builds;
      return err(RPCError::internal("built"));
    };
    const auto refused = s().cores().run(asker().rpc()->dht_question(op, dest, key_of_kind(kCryptoKindLMK0, 1), build));
    EXPECT_EQ(outcome(refused), "[RPCError: TryAgain(not started up: Not started)]");
    EXPECT_EQ(builds, 0);
  }
}

TEST(DhtNotCloseEnough, AtOrAboveTheConsensusWidth) {
  EXPECT_FALSE(dht_not_close_enough(9, 10));
  EXPECT_TRUE(dht_not_close_enough(10, 10));
  EXPECT_TRUE(dht_not_close_enough(11, 10));
  EXPECT_EQ(dht_consensus_width(), 10u);
}

// --- the GetValue handler, end to end ---

class GetValueHandlerOnSim : public DhtFrameOnSim {
 protected:
  // The server answers with its own handler under this consensus width.
  void serve_with_width(uint32_t width) {
    s().hostile_front().set_script({});
    s().hostile_front().set_dht(
        std::make_shared<DhtOperationHandlers>(server().context().downgrade(), [width] { return width; }));
  }
  std::size_t closer_peers(const OpaqueRecordKey& key) {
    NetworkResult<PeerList> peers = dht_closer_peers(*server().routing_table(), RoutingDomain::PublicInternet, key);
    EXPECT_TRUE(peers.is_value());
    return peers.is_value() ? peers.value().size() : 0;
  }
  RPCNetworkResult<Answer<RPCOperationGetValueA>> ask(const DhtTestRecord& record, uint32_t subkey,
                                                      bool want_descriptor, bool known = false) {
    SharedSignedValueDescriptor have = known ? std::make_shared<const SignedValueDescriptor>(record.descriptor)
                                             : nullptr;
    return s().cores().run(
        ask_get_value(asker().rpc(), to(asker(), server()), record.key, subkey, want_descriptor, have));
  }
};

TEST_F(GetValueHandlerOnSim, AnswersFromTheRemoteStoreOnlyWhenCloseEnough) {
  const DhtTestRecord record = s().make_record(server(), 2);
  const SignedValueData value = s().make_value(server(), record, 0, 3, {'h', 'i'});
  ASSERT_TRUE(s().store_record(server(), record, {{0, value}}));
  const std::size_t closer = closer_peers(record.key);

  // As many closer peers as the width: not close enough, nothing served.
  serve_with_width(static_cast<uint32_t>(closer));
  auto far = ask(record, 0, true);
  ASSERT_EQ(outcome(far), "Value");
  EXPECT_FALSE(far->value().answer.fields().accepted);
  EXPECT_FALSE(far->value().answer.fields().value);
  EXPECT_FALSE(far->value().answer.fields().descriptor);
  EXPECT_EQ(far->value().answer.fields().peers.size(), closer);

  serve_with_width(static_cast<uint32_t>(closer + 1));
  struct Row {
    const char* name;
    uint32_t subkey;
    bool want_descriptor;
    bool has_value;
    bool has_descriptor;
  };
  const Row rows[] = {
      {"value without descriptor", 0, false, true, false},
      {"value with descriptor", 0, true, true, true},
      {"descriptor of a subkey without value", 1, true, false, true},
      {"neither", 1, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The asker holds the descriptor when it does not ask for it.
    auto got = ask(record, row.subkey, row.want_descriptor, !row.want_descriptor);
    ASSERT_EQ(outcome(got), "Value");
    const GetValueAFields& a = got->value().answer.fields();
    EXPECT_TRUE(a.accepted);
    EXPECT_EQ(a.value.has_value(), row.has_value);
    if (row.has_value) EXPECT_EQ(*a.value, value);
    EXPECT_EQ(a.descriptor.has_value(), row.has_descriptor);
    if (row.has_descriptor) EXPECT_EQ(*a.descriptor, record.descriptor);
  }
}

// A record key at the asker's own id: once the asker is a Reliable entry
// of the server it is a closer peer there, and with a width of one the
// server is not close enough; the asker's check of the returned peer
// passes (it is at distance 0).
TEST_F(GetValueHandlerOnSim, AClosePeerMakesTheServerAnswerWithoutItsStore) {
  const bool reliable = s().make_reliable(server(), asker());
  {
    auto ref = server().routing_table()->lookup_node_ref(asker().node_id());
    ASSERT_TRUE(ref && *ref);
    ASSERT_TRUE(reliable) << "state " << static_cast<int>((*ref)->state(raw_timestamp()));
  }
  const OpaqueRecordKey key = key_at(asker().node_id());
  ASSERT_EQ(closer_peers(key), 1u);
  serve_with_width(1);
  auto got = s().cores().run(ask_get_value(asker().rpc(), to(asker(), server()), key, 0, true, nullptr));
  ASSERT_EQ(outcome(got), "Value");
  const GetValueAFields& a = got->value().answer.fields();
  EXPECT_FALSE(a.accepted);
  ASSERT_EQ(a.peers.size(), 1u);
  EXPECT_EQ(a.peers[0]->node_ids().typed_group_get(kCryptoKindLMK0), asker().node_id());
  serve_with_width(2);
  got = s().cores().run(ask_get_value(asker().rpc(), to(asker(), server()), key, 0, true, nullptr));
  ASSERT_EQ(outcome(got), "Value");
  EXPECT_TRUE(got->value().answer.fields().accepted);
}

TEST_F(GetValueHandlerOnSim, UnknownAndLocalOnlyRecordsAreAcceptedEmpty) {
  const DhtTestRecord unknown = s().make_record(server(), 1);
  const DhtTestRecord local = s().make_record(server(), 1);
  ASSERT_TRUE(s().store_record(server(), local, {{0, s().make_value(server(), local, 0, 1, {'l'})}}, false));
  for (const DhtTestRecord* record : {&unknown, &local}) {
    serve_with_width(static_cast<uint32_t>(closer_peers(record->key) + 1));
    auto got = ask(*record, 0, true);
    ASSERT_EQ(outcome(got), "Value");
    EXPECT_TRUE(got->value().answer.fields().accepted);
    EXPECT_FALSE(got->value().answer.fields().value);
    EXPECT_FALSE(got->value().answer.fields().descriptor);
  }
}

TEST_F(GetValueHandlerOnSim, ForgedValuesNeverReachTheAsker) {
  const DhtTestRecord record = s().make_record(server(), 1);
  const SignedValueData value = s().make_value(server(), record, 0, 2, {'o', 'k'});
  const DhtTestRecord foreign = s().make_record(server(), 1);
  struct Row {
    const char* name;
    std::optional<SignedValueData> value;
    std::optional<SignedValueDescriptor> descriptor;
  };
  const Row rows[] = {
      {"forged signature", DhtScenario::forged_signature(value), record.descriptor},
      {"lying sequence number", DhtScenario::lying_seq(value, 9), record.descriptor},
      {"foreign descriptor", std::nullopt, foreign.descriptor},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    s().hostile_front().set_script([&](const RPCMessage&) -> std::optional<RPCAnswer> {
      return RPCAnswer(RPCAnswerDetail{*RPCOperationGetValueA::create(true, row.value, {}, row.descriptor)});
    });
    // The answer fails its check and is dropped: the first question times
    // out, and the asker then refuses the node that sent it.
    EXPECT_EQ(outcome(ask(record, 0, true)), &row == &rows[0] ? "Timeout" : "NoConnection(other error)");
  }
  EXPECT_TRUE(asker().network_manager()->address_filter().is_node_punished(server().node_id()));
  s().hostile_front().set_script({});
}

TEST_F(GetValueHandlerOnSim, WithoutARemoteStoreTheHandlerFailsInternally) {
  const std::shared_ptr<StorageManager> sm = registry_component<StorageManager>(server().context());
  std::optional<RemoteRecordStore> kept =
      sm->with_inner([](StorageManagerInner& inner) { return std::exchange(inner.remote_record_store, std::nullopt); });
  ASSERT_TRUE(kept);
  DhtOperationHandlers handlers(server().context().downgrade(), [] { return 1'000u; });
  const OpaqueRecordKey key = key_of_kind(kCryptoKindLMK0, 7);
  const auto handled = s().cores().run(handlers.process_get_value_q(
      received_question(s(), server(), asker(), RPCQuestion(RespondTo::sender(), get_value_detail(key, 0, false)))));
  sm->with_inner([&](StorageManagerInner& inner) { inner.remote_record_store = std::move(kept); });
  EXPECT_EQ(outcome(handled), "[RPCError: Internal(Not initialized)]");
}

}  // namespace
}  // namespace lumerk::sim::dht_frame_test
