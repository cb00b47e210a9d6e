// The InspectValue question and handler on whole cores of the DHT
// scenario: answers from a real remote record store, the sender's question
// and its checks of hostile answers, an inspection running beside a write
// of the same record, and many cores over lossy links.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::sim::inspect_value_test {
namespace {

using namespace testing;

RPCQuestion inspect_question(const OpaqueRecordKey& key, ValueSubkeyRangeSet subkeys, bool want_descriptor) {
  return RPCQuestion(RespondTo::sender(),
                     RPCQuestionDetail{*RPCOperationInspectValueQ::create(key, std::move(subkeys), want_descriptor)});
}

bool any_contains(const std::vector<log::Record>& records, std::string_view text) {
  return std::any_of(records.begin(), records.end(),
                     [&](const log::Record& r) { return r.message.find(text) != std::string::npos; });
}

DescriptorMode have(const DhtTestRecord& record) {
  return DescriptorMode::have(std::make_shared<const SignedValueDescriptor>(record.descriptor));
}

using InspectResultOf = RPCNetworkResult<Answer<InspectValueAnswer>>;

class InspectValueOnSim : public DhtScenarioSuite<InspectValueOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = 5;
    options.hostile = true;
    return options;
  }

 protected:
  void TearDown() override { s().hostile_front().set_script({}); }

  // Core 0 asks; a node that sends a bad answer is refused by its asker
  // from then on, so each bad answer goes to one of cores 1 to 3.
  SimCore& asker(std::size_t i = 0) { return s().core(i); }
  SimCore& server() { return s().hostile(); }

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
  RemoteRecordStore remote_store() {
    return registry_component<StorageManager>(server().context())->remote_record_store().value();
  }
  InspectResultOf inspect(const OpaqueRecordKey& key, ValueSubkeyRangeSet subkeys, DescriptorMode last,
                          std::size_t from = 0) {
    return s().cores().run(
        asker(from).rpc()->rpc_call_inspect_value(to(asker(from), server()), key, std::move(subkeys), std::move(last)));
  }
  // A "DFLT" record of `subkeys` subkeys in the server's remote store, with
  // the values given as (subkey, seq).
  DhtTestRecord stored_record(uint16_t subkeys, const std::vector<std::pair<uint32_t, uint32_t>>& values) {
    const DhtTestRecord record = s().make_record(server(), subkeys);
    std::vector<std::pair<uint32_t, SignedValueData>> signed_values;
    for (const auto& [subkey, seq] : values)
      signed_values.emplace_back(subkey, s().make_value(server(), record, subkey, seq, {'v'}));
    EXPECT_TRUE(s().store_record(server(), record, signed_values));
    return record;
  }
};

// --- the handler ---

TEST_F(InspectValueOnSim, AnswersTheRemoteStoresSequenceNumbers) {
  // Subkey 2 was never written.
  const DhtTestRecord record = stored_record(5, {{0, 10}, {1, 11}, {3, 13}, {4, 14}});
  serve_with_width(static_cast<uint32_t>(closer_peers(record.key) + 1));
  struct Row {
    const char* name;
    ValueSubkeyRangeSet subkeys;
    bool want_descriptor;
    SeqList seqs;
  };
  const Row rows[] = {
      // The absent entry keeps its place; on the wire it is all ones and
      // arrives as none.
      {"empty set: every subkey", {}, true, {10, 11, kNone, 13, 14}},
      {"3..9: cut to the schema", range(3, 9), true, {13, 14}},
      {"descriptor held: not sent again", {}, false, {10, 11, kNone, 13, 14}},
      {"only an unwritten subkey", range(2, 2), true, {kNone}},
      {"beyond the record", range(7, 9), true, {}},
  };
  log::ScopedCapture logs;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logs->clear();
    const InspectResultOf got =
        inspect(record.key, row.subkeys, row.want_descriptor ? DescriptorMode::want() : have(record));
    ASSERT_EQ(outcome(got), "Value");
    const InspectValueAnswer& a = got->value().answer;
    EXPECT_TRUE(a.accepted);
    EXPECT_EQ(a.seqs, row.seqs);
    const bool descriptor_expected = row.want_descriptor && !row.seqs.empty();
    ASSERT_EQ(a.descriptor.has_value(), descriptor_expected);
    if (descriptor_expected) EXPECT_EQ(*a.descriptor, record.descriptor);
    const std::vector<log::Record> lines = logs->matching(log::Level::Debug, "dht");
    const std::string received = "IN <=== InspectValueQ(" + record.key.to_string() + " ";
    EXPECT_TRUE(any_contains(lines, received)) << received;
    const std::string answered = "IN ===> InspectValueA(" + record.key.to_string() + "  +accept" +
                                 (descriptor_expected ? " +desc" : "") + " peers=";
    EXPECT_TRUE(any_contains(lines, answered)) << answered;
  }
}

TEST_F(InspectValueOnSim, NotCloseEnoughAnswersWithoutTouchingTheStore) {
  const DhtTestRecord record = stored_record(2, {{0, 1}});
  const std::size_t closer = closer_peers(record.key);
  serve_with_width(static_cast<uint32_t>(closer));
  // A whole-record lock held by the server throughout: a handler that
  // went to the store would wait for it and the question time out.
  RemoteRecordStore store = remote_store();
  const auto held = s().cores().run(store.record_lock_table().lock_record(record.key, RecordStoreLockPurpose::Set));
  const InspectResultOf got = inspect(record.key, {}, DescriptorMode::want());
  ASSERT_EQ(outcome(got), "Value");
  const InspectValueAnswer& a = got->value().answer;
  EXPECT_FALSE(a.accepted);
  EXPECT_TRUE(a.seqs.empty());
  EXPECT_FALSE(a.descriptor);
  EXPECT_EQ(a.peers.size(), closer);
}

TEST_F(InspectValueOnSim, UnknownAndLocalOnlyRecordsAreAcceptedEmpty) {
  const DhtTestRecord unknown = s().make_record(server(), 3);
  // Records this node opened itself are never inspected for others.
  const DhtTestRecord local = s().make_record(server(), 3);
  ASSERT_TRUE(s().store_record(server(), local, {{0, s().make_value(server(), local, 0, 4, {'l'})}}, false));
  for (const DhtTestRecord* record : {&unknown, &local}) {
    serve_with_width(static_cast<uint32_t>(closer_peers(record->key) + 1));
    const InspectResultOf got = inspect(record->key, {}, DescriptorMode::want());
    ASSERT_EQ(outcome(got), "Value");
    EXPECT_TRUE(got->value().answer.accepted);
    EXPECT_TRUE(got->value().answer.seqs.empty());
    EXPECT_FALSE(got->value().answer.descriptor);
  }
}

TEST_F(InspectValueOnSim, AFullRecordAnswersEverySubkey) {
  std::vector<std::pair<uint32_t, uint32_t>> values;
  for (uint32_t subkey : {0u, 511u, 1023u}) values.emplace_back(subkey, subkey + 1);
  const DhtTestRecord record = stored_record(1024, values);
  serve_with_width(static_cast<uint32_t>(closer_peers(record.key) + 1));
  for (const ValueSubkeyRangeSet& subkeys : {ValueSubkeyRangeSet{}, ValueSubkeyRangeSet::full()}) {
    SCOPED_TRACE(subkeys.debug_text());
    const InspectResultOf got = inspect(record.key, subkeys, have(record));
    ASSERT_EQ(outcome(got), "Value");
    const SeqList& seqs = got->value().answer.seqs;
    ASSERT_EQ(seqs.size(), 1024u);
    EXPECT_EQ(seqs[0], 1u);
    EXPECT_EQ(seqs[511], 512u);
    EXPECT_EQ(seqs[1023], 1024u);
    EXPECT_EQ(std::count(seqs.begin(), seqs.end(), kNone), 1021);
  }
}

TEST_F(InspectValueOnSim, TheAnswerConstructorRefusesOversizeLists) {
  const SharedPeerInfo peer = server().published_peer_info();
  ASSERT_TRUE(peer);
  struct Row {
    const char* name;
    std::size_t seqs;
    std::size_t peers;
    std::string error;
  };
  const Row rows[] = {
      {"at the limits", 1024, 20, ""},
      {"1,025 seqs", 1025, 0, "[RPCError: Protocol(encoded InspectValueA seqs length too long)]"},
      {"21 peers", 0, 21, "[RPCError: Protocol(encoded InspectValueA peers length too long)]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto made = RPCOperationInspectValueA::create(true, SeqList(row.seqs, 1), PeerList(row.peers, peer), std::nullopt);
    EXPECT_EQ(made ? std::string() : made.error().to_string(), row.error);
  }
}

TEST_F(InspectValueOnSim, RefusalsOfTheHandler) {
  const OpaqueRecordKey key = s().make_record(server(), 1).key;
  const RPCQuestion question = inspect_question(key, {}, true);
  {
    SCOPED_TRACE("private route: no answer");
    DhtOperationHandlers handlers(server().context().downgrade(), [] { return 1'000u; });
    const auto handled = s().cores().run(handlers.process_inspect_value_q(
        received_question(s(), server(), asker(), question, HeaderKind::PrivateRouted)));
    EXPECT_EQ(outcome(handled), "InvalidMessage(not processing inspect value request over private route)");
  }
  {
    SCOPED_TRACE("no remote store");
    const std::shared_ptr<StorageManager> sm = registry_component<StorageManager>(server().context());
    std::optional<RemoteRecordStore> kept = sm->with_inner(
        [](StorageManagerInner& inner) { return std::exchange(inner.remote_record_store, std::nullopt); });
    ASSERT_TRUE(kept);
    DhtOperationHandlers handlers(server().context().downgrade(), [] { return 1'000u; });
    const auto handled =
        s().cores().run(handlers.process_inspect_value_q(received_question(s(), server(), asker(), question)));
    sm->with_inner([&](StorageManagerInner& inner) { inner.remote_record_store = std::move(kept); });
    EXPECT_EQ(outcome(handled), "[RPCError: Internal(Not initialized)]");
  }
}

// --- an inspection beside a write of the same record ---

// No SetValue handler exists yet: a task holding the record's locks the
// way a set does stands in for it.
TEST_F(InspectValueOnSim, AnInspectionAndAWriteOfTheSameRecordBothFinish) {
  const DhtTestRecord record = stored_record(3, {{0, 1}});
  serve_with_width(static_cast<uint32_t>(closer_peers(record.key) + 1));
  RemoteRecordStore store = remote_store();
  const SignedValueData newer = s().make_value(server(), record, 0, 2, {'n'});
  const SignedValueData other = s().make_value(server(), record, 1, 5, {'o'});
  log::ScopedCapture logs;

  struct Outcome {
    std::string inspect;
    SeqList seqs;
    std::string whole_record_write;
    std::string subkey_write;
  };
  auto together = [&]() -> Awaitable<Outcome> {
    // The set holds the whole record for 300 ms, then writes under it.
    auto holder = [&]() -> Awaitable<std::string> {
      auto locking = store.record_lock_table().lock_record(record.key, RecordStoreLockPurpose::Set);
      const auto guard = co_await std::move(locking);
      co_await lumerk::sleep(300);
      auto writing = store.set_subkey_locked(record.key, 0, std::make_shared<const RecordData>(newer),
                                             WatchChangeMode::no_marking(), false, guard);
      APIResult<void> written = co_await std::move(writing);
      co_return written ? std::string("ok") : written.error().to_string();
    };
    // Another set of the same record, through its own subkey lock.
    auto subkey_writer = [&]() -> Awaitable<std::string> {
      auto writing = store.set_subkey(record.key, 1, std::make_shared<const RecordData>(other),
                                      WatchChangeMode::no_marking(), false);
      APIResult<void> written = co_await std::move(writing);
      co_return written ? std::string("ok") : written.error().to_string();
    };
    MustJoinHandle<std::string> set = spawn("whole record set", holder());
    co_await lumerk::sleep(20);
    MustJoinHandle<std::string> subkey_set = spawn("subkey set", subkey_writer());
    auto asking = asker().rpc()->rpc_call_inspect_value(to(asker(), server()), record.key, {}, have(record));
    InspectResultOf got = co_await std::move(asking);
    Outcome out{outcome(got), {}, {}, {}};
    if (got && got->is_value()) out.seqs = got->value().answer.seqs;
    out.whole_record_write = co_await set.join();
    out.subkey_write = co_await subkey_set.join();
    co_return out;
  };
  auto bounded = s().cores().run(timeout(5'000, together()));
  ASSERT_TRUE(bounded) << "an inspection and a write of one record hang";
  EXPECT_EQ(bounded->inspect, "Value");
  EXPECT_EQ(bounded->whole_record_write, "ok");
  EXPECT_EQ(bounded->subkey_write, "ok");
  // The inspection waited for the whole-record lock, so it saw that write.
  ASSERT_EQ(bounded->seqs.size(), 3u);
  EXPECT_EQ(bounded->seqs[0], 2u);

  std::vector<std::string> waits;
  const std::string prefix = "RecordStore(" + store.name() + ")::inspect_record lock: ";
  for (const log::Record& r : logs->matching(log::Level::Debug, "stor"))
    if (r.message.starts_with(prefix)) waits.push_back(r.message.substr(prefix.size()));
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], "Duration limit exceeded: 200.000ms");
  EXPECT_TRUE(waits[1].starts_with("Excessive duration: ")) << waits[1];
}

// --- the sender ---

TEST_F(InspectValueOnSim, SenderAsksForTheDescriptorOnlyWithoutOne) {
  const DhtTestRecord record = s().make_record(server(), 3);
  std::vector<bool> asked;
  const SharedPeerInfo self = server().published_peer_info();
  ASSERT_TRUE(self);
  s().hostile_front().set_script([&](const RPCMessage& msg) -> std::optional<RPCAnswer> {
    const auto* q = std::get_if<RPCOperationInspectValueQ>(&msg.operation.kind().as_question()->detail().value);
    if (!q) return std::nullopt;
    asked.push_back(q->fields().want_descriptor);
    // Not close enough: no seqs, but a peer as close as the server.
    return RPCAnswer(RPCAnswerDetail{*RPCOperationInspectValueA::create(false, {}, {self}, std::nullopt)});
  });
  log::ScopedCapture logs;
  for (const bool known : {false, true}) {
    SCOPED_TRACE(known ? "descriptor held" : "no descriptor");
    logs->clear();
    const InspectResultOf got = inspect(record.key, range(0, 2), known ? have(record) : DescriptorMode::want());
    ASSERT_EQ(outcome(got), "Value");
    EXPECT_FALSE(got->value().answer.accepted);
    EXPECT_TRUE(got->value().answer.seqs.empty());
    ASSERT_EQ(got->value().answer.peers.size(), 1u);
    EXPECT_EQ(got->value().answer.peers[0]->node_ids().typed_group_get(kCryptoKindLMK0), server().node_id());
    const std::string sent = "OUT ==> InspectValueQ(" + record.key.to_string() + " #[0..=2]" +
                             (known ? ") => " : "+wantdesc) => ");
    EXPECT_TRUE(any_contains(logs->matching(log::Level::Debug, "dht"), sent)) << sent;
    EXPECT_TRUE(any_contains(logs->matching(log::Level::Debug, "dht"), "OUT <== InspectValueA("));
  }
  EXPECT_EQ(asked, (std::vector<bool>{true, false}));
}

TEST_F(InspectValueOnSim, SenderRefusesToAskOverAPrivateRoute) {
  auto route = std::make_shared<const PrivateRoute>(
      PrivateRoute{PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 3))),
                   PrivateRouteHops{PrivateRouteHops::Empty{}}});
  log::ScopedCapture logs;
  const auto refused = s().cores().run(
      asker().rpc()->rpc_call_inspect_value(Destination::private_route(route, SafetySelection::unsafe()),
                                            s().make_record(server(), 1).key, {}, DescriptorMode::want()));
  EXPECT_EQ(outcome(refused), "[RPCError: Internal(Never send inspect value requests over private routes)]");
  // The error goes into the call's debug event on "rpc".
  bool recorded = false;
  for (const log::Record& r : logs->matching(log::Level::Debug, "rpc"))
    if (r.message == "rpc_call_inspect_value" && r.field("error"))
      recorded = *r.field("error") == refused.error().to_string();
  EXPECT_TRUE(recorded);
}

TEST_F(InspectValueOnSim, BadAnswersNeverReachTheSender) {
  const DhtTestRecord record = s().make_record(server(), 5);
  const DhtTestRecord foreign = s().make_record(server(), 5);
  struct Row {
    const char* name;
    ValueSubkeyRangeSet subkeys;
    DescriptorMode last;
    SeqList seqs;
    std::optional<SignedValueDescriptor> descriptor;
    // In the asker's debug line of the refused answer.
    std::string error;
  };
  const Row rows[] = {
      {"4 seqs for 3 subkeys",
       range(0, 2),
       have(record),
       {1, 2, 3, 4},
       std::nullopt,
       "Protocol(InspectValue seqs length is greater than subkeys requested: 4 > 3"},
      {"descriptor unlike the last one",
       {},
       have(foreign),
       {1},
       record.descriptor,
       "Protocol(InspectValue descriptor does not match last descriptor)"},
      {"a foreign descriptor",
       {},
       DescriptorMode::want(),
       {1},
       foreign.descriptor,
       "Protocol(Parse error: 'failed to validate record key match'"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    s().hostile_front().set_script([&](const RPCMessage&) -> std::optional<RPCAnswer> {
      return RPCAnswer(RPCAnswerDetail{*RPCOperationInspectValueA::create(true, row.seqs, {}, row.descriptor)});
    });
    log::ScopedCapture logs;
    // Dropped: the question times out, and the asker refuses that node
    // from then on.
    EXPECT_EQ(outcome(inspect(record.key, row.subkeys, row.last, i + 1)), "Timeout");
    std::string refused;
    for (const log::Record& r : logs->matching(log::Level::Debug, "rpc"))
      if (r.message.starts_with("Invalid RPC Operation: ")) refused += r.message + "\n";
    EXPECT_NE(refused.find(row.error), std::string::npos) << refused;
    EXPECT_TRUE(asker(i + 1).network_manager()->address_filter().is_node_punished(server().node_id()));
  }
}

// --- many cores over lossy links ---

// Inspects until an answer comes or the tries run out: a lost question
// or answer times out.
InspectResultOf inspect_with_retries(DhtScenario& s, SimCore& from, SimCore& at, const DhtTestRecord& record,
                                     const DescriptorMode& last) {
  InspectResultOf got = err(RPCError::internal("not asked"));
  for (int attempt = 0; attempt < 6; ++attempt) {
    got = s.cores().run(from.rpc()->rpc_call_inspect_value(to(from, at), record.key, {}, last));
    if (!got || !got->is_timeout()) break;
  }
  return got;
}

TEST(InspectValueManyCores, TheClosestCoresAnswerTheirSequenceNumbersToAFarCore) {
  DhtScenarioOptions options;
  options.cores = 12;
  options.hostile = true;
  options.seed = 33;
  DhtScenario s(options);
  ASSERT_TRUE(s.start());
  // Links of 10 to 60 ms with 1 to 5 % loss from here on.
  set_varied_links(s);

  const DhtTestRecord record = s.make_record(s.core(0), 4);
  const DhtTestRecord foreign = s.make_record(s.core(0), 4);
  std::vector<std::size_t> honest(options.cores - 1);
  for (std::size_t i = 0; i < honest.size(); ++i) honest[i] = i;
  auto distance = [&](std::size_t i) {
    return hash_coordinate_distance(s.core(i).node_id().bytes(), record.key.bytes());
  };
  std::sort(honest.begin(), honest.end(), [&](std::size_t a, std::size_t b) { return distance(a) < distance(b); });
  const std::vector<std::size_t> closest(honest.begin(), honest.begin() + 3);
  SimCore& far = s.core(honest.back());
  SimCore& other = s.core(honest[honest.size() - 2]);

  // Each close core holds its own sequence numbers; subkey 1 nowhere.
  std::vector<SeqList> placed;
  for (std::size_t n = 0; n < closest.size(); ++n) {
    SimCore& core = s.core(closest[n]);
    const uint32_t base = 10 * static_cast<uint32_t>(n + 1);
    ASSERT_TRUE(s.store_record(core, record,
                               {{0, s.make_value(core, record, 0, base, {'a'})},
                                {2, s.make_value(core, record, 2, base + 2, {'b'})},
                                {3, s.make_value(core, record, 3, base + 3, {'c'})}}));
    placed.push_back({base, kNone, base + 2, base + 3});
  }
  auto honest_answers = [&] {
    for (std::size_t n = 0; n < closest.size(); ++n) {
      SCOPED_TRACE("close core " + std::to_string(closest[n]));
      const InspectResultOf got = inspect_with_retries(s, far, s.core(closest[n]), record, DescriptorMode::want());
      ASSERT_EQ(outcome(got), "Value");
      EXPECT_TRUE(got->value().answer.accepted);
      EXPECT_EQ(got->value().answer.seqs, placed[n]);
      ASSERT_TRUE(got->value().answer.descriptor);
      EXPECT_EQ(*got->value().answer.descriptor, record.descriptor);
    }
  };
  honest_answers();

  // The hostile core lies: sequence numbers it does not hold, and a
  // foreign descriptor to a node that asks for one.
  s.hostile_front().set_script([&](const RPCMessage& msg) -> std::optional<RPCAnswer> {
    const auto* q = std::get_if<RPCOperationInspectValueQ>(&msg.operation.kind().as_question()->detail().value);
    if (!q) return std::nullopt;
    std::optional<SignedValueDescriptor> descriptor;
    if (q->fields().want_descriptor) descriptor = foreign.descriptor;
    return RPCAnswer(RPCAnswerDetail{*RPCOperationInspectValueA::create(true, {99, 99, 99, 99}, {}, descriptor)});
  });
  // The foreign descriptor never reaches the asker.
  EXPECT_NE(outcome(inspect_with_retries(s, far, s.hostile(), record, DescriptorMode::want())), "Value");
  // Sequence numbers alone cannot be checked: the asker gets them as told.
  const InspectResultOf lied = inspect_with_retries(s, other, s.hostile(), record, have(record));
  ASSERT_EQ(outcome(lied), "Value");
  EXPECT_EQ(lied->value().answer.seqs, (SeqList{99, 99, 99, 99}));

  // Nothing an honest core holds or answers changed.
  for (std::size_t n = 0; n < closest.size(); ++n) EXPECT_EQ(stored_seqs(s.core(closest[n]), record), placed[n]);
  honest_answers();
}

}  // namespace
}  // namespace lumerk::sim::inspect_value_test
