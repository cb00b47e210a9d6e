// Reading a subkey from other nodes, on whole cores of the DHT scenario:
// the fanout context of a local record, the seed filter, the GetValue
// fanout call judging scripted answers, and the GetValue question against
// a hostile core's scripted answers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/routing_table/buckets/bucket_entry_inner.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/storage_manager/rpc_get_value/rpc_get_value.h"
#include "lumerk_core/storage_manager/fanout_context.h"

namespace lumerk::sim::rpc_get_value_test {
namespace {

using namespace testing;
using D = FanoutCallDisposition;

Awaitable<RPCNetworkResult<GetValueReply>> ready(RPCNetworkResult<GetValueReply> r) { co_return r; }

RPCNetworkResult<GetValueReply> answer(bool accepted, std::optional<SignedValueData> value, PeerList peers,
                                       std::optional<SignedValueDescriptor> descriptor) {
  return NetworkResult<GetValueReply>::ok(GetValueReply{
      AnswerContext{}, GetValueAnswer{accepted, std::move(value), std::move(peers), std::move(descriptor)}});
}

class GetValueOnSim : public DhtScenarioSuite<GetValueOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = 4;
    options.hostile = true;
    // Core 1 serves no DHT.
    options.adjust_config = [](std::size_t i, LumerkConfig& c) {
      if (i == 1) c.capabilities.disable.push_back(kDhtCapability);
    };
    return options;
  }

 protected:
  SimCore& asker() { return s().core(0); }
  SimCore& server() { return s().hostile(); }
};

// --- the record fanout context and the seed filter ---

TEST_F(GetValueOnSim, FanoutContextKeepsTheLiveKnownHoldersAndLeavesTheUseOrder) {
  const std::shared_ptr<StorageManager> sm = registry_component<StorageManager>(asker().context());
  LocalRecordStore store = *sm->local_record_store();
  const DhtTestRecord held = s().make_record(asker(), 1);
  const DhtTestRecord other = s().make_record(asker(), 1);
  ASSERT_TRUE(s().store_record(asker(), held, {}, false));
  ASSERT_TRUE(s().store_record(asker(), other, {}, false));

  // An empty node table: an empty list, not nothing.
  auto context = fanout_context_for_record(*sm, held.key);
  ASSERT_TRUE(context && *context);
  EXPECT_TRUE((*context)->empty());
  context = fanout_context_for_record(*sm, key_of_kind(kCryptoKindLMK0, 0x71));
  ASSERT_TRUE(context);
  EXPECT_FALSE(*context);

  SimCore& punished = s().core(1);
  SimCore& dead = s().core(2);
  SimCore& live = s().core(3);
  const NodeId unknown(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, 0x77)));
  const NodeId other_kind(kOtherKind, BareNodeId(std::vector<uint8_t>(32, 0x78)));
  ASSERT_TRUE(store.with_record_mut(held.key, [&](LocalRecord& r) {
    for (const NodeId& id :
         {punished.node_id(), dead.node_id(), live.node_id(), asker().node_id(), unknown, other_kind})
      r.detail.nodes.emplace(id, PerNodeRecordDetail{});
  }));
  // The other record becomes the most recently used one again.
  ASSERT_TRUE(store.with_record_mut(other.key, [](LocalRecord&) {}));
  auto use_order = [&] {
    std::vector<OpaqueRecordKey> keys;
    store.with_inner([&](LocalRecordStore::Inner& inner) {
      inner.record_index.record_cache.for_each(
          [&](const RecordTableKey& k, const LocalRecord&) { keys.push_back(k.record_key); });
    });
    return keys;
  };
  const std::vector<OpaqueRecordKey> before = use_order();
  ASSERT_EQ(before.back(), other.key);

  const NodeRef punished_ref = node_ref(asker(), punished);
  const NodeRef dead_ref = node_ref(asker(), dead);
  punished_ref.operate_mut([](BucketEntryInner& e) { e.set_punishment(PunishmentReason::Manual); });
  dead_ref.operate_mut([](BucketEntryInner& e) {
    for (uint32_t i = 0; i < BucketEntryInner::kUnreachableDeadCount; ++i) e.record_node_unreachable();
  });
  const Timestamp now = raw_timestamp();
  ASSERT_EQ(punished_ref.state(now), BucketEntryState::Punished);
  ASSERT_EQ(dead_ref.state(now), BucketEntryState::Dead);
  // Whatever else the live node's entry is (it has not been asked much).
  ASSERT_GT(node_ref(asker(), live).state(now), BucketEntryState::Dead);

  context = fanout_context_for_record(*sm, held.key);
  punished_ref.operate_mut([](BucketEntryInner& e) { e.set_punishment(std::nullopt); });
  dead_ref.operate_mut([&](BucketEntryInner& e) { e.revive(raw_timestamp()); });
  ASSERT_TRUE(context && *context);
  ASSERT_EQ((*context)->size(), 1u);
  EXPECT_EQ((**context)[0].best_node_id(), live.node_id());
  EXPECT_EQ(use_order(), before);
}

TEST_F(GetValueOnSim, RetainDhtCapableNodesKeepsOrderAndDropsNodesWithoutDhtv) {
  std::vector<NodeRef> nodes{node_ref(asker(), s().core(3)), node_ref(asker(), s().core(1)),
                             node_ref(asker(), s().core(2))};
  std::vector<NodeRef> kept = retain_dht_capable_nodes(nodes, RoutingDomain::PublicInternet);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].best_node_id(), s().core(3).node_id());
  EXPECT_EQ(kept[1].best_node_id(), s().core(2).node_id());
  // No peer info in the local network.
  EXPECT_TRUE(retain_dht_capable_nodes(nodes, RoutingDomain::LocalNetwork).empty());
}

// --- the fanout call ---

TEST_F(GetValueOnSim, CallVerdictsAndTheSharedStateAfterThem) {
  const DhtTestRecord record = s().make_record(asker(), 64);
  const DhtTestRecord foreign = s().make_record(asker(), 2);
  const KeyPair stranger = s().crypto_system(asker())->generate_keypair();
  auto value = [&](uint32_t seq, std::vector<uint8_t> data, std::optional<KeyPair> writer = std::nullopt) {
    return s().make_value(asker(), record, 0, seq, std::move(data), std::move(writer));
  };
  const SignedValueData v1 = value(1, {'a'});
  const SignedValueData v3 = value(3, {'a'});
  const SignedValueData v3b = value(3, {'b'});
  const SignedValueData v5 = value(5, {'a'});
  const SignedValueData wrong_writer = value(4, {'w'}, stranger);
  // 64 subkeys hold at most 16384 bytes each.
  const SignedValueData too_big = value(4, std::vector<uint8_t>(16385, 'x'));
  const SignedValueDescriptor undecodable{record.descriptor.owner, {1, 2, 3}, record.descriptor.signature};
  const PeerList peers{server().published_peer_info()};
  ASSERT_TRUE(peers[0]);

  struct Row {
    const char* name;
    std::optional<SignedValueData> held;
    bool knows_descriptor;
    RPCNetworkResult<GetValueReply> asked;
    D disposition;
    bool returns_peers;
    std::optional<SignedValueData> held_after;
    bool descriptor_after;
  };
  const auto& desc = record.descriptor;
  const Row rows[] = {
      {"time-out", {}, false, NetworkResult<GetValueReply>::timeout(), D::Timeout, false, {}, false},
      {"network failure",
       {},
       false,
       NetworkResult<GetValueReply>::service_unavailable("gone"),
       D::Disqualified,
       false,
       {},
       false},
      {"not accepted with a value", {}, false, answer(false, v3, peers, desc), D::Rejected, true, {}, false},
      {"descriptor that does not decode",
       {},
       false,
       answer(true, v3, peers, undecodable),
       D::Disqualified,
       false,
       {},
       false},
      {"no value", {}, false, answer(true, {}, peers, desc), D::Stale, true, {}, true},
      {"no descriptor known", {}, false, answer(true, v3, peers, {}), D::Disqualified, false, {}, false},
      {"wrong writer", {}, false, answer(true, wrong_writer, peers, desc), D::Disqualified, false, {}, true},
      {"value too big", {}, false, answer(true, too_big, peers, desc), D::Disqualified, false, {}, true},
      // A descriptor returned while one is known is dropped.
      {"first value", {}, true, answer(true, v3, peers, foreign.descriptor), D::Accepted, true, v3, true},
      {"newer", v3, true, answer(true, v5, peers, {}), D::AcceptedOlderValue, true, v5, true},
      {"equal identical", v3, true, answer(true, v3, peers, {}), D::Accepted, true, v3, true},
      {"equal different encoding", v3, true, answer(true, v3b, peers, {}), D::Stale, true, v3, true},
      {"older", v3, true, answer(true, v1, peers, {}), D::Stale, true, v3, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto state = std::make_shared<GetFanoutState>();
    if (row.held) state->value = std::make_shared<const SignedValueData>(*row.held);
    if (row.knows_descriptor) {
      state->descriptor = std::make_shared<const SignedValueDescriptor>(desc);
      state->schema = DHTSchema::decode(desc.schema_data).value();
    }
    std::optional<SharedSignedValueDescriptor> sent_descriptor;
    GetValueCallInputs inputs{asker().context(),
                              state,
                              record.key,
                              0,
                              SafetySelection::unsafe(),
                              RoutingDomain::PublicInternet,
                              [&](Destination, OpaqueRecordKey key, uint32_t subkey, SharedSignedValueDescriptor last) {
                                EXPECT_EQ(key, record.key);
                                EXPECT_EQ(subkey, 0u);
                                sent_descriptor = last;
                                return ready(row.asked);
                              }};
    const auto called = s().cores().run(get_value_call_routine(inputs)(node_ref(asker(), server())));
    ASSERT_TRUE(called) << called.error().to_string();
    ASSERT_TRUE(sent_descriptor);
    EXPECT_EQ(*sent_descriptor != nullptr, row.knows_descriptor);
    EXPECT_EQ(called->disposition, row.disposition);
    EXPECT_EQ(called->peers.size(), row.returns_peers ? 1u : 0u);
    ASSERT_EQ(state->value != nullptr, row.held_after.has_value());
    if (row.held_after) EXPECT_EQ(*state->value, *row.held_after);
    ASSERT_EQ(state->descriptor != nullptr, row.descriptor_after);
    EXPECT_EQ(state->schema.has_value(), row.descriptor_after);
    if (row.descriptor_after) EXPECT_EQ(*state->descriptor, desc);
  }

  // The question's own error fails the call.
  GetValueCallInputs failing{asker().context(),
                             std::make_shared<GetFanoutState>(),
                             record.key,
                             0,
                             SafetySelection::unsafe(),
                             RoutingDomain::PublicInternet,
                             [](Destination, OpaqueRecordKey, uint32_t, SharedSignedValueDescriptor) {
                               return ready(err(RPCError::internal("boom")));
                             }};
  const auto failed = s().cores().run(outbound_get_value_call(failing, node_ref(asker(), server())));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "[RPCError: Internal(boom)]");
}

// A value whose sequence number is the reserved one never decodes from a
// peer's answer ("invalid seq"), so the reserved rows are the comparison's
// alone.
TEST(GetValueSeqVerdict, ReservedNumberRanksBelowEveryRealOne) {
  const std::optional<ValueSeqNum> no_seq;
  struct Row {
    std::optional<ValueSeqNum> new_seq, held_seq;
    bool identical;
    D verdict;
  };
  const Row rows[] = {
      {5, 3, false, D::AcceptedOlderValue},
      {3, 3, true, D::Accepted},
      {3, 3, false, D::Stale},
      {1, 3, false, D::Stale},
      {no_seq, 3, false, D::Stale},
      {3, no_seq, false, D::AcceptedOlderValue},
      {0, no_seq, false, D::AcceptedOlderValue},
      {no_seq, no_seq, true, D::Accepted},
      {no_seq, no_seq, false, D::Stale},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << (row.new_seq ? std::to_string(*row.new_seq) : "none") << " against "
                                      << (row.held_seq ? std::to_string(*row.held_seq) : "none"));
    EXPECT_EQ(get_value_seq_verdict(row.new_seq, row.held_seq, row.identical), row.verdict);
  }
}

// --- the question, against the hostile core ---

TEST_F(GetValueOnSim, TheQuestionAsksForTheDescriptorOnlyWithoutALastOne) {
  const DhtTestRecord record = s().make_record(asker(), 1);
  const auto last = std::make_shared<const SignedValueDescriptor>(record.descriptor);
  const Destination dest = to(asker(), server());

  // The debug text is built when debug lines are on, and only then.
  const log::Level level = log::max_level();
  log::set_max_level(log::Level::Debug);
  auto with = get_value_question_parts(dest, record.key, 2, last);
  auto without = get_value_question_parts(dest, record.key, 2, nullptr);
  log::set_max_level(log::Level::Info);
  auto quiet = get_value_question_parts(dest, record.key, 2, last);
  log::set_max_level(level);
  ASSERT_TRUE(with && without && quiet);
  auto fields = [](const DhtQuestionParts& p) { return std::get<RPCOperationGetValueQ>(p.detail.value).fields(); };
  auto context = [](const DhtQuestionParts& p) { return std::get<ValidateGetValueContext>(p.context->value); };
  EXPECT_FALSE(fields(*with).want_descriptor);
  EXPECT_TRUE(fields(*without).want_descriptor);
  EXPECT_EQ(context(*with).descriptor_mode.held(), last.get());
  EXPECT_EQ(context(*without).descriptor_mode.held(), nullptr);
  EXPECT_EQ(context(*with).subkey, 2u);
  EXPECT_EQ(context(*with).opaque_record_key, record.key);
  const std::string prefix = "GetValueQ(" + record.key.to_string() + " #2";
  EXPECT_EQ(with->debug_text, prefix + ") => " + dest.debug_text());
  EXPECT_EQ(without->debug_text, prefix + "+wantdesc) => " + dest.debug_text());
  EXPECT_EQ(quiet->debug_text, "");
  EXPECT_FALSE(fields(*quiet).want_descriptor);

  // What the node receives.
  std::vector<bool> received;
  s().hostile_front().set_script([&](const RPCMessage& msg) -> std::optional<RPCAnswer> {
    const auto& q = std::get<RPCOperationGetValueQ>(msg.operation.kind().as_question()->detail().value);
    received.push_back(q.fields().want_descriptor);
    return RPCAnswer(RPCAnswerDetail{*RPCOperationGetValueA::create(true, std::nullopt, {}, std::nullopt)});
  });
  std::vector<std::string> lines;
  {
    log::ScopedCapture capture;
    for (const SharedSignedValueDescriptor& d : {last, SharedSignedValueDescriptor{}}) {
      const auto got = s().cores().run(rpc_call_get_value(asker().rpc(), dest, record.key, 0, d));
      ASSERT_EQ(outcome(got), "Value");
      EXPECT_TRUE(got->value().answer.accepted);
    }
    for (const auto& r : capture->matching(log::Level::Debug, kDhtLog))
      if (r.message.starts_with("OUT ") || r.message.starts_with("Peers: ")) lines.push_back(r.message);
  }
  EXPECT_EQ(received, (std::vector<bool>{false, true}));
  const std::string key_text = record.key.to_string();
  const std::string answered = "OUT <== GetValueA(" + key_text + " #0 +accept peers=0) <= " + dest.debug_text();
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "OUT ==> GetValueQ(" + key_text + " #0) => " + dest.debug_text(), answered, "Peers: []",
                "OUT ==> GetValueQ(" + key_text + " #0+wantdesc) => " + dest.debug_text(), answered, "Peers: []"}));

  // A private route fails before anything is sent.
  const auto route = std::make_shared<const PrivateRoute>(
      PrivateRoute{PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 3))),
                   PrivateRouteHops{PrivateRouteHops::Empty{}}});
  const auto routed = s().cores().run(rpc_call_get_value(
      asker().rpc(), Destination::private_route(route, SafetySelection::unsafe()), record.key, 0, nullptr));
  EXPECT_EQ(outcome(routed), "[RPCError: Internal(Never send get value requests over private routes)]");
  EXPECT_EQ(received.size(), 2u);
  s().hostile_front().set_script({});
}

TEST_F(GetValueOnSim, ReturnedPeersMustBeNoFartherThanTheAskedNode) {
  const SharedPeerInfo target_info = server().published_peer_info();
  const SharedPeerInfo other_info = asker().published_peer_info();
  ASSERT_TRUE(target_info && other_info);
  // The asked node's own node info under an id of another kind only.
  const SharedPeerInfo kindless = std::make_shared<const PeerInfo>(
      RoutingDomain::PublicInternet,
      NodeIdGroup::typed_group_from_value(NodeId(kOtherKind, BareNodeId(std::vector<uint8_t>(32, 0x42)))),
      target_info->node_info(), std::vector<uint8_t>{}, std::vector<Signature>{});
  struct Row {
    const char* name;
    OpaqueRecordKey key;
    PeerList peers;
    std::string outcome;
  };
  const Row rows[] = {
      {"empty", key_of_kind(kCryptoKindLMK0, 0x5a), {}, "Value"},
      {"equal distance", key_of_kind(kCryptoKindLMK0, 0x5a), {target_info}, "Value"},
      // At the asked node's own id nothing is closer than the asked node.
      {"one farther",
       key_at(server().node_id()),
       {target_info, other_info},
       "InvalidMessage(non-closer peers returned)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    s().hostile_front().set_script([&](const RPCMessage&) -> std::optional<RPCAnswer> {
      return RPCAnswer(RPCAnswerDetail{*RPCOperationGetValueA::create(false, std::nullopt, row.peers, std::nullopt)});
    });
    const auto got = s().cores().run(rpc_call_get_value(asker().rpc(), to(asker(), server()), row.key, 0, nullptr));
    EXPECT_EQ(outcome(got), row.outcome);
  }
  s().hostile_front().set_script({});

  // A peer info without an id of the key's kind cannot come off the wire
  // (its answer is refused before it reaches the question, and the sender
  // with it), so the question's check of the peers is asked directly.
  const NetworkResult<void> kindless_checked =
      dht_check_peers_closer(server().node_id(), key_of_kind(kCryptoKindLMK0, 0x5a), {target_info, kindless});
  EXPECT_EQ(
      kindless_checked.to_string(),
      "InvalidMessage(missing cryptosystem in peers node ids: peers need to have a key with the same cryptosystem)");
}

// A descriptor made by another owner's key for the record asked for never
// reaches the call: the RPC layer refuses the answer, the question runs
// into its time-out and the shared state stays empty.
TEST_F(GetValueOnSim, AForeignDescriptorIsRefusedBeforeTheCall) {
  const DhtTestRecord record = s().make_record(asker(), 1);
  const KeyPair stranger = s().crypto_system(asker())->generate_keypair();
  auto signed_by_stranger =
      s().cores().run(SignedValueDescriptor::sign(stranger, record.descriptor.schema_data, s().crypto_system(asker())));
  ASSERT_TRUE(signed_by_stranger);
  ASSERT_NE(derive_record_key(*s().crypto_system(asker()), signed_by_stranger->owner, signed_by_stranger->schema_data),
            record.key);
  std::atomic<int> answered{0};
  s().hostile_front().set_script([&](const RPCMessage&) -> std::optional<RPCAnswer> {
    ++answered;
    return RPCAnswer(RPCAnswerDetail{*RPCOperationGetValueA::create(true, std::nullopt, {}, *signed_by_stranger)});
  });
  auto state = std::make_shared<GetFanoutState>();
  GetValueCallInputs inputs{
      asker().context(), state, record.key, 0, SafetySelection::unsafe(), RoutingDomain::PublicInternet, {}};
  const auto called = s().cores().run(outbound_get_value_call(inputs, node_ref(asker(), server())));
  s().hostile_front().set_script({});
  ASSERT_TRUE(called) << called.error().to_string();
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(called->disposition, D::Timeout);
  EXPECT_TRUE(called->peers.empty());
  EXPECT_FALSE(state->descriptor);
  EXPECT_FALSE(state->schema);
  EXPECT_FALSE(state->value);
}

// Last of its suite: the asker is detached for it.
TEST_F(GetValueOnSim, TheQuestionOfADetachedCoreIsNotStarted) {
  Destination dest = to(asker(), server());
  ASSERT_TRUE(s().cores().detach(asker()));
  const auto refused =
      s().cores().run(rpc_call_get_value(asker().rpc(), dest, key_of_kind(kCryptoKindLMK0, 1), 0, nullptr));
  EXPECT_EQ(outcome(refused), "[RPCError: TryAgain(not started up: Not started)]");
}

}  // namespace
}  // namespace lumerk::sim::rpc_get_value_test
