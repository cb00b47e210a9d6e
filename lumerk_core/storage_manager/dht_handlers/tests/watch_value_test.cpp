// The WatchValue question and handler on whole cores of the DHT scenario:
// watches placed, renewed, changed and cancelled on a real remote record
// store, only by the watcher that placed them; the refusals of the handler;
// the sender's question and its checks of hostile answers; and the time
// conversions of the question and the answer.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/storage_manager/dht_handlers/inbound_watch.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"
#include "lumerk_core/storage_manager/schema_check.h"
#include "lumerk_tools/log.h"

namespace lumerk::sim::watch_value_test {
namespace {

using namespace testing;

using WatchResultOf = RPCNetworkResult<Answer<WatchValueAnswer>>;

constexpr uint64_t kSecond = 1'000'000;

RPCQuestion watch_question(const OpaqueRecordKey& key, uint32_t count, std::optional<uint64_t> watch_id) {
  return RPCQuestion(RespondTo::sender(),
                     RPCQuestionDetail{*RPCOperationWatchValueQ::create(key, range(0, 1), 0, count, watch_id)});
}

RPCAnswer watch_answer(bool accepted, uint64_t duration, PeerList peers, uint64_t watch_id) {
  return RPCAnswer(RPCAnswerDetail{*RPCOperationWatchValueA::create(accepted, duration, std::move(peers), watch_id)});
}

class WatchValueOnSim : public DhtScenarioSuite<WatchValueOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = 5;
    options.hostile = true;
    return options;
  }

 protected:
  void TearDown() override { s().hostile_front().set_script({}); }

  SimCore& asker(std::size_t i = 0) { return s().core(i); }
  SimCore& server() { return s().hostile(); }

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
  std::shared_ptr<StorageManager> storage() { return registry_component<StorageManager>(server().context()); }
  RemoteRecordStore remote_store() { return storage()->remote_record_store().value(); }
  KeyPair new_watcher() { return s().crypto_system(asker())->generate_keypair(); }
  MemberId member_id_of(const KeyPair& watcher) {
    return generate_member_id(*registry_crypto(server().context()), key_pair_public(watcher)).value();
  }

  WatchResultOf watch(const OpaqueRecordKey& key, ValueSubkeyRangeSet subkeys, Timestamp expiration, uint32_t count,
                      std::optional<uint64_t> watch_id, const KeyPair& watcher, std::size_t from = 0) {
    return s().cores().run(asker(from).rpc()->rpc_call_watch_value(to(asker(from), server()), key, std::move(subkeys),
                                                                   expiration, count, watch_id, watcher));
  }
  DhtTestRecord stored_record(uint16_t subkeys) {
    const DhtTestRecord record = s().make_record(server(), subkeys);
    EXPECT_TRUE(s().store_record(server(), record, {}));
    return record;
  }
  // The watches the server's remote store holds on the record.
  std::vector<InboundWatch> watches_on(const OpaqueRecordKey& key) {
    return remote_store().with_inner([&](auto& inner) {
      const InboundWatchList* list = inner.inbound_watches.record_watches_get(key);
      return list ? list->watches : std::vector<InboundWatch>{};
    });
  }
};

// --- the handler ---

TEST_F(WatchValueOnSim, WatchesOnTheRemoteStoreAndWhoMayChangeThem) {
  const DhtTestRecord record = stored_record(4);
  const DhtTestRecord unknown = s().make_record(server(), 4);
  serve_with_width(static_cast<uint32_t>(closer_peers(record.key) + 1));
  const RecordStoreLimits limits = remote_store().limits();
  const KeyPair watcher = new_watcher();
  const KeyPair stranger = new_watcher();

  // A new watch without an expiration gets the longest one.
  const Timestamp asked_at = raw_timestamp();
  WatchResultOf placed = watch(record.key, range(0, 1), 0, 3, std::nullopt, watcher);
  ASSERT_EQ(outcome(placed), "Value");
  const WatchValueAnswer& first = placed->value().answer;
  EXPECT_TRUE(first.accepted);
  ASSERT_NE(first.watch_id, 0u);
  EXPECT_GE(first.expiration_ts, asked_at + limits.max_watch_expiration - 2 * kSecond);
  EXPECT_LE(first.expiration_ts, raw_timestamp() + limits.max_watch_expiration + kSecond);
  const uint64_t id = first.watch_id;
  std::vector<InboundWatch> held = watches_on(record.key);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].id, id);
  EXPECT_EQ(held[0].params.subkeys, range(0, 1));
  EXPECT_EQ(held[0].params.count, 3u);
  EXPECT_EQ(held[0].params.watcher_member_id, member_id_of(watcher));
  // ValueChanged statements go to the asker, which asked directly.
  EXPECT_EQ(held[0].params.target, Target{asker().node_id()});
  EXPECT_LE(held[0].params.expiration, monotonic_timestamp() + limits.max_watch_expiration);
  EXPECT_GE(held[0].params.expiration, monotonic_timestamp() + limits.max_watch_expiration - 2 * kSecond);

  // The watcher renews and changes its watch.
  const Timestamp two_minutes = raw_timestamp() + 120 * kSecond;
  WatchResultOf renewed = watch(record.key, range(0, 3), two_minutes, 5, id, watcher);
  ASSERT_EQ(outcome(renewed), "Value");
  EXPECT_TRUE(renewed->value().answer.accepted);
  EXPECT_EQ(renewed->value().answer.watch_id, id);
  EXPECT_GE(renewed->value().answer.expiration_ts, two_minutes - 2 * kSecond);
  EXPECT_LE(renewed->value().answer.expiration_ts, two_minutes + kSecond);
  held = watches_on(record.key);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].params.subkeys, range(0, 3));
  EXPECT_EQ(held[0].params.count, 5u);

  struct Row {
    const char* name;
    OpaqueRecordKey key;
    Timestamp expiration;
    uint32_t count;
    std::optional<uint64_t> watch_id;
    const KeyPair* by;
    uint64_t answer_id;
    // How many watches the record holds afterwards.
    std::size_t watches;
  };
  // Not 0, which asks for the longest.
  const Timestamp too_short = raw_timestamp() + limits.min_watch_expiration / 2;
  const Row rows[] = {
      // Only the watcher that placed a watch may change or cancel it.
      {"change by another watcher", record.key, 0, 1, id, &stranger, id, 1},
      {"cancel by another watcher", record.key, 0, 0, id, &stranger, id, 1},
      {"unknown watch id", record.key, 0, 3, id + 1000, &watcher, id + 1000, 1},
      {"record not held", unknown.key, 0, 3, std::nullopt, &watcher, 0, 1},
      {"new watch too short", record.key, too_short, 3, std::nullopt, &watcher, 0, 1},
      // A renewal too short for the store ends the watch.
      {"renewal too short", record.key, too_short, 3, id, &watcher, id, 0},
  };
  const std::vector<InboundWatch> before = watches_on(record.key);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const WatchResultOf got = watch(row.key, range(0, 1), row.expiration, row.count, row.watch_id, *row.by);
    ASSERT_EQ(outcome(got), "Value");
    EXPECT_TRUE(got->value().answer.accepted);
    EXPECT_EQ(got->value().answer.expiration_ts, 0u);
    EXPECT_EQ(got->value().answer.watch_id, row.answer_id);
    EXPECT_EQ(watches_on(row.key).size(), row.key == record.key ? row.watches : 0u);
    if (row.watches == 1) EXPECT_EQ(watches_on(record.key), before);
  }

  // A cancel by the watcher itself.
  WatchResultOf again = watch(record.key, range(0, 1), 0, 1, std::nullopt, watcher);
  ASSERT_EQ(outcome(again), "Value");
  const uint64_t again_id = again->value().answer.watch_id;
  ASSERT_NE(again_id, 0u);
  ASSERT_EQ(watches_on(record.key).size(), 1u);
  WatchResultOf cancelled = watch(record.key, {}, 0, 0, again_id, watcher);
  ASSERT_EQ(outcome(cancelled), "Value");
  EXPECT_TRUE(cancelled->value().answer.accepted);
  EXPECT_EQ(cancelled->value().answer.expiration_ts, 0u);
  EXPECT_EQ(cancelled->value().answer.watch_id, again_id);
  EXPECT_TRUE(watches_on(record.key).empty());
}

TEST_F(WatchValueOnSim, NotCloseEnoughAnswersWithoutTouchingTheStore) {
  const DhtTestRecord record = stored_record(2);
  const std::size_t closer = closer_peers(record.key);
  serve_with_width(static_cast<uint32_t>(closer));
  // A whole-record lock held by the server throughout: a handler that
  // went to the store would wait for it and the question time out.
  RemoteRecordStore store = remote_store();
  const auto held = s().cores().run(store.record_lock_table().lock_record(record.key, RecordStoreLockPurpose::Set));
  const KeyPair watcher = new_watcher();
  for (const std::optional<uint64_t> watch_id : {std::optional<uint64_t>(), std::optional<uint64_t>(77)}) {
    SCOPED_TRACE(watch_id ? "with a watch id" : "without a watch id");
    const WatchResultOf got = watch(record.key, range(0, 1), 0, 1, watch_id, watcher);
    ASSERT_EQ(outcome(got), "Value");
    EXPECT_FALSE(got->value().answer.accepted);
    EXPECT_EQ(got->value().answer.expiration_ts, 0u);
    EXPECT_EQ(got->value().answer.watch_id, watch_id.value_or(0));
    EXPECT_EQ(got->value().answer.peers.size(), closer);
  }
  EXPECT_TRUE(watches_on(record.key).empty());
}

TEST_F(WatchValueOnSim, RefusalsOfTheHandler) {
  const DhtTestRecord record = stored_record(2);
  const PublicKey signer = key_pair_public(new_watcher());
  auto handle = [&](RPCMessage msg) {
    DhtOperationHandlers handlers(server().context().downgrade(), [] { return 1'000u; });
    return outcome(s().cores().run(handlers.process_watch_value_q(std::move(msg))));
  };
  {
    SCOPED_TRACE("unsigned: no answer");
    EXPECT_EQ(handle(received_question(s(), server(), asker(), watch_question(record.key, 1, std::nullopt))),
              "InvalidMessage(WatchValueQ must be signed)");
  }
  {
    SCOPED_TRACE("private route");
    RPCMessage msg = received_question(s(), server(), asker(), watch_question(record.key, 1, std::nullopt),
                                       HeaderKind::PrivateRouted);
    msg.signer = signer;
    EXPECT_EQ(handle(std::move(msg)), "InvalidMessage(not processing watch value request over private route)");
  }
  {
    SCOPED_TRACE("no remote store");
    const std::shared_ptr<StorageManager> sm = storage();
    std::optional<RemoteRecordStore> kept = sm->with_inner(
        [](StorageManagerInner& inner) { return std::exchange(inner.remote_record_store, std::nullopt); });
    ASSERT_TRUE(kept);
    RPCMessage msg = received_question(s(), server(), asker(), watch_question(record.key, 1, std::nullopt));
    msg.signer = signer;
    const std::string handled = handle(std::move(msg));
    sm->with_inner([&](StorageManagerInner& inner) { inner.remote_record_store = std::move(kept); });
    EXPECT_EQ(handled, "[RPCError: Internal(Not initialized)]");
  }
  // The decoder already refuses a cancel without a watch id; the store
  // side refuses it again for any other caller.
  for (const std::optional<InboundWatchId> watch_id :
       {std::optional<InboundWatchId>(), std::optional<InboundWatchId>(0)}) {
    SCOPED_TRACE(watch_id ? "cancel of watch id 0" : "cancel without a watch id");
    InboundWatchParameters params{range(0, 1), 0, 0, member_id_of(new_watcher()), Target{asker().node_id()}};
    const auto cancelled = s().cores().run(
        watch_on_remote_store(*storage(), *registry_crypto(server().context()), record.key, params, watch_id));
    ASSERT_TRUE(cancelled) << cancelled.error().to_string();
    EXPECT_EQ(cancelled->to_string(), "InvalidMessage(can't cancel watch without id)");
  }
  EXPECT_TRUE(watches_on(record.key).empty());
}

// --- the sender ---

TEST_F(WatchValueOnSim, SenderAsksForWhatIsLeftOfTheExpiration) {
  const DhtTestRecord record = s().make_record(server(), 2);
  std::vector<WatchValueQFields> asked;
  std::vector<std::optional<PublicKey>> signers;
  s().hostile_front().set_script([&](const RPCMessage& msg) -> std::optional<RPCAnswer> {
    const auto* q = std::get_if<RPCOperationWatchValueQ>(&msg.operation.kind().as_question()->detail().value);
    if (!q) return std::nullopt;
    asked.push_back(q->fields());
    signers.push_back(msg.signer);
    return watch_answer(false, 0, {}, 0);
  });
  const KeyPair watcher = new_watcher();
  struct Row {
    const char* name;
    Timestamp expiration;
    uint64_t least;
    uint64_t most;
  };
  const Timestamp now = raw_timestamp();
  const Row rows[] = {
      {"no expiration", 0, 0, 0},
      {"an expiration passed", now - 10 * kSecond, 0, 0},
      {"a minute ahead", now + 60 * kSecond, 50 * kSecond, 60 * kSecond},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    asked.clear();
    signers.clear();
    const WatchResultOf got = watch(record.key, range(1, 1), row.expiration, 2, 5, watcher);
    ASSERT_EQ(outcome(got), "Value");
    EXPECT_FALSE(got->value().answer.accepted);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_GE(asked[0].duration, row.least);
    EXPECT_LE(asked[0].duration, row.most);
    EXPECT_EQ(asked[0].subkeys, range(1, 1));
    EXPECT_EQ(asked[0].count, 2u);
    EXPECT_EQ(asked[0].watch_id, std::optional<uint64_t>(5));
    // Signed with the watcher's key pair.
    EXPECT_EQ(signers[0], std::optional<PublicKey>(key_pair_public(watcher)));
  }

  asked.clear();
  const PublicKey route_key(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 3)));
  auto route =
      std::make_shared<const PrivateRoute>(PrivateRoute{route_key, PrivateRouteHops{PrivateRouteHops::Empty{}}});
  EXPECT_EQ(outcome(s().cores().run(
                asker().rpc()->rpc_call_watch_value(Destination::private_route(route, SafetySelection::unsafe()),
                                                    record.key, range(0, 0), 0, 1, std::nullopt, watcher))),
            "[RPCError: Internal(Never send watch value requests over private routes)]");
  EXPECT_EQ(outcome(watch(record.key, range(0, 0), 0, 0, std::nullopt, watcher)),
            "[RPCError: Internal(can't cancel zero watch id)]");
  // A cancel of watch id 0 is one without a watch id.
  EXPECT_EQ(outcome(watch(record.key, range(0, 0), 0, 0, 0, watcher)),
            "[RPCError: Internal(can't cancel zero watch id)]");
  EXPECT_TRUE(asked.empty());
}

TEST_F(WatchValueOnSim, SenderChecksTheAnswer) {
  // A key at the server's own place: any other peer is farther from it.
  const OpaqueRecordKey key = key_at(server().node_id());
  const SharedPeerInfo self = server().published_peer_info();
  const SharedPeerInfo farther = asker(1).published_peer_info();
  ASSERT_TRUE(self && farther);
  struct Row {
    const char* name;
    std::optional<uint64_t> question_id;
    bool accepted;
    uint64_t duration;
    PeerList peers;
    uint64_t answer_id;
    std::string outcome;
  };
  const Row rows[] = {
      {"watch id unlike the question's",
       7,
       true,
       30 * kSecond,
       {},
       8,
       "InvalidMessage(answer watch id=8 doesn't match question watch id=7)"},
      {"zero id with a duration",
       std::nullopt,
       true,
       30 * kSecond,
       {},
       0,
       "InvalidMessage(zero watch id returned on accepted or cancelled watch)"},
      {"zero id without a duration", std::nullopt, true, 0, {}, 0, "Value"},
      {"not accepted: its id is not checked", 7, false, 0, {self}, 8, "Value"},
      {"not accepted: its peers are", 7, false, 0, {farther}, 7, "InvalidMessage(non-closer peers returned)"},
      {"accepted with the peer itself", 7, true, 30 * kSecond, {self}, 7, "Value"},
  };
  const KeyPair watcher = new_watcher();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    s().hostile_front().set_script([&](const RPCMessage&) -> std::optional<RPCAnswer> {
      return watch_answer(row.accepted, row.duration, row.peers, row.answer_id);
    });
    const WatchResultOf got = watch(key, range(0, 0), 0, 1, row.question_id, watcher);
    ASSERT_EQ(outcome(got), row.outcome);
    if (!got || !got->is_value()) continue;
    const Answer<WatchValueAnswer>& answer = got->value();
    EXPECT_EQ(answer.answer.accepted, row.accepted);
    EXPECT_EQ(answer.answer.watch_id, row.answer_id);
    EXPECT_EQ(answer.answer.peers.size(), row.peers.size());
    // The node's duration from the question's send time and half the
    // round trip; none stays none.
    const AnswerContext& context = answer.answer_context;
    EXPECT_EQ(answer.answer.expiration_ts,
              row.duration == 0 ? 0 : context.reply_context.send_ts + context.latency_us / 2 + row.duration);
  }
}

TEST(WatchValueTimes, DurationsAndExpirationsStopAtTheirBounds) {
  constexpr Timestamp kMax = std::numeric_limits<Timestamp>::max();
  struct QuestionRow {
    Timestamp expiration;
    Timestamp now;
    uint64_t duration;
  };
  for (const QuestionRow& row : {QuestionRow{0, 500, 0}, QuestionRow{400, 500, 0}, QuestionRow{500, 500, 0},
                                 QuestionRow{900, 500, 400}, QuestionRow{kMax, 0, kMax}}) {
    SCOPED_TRACE(std::to_string(row.expiration) + " at " + std::to_string(row.now));
    EXPECT_EQ(watch_value_question_duration(row.expiration, row.now), row.duration);
  }
  struct AnswerRow {
    Timestamp send_ts;
    uint64_t latency;
    uint64_t duration;
    Timestamp expiration;
  };
  const AnswerRow answer_rows[] = {
      {1'000, 300, 0, 0},        {kMax, 300, 0, 0},        {1'000, 301, 50, 1'200}, {kMax - 10, 8, 5, kMax - 1},
      {kMax - 10, 100, 1, kMax}, {kMax - 10, 0, 11, kMax}, {10, 0, kMax, kMax},     {kMax, kMax, kMax, kMax},
  };
  for (const AnswerRow& row : answer_rows) {
    SCOPED_TRACE(std::to_string(row.send_ts) + " + " + std::to_string(row.latency) + "/2 + " +
                 std::to_string(row.duration));
    EXPECT_EQ(watch_value_answer_expiration(row.send_ts, row.latency, row.duration), row.expiration);
  }
}

}  // namespace
}  // namespace lumerk::sim::watch_value_test
