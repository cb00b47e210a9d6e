// Writing a subkey to other nodes: the per-node call judging scripted
// answers (a row per case of the descriptor rule and the judgement), and
// the whole fanout on twelve cores of the DHT scenario over lossy, slow
// links: consensus, a newer value held by one core, refusals that leave it
// exhausted, the known holders without "DHTV", the descriptor cache across
// writes, a hostile core among the closest, and the failures before
// anything is sent.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/storage_manager/fanout_context.h"
#include "lumerk_core/storage_manager/set_value/outbound_set_value.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/sleep.h"

namespace lumerk::sim::outbound_set_value_test {
namespace {

using namespace testing;
using D = FanoutCallDisposition;
using SetReply = RPCNetworkResult<Answer<SetValueAnswer>>;

constexpr std::size_t kNoDhtCore = 1;

SetReply reply(bool accepted, bool need_descriptor, std::optional<SignedValueData> value, PeerList peers) {
  return NetworkResult<Answer<SetValueAnswer>>::ok(
      Answer<SetValueAnswer>{AnswerContext{}, SetValueAnswer{accepted, need_descriptor, std::move(value), peers}});
}

RPCAnswer set_value_a(bool accepted, std::optional<SignedValueData> value) {
  return RPCAnswer(RPCAnswerDetail{*RPCOperationSetValueA::create(accepted, false, std::move(value), {})});
}

// What one core received: the sequence number and whether the descriptor
// came along, per SetValue question in order.
struct Received {
  std::optional<ValueSeqNum> seq;
  bool descriptor = false;
  OpaqueRecordKey key;
};

class OutboundSetValueOnSim : public DhtScenarioSuite<OutboundSetValueOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = 12;
    options.hostile = true;
    options.link.latency = std::chrono::milliseconds(10);
    options.link.jitter = std::chrono::milliseconds(50);
    options.link.loss = 0.02;
    options.adjust_config = [](std::size_t i, LumerkConfig& c) {
      if (i == kNoDhtCore) c.capabilities.disable.push_back(kDhtCapability);
    };
    return options;
  }

 protected:
  // Every core passes its questions through and notes them.
  void SetUp() override {
    for (std::size_t i = 0; i < s().cores().size(); ++i) script(i, {});
  }
  void TearDown() override {
    for (std::size_t i = 0; i < s().cores().size(); ++i) s().front(i).set_script({});
  }

  SimCore& asker() { return s().core(0); }
  std::size_t hostile_index() { return s().cores().size() - 1; }
  std::shared_ptr<StorageManager> sm() { return registry_component<StorageManager>(asker().context()); }

  // Core i notes each SetValue question, then answers with `answer` when
  // it gives one, else lets the question through.
  void script(std::size_t i, std::function<std::optional<RPCAnswer>(const SetValueQFields&)> answer) {
    s().front(i).set_script([this, i, answer](const RPCMessage& msg) -> std::optional<RPCAnswer> {
      const RPCQuestion* question = msg.operation.kind().as_question();
      if (!question) return std::nullopt;
      const auto* set = std::get_if<RPCOperationSetValueQ>(&question->detail().value);
      if (!set) return std::nullopt;
      {
        std::lock_guard lock(mutex_);
        received_[i].push_back(
            Received{set->fields().value.value_data.seq(), set->fields().descriptor.has_value(), set->fields().key});
      }
      return answer ? answer(set->fields()) : std::nullopt;
    });
  }
  std::map<std::size_t, std::vector<Received>> take_received() {
    std::lock_guard lock(mutex_);
    return std::exchange(received_, {});
  }

  // The cores offering "DHTV" but the asker, nearest to the key first.
  std::vector<std::size_t> candidates(const OpaqueRecordKey& key) {
    std::vector<std::size_t> out;
    for (std::size_t i = 1; i < s().cores().size(); ++i)
      if (i != kNoDhtCore) out.push_back(i);
    std::sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) {
      return hash_coordinate_distance(s().core(a).node_id().bytes(), key.bytes()) <
             hash_coordinate_distance(s().core(b).node_id().bytes(), key.bytes());
    });
    return out;
  }
  // A record whose nearest candidate is core `i` (among `among`, the
  // candidates when empty).
  DhtTestRecord record_nearest(std::size_t i, uint16_t subkeys, bool with_no_dht_core = false) {
    for (int tries = 0; tries < 400; ++tries) {
      DhtTestRecord record = s().make_record(asker(), subkeys);
      std::vector<std::size_t> order = candidates(record.key);
      if (with_no_dht_core) {
        order.push_back(kNoDhtCore);
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
          return hash_coordinate_distance(s().core(a).node_id().bytes(), record.key.bytes()) <
                 hash_coordinate_distance(s().core(b).node_id().bytes(), record.key.bytes());
        });
      }
      if (order.front() == i) return record;
    }
    ADD_FAILURE() << "no record near core " << i;
    return s().make_record(asker(), subkeys);
  }

  APIResult<OutboundSetValueResult> set(const DhtTestRecord& record, uint32_t subkey, const SignedValueData& value,
                                        std::optional<SignedValueDescriptor> descriptor = std::nullopt) {
    return s().cores().run(outbound_set_value(
        *sm(), record.key, subkey, SafetySelection::unsafe(), std::make_shared<const SignedValueData>(value),
        std::make_shared<const SignedValueDescriptor>(descriptor.value_or(record.descriptor))));
  }
  // What core i's remote store holds for the subkey.
  std::optional<SignedValueData> held(std::size_t i, const DhtTestRecord& record, uint32_t subkey) {
    std::optional<RemoteRecordStore> store =
        registry_component<StorageManager>(s().core(i).context())->remote_record_store();
    if (!store) return std::nullopt;
    auto got = s().cores().run(store->get_subkey(record.key, subkey, false));
    if (!got || !got->opt_value) return std::nullopt;
    return **got->opt_value;
  }
  std::size_t index_of(const NodeRef& node) {
    for (std::size_t i = 0; i < s().cores().size(); ++i)
      if (node.best_node_id() == s().core(i).node_id()) return i;
    return s().cores().size();
  }
  std::vector<std::size_t> indices(const std::vector<NodeRef>& nodes) {
    std::vector<std::size_t> out;
    for (const NodeRef& n : nodes) out.push_back(index_of(n));
    return out;
  }

  std::mutex mutex_;
  std::map<std::size_t, std::vector<Received>> received_;  // under mutex_
};

// --- the per-node call ---

// The question the call sends in a row: notes the descriptor flag, plays
// the row's answers in turn, and may install another fanout value while
// "in flight".
Awaitable<SetReply> scripted_question(std::shared_ptr<std::vector<bool>> sends,
                                      std::shared_ptr<std::vector<SetReply>> answers,
                                      std::shared_ptr<SetValueFanoutState> state,
                                      std::optional<SignedValueData> installed, bool send_descriptor) {
  sends->push_back(send_descriptor);
  if (installed) {
    std::lock_guard lock(state->mutex);
    state->current_value = std::make_shared<const SignedValueData>(*installed);
  }
  if (sends->size() > answers->size()) co_return err(RPCError::internal("asked once too often"));
  co_return (*answers)[sends->size() - 1];
}

TEST_F(OutboundSetValueOnSim, CallDescriptorRuleAndJudgement) {
  const DhtTestRecord record = s().make_record(asker(), 64);
  const KeyPair stranger = s().crypto_system(asker())->generate_keypair();
  auto value = [&](uint32_t seq, std::vector<uint8_t> data, std::optional<KeyPair> writer = std::nullopt) {
    return s().make_value(asker(), record, 0, seq, std::move(data), std::move(writer));
  };
  const SignedValueData v1 = value(1, {'a'});
  const SignedValueData v3 = value(3, {'a'});  // the value sent
  const SignedValueData v3b = value(3, {'b'});
  const SignedValueData v5 = value(5, {'a'});
  const SignedValueData v7 = value(7, {'a'});
  const SignedValueData wrong_writer = value(4, {'w'}, stranger);
  // 64 subkeys hold at most 16384 bytes each.
  const SignedValueData too_big = value(9, std::vector<uint8_t>(16385, 'x'));
  const PeerList peers{s().core(2).published_peer_info()};
  ASSERT_TRUE(peers[0]);
  SimCore& asked = s().core(3);
  const DescriptorCacheKey cache_key{record.key, asked.node_id()};

  struct Row {
    const char* name;
    bool cached;
    std::vector<SetReply> answers;
    std::vector<bool> sends;
    D disposition;
    bool peers_handed;
    uint32_t misses_after;  // 2 before
    bool cached_after;
    std::optional<SignedValueData> current_after;  // v3 when none
    std::string error_line;
    // Installed as the fanout's value while the question is out.
    std::optional<SignedValueData> meanwhile = std::nullopt;
    // The fanout's value (v3) is one a node returned, not the one offered.
    bool from_node = false;
  };
  const std::string node_text = node_ref(asker(), asked).to_string();
  const std::string sent_again = "Got 'need_descriptor' when descriptor was already sent: node=" + node_text +
                                 " record_key=" + record.key.to_string();
  const std::string not_accepting = "Got 'need_descriptor' from node that did not accept: node=" + node_text +
                                    " record_key=" + record.key.to_string();
  const Row rows[] = {
      {"time-out",
       false,
       {NetworkResult<Answer<SetValueAnswer>>::timeout()},
       {true},
       D::Timeout,
       false,
       2,
       false,
       {},
       ""},
      {"refused by the sender",
       false,
       {NetworkResult<Answer<SetValueAnswer>>::invalid_message("non-closer peers returned")},
       {true},
       D::Disqualified,
       false,
       2,
       false,
       {},
       ""},
      {"not accepted", false, {reply(false, false, v5, peers)}, {true}, D::Rejected, true, 3, false, {}, ""},
      {"not accepted, wants the descriptor",
       true,
       {reply(false, true, {}, peers)},
       {false},
       D::Rejected,
       true,
       3,
       true,
       {},
       not_accepting},
      {"first write accepted", false, {reply(true, false, {}, peers)}, {true}, D::Accepted, true, 0, true, {}, ""},
      {"known holder accepted", true, {reply(true, false, {}, peers)}, {false}, D::Accepted, true, 0, true, {}, ""},
      // Only the second answer is judged.
      {"wants the descriptor, then accepts",
       true,
       {reply(true, true, v7, {}), reply(true, false, {}, peers)},
       {false, true},
       D::Accepted,
       true,
       0,
       true,
       {},
       ""},
      {"wants it again after the resend",
       true,
       {reply(true, true, {}, {}), reply(true, true, {}, peers)},
       {false, true},
       D::Accepted,
       true,
       0,
       true,
       {},
       sent_again},
      {"wants it though it was sent",
       false,
       {reply(true, true, {}, peers)},
       {true},
       D::Accepted,
       true,
       0,
       true,
       {},
       sent_again},
      {"returned value of another writer",
       true,
       {reply(true, false, wrong_writer, peers)},
       {false},
       D::Disqualified,
       false,
       2,
       true,
       {},
       ""},
      {"returned value too big",
       true,
       {reply(true, false, too_big, peers)},
       {false},
       D::Disqualified,
       false,
       2,
       true,
       {},
       ""},
      {"returned the value sent",
       true,
       {reply(true, false, v3, peers)},
       {false},
       D::Disqualified,
       true,
       2,
       true,
       {},
       ""},
      {"returned older than sent",
       true,
       {reply(true, false, v1, peers)},
       {false},
       D::Disqualified,
       false,
       2,
       true,
       {},
       ""},
      {"older than the fanout's value",
       true,
       {reply(true, false, v5, peers)},
       {false},
       D::Stale,
       true,
       2,
       true,
       v7,
       "",
       v7},
      {"equal to the fanout's value",
       true,
       {reply(true, false, v5, peers)},
       {false},
       D::Accepted,
       true,
       2,
       true,
       v5,
       "",
       v5},
      {"newer", true, {reply(true, false, v5, peers)}, {false}, D::AcceptedNewerValue, true, 0, true, v5, ""},
      {"same number, other bytes",
       true,
       {reply(true, false, v3b, peers)},
       {false},
       D::AcceptedNewerValue,
       true,
       0,
       true,
       v3b,
       ""},
      // The first value of a number met stays: two nodes each keeping their
      // own would otherwise be asked in turn for ever.
      {"same number, other bytes than a node's value",
       true,
       {reply(true, false, v3b, peers)},
       {false},
       D::Stale,
       true,
       2,
       true,
       {},
       "",
       std::nullopt,
       true},
      {"newer than a node's value",
       true,
       {reply(true, false, v5, peers)},
       {false},
       D::AcceptedNewerValue,
       true,
       0,
       true,
       v5,
       "",
       std::nullopt,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DescriptorCache cache;
    if (row.cached) cache.insert(cache_key);
    auto state = std::make_shared<SetValueFanoutState>();
    state->current_value = std::make_shared<const SignedValueData>(v3);
    state->current_from_node = row.from_node;
    state->misses_since_set = 2;
    auto sends = std::make_shared<std::vector<bool>>();
    auto answers = std::make_shared<std::vector<SetReply>>(row.answers);
    SetValueCallInputs inputs{asker().context(),
                              record.key,
                              0,
                              RoutingDomain::PublicInternet,
                              SafetySelection::unsafe(),
                              DHTSchema::decode(record.descriptor.schema_data).value(),
                              std::make_shared<const SignedValueDescriptor>(record.descriptor),
                              &cache,
                              state,
                              [&](Destination, OpaqueRecordKey key, uint32_t subkey, SignedValueData sent,
                                  std::shared_ptr<const SignedValueDescriptor> descriptor, bool send_descriptor) {
                                EXPECT_EQ(key, record.key);
                                EXPECT_EQ(subkey, 0u);
                                EXPECT_EQ(sent, v3);
                                EXPECT_EQ(*descriptor, record.descriptor);
                                return scripted_question(sends, answers, state, row.meanwhile, send_descriptor);
                              }};
    std::vector<std::string> errors;
    RPCResult<FanoutCallOutput> called = err(RPCError::internal("not run"));
    {
      log::ScopedCapture capture;
      called = s().cores().run(set_value_call_routine(inputs)(node_ref(asker(), asked)));
      for (const auto& r : capture->matching(log::Level::Error, "network_result")) errors.push_back(r.message);
    }
    ASSERT_TRUE(called) << called.error().to_string();
    EXPECT_EQ(*sends, row.sends);
    EXPECT_EQ(called->disposition, row.disposition);
    EXPECT_EQ(called->peers.size(), row.peers_handed ? 1u : 0u);
    EXPECT_EQ(state->misses_since_set, row.misses_after);
    EXPECT_EQ(cache.keys(), row.cached_after ? DescriptorCacheList{cache_key} : DescriptorCacheList{});
    EXPECT_EQ(*state->current_value, row.current_after.value_or(v3));
    EXPECT_EQ(state->current_from_node, row.from_node || row.disposition == D::AcceptedNewerValue);
    EXPECT_EQ(errors, row.error_line.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.error_line});
  }

  // The question's own error fails the call and changes nothing.
  DescriptorCache cache;
  auto state = std::make_shared<SetValueFanoutState>();
  state->current_value = std::make_shared<const SignedValueData>(v3);
  SetValueCallInputs failing{
      asker().context(),
      record.key,
      0,
      RoutingDomain::PublicInternet,
      SafetySelection::unsafe(),
      DHTSchema::decode(record.descriptor.schema_data).value(),
      std::make_shared<const SignedValueDescriptor>(record.descriptor),
      &cache,
      state,
      [](Destination, OpaqueRecordKey, uint32_t, SignedValueData, std::shared_ptr<const SignedValueDescriptor>,
         bool) -> Awaitable<SetReply> { co_return err(RPCError::internal("boom")); }};
  const auto failed = s().cores().run(outbound_set_value_call(failing, node_ref(asker(), asked)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "[RPCError: Internal(boom)]");
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(state->misses_since_set, 0u);
}

// The call's look-up: a present pair becomes the most recently used one,
// so the next insert beyond the capacity drops another.
TEST(SetValueDescriptorCache, ALookUpMovesThePairToTheRecentEnd) {
  const OpaqueRecordKey key(kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32, 1)));
  auto pair = [&](uint8_t fill) {
    return DescriptorCacheKey{key, NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, fill)))};
  };
  DescriptorCache cache;
  cache.insert(pair(1));
  cache.insert(pair(2));
  EXPECT_TRUE(cache.touch(pair(1)));
  EXPECT_FALSE(cache.touch(pair(3)));
  EXPECT_EQ(cache.keys(), (DescriptorCacheList{pair(2), pair(1)}));
  for (uint64_t i = 0; i < DescriptorCache::kCapacity - 1; ++i) {
    std::vector<uint8_t> id(32, 0xee);
    id[0] = static_cast<uint8_t>(i >> 8);
    id[1] = static_cast<uint8_t>(i);
    cache.insert(DescriptorCacheKey{key, NodeId(kCryptoKindLMK0, BareNodeId(std::move(id)))});
  }
  EXPECT_EQ(cache.size(), DescriptorCache::kCapacity);
  EXPECT_FALSE(cache.touch(pair(2)));
  EXPECT_TRUE(cache.touch(pair(1)));
}

// Two calls out with the same value get the same newer one back: the
// first to judge installs it, the other finds it already there.
TEST_F(OutboundSetValueOnSim, TwoCallsGettingTheSameNewerValue) {
  using namespace boost::asio::experimental::awaitable_operators;
  const DhtTestRecord record = s().make_record(asker(), 1);
  const SignedValueData v3 = s().make_value(asker(), record, 0, 3, {'a'});
  const SignedValueData v5 = s().make_value(asker(), record, 0, 5, {'b'});
  DescriptorCache cache;
  auto state = std::make_shared<SetValueFanoutState>();
  state->current_value = std::make_shared<const SignedValueData>(v3);
  auto answered_after = [&](uint32_t ms) {
    return [&, ms](Destination, OpaqueRecordKey, uint32_t, SignedValueData sent,
                   std::shared_ptr<const SignedValueDescriptor>, bool) -> Awaitable<SetReply> {
      EXPECT_EQ(sent, v3);
      co_await lumerk::sleep(ms);
      co_return reply(true, false, v5, {});
    };
  };
  auto inputs = [&](SetValueQuestion q) {
    return SetValueCallInputs{asker().context(),
                              record.key,
                              0,
                              RoutingDomain::PublicInternet,
                              SafetySelection::unsafe(),
                              DHTSchema::decode(record.descriptor.schema_data).value(),
                              std::make_shared<const SignedValueDescriptor>(record.descriptor),
                              &cache,
                              state,
                              std::move(q)};
  };
  auto first = outbound_set_value_call(inputs(answered_after(10)), node_ref(asker(), s().core(2)));
  auto second = outbound_set_value_call(inputs(answered_after(30)), node_ref(asker(), s().core(3)));
  auto both = s().cores().run(
      [](auto a, auto b) -> Awaitable<std::tuple<RPCResult<FanoutCallOutput>, RPCResult<FanoutCallOutput>>> {
        co_return co_await (std::move(a) && std::move(b));
      }(std::move(first), std::move(second)));
  ASSERT_TRUE(std::get<0>(both) && std::get<1>(both));
  EXPECT_EQ(std::get<0>(both)->disposition, D::AcceptedNewerValue);
  EXPECT_EQ(std::get<1>(both)->disposition, D::Accepted);
  EXPECT_EQ(*state->current_value, v5);
  EXPECT_EQ(set_value_check_done(FanoutResult{}), FanoutVerdict::NotDone);
  for (FanoutResultKind kind : {FanoutResultKind::Timeout, FanoutResultKind::Consensus, FanoutResultKind::Exhausted})
    EXPECT_EQ(set_value_check_done(FanoutResult{kind, {}, {}}), FanoutVerdict::DoneStopLanes);
}

// --- the fanout ---

// Five of the ten closest accept and the fanout ends, while the question
// to the nearest core, whose answers are lost, is still out. A later
// write of another subkey leaves the descriptor out for the nodes that
// took the first.
TEST_F(OutboundSetValueOnSim, ConsensusWithoutWaitingAndTheDescriptorOnlyOnce) {
  const DhtTestRecord record = record_nearest(hostile_index(), 2);
  const SignedValueData value = s().make_value(asker(), record, 0, 1, {'v'});
  // Its answers never come back.
  const LinkParams link = s().cores().net().link(s().hostile().host(), asker().host());
  LinkParams lost = link;
  lost.loss = 1.0;
  s().cores().net().set_link(s().hostile().host(), asker().host(), lost);
  const Timestamp started = monotonic_timestamp();
  const auto result = set(record, 0, value);
  const Timestamp took = monotonic_timestamp() - started;
  s().cores().net().set_link(s().hostile().host(), asker().host(), link);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->fanout_result.kind, FanoutResultKind::Consensus);
  EXPECT_EQ(result->fanout_result.consensus_nodes.size(), 5u);
  EXPECT_EQ(*result->signed_value_data, value);
  EXPECT_LT(took, uint64_t{internal_config().network.rpc.timeout_ms} * 1000);
  std::map<std::size_t, std::vector<Received>> first = take_received();
  EXPECT_FALSE(first[hostile_index()].empty());
  for (std::size_t i : indices(result->fanout_result.consensus_nodes)) {
    SCOPED_TRACE(i);
    EXPECT_NE(i, hostile_index());
    EXPECT_EQ(held(i, record, 0), value);
    ASSERT_FALSE(first[i].empty());
    EXPECT_TRUE(first[i].front().descriptor);
  }

  const DescriptorCacheList cached = sm()->descriptor_cache().keys();
  auto is_cached = [&](std::size_t i) {
    return std::find(cached.begin(), cached.end(), DescriptorCacheKey{record.key, s().core(i).node_id()}) !=
           cached.end();
  };
  for (std::size_t i : indices(result->fanout_result.consensus_nodes)) EXPECT_TRUE(is_cached(i)) << i;

  const SignedValueData other = s().make_value(asker(), record, 1, 1, {'w'});
  const auto again = set(record, 1, other);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->fanout_result.kind, FanoutResultKind::Consensus);
  std::size_t without = 0;
  for (const auto& [i, questions] : take_received()) {
    if (!is_cached(i)) continue;
    for (const Received& q : questions) {
      EXPECT_FALSE(q.descriptor) << i;
      ++without;
    }
  }
  EXPECT_GE(without, 1u);
}

// The seventh nearest holds a newer value; the two nearest refuse, so the
// four that took the older value are still short of consensus when it
// answers, and are asked again with the newer one. The links are set for
// that order, lossless: the four answer at once, the holder after them,
// every farther core later still, so none of those can be the fifth
// acceptance of the older value before the holder's answer.
TEST_F(OutboundSetValueOnSim, ANewerValueHeldByOneCoreWins) {
  DhtTestRecord record = s().make_record(asker(), 1);
  std::vector<std::size_t> order = candidates(record.key);
  for (int i = 0; i < 200 && order[6] == hostile_index(); ++i) {
    record = s().make_record(asker(), 1);
    order = candidates(record.key);
  }
  const std::size_t holder = order[6];
  std::vector<std::pair<std::size_t, std::pair<LinkParams, LinkParams>>> saved;
  for (std::size_t at = 2; at < order.size(); ++at) {
    const std::size_t i = order[at];
    saved.push_back({i,
                     {s().cores().net().link(asker().host(), s().core(i).host()),
                      s().cores().net().link(s().core(i).host(), asker().host())}});
    LinkParams link;
    link.latency = std::chrono::milliseconds(at < 6 ? 1 : at == 6 ? 40 : 300);
    link.jitter = std::chrono::milliseconds(0);
    link.loss = 0;
    s().cores().net().set_link(asker().host(), s().core(i).host(), link);
    s().cores().net().set_link(s().core(i).host(), asker().host(), link);
  }
  const SignedValueData older = s().make_value(asker(), record, 0, 1, {'o'});
  const SignedValueData newer = s().make_value(asker(), record, 0, 5, {'n'});
  ASSERT_TRUE(s().store_record(s().core(holder), record, {{0, newer}}));
  for (std::size_t i : {order[0], order[1]}) script(i, [](const SetValueQFields&) { return set_value_a(false, {}); });

  const auto result = set(record, 0, older);
  for (const auto& [i, links] : saved) {
    s().cores().net().set_link(asker().host(), s().core(i).host(), links.first);
    s().cores().net().set_link(s().core(i).host(), asker().host(), links.second);
  }
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->fanout_result.kind, FanoutResultKind::Consensus);
  EXPECT_EQ(*result->signed_value_data, newer);
  const std::vector<std::size_t> consensus = indices(result->fanout_result.consensus_nodes);
  EXPECT_NE(std::find(consensus.begin(), consensus.end(), holder), consensus.end());
  // A node asked with the older value and then with the newer one holds
  // the newer one.
  std::size_t asked_again = 0;
  for (const auto& [i, questions] : take_received()) {
    const auto first_older =
        std::find_if(questions.begin(), questions.end(), [](const Received& q) { return q.seq == 1u; });
    if (first_older == questions.end()) continue;
    if (std::none_of(first_older, questions.end(), [](const Received& q) { return q.seq == 5u; })) continue;
    ++asked_again;
    EXPECT_EQ(held(i, record, 0), newer) << i;
  }
  EXPECT_GE(asked_again, 1u);
}

// Two values of one sequence number on the network, as a crashed writer's
// value in flight and a rival write of the same number leave it: the
// nearer candidates hold one or the other in turn, the two farthest none
// (a node keeps what it holds against another value of its number). A
// write of that number, or of a lower one, meets both: the first met
// becomes the fanout's value and the other is stale, so the fanout ends on
// one of the two with consensus nodes that hold it. (Taking whichever
// came last, it ended on the order of the answers, with nodes holding the
// other value counted as its consensus.)
TEST_F(OutboundSetValueOnSim, TwoValuesOfOneNumberOnTheNetworkSettleOnTheFirstMet) {
  const uint32_t limit_ms = 6 * internal_config().network.dht.set_value_timeout_ms;
  for (const uint32_t offered_seq : {5u, 3u}) {
    SCOPED_TRACE("offered at seq " + std::to_string(offered_seq));
    const DhtTestRecord record = s().make_record(asker(), 1);
    const std::vector<std::size_t> order = candidates(record.key);
    ASSERT_EQ(order.size(), 10u);
    const SignedValueData one = s().make_value(asker(), record, 0, 5, {'1'});
    const SignedValueData other = s().make_value(asker(), record, 0, 5, {'2'});
    for (std::size_t at = 0; at < 8; ++at)
      ASSERT_TRUE(s().store_record(s().core(order[at]), record, {{0, at % 2 == 0 ? one : other}}));
    const SignedValueData offered = s().make_value(asker(), record, 0, offered_seq, {'c'});

    const std::optional<APIResult<OutboundSetValueResult>> result =
        s().cores().run([&]() -> Awaitable<std::optional<APIResult<OutboundSetValueResult>>> {
          auto setting = outbound_set_value(*sm(), record.key, 0, SafetySelection::unsafe(),
                                            std::make_shared<const SignedValueData>(offered),
                                            std::make_shared<const SignedValueDescriptor>(record.descriptor));
          auto raced = co_await race_first(std::move(setting), lumerk::sleep(limit_ms));
          std::optional<APIResult<OutboundSetValueResult>> out;
          if (raced) out.emplace(std::move(*raced));
          co_return out;
        }());
    ASSERT_TRUE(result) << "the fanout did not end within " << limit_ms << " ms";
    ASSERT_TRUE(*result) << (*result).error().to_string();
    const OutboundSetValueResult& set = **result;
    EXPECT_NE(set.fanout_result.kind, FanoutResultKind::Incomplete);
    const SignedValueData& settled = *set.signed_value_data;
    EXPECT_TRUE(settled == one || settled == other) << settled.value_data.debug_text();
    EXPECT_GE(set.fanout_result.consensus_nodes.size(), 3u);
    for (std::size_t i : indices(set.fanout_result.consensus_nodes)) EXPECT_EQ(held(i, record, 0), settled) << i;
  }
}

// Six of the ten closest refuse, spread so that no run of five refusals
// cuts the queue short: four places are left, and the fanout ends
// Exhausted with the four that took the value.
TEST_F(OutboundSetValueOnSim, SixRefusalsAmongTheClosestExhaust) {
  const DhtTestRecord record = s().make_record(asker(), 1);
  const std::vector<std::size_t> order = candidates(record.key);
  ASSERT_EQ(order.size(), 10u);
  for (std::size_t at : {0, 2, 4, 6, 8, 9})
    script(order[at], [](const SetValueQFields&) { return set_value_a(false, {}); });
  const SignedValueData value = s().make_value(asker(), record, 0, 1, {'x'});
  const auto result = set(record, 0, value);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->fanout_result.kind, FanoutResultKind::Exhausted);
  EXPECT_LE(result->fanout_result.consensus_nodes.size(), 4u);
  EXPECT_EQ(*result->signed_value_data, value);
}

// A known holder of the record without "DHTV", nearer than every other
// core, is never asked.
TEST_F(OutboundSetValueOnSim, KnownHoldersWithoutDhtvAreNotAsked) {
  const DhtTestRecord record = record_nearest(kNoDhtCore, 1, true);
  ASSERT_TRUE(s().store_record(asker(), record, {}, false));
  LocalRecordStore store = *sm()->local_record_store();
  ASSERT_TRUE(store.with_record_mut(record.key, [&](LocalRecord& r) {
    for (std::size_t i : {kNoDhtCore, std::size_t{2}})
      r.detail.nodes.emplace(s().core(i).node_id(), PerNodeRecordDetail{});
  }));
  auto known = fanout_context_for_record(*sm(), record.key);
  ASSERT_TRUE(known && *known);
  ASSERT_EQ((*known)->size(), 2u);

  const SignedValueData value = s().make_value(asker(), record, 0, 1, {'k'});
  const auto result = set(record, 0, value);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->fanout_result.kind, FanoutResultKind::Consensus);
  std::map<std::size_t, std::vector<Received>> received = take_received();
  EXPECT_TRUE(received[kNoDhtCore].empty());
}

// The hostile core, nearest to the record, answers with a value that
// would win if it were believed.
// A lying core, nearest to the record, answers with a value that would
// win if it were believed. The asker punishes a core whose answer does not
// verify, so each case has its own liar: the scenario's hostile core first,
// honest cores scripted to lie after it.
TEST_F(OutboundSetValueOnSim, AHostileCoreNeverSetsTheValue) {
  struct Row {
    const char* name;
    std::size_t liar;
    std::function<SignedValueData(const DhtTestRecord&, const SignedValueData&)> forge;
  };
  const Row rows[] = {
      {"forged signature", hostile_index(),
       [&](const DhtTestRecord& r, const SignedValueData&) {
         return DhtScenario::forged_signature(s().make_value(asker(), r, 0, 9, {'f'}));
       }},
      {"oversize", hostile_index() - 1,
       [&](const DhtTestRecord& r, const SignedValueData&) {
         return s().make_value(asker(), r, 0, 9, std::vector<uint8_t>(16385, 'o'));
       }},
      {"lying sequence number", hostile_index() - 2,
       [](const DhtTestRecord&, const SignedValueData& honest) { return DhtScenario::lying_seq(honest, 9); }},
      {"equal number, other bytes, bad signature", hostile_index() - 3,
       [](const DhtTestRecord&, const SignedValueData& honest) {
         auto blob = EncryptedValueData::create(honest.value_data.seq(), std::vector<uint8_t>{'z'},
                                                honest.value_data.writer(), std::nullopt);
         return SignedValueData{*blob, honest.signature};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const DhtTestRecord record = record_nearest(row.liar, 64);
    const SignedValueData honest = s().make_value(asker(), record, 0, 3, {'h'});
    const SignedValueData forged = row.forge(record, honest);
    script(row.liar, [&](const SetValueQFields&) { return set_value_a(true, forged); });
    // The liar's link is fast and lossless: its question and its lie arrive
    // before the fanout can end on the honest answers.
    const std::pair<LinkParams, LinkParams> saved{s().cores().net().link(asker().host(), s().core(row.liar).host()),
                                                  s().cores().net().link(s().core(row.liar).host(), asker().host())};
    const LinkParams direct{std::chrono::milliseconds(1), std::chrono::milliseconds(0), 0};
    s().cores().net().set_link(asker().host(), s().core(row.liar).host(), direct);
    s().cores().net().set_link(s().core(row.liar).host(), asker().host(), direct);
    const auto result = set(record, 0, honest);
    s().cores().net().set_link(asker().host(), s().core(row.liar).host(), saved.first);
    s().cores().net().set_link(s().core(row.liar).host(), asker().host(), saved.second);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->fanout_result.kind, FanoutResultKind::Consensus);
    EXPECT_EQ(*result->signed_value_data, honest);
    EXPECT_FALSE(take_received()[row.liar].empty());
    for (std::size_t i = 1; i < s().cores().size(); ++i) {
      if (i == row.liar) continue;
      const std::optional<SignedValueData> kept = held(i, record, 0);
      if (kept) EXPECT_EQ(*kept, honest) << i;
    }
    for (std::size_t i : indices(result->fanout_result.consensus_nodes)) EXPECT_NE(i, row.liar);
    script(row.liar, {});
  }
}

TEST_F(OutboundSetValueOnSim, FailuresBeforeAnythingIsSent) {
  const DhtTestRecord record = s().make_record(asker(), 1);
  const SignedValueData value = s().make_value(asker(), record, 0, 1, {'n'});
  const SignedValueDescriptor undecodable{record.descriptor.owner, {1, 2, 3}, record.descriptor.signature};
  const auto bad_schema = set(record, 0, value, undecodable);
  ASSERT_FALSE(bad_schema);
  EXPECT_EQ(bad_schema.error(), DHTSchema::decode(undecodable.schema_data).error());

  std::optional<LocalRecordStore> kept = sm()->with_inner(
      [](StorageManagerInner& inner) { return std::exchange(inner.local_record_store, std::nullopt); });
  const auto no_store = set(record, 0, value);
  sm()->with_inner([&](StorageManagerInner& inner) { inner.local_record_store = std::move(kept); });
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error(), LumerkAPIError::not_initialized());
  // Questions of earlier tests' fanouts may still arrive; none names this
  // record.
  for (const auto& [i, questions] : take_received())
    for (const Received& q : questions) EXPECT_NE(q.key, record.key) << i;
}

}  // namespace
}  // namespace lumerk::sim::outbound_set_value_test
