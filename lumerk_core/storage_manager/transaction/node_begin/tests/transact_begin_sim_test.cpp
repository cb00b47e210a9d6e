// Beginning a record's transaction on the network, on twelve cores of the
// DHT scenario over slow, lossy links: the per-node call judging scripted
// answers (the descriptor modes and their one retry, every outcome, the
// routes kept, the cache, the registration), three accepting nodes merging
// their numbers, and whole begin fanouts against the cores' own
// transaction servers, with the hostile core's forged descriptors and
// extra numbers, and without a local copy of the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/transact_client.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_take.h"
#include "lumerk_core/storage_manager/tests/storage_manager_scenario_suite.h"
#include "lumerk_core/storage_manager/transaction/node_begin/outbound_transact_begin.h"
#include "lumerk_tools/log.h"

namespace lumerk::sim::transact_begin_sim_test {
namespace {

using namespace testing;
using D = FanoutCallDisposition;
using BeginReply = RPCNetworkResult<Answer<TransactBeginAnswer>>;
using Source = TransactBeginDescriptor::Source;

constexpr std::size_t kCores = 12;
constexpr std::optional<ValueSeqNum> kNo = std::nullopt;

// A route record that only counts its holders.
class HeldRoute final : public AllocatedRouteRecord {
 public:
  std::vector<NodeId> hop_node_ids() const override { return {}; }
  void record_send_failed(bool) override {}
  void record_sent(bool, Timestamp, ByteCount) override {}
};

RouteId route_id(uint8_t n) { return RouteId(kCryptoKindLMK0, BareRouteId(std::vector<uint8_t>(32, n))); }

// An answer as the question hands it over, come back over a safety route
// of `route` when given.
BeginReply reply(bool accepted, std::optional<uint64_t> id, SeqList seqs, std::optional<TransactBeginDescriptor> d,
                 PeerList peers, Timestamp expiration = 0, std::shared_ptr<HeldRoute> route = nullptr) {
  AnswerContext context;
  if (route)
    context.reply_context.opt_safety_route_ref =
        AllocatedRouteRef{route_id(7), PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 7))), route};
  return NetworkResult<Answer<TransactBeginAnswer>>::ok(Answer<TransactBeginAnswer>{
      std::move(context),
      TransactBeginAnswer{accepted, id, expiration, std::move(seqs), std::move(peers), std::move(d)}});
}

std::string mode_name(const TransactDescriptorMode& mode) {
  if (mode.wants()) return "want";
  return mode.sends() ? "send" : "have";
}

RPCAnswer begin_a(std::optional<SignedValueDescriptor> descriptor, uint64_t id, SeqList seqs) {
  return RPCAnswer(RPCAnswerDetail{
      *RPCOperationTransactBeginA::create(true, false, std::move(descriptor), id, 10'000'000, std::move(seqs), {})});
}

class TransactBeginOnSim : public StorageManagerScenarioSuite<TransactBeginOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = kCores;
    options.hostile = true;
    return options;
  }

 protected:
  void TearDown() override { s().hostile_front().set_script({}); }

  std::size_t hostile_index() { return kCores - 1; }

  // A transaction of `at` over the record, its begin parameters.
  SharedOutboundTransactBeginParams transaction(const SimCore& at, const DhtTestRecord& record, std::size_t required,
                                                SafetySelection safety = SafetySelection::unsafe()) {
    const RecordKey key(record.key.kind(), BareRecordKey{record.key.value(), std::nullopt});
    return sm(at)->with_inner([&](StorageManagerInner& inner) {
      OutboundTransactionManager& manager = inner.outbound_transaction_manager;
      std::vector<OutboundTransactionRecordParams> records{
          OutboundTransactionRecordParams{key, record.owner, required, 1, std::move(safety), nullptr}};
      const OutboundTransactionHandle handle =
          manager.new_transaction(std::move(records), OutboundTransactionKind::Foreground).value();
      return manager.prepare_transact_begin_params(handle).value().front();
    });
  }
  void drop(const SimCore& at, const SharedOutboundTransactBeginParams& params) {
    sm(at)->with_inner([&](StorageManagerInner& inner) {
      std::optional<OutboundTransactionState> state =
          inner.outbound_transaction_manager.drop_transaction(params->transaction_handle);
      if (state) EXPECT_TRUE(outbound_transaction_take(std::move(*state)).empty());
    });
  }
  // The node transactions `at` holds for the transaction's record.
  std::vector<NodeTransaction> node_transactions(const SimCore& at, const SharedOutboundTransactBeginParams& params) {
    return sm(at)->with_inner([&](StorageManagerInner& inner) {
      std::vector<NodeTransaction> out;
      auto state = inner.outbound_transaction_manager.transaction_state_lookup(params->transaction_handle);
      if (!state) return out;
      const OutboundTransactionRecordState* record = (*state)->record_state(params->record_params.opaque_record_key());
      if (!record) return out;
      for (const auto& [id, node] : record->node_transactions_by_id) out.push_back(node);
      return out;
    });
  }
  bool has_node_transaction_of(const std::vector<NodeTransaction>& nodes, const SimCore& core) {
    return std::any_of(nodes.begin(), nodes.end(),
                       [&](const NodeTransaction& n) { return n.rnxid.node_id == core.node_id(); });
  }

  // A record whose nearest core (but `asker`) is the hostile one.
  DhtTestRecord record_near_hostile(const SimCore& asker, std::size_t asker_index, uint16_t subkeys) {
    for (int tries = 0; tries < 400; ++tries) {
      DhtTestRecord record = s().make_record(asker, subkeys);
      if (closest_cores(s(), record.key, 1, {asker_index}).front() == hostile_index()) return record;
    }
    ADD_FAILURE() << "no record near the hostile core";
    return s().make_record(asker, subkeys);
  }
  // Puts the record with `values` on the `count` honest cores nearest to
  // it (neither `asker` nor the hostile core).
  void hold_on_nearest(const DhtTestRecord& record, std::size_t asker_index, std::size_t count,
                       const std::vector<std::pair<uint32_t, SignedValueData>>& values) {
    for (std::size_t i : closest_cores(s(), record.key, count, {asker_index, hostile_index()}))
      ASSERT_TRUE(s().store_record(s().core(i), record, values));
  }

  // What a begin with the hostile core answering every TransactBegin with
  // `answer` came to: the result, how often the hostile core was asked,
  // and whether a debug line of `target` starting with `line_start` showed
  // how the asker turned the answer down. The hostile core's answers reach
  // the asker before any honest core's, so that they are judged before the
  // fanout is done.
  struct HostileBegin {
    APIResult<OutboundTransactBeginResult> result = err(LumerkAPIError::internal("not run"));
    int asked = 0;
    bool turned_down = false;
  };
  HostileBegin begin_beside_hostile(SimCore& asker, const SharedOutboundTransactBeginParams& params, RPCAnswer answer,
                                    std::string_view target, std::string_view line_start) {
    HostileBegin out;
    s().hostile_front().set_script([&](const RPCMessage& msg) -> std::optional<RPCAnswer> {
      const RPCQuestion* q = msg.operation.kind().as_question();
      if (!q || !std::get_if<RPCOperationTransactBeginQ>(&q->detail().value)) return std::nullopt;
      ++out.asked;
      return answer;
    });
    auto& net = s().cores().net();
    const LinkParams to = net.link(asker.host(), s().hostile().host());
    const LinkParams from = net.link(s().hostile().host(), asker.host());
    LinkParams fast;
    fast.latency = std::chrono::milliseconds(1);
    net.set_link(asker.host(), s().hostile().host(), fast);
    net.set_link(s().hostile().host(), asker.host(), fast);
    {
      log::ScopedCapture capture;
      out.result = begin(asker, params);
      for (const auto& r : capture->matching(log::Level::Debug, target))
        out.turned_down = out.turned_down || r.message.starts_with(line_start);
    }
    net.set_link(asker.host(), s().hostile().host(), to);
    net.set_link(s().hostile().host(), asker.host(), from);
    s().hostile_front().set_script({});
    return out;
  }

  APIResult<OutboundTransactBeginResult> begin(const SimCore& at, const SharedOutboundTransactBeginParams& params) {
    return s().cores().run(outbound_transact_begin(sm(at), params));
  }
};

// --- the per-node call ---

TEST_F(TransactBeginOnSim, CallModesOutcomesRoutesAndRegistration) {
  SimCore& asker = s().core(0);
  SimCore& asked = s().core(3);
  const DhtTestRecord record = s().make_record(asker, 3);
  const auto descriptor = std::make_shared<const SignedValueDescriptor>(record.descriptor);
  auto bad_schema = std::make_shared<SignedValueDescriptor>(record.descriptor);
  bad_schema->schema_data = {0x00};
  const TransactBeginDescriptor returned{descriptor, Source::Returned};
  const TransactBeginDescriptor own{descriptor, Source::Own};
  const PeerList peers{s().core(2).published_peer_info()};
  ASSERT_TRUE(peers[0]);
  const SeqList seqs{4, kNo, 2};
  const DescriptorCacheKey cache_key{record.key, asked.node_id()};
  const std::string node_text = node_ref(asker, asked).to_string();
  const std::string sent_again = "Got 'need_descriptor' when descriptor was already sent: node=" + node_text +
                                 " record_key=" + record.key.to_string();
  auto route = std::make_shared<HeldRoute>();
  // Accepted; needing the descriptor; not accepted; every answer over the
  // route.
  auto accepts = [&](std::optional<TransactBeginDescriptor> d = std::nullopt, SeqList numbers = {4, kNo, 2},
                     Timestamp expiration = 9'000'000'000) {
    return reply(true, 42, std::move(numbers), d ? d : std::optional(own), peers, expiration, route);
  };
  const BeginReply needs = reply(true, std::nullopt, seqs, std::nullopt, peers, 0, route);
  const BeginReply needs_with_id = reply(true, 42, seqs, std::nullopt, peers, 0, route);
  const std::string missed = "TransactBegin missed, fanout call returned peers 1";
  const std::string no_id = "TransactBegin accepted but returned no transaction id, try again later";
  const std::string no_record = "TransactBegin record did not exist, fanout call returned peers 1";
  const std::string done = "TransactBegin fanout call returned peers 1";

  enum class Start { Known, Unknown, BadSchema };
  struct Row {
    const char* name;
    Start start;
    bool cached;
    std::vector<BeginReply> answers;
    std::vector<std::string> modes;
    D disposition;
    bool peers_handed;
    bool cached_after;
    bool registered;
    std::string line;
    std::string error_line = "";
  };
  const Row rows[] = {
      {"time-out",
       Start::Known,
       false,
       {NetworkResult<Answer<TransactBeginAnswer>>::timeout()},
       {"send"},
       D::Timeout,
       false,
       false,
       false,
       ""},
      {"refused by the question",
       Start::Known,
       false,
       {NetworkResult<Answer<TransactBeginAnswer>>::invalid_message("non-closer peers returned")},
       {"send"},
       D::Disqualified,
       false,
       false,
       false,
       ""},
      {"not accepted",
       Start::Known,
       true,
       {reply(false, std::nullopt, {}, std::nullopt, peers, 0, route)},
       {"have"},
       D::Rejected,
       true,
       true,
       false,
       missed},
      {"accepted without an id",
       Start::Known,
       false,
       {reply(true, std::nullopt, seqs, own, peers, 0, route)},
       {"send"},
       D::Rejected,
       true,
       false,
       false,
       no_id},
      {"a node not known to hold it accepts",
       Start::Known,
       false,
       {accepts()},
       {"send"},
       D::Accepted,
       true,
       true,
       true,
       done},
      {"a known holder accepts", Start::Known, true, {accepts()}, {"have"}, D::Accepted, true, true, true, done},
      {"a known holder asks for it, then accepts",
       Start::Known,
       true,
       {needs, accepts()},
       {"have", "send"},
       D::Accepted,
       true,
       true,
       true,
       done},
      {"asks again after the resend",
       Start::Known,
       true,
       {needs, needs},
       {"have", "send"},
       D::Rejected,
       true,
       true,
       false,
       no_id,
       sent_again},
      {"asks though it was sent",
       Start::Known,
       false,
       {needs},
       {"send"},
       D::Rejected,
       true,
       false,
       false,
       no_id,
       sent_again},
      {"none known, the node asks for it",
       Start::Unknown,
       false,
       {needs},
       {"want"},
       D::Rejected,
       true,
       false,
       false,
       no_id},
      {"none known, the node asks for it naming an id",
       Start::Unknown,
       false,
       {needs_with_id},
       {"want"},
       D::Rejected,
       true,
       false,
       false,
       no_record},
      {"none known, the node returns it",
       Start::Unknown,
       false,
       {accepts(returned)},
       {"want"},
       D::Accepted,
       true,
       true,
       true,
       done},
      {"one number too many",
       Start::Known,
       false,
       {accepts(own, {4, kNo, 2, 1})},
       {"send"},
       D::Disqualified,
       true,
       true,
       false,
       "wrong number of seqs returned 4 (wanted 3)"},
      {"a schema that does not decode",
       Start::BadSchema,
       false,
       {accepts()},
       {"send"},
       D::Disqualified,
       false,
       true,
       false,
       "TransactBegin received invalid schema"},
      {"no duration",
       Start::Known,
       false,
       {accepts(own, {4, kNo, 2}, 0)},
       {"send"},
       D::Accepted,
       true,
       true,
       true,
       done},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SharedOutboundTransactBeginParams params = transaction(asker, record, 1);
    DescriptorCache cache;
    if (row.cached) cache.insert(cache_key);
    auto context = std::make_shared<OutboundTransactBeginContext>();
    if (row.start == Start::Known) context->descriptor = descriptor;
    if (row.start == Start::BadSchema) context->descriptor = bad_schema;
    auto modes = std::make_shared<std::vector<std::string>>();
    auto answers = std::make_shared<std::vector<BeginReply>>(row.answers);
    TransactBeginCallInputs inputs{
        asker.context(),
        &cache,
        context,
        params,
        record.key,
        kCryptoKindLMK0,
        RoutingDomain::PublicInternet,
        [&, modes, answers](Destination dest, OpaqueRecordKey key, TransactDescriptorMode mode,
                            KeyPair signer) -> Awaitable<BeginReply> {
          EXPECT_EQ(key, record.key);
          EXPECT_EQ(signer, record.owner);
          EXPECT_EQ(dest.get_safety_selection(), SafetySelection::unsafe());
          if (!mode.wants()) EXPECT_EQ(mode.descriptor(), context->descriptor);
          modes->push_back(mode_name(mode));
          if (modes->size() > answers->size()) co_return err(RPCError::internal("asked once too often"));
          co_return (*answers)[modes->size() - 1];
        }};
    std::vector<std::string> debug_lines;
    std::vector<std::string> error_lines;
    RPCResult<FanoutCallOutput> called = err(RPCError::internal("not run"));
    const long routes_before = route.use_count();
    {
      log::ScopedCapture capture;
      called = s().cores().run(transact_begin_node_call(inputs, node_ref(asker, asked)));
      for (const auto& r : capture->matching(log::Level::Debug, "network_result")) debug_lines.push_back(r.message);
      for (const auto& r : capture->matching(log::Level::Error, "network_result")) error_lines.push_back(r.message);
    }
    ASSERT_TRUE(called) << called.error().to_string();
    EXPECT_EQ(*modes, row.modes);
    EXPECT_EQ(called->disposition, row.disposition);
    EXPECT_EQ(called->peers.size(), row.peers_handed ? 1u : 0u);
    EXPECT_EQ(cache.keys(), row.cached_after ? DescriptorCacheList{cache_key} : DescriptorCacheList{});
    if (!row.line.empty())
      EXPECT_NE(std::find(debug_lines.begin(), debug_lines.end(), row.line), debug_lines.end()) << row.line;
    if (row.modes.size() == 2)
      EXPECT_NE(std::find(debug_lines.begin(), debug_lines.end(), "Retrying to send descriptor"), debug_lines.end());
    EXPECT_EQ(error_lines,
              row.error_line.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.error_line});

    // Every answer that came back left its route with the context, which
    // holds it until it is handed on.
    std::size_t answered = 0;
    for (const BeginReply& a : row.answers) answered += a && a->is_value() ? 1 : 0;
    EXPECT_EQ(context->route_refs.size(), answered);
    EXPECT_EQ(route.use_count(), routes_before + long(answered));

    const std::vector<NodeTransaction> registered = node_transactions(asker, params);
    ASSERT_EQ(registered.size(), row.registered ? 1u : 0u);
    EXPECT_EQ(context->node_begin_latencies->times.size(), row.registered ? 1u : 0u);
    if (row.registered) {
      const NodeTransaction& node = registered[0];
      EXPECT_EQ(node.rnxid.node_id, asked.node_id());
      EXPECT_EQ(node.rnxid.xid, 42u);
      EXPECT_EQ(node.begin_seqs, seqs);
      EXPECT_EQ(node.opt_expiration, row.answers.back()->value().answer.expiration_ts);
      EXPECT_TRUE(node.opt_last_rtt);
      EXPECT_EQ(node.opt_safety_selection, SafetySelection::unsafe());
      EXPECT_EQ(context->seqs, seqs);
      EXPECT_EQ(context->descriptor, descriptor);
    } else if (row.start != Start::Unknown) {
      EXPECT_TRUE(context->seqs.empty());
    } else {
      EXPECT_FALSE(context->descriptor);
    }
    context->route_refs.clear();
    EXPECT_EQ(route.use_count(), routes_before);
    drop(asker, params);
  }

  // The question's own error fails the call and changes nothing.
  const SharedOutboundTransactBeginParams params = transaction(asker, record, 1);
  DescriptorCache cache;
  auto context = std::make_shared<OutboundTransactBeginContext>();
  context->descriptor = descriptor;
  TransactBeginCallInputs failing{asker.context(),
                                  &cache,
                                  context,
                                  params,
                                  record.key,
                                  kCryptoKindLMK0,
                                  RoutingDomain::PublicInternet,
                                  [](Destination, OpaqueRecordKey, TransactDescriptorMode,
                                     KeyPair) -> Awaitable<BeginReply> { co_return err(RPCError::internal("boom")); }};
  const auto failed = s().cores().run(transact_begin_node_call(failing, node_ref(asker, asked)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "[RPCError: Internal(boom)]");
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(context->seqs.empty());

  // A node that accepts for a transaction that is gone fails the call
  // with the manager's refusal.
  drop(asker, params);
  TransactBeginCallInputs gone = failing;
  gone.question = [&](Destination, OpaqueRecordKey, TransactDescriptorMode, KeyPair) -> Awaitable<BeginReply> {
    co_return reply(true, 42, seqs, own, peers);
  };
  const auto refused = s().cores().run(transact_begin_node_call(gone, node_ref(asker, asked)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "[RPCError: Internal(Transaction not found: missing transaction)]");
}

// A begin that came back over a safety route pins that route for the
// node transaction's later commands; the question itself went as the
// record's selection says.
TEST_F(TransactBeginOnSim, ANodeTransactionKeepsTheSafetyRouteOfItsBegin) {
  SimCore& asker = s().core(0);
  SimCore& asked = s().core(4);
  const DhtTestRecord record = s().make_record(asker, 1);
  const SafetySelection safe = safety_route(2);
  const SharedOutboundTransactBeginParams params = transaction(asker, record, 1, safe);
  DescriptorCache cache;
  auto context = std::make_shared<OutboundTransactBeginContext>();
  context->descriptor = std::make_shared<const SignedValueDescriptor>(record.descriptor);
  auto route = std::make_shared<HeldRoute>();
  TransactBeginCallInputs inputs{
      asker.context(),
      &cache,
      context,
      params,
      record.key,
      kCryptoKindLMK0,
      RoutingDomain::PublicInternet,
      [&](Destination dest, OpaqueRecordKey, TransactDescriptorMode mode, KeyPair) -> Awaitable<BeginReply> {
        EXPECT_EQ(dest.get_safety_selection(), safe);
        co_return reply(true, 5, {kNo}, TransactBeginDescriptor{mode.descriptor(), Source::Own}, {}, 0, route);
      }};
  const auto called = s().cores().run(transact_begin_node_call(inputs, node_ref(asker, asked)));
  ASSERT_TRUE(called) << called.error().to_string();
  EXPECT_EQ(called->disposition, D::Accepted);
  const std::vector<NodeTransaction> registered = node_transactions(asker, params);
  ASSERT_EQ(registered.size(), 1u);
  SafetySpec pinned = *safe.safety_spec();
  pinned.preferred_route = route_id(7);
  EXPECT_EQ(registered[0].opt_safety_selection, SafetySelection::safe(pinned));
  // The route is held by the context until the result hands it on.
  EXPECT_EQ(route.use_count(), 2);
  context->route_refs.clear();
  EXPECT_EQ(route.use_count(), 1);
  drop(asker, params);
}

// Three nodes accept one after the other: the context ends with the newest
// number of each subkey, each node transaction with its own, and the cache
// holds the three in the order of their last use.
TEST_F(TransactBeginOnSim, ThreeAcceptingNodesMergeTheirSeqsAndFillTheCacheInUseOrder) {
  SimCore& asker = s().core(0);
  const DhtTestRecord record = s().make_record(asker, 3);
  const auto descriptor = std::make_shared<const SignedValueDescriptor>(record.descriptor);
  const SharedOutboundTransactBeginParams params = transaction(asker, record, 3);
  DescriptorCache cache;
  auto pair = [&](std::size_t i) { return DescriptorCacheKey{record.key, s().core(i).node_id()}; };
  cache.insert(pair(3));
  cache.insert(pair(4));
  auto context = std::make_shared<OutboundTransactBeginContext>();
  context->descriptor = descriptor;
  const std::pair<std::size_t, SeqList> answers[] = {{3, {3, kNo, 1}}, {4, {2, 5, kNo}}, {5, {kNo, kNo, 4}}};
  const std::vector<DescriptorCacheList> cache_after = {
      {pair(4), pair(3)}, {pair(3), pair(4)}, {pair(3), pair(4), pair(5)}};
  const std::vector<std::string> modes = {"have", "have", "send"};
  for (std::size_t k = 0; k < std::size(answers); ++k) {
    const std::size_t core = answers[k].first;
    const SeqList seqs = answers[k].second;
    SCOPED_TRACE(core);
    TransactBeginCallInputs inputs{
        asker.context(),
        &cache,
        context,
        params,
        record.key,
        kCryptoKindLMK0,
        RoutingDomain::PublicInternet,
        [&, k, core, seqs](Destination, OpaqueRecordKey, TransactDescriptorMode mode,
                           KeyPair) -> Awaitable<BeginReply> {
          EXPECT_EQ(mode_name(mode), modes[k]);
          co_return reply(true, 100 + core, seqs, TransactBeginDescriptor{descriptor, Source::Own}, {});
        }};
    const auto called = s().cores().run(transact_begin_node_call(inputs, node_ref(asker, s().core(core))));
    ASSERT_TRUE(called) << called.error().to_string();
    EXPECT_EQ(called->disposition, D::Accepted);
    EXPECT_EQ(cache.keys(), cache_after[k]);
  }
  EXPECT_EQ(context->seqs, (SeqList{3, 5, 4}));
  EXPECT_EQ(context->node_begin_latencies->times.size(), 3u);
  const std::vector<NodeTransaction> registered = node_transactions(asker, params);
  ASSERT_EQ(registered.size(), 3u);
  for (const auto& [core, seqs] : answers) {
    const NodeId id = s().core(core).node_id();
    auto it = std::find_if(registered.begin(), registered.end(),
                           [&id](const NodeTransaction& n) { return n.rnxid.node_id == id; });
    ASSERT_NE(it, registered.end()) << core;
    EXPECT_EQ(it->rnxid.xid, 100 + core);
    EXPECT_EQ(it->begin_seqs, seqs);
  }
  drop(asker, params);
}

// --- the fanout ---

// The fanout over the asker's routing table with scripted answers: every
// answer comes back over a route, which the result hands on; the three
// accepting nodes' numbers are merged, and without any accepting node the
// result has one absent number per subkey.
TEST_F(TransactBeginOnSim, TheResultMergesTheAcceptingNodesAndHandsOnEveryRoute) {
  SimCore& asker = s().core(0);
  const DhtTestRecord record = s().make_record(asker, 3);
  ASSERT_TRUE(s().store_record(asker, record, {}, false));
  // The three nearest accept (farther ones could be given up once three
  // in a row refuse).
  const std::vector<std::size_t> nearest = closest_cores(s(), record.key, 3, {0});
  struct Row {
    const char* name;
    std::vector<SeqList> accepting;  // of the nearest, in order
    SeqList seqs;
  };
  const Row rows[] = {
      {"three accept", {{3, kNo, 1}, {2, 5, kNo}, {kNo, kNo, 4}}, {3, 5, 4}},
      {"none accepts", {}, {kNo, kNo, kNo}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto route = std::make_shared<HeldRoute>();
    std::map<NodeId, SeqList> by_id;
    for (std::size_t k = 0; k < row.accepting.size(); ++k) by_id[s().core(nearest[k]).node_id()] = row.accepting[k];
    auto answered = std::make_shared<std::size_t>(0);
    TransactBeginQuestion question = [&, answered](Destination dest, OpaqueRecordKey, TransactDescriptorMode mode,
                                                   KeyPair) -> Awaitable<BeginReply> {
      ++*answered;
      const NodeId id = dest.get_target_node_ids()->typed_group_get(kCryptoKindLMK0).value();
      auto found = by_id.find(id);
      if (found == by_id.end()) co_return reply(false, std::nullopt, {}, std::nullopt, {}, 0, route);
      co_return reply(true, 7, found->second, TransactBeginDescriptor{mode.descriptor(), Source::Own}, {}, 0, route);
    };
    const SharedOutboundTransactBeginParams params = transaction(asker, record, 3);
    APIResult<OutboundTransactBeginResult> begun =
        s().cores().run(outbound_transact_begin(sm(asker), params, std::move(question)));
    ASSERT_TRUE(begun) << begun.error().to_string();
    EXPECT_NE(begun->fanout_result.kind, FanoutResultKind::Incomplete);
    EXPECT_EQ(begun->fanout_result.value_nodes.size(), row.accepting.size());
    EXPECT_EQ(begun->seqs, row.seqs);
    EXPECT_EQ(*begun->descriptor, record.descriptor);
    EXPECT_EQ(node_transactions(asker, params).size(), row.accepting.size());
    // One route per answer, all held by the result alone.
    EXPECT_GE(*answered, row.accepting.size());
    EXPECT_EQ(begun->route_refs.size(), *answered);
    EXPECT_EQ(route.use_count(), long(1 + *answered));
    begun->route_refs.clear();
    EXPECT_EQ(route.use_count(), 1);
    drop(asker, params);
  }
}

// --- the fanout against the cores' transaction servers ---

TEST_F(TransactBeginOnSim, ABeginOnARecordHeldBySevenRegistersEnoughNodeTransactionsInOneFanout) {
  SimCore& asker = s().core(0);
  const DhtTestRecord record = s().make_record(asker, 3);
  ASSERT_TRUE(s().store_record(asker, record, {}, false));
  const SignedValueData v0 = s().make_value(asker, record, 0, 3, {'a'});
  const SignedValueData v1 = s().make_value(asker, record, 1, 5, {'b'});
  hold_on_nearest(record, 0, 7, {{0, v0}, {1, v1}});
  const std::size_t required = internal_config().network.dht.set_value_count;
  const SharedOutboundTransactBeginParams params = transaction(asker, record, required);

  log::ScopedCapture capture;
  APIResult<OutboundTransactBeginResult> begun = begin(asker, params);
  ASSERT_TRUE(begun) << begun.error().to_string();
  EXPECT_EQ(begun->params, params);
  ASSERT_TRUE(begun->descriptor);
  EXPECT_EQ(*begun->descriptor, record.descriptor);
  EXPECT_EQ(begun->seqs, (SeqList{3, 5, kNo}));
  EXPECT_TRUE(begun->route_refs.empty());  // nothing went over a route

  const std::vector<NodeTransaction> registered = node_transactions(asker, params);
  EXPECT_GE(registered.size(), required);
  std::size_t holders = 0;
  for (const NodeTransaction& node : registered) {
    if (node.begin_seqs == SeqList{3, 5, kNo})
      ++holders;
    else
      EXPECT_EQ(node.begin_seqs, (SeqList{kNo, kNo, kNo}));
    EXPECT_TRUE(node.opt_expiration && *node.opt_expiration > 0);
  }
  EXPECT_GE(holders, 1u);
  // The nodes that accepted know the descriptor from now on.
  const DescriptorCacheList cached = sm(asker)->descriptor_cache().keys();
  for (const NodeTransaction& node : registered)
    EXPECT_NE(std::find(cached.begin(), cached.end(), DescriptorCacheKey{record.key, node.rnxid.node_id}),
              cached.end());

  std::vector<std::string> lines;
  for (const auto& r : capture->matching(log::Level::Debug, "network_result")) lines.push_back(r.message);
  const std::string prefix = "TransactBegin[" + record.key.to_string() + "] ";
  EXPECT_NE(std::find(lines.begin(), lines.end(), prefix + "seed value-nodes (0): []"), lines.end());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.starts_with(prefix + "Fanout result: "); }));

  // The recording takes it: enough node transactions, all at Begin.
  APIResult<void> recorded = sm(asker)->with_inner([&](StorageManagerInner& inner) {
    std::vector<OutboundTransactBeginResult> results;
    results.push_back(std::move(*begun));
    return inner.outbound_transaction_manager.record_transact_begin_results(std::move(results));
  });
  EXPECT_TRUE(recorded) << recorded.error().to_string();
  drop(asker, params);
}

TEST_F(TransactBeginOnSim, TheHostileCoresForgedDescriptorOrExtraSeqsNeverBecomeANodeTransaction) {
  struct Row {
    const char* name;
    std::size_t asker;  // a fresh asker each: a refused answer marks its sender
    bool forged_descriptor;
    // How the asker turned the answer down.
    std::string target;
    std::string line_start;
  };
  const Row rows[] = {
      {"a foreign descriptor", 1, true, "rpc", "Invalid RPC Operation: "},
      {"one number too many", 2, false, "network_result", "wrong number of seqs returned 4 (wanted 3)"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimCore& asker = s().core(row.asker);
    const DhtTestRecord record = record_near_hostile(asker, row.asker, 3);
    const DhtTestRecord foreign = s().make_record(s().hostile(), 3);
    ASSERT_TRUE(s().store_record(asker, record, {}, false));
    hold_on_nearest(record, row.asker, 7, {});
    const std::size_t required = internal_config().network.dht.set_value_count;
    const SharedOutboundTransactBeginParams params = transaction(asker, record, required);
    const RPCAnswer answer = row.forged_descriptor ? begin_a(foreign.descriptor, 77, {99, 99, 99})
                                                   : begin_a(std::nullopt, 78, {99, 99, 99, 99});
    HostileBegin hostile = begin_beside_hostile(asker, params, answer, row.target, row.line_start);
    APIResult<OutboundTransactBeginResult>& begun = hostile.result;
    ASSERT_TRUE(begun) << begun.error().to_string();
    EXPECT_GE(hostile.asked, 1);
    EXPECT_TRUE(hostile.turned_down);
    EXPECT_EQ(*begun->descriptor, record.descriptor);
    EXPECT_EQ(begun->seqs, (SeqList{kNo, kNo, kNo}));
    const std::vector<NodeTransaction> registered = node_transactions(asker, params);
    EXPECT_GE(registered.size(), required);
    EXPECT_FALSE(has_node_transaction_of(registered, s().hostile()));
    for (const NodeTransaction& node : registered) EXPECT_EQ(node.begin_seqs, (SeqList{kNo, kNo, kNo}));
    drop(asker, params);
  }
}

// Without a local copy the fanout asks the nodes for the descriptor: a
// forged one never becomes the record's, a genuine one from its holders
// does, and without any the begin fails.
TEST_F(TransactBeginOnSim, WithoutALocalCopyTheDescriptorComesOnlyFromTheHolders) {
  {
    SCOPED_TRACE("nobody holds the record");
    SimCore& asker = s().core(3);
    const DhtTestRecord record = s().make_record(asker, 2);
    const SharedOutboundTransactBeginParams params = transaction(asker, record, 1);
    APIResult<OutboundTransactBeginResult> begun = begin(asker, params);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error(), LumerkAPIError::internal("missing descriptor after begin fanout"));
    EXPECT_TRUE(node_transactions(asker, params).empty());
    drop(asker, params);
  }
  {
    SCOPED_TRACE("the hostile core forges it");
    SimCore& asker = s().core(4);
    const DhtTestRecord record = record_near_hostile(asker, 4, 2);
    const DhtTestRecord foreign = s().make_record(s().hostile(), 2);
    hold_on_nearest(record, 4, 7, {});
    const SharedOutboundTransactBeginParams params = transaction(asker, record, 1);
    // Turned down against the record key before the call saw it.
    HostileBegin hostile = begin_beside_hostile(asker, params, begin_a(foreign.descriptor, 79, {kNo, kNo}), "rpc",
                                                "Invalid RPC Operation: ");
    APIResult<OutboundTransactBeginResult>& begun = hostile.result;
    ASSERT_TRUE(begun) << begun.error().to_string();
    EXPECT_GE(hostile.asked, 1);
    EXPECT_TRUE(hostile.turned_down);
    EXPECT_EQ(*begun->descriptor, record.descriptor);
    const std::vector<NodeTransaction> registered = node_transactions(asker, params);
    EXPECT_GE(registered.size(), 1u);
    EXPECT_FALSE(has_node_transaction_of(registered, s().hostile()));
    drop(asker, params);
  }
}

}  // namespace
}  // namespace lumerk::sim::transact_begin_sim_test
