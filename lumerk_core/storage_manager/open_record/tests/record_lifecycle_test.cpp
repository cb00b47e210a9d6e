// Creating, opening and closing records on the cores of the DHT scenario:
// twelve cores over lossy links of 10 to 60 ms, one of them hostile. A
// record's first value goes out with the owner's SetValue fanout.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_core/storage_manager/set_value/outbound_set_value.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/storage_manager/tests/storage_manager_scenario_suite.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::sim::record_lifecycle_test {
namespace {

using testing::DhtScenario;
using testing::DhtScenarioOptions;
using testing::DhtTestRecord;
using testing::SimCore;

constexpr std::size_t kCores = 12;
constexpr std::size_t kHostile = kCores - 1;

DHTSchema dflt(uint16_t subkeys) { return DHTSchema(*DHTSchemaDFLT::create(subkeys)); }
OpaqueRecordKey opaque_of(const RecordKey& key) { return OpaqueRecordKey(key.kind(), key.value().key); }
RecordKey with_key(const OpaqueRecordKey& key) {
  return RecordKey(key.kind(), BareRecordKey{key.value(), std::nullopt});
}

class RecordLifecycle : public testing::StorageManagerScenarioSuite<RecordLifecycle> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = kCores;
    options.hostile = true;
    options.seed = 132;
    return options;
  }

 protected:
  APIResult<DHTRecordDescriptor> create(SimCore& core, DHTSchema schema, std::optional<KeyPair> owner = std::nullopt) {
    return s().cores().run(
        sm(core)->create_record(kCryptoKindLMK0, std::move(schema), std::move(owner), SafetySelection::unsafe()));
  }
  APIResult<DHTRecordDescriptor> open(SimCore& core, RecordKey key, std::optional<KeyPair> writer = std::nullopt) {
    return s().cores().run(sm(core)->open_record(std::move(key), std::move(writer), SafetySelection::unsafe()));
  }
  APIResult<void> close(SimCore& core, RecordKey key) {
    return s().cores().run(sm(core)->close_record(std::move(key)));
  }

  static std::optional<OpenedRecord> opened(const SimCore& core, const OpaqueRecordKey& key) {
    return sm(core)->with_inner([&](const StorageManagerInner& inner) -> std::optional<OpenedRecord> {
      auto it = inner.opened_records.find(key);
      if (it == inner.opened_records.end()) return std::nullopt;
      return it->second;
    });
  }
  static std::size_t opened_count(const SimCore& core) {
    return sm(core)->with_inner([](const StorageManagerInner& inner) { return inner.opened_records.size(); });
  }
  static std::optional<RehydrationRequest> rehydration(const SimCore& core, const OpaqueRecordKey& key) {
    return sm(core)->with_inner([&](const StorageManagerInner& inner) -> std::optional<RehydrationRequest> {
      auto it = inner.rehydration_requests.find(key);
      if (it == inner.rehydration_requests.end()) return std::nullopt;
      return it->second;
    });
  }

  // The honest cores other than A and B by distance to the key.
  std::vector<std::size_t> closest(const OpaqueRecordKey& key, bool with_hostile = false) {
    std::vector<std::size_t> out;
    for (std::size_t i = 2; i < kCores; ++i)
      if (with_hostile || i != kHostile) out.push_back(i);
    std::sort(out.begin(), out.end(), [&](std::size_t x, std::size_t y) {
      return hash_coordinate_distance(s().core(x).node_id().bytes(), key.bytes()) <
             hash_coordinate_distance(s().core(y).node_id().bytes(), key.bytes());
    });
    return out;
  }

  // A's record as the scenario's helpers take it.
  DhtTestRecord test_record(const DHTRecordDescriptor& created) {
    const OpaqueRecordKey key = opaque_of(created.key());
    std::optional<LocalRecord> record = local(a(), key);
    EXPECT_TRUE(record);
    return DhtTestRecord{*created.owner_keypair(), *record->descriptor, key,
                         static_cast<uint16_t>(created.schema().subkey_count())};
  }
  // A publishes subkey 0: its SetValue fanout writes it to the nodes
  // closest to the key.
  void publish_subkey_0(const DhtTestRecord& record) {
    const auto value = std::make_shared<const SignedValueData>(s().make_value(a(), record, 0, 1, {'h', 'i'}));
    const auto descriptor = std::make_shared<const SignedValueDescriptor>(record.descriptor);
    APIResult<OutboundSetValueResult> set =
        s().cores().run(outbound_set_value(*sm(a()), record.key, 0, SafetySelection::unsafe(), value, descriptor));
    ASSERT_TRUE(set) << set.error().to_string();
    ASSERT_GE(set->fanout_result.value_nodes.size(), 3u);
  }

  // Counts the InspectValue questions that reach the other cores; each is
  // let through to the core's own handler.
  // Counts the asker's own InspectValue questions (the opens here ask
  // directly); other cores' background work, such as the rehydration of
  // records an earlier test opened, also inspects and is not counted.
  void count_inspections(std::atomic<int>& count, std::size_t asker) {
    const NodeId asker_id = s().core(asker).node_id();
    for (std::size_t i = 0; i < kCores; ++i) {
      if (i == asker) continue;
      s().front(i).set_script([&count, asker_id](const RPCMessage& msg) -> std::optional<RPCAnswer> {
        const bool from_asker = !std::holds_alternative<RPCMessageHeaderDetailDirect>(msg.header.detail.value) ||
                                msg.header.direct_sender_node_id() == asker_id;
        if (from_asker && std::get_if<RPCOperationInspectValueQ>(&msg.operation.kind().as_question()->detail().value))
          ++count;
        return std::nullopt;
      });
    }
  }
  void clear_scripts() {
    for (std::size_t i = 0; i < kCores; ++i) s().front(i).set_script({});
  }
};

TEST_F(RecordLifecycle, CreateTable) {
  // Without an owner: a new owner and a new key each time.
  const auto first = create(a(), dflt(2));
  const auto second = create(a(), dflt(2));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_NE(first->owner(), second->owner());
  EXPECT_NE(opaque_of(first->key()), opaque_of(second->key()));

  // Opened with the owner as writer; stored with no value.
  const OpaqueRecordKey key = opaque_of(first->key());
  ASSERT_TRUE(first->owner_secret());
  ASSERT_TRUE(first->key().value().encryption_key);
  EXPECT_EQ(first->schema(), dflt(2));
  std::optional<OpenedRecord> entry = opened(a(), key);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->writer, first->owner_keypair());
  EXPECT_EQ(entry->encryption_key, first->key().value().encryption_key);
  std::optional<LocalRecord> record = local(a(), key);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->subkey_seqs, (std::vector<ValueSeqNum>{kNoValueSeqNum, kNoValueSeqNum}));
  EXPECT_TRUE(record->stored_subkeys.empty());
  EXPECT_EQ(record->descriptor->owner, first->owner());

  // Same owner and schema on two cores: the same opaque key, other
  // encryption keys.
  const KeyPair owner = *first->owner_keypair();
  const auto again = create(s().core(2), dflt(2), owner);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(opaque_of(again->key()), key);
  EXPECT_NE(again->key().value().encryption_key, first->key().value().encryption_key);

  // Refusals store nothing.
  CryptoSystemGuard cs = s().crypto_system(a());
  const KeyPair fresh = cs->generate_keypair();
  const KeyPair foreign = make_key_pair(CryptoKind::from_chars("XXXX"), fresh.value().key, fresh.value().secret);
  const std::optional<PublicKey> own =
      a().context().config()->network.routing_table.public_keys.typed_group_get(kCryptoKindLMK0);
  ASSERT_TRUE(own);
  const DHTSchema with_node(DHTSchemaSMPL{
      1,
      {DHTSchemaSMPLMember{BareMemberId(std::vector<uint8_t>(own->value().bytes().begin(), own->value().bytes().end())),
                           1}}});
  struct Row {
    const char* name;
    DHTSchema schema;
    KeyPair owner;
    std::string context;
    std::string argument;
  };
  const Row rows[] = {
      {"owner of another kind", dflt(1), foreign, "owner is wrong crypto kind", "owner"},
      {"the node's own key as member", with_node, fresh, "node id can not be schema member", "schema"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = opened_count(a());
    const auto refused = create(a(), row.schema, row.owner);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(), LumerkAPIError::Variant::InvalidArgument);
    EXPECT_NE(refused.error().to_string().find(row.context), std::string::npos) << refused.error().to_string();
    EXPECT_NE(refused.error().to_string().find(row.argument), std::string::npos);
    EXPECT_EQ(refused.error().to_string().find(fresh.value().secret.secret_text()), std::string::npos);
    EXPECT_EQ(opened_count(a()), before);
    EXPECT_FALSE(sm(a())->local_record_store()->has_record(
        derive_record_key(*cs, key_pair_public(fresh), row.schema.compile())));
  }
}

TEST_F(RecordLifecycle, OpenFromTheNetworkThenLocally) {
  const auto created = create(a(), dflt(1));
  ASSERT_TRUE(created) << created.error().to_string();
  const DhtTestRecord record = test_record(*created);
  publish_subkey_0(record);

  // B opens A's key: the descriptor from the network, nothing else.
  const auto first = open(b(), created->key());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->key(), created->key());
  EXPECT_EQ(first->owner(), created->owner());
  EXPECT_FALSE(first->owner_secret());
  EXPECT_EQ(first->schema(), dflt(1));
  std::optional<LocalRecord> held = local(b(), record.key);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held->descriptor, record.descriptor);
  EXPECT_EQ(held->subkey_seqs, std::vector<ValueSeqNum>{kNoValueSeqNum});
  EXPECT_EQ(held->subkey_sizes, std::vector<uint16_t>{0});
  EXPECT_EQ(held->record_data_size, 0u);
  EXPECT_TRUE(held->stored_subkeys.empty());
  EXPECT_FALSE(held->detail.nodes.empty());  // the nodes that answered
  EXPECT_LE(held->detail.nodes.size(), 10u);
  ASSERT_TRUE(opened(b(), record.key));
  EXPECT_FALSE(rehydration(b(), record.key));

  // The second open is served locally and asks for rehydration. The first
  // open's last questions land first; foreground activity keeps B's
  // rehydration task from serving the request meanwhile.
  s().cores().run_for(3'000);
  std::atomic<int> asked{0};
  count_inspections(asked, 1);
  sm(b())->note_foreground_activity();
  const auto second = open(b(), created->key());
  s().cores().run_for(2'000);
  clear_scripts();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(asked.load(), 0);
  EXPECT_EQ(*second, *first);
  std::optional<RehydrationRequest> request = rehydration(b(), record.key);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->subkeys, ValueSubkeyRangeSet::full());
  EXPECT_EQ(request->consensus_count, 5u);

  // Through a writer that is not the owner: kept as writer, no owner
  // secret. Through the owner: its secret.
  CryptoSystemGuard cs = s().crypto_system(a());
  const KeyPair other = cs->generate_keypair();
  const auto as_writer = open(s().core(2), created->key(), other);
  ASSERT_TRUE(as_writer) << as_writer.error().to_string();
  EXPECT_FALSE(as_writer->owner_secret());
  EXPECT_EQ(opened(s().core(2), record.key)->writer, other);
  const auto as_owner = open(s().core(3), created->key(), record.owner);
  ASSERT_TRUE(as_owner) << as_owner.error().to_string();
  EXPECT_EQ(as_owner->owner_secret(), key_pair_secret(record.owner));
}

TEST_F(RecordLifecycle, UnknownKeysOfflineAndOnline) {
  const auto created = create(a(), dflt(1));  // never published
  ASSERT_TRUE(created);
  const OpaqueRecordKey key = opaque_of(created->key());
  const std::size_t before = opened_count(b());

  set_online(b(), false);
  std::atomic<int> asked{0};
  count_inspections(asked, 1);
  const auto offline = open(b(), created->key());
  clear_scripts();
  set_online(b(), true);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().variant(), LumerkAPIError::Variant::TryAgain);
  EXPECT_EQ(offline.error().message(), "offline, try again later");
  EXPECT_EQ(asked.load(), 0);

  const auto online = open(b(), created->key());
  ASSERT_FALSE(online);
  EXPECT_EQ(online.error().variant(), LumerkAPIError::Variant::KeyNotFound);
  for (const auto* outcome : {&offline, &online}) {
    (void)outcome;
    EXPECT_FALSE(sm(b())->local_record_store()->has_record(key));
    EXPECT_EQ(opened_count(b()), before);
    EXPECT_FALSE(rehydration(b(), key));
  }
}

// The hostile core answers with a descriptor of its own signed for A's key;
// B takes A's descriptor or none. On lossy links B's question may never
// reach the hostile core (or the fanout may finish first): such an attempt
// shows nothing and is made again with a fresh record.
TEST_F(RecordLifecycle, AForeignDescriptorIsNeverAdopted) {
  CryptoSystemGuard cs = s().crypto_system(s().hostile());
  const KeyPair liar = cs->generate_keypair();
  auto forged = s().cores().run(SignedValueDescriptor::sign(liar, dflt(1).compile(), cs));
  ASSERT_TRUE(forged);
  std::atomic<int> lies{0};
  bool heard = false;
  for (int attempt = 0; attempt < 64 && !heard; ++attempt) {
    const auto created = create(a(), dflt(1));
    ASSERT_TRUE(created);
    const std::vector<std::size_t> near = closest(opaque_of(created->key()), true);
    if (std::find(near.begin(), near.begin() + 3, kHostile) == near.begin() + 3) continue;
    const DhtTestRecord record = test_record(*created);
    publish_subkey_0(record);

    lies = 0;
    s().hostile_front().set_script([&](const RPCMessage& msg) -> std::optional<RPCAnswer> {
      if (!std::get_if<RPCOperationInspectValueQ>(&msg.operation.kind().as_question()->detail().value))
        return std::nullopt;
      ++lies;
      return RPCAnswer(RPCAnswerDetail{*RPCOperationInspectValueA::create(true, {9}, {}, *forged)});
    });
    const auto got = open(b(), created->key());
    s().hostile_front().set_script({});
    heard = lies.load() >= 1;
    if (got) {
      EXPECT_EQ(got->owner(), created->owner());
      EXPECT_EQ(*local(b(), record.key)->descriptor, record.descriptor);
    } else {
      EXPECT_EQ(got.error().variant(), LumerkAPIError::Variant::KeyNotFound);
      EXPECT_FALSE(sm(b())->local_record_store()->has_record(record.key));
    }
  }
  EXPECT_TRUE(heard) << "no attempt's open reached the hostile core";
}

TEST_F(RecordLifecycle, Close) {
  SimCore& c = s().core(4);
  const auto unknown = close(c, with_key(opaque_of(create(a(), dflt(1))->key())));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().variant(), LumerkAPIError::Variant::KeyNotFound);

  // Created (its row waits in the store's log), closed twice.
  const auto kept = create(c, dflt(1));
  ASSERT_TRUE(kept);
  const OpaqueRecordKey key = opaque_of(kept->key());
  EXPECT_TRUE(close(c, kept->key()));
  EXPECT_FALSE(opened(c, key));
  EXPECT_FALSE(sm(c)->with_inner(
      [&](const StorageManagerInner& inner) { return inner.outbound_watch_manager.has_desired_watch(key); }));
  EXPECT_TRUE(close(c, kept->key()));
  // Not closed: still only in the log until the shut-down flushes it.
  const auto unclosed = create(c, dflt(3));
  ASSERT_TRUE(unclosed);

  // A restart from the same tables: both records are there (the shut-down
  // commits what the store still held), neither is open.
  const std::shared_ptr<StorageManager> manager = sm(c);
  s().cores().run(manager->terminate());
  const auto restarted = s().cores().run(manager->init());
  ASSERT_TRUE(restarted) << restarted.error().to_string();
  EXPECT_TRUE(manager->local_record_store()->has_record(key));
  EXPECT_TRUE(manager->local_record_store()->has_record(opaque_of(unclosed->key())));
  EXPECT_FALSE(opened(c, key));
}

// Open of a network record holds its record lock to the end; two opens and
// a create of one key run one after another: while the key is locked, the
// create does not even store its record.
TEST_F(RecordLifecycle, RecordLocks) {
  const auto created = create(a(), dflt(1));
  ASSERT_TRUE(created);
  const DhtTestRecord record = test_record(*created);
  publish_subkey_0(record);
  std::atomic<int> asked{0};
  std::atomic<int> unlocked_while_asked{0};
  // The open may end on enough answers while questions of its inspection
  // are still on their way, and the simulated network goes on until the
  // scripts are cleared: those late ones find the lock free by right.
  std::atomic<bool> open_over{false};
  const std::shared_ptr<StorageManager> opener = sm(s().core(5));
  for (std::size_t i = 0; i < kCores; ++i) {
    if (i == 5) continue;
    s().front(i).set_script([&, opener](const RPCMessage& msg) -> std::optional<RPCAnswer> {
      if (!std::get_if<RPCOperationInspectValueQ>(&msg.operation.kind().as_question()->detail().value))
        return std::nullopt;
      if (open_over.load()) return std::nullopt;
      ++asked;
      if (opener->record_lock_table().try_lock_record(record.key, StorageManagerLockPurpose::Open))
        ++unlocked_while_asked;
      return std::nullopt;
    });
  }
  auto open_then_mark = [](std::shared_ptr<StorageManager> m, RecordKey key,
                           std::atomic<bool>* over) -> Awaitable<APIResult<DHTRecordDescriptor>> {
    APIResult<DHTRecordDescriptor> opened =
        co_await m->open_record(std::move(key), std::nullopt, SafetySelection::unsafe());
    over->store(true);
    co_return opened;
  };
  const auto opened_network = s().cores().run(timeout(30'000, open_then_mark(opener, created->key(), &open_over)));
  clear_scripts();
  ASSERT_TRUE(opened_network);
  ASSERT_TRUE(*opened_network) << opened_network->error().to_string();
  EXPECT_GE(asked.load(), 1);
  EXPECT_EQ(unlocked_while_asked.load(), 0);
  EXPECT_TRUE(opener->record_lock_table().try_lock_record(record.key, StorageManagerLockPurpose::Open));

  // One key derived ahead: owner and schema fixed.
  SimCore& c = s().core(6);
  const std::shared_ptr<StorageManager> manager = sm(c);
  CryptoSystemGuard cs = s().crypto_system(c);
  const KeyPair owner = cs->generate_keypair();
  const OpaqueRecordKey key = derive_record_key(*cs, key_pair_public(owner), dflt(2).compile());
  // Offline, an open that runs before the create ends at once.
  set_online(c, false);
  auto held = s().cores().run(manager->record_lock_table().lock_record(key, StorageManagerLockPurpose::Open));
  auto run_all = [](std::shared_ptr<StorageManager> m, KeyPair owner, OpaqueRecordKey key,
                    std::optional<StorageManagerRecordLock> held, std::vector<APIResult<DHTRecordDescriptor>>* out,
                    bool* stored_while_held) -> Awaitable<void> {
    auto creating = spawn("create", m->create_record(kCryptoKindLMK0, dflt(2), owner, SafetySelection::unsafe()));
    auto opening_1 = spawn("open 1", m->open_record(with_key(key), std::nullopt, SafetySelection::unsafe()));
    auto opening_2 = spawn("open 2", m->open_record(with_key(key), std::nullopt, SafetySelection::unsafe()));
    co_await lumerk::sleep(3'000);
    *stored_while_held = m->local_record_store()->has_record(key);
    held.reset();
    out->push_back(co_await creating.join());
    out->push_back(co_await opening_1.join());
    out->push_back(co_await opening_2.join());
  };
  std::vector<APIResult<DHTRecordDescriptor>> results;
  bool stored_while_held = true;
  const auto finished =
      s().cores().run(timeout(60'000, run_all(manager, owner, key, std::move(held), &results, &stored_while_held)));
  set_online(c, true);
  ASSERT_TRUE(finished) << "timed out";
  EXPECT_FALSE(stored_while_held);
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0]) << results[0].error().to_string();
  EXPECT_EQ(results[0]->owner_secret(), key_pair_secret(owner));
  // An open that ran before the create found nothing stored; one after it
  // opened the stored record.
  for (std::size_t i = 1; i < 3; ++i) {
    if (results[i])
      EXPECT_EQ(results[i]->owner(), key_pair_public(owner));
    else
      EXPECT_EQ(results[i].error().variant(), LumerkAPIError::Variant::TryAgain);
  }
  EXPECT_TRUE(manager->local_record_store()->has_record(key));
  EXPECT_TRUE(opened(c, key));
}

// Requests of one record are united, the larger consensus kept; fanout
// results go to the record's node table, nothing for a record not held.
TEST_F(RecordLifecycle, RehydrationRequestsAndFanoutResults) {
  SimCore& c = s().core(7);
  const auto created = create(c, dflt(4));
  ASSERT_TRUE(created);
  const OpaqueRecordKey key = opaque_of(created->key());
  ValueSubkeyRangeSet low, high, both;
  low.insert(0, 1);
  high.insert(3, 3);
  both.insert(0, 1);
  both.insert(3, 3);
  sm(c)->add_rehydration_request(key, low, 5);
  sm(c)->add_rehydration_request(key, high, 3);
  EXPECT_EQ(rehydration(c, key), (RehydrationRequest{both, 5}));
  sm(c)->add_rehydration_request(key, ValueSubkeyRangeSet::single(1), 7);
  EXPECT_EQ(rehydration(c, key), (RehydrationRequest{both, 7}));

  const NodeRef node = *c.routing_table()->lookup_node_ref(s().core(8).node_id()).value();
  const std::vector<SubkeysFanoutResult> results{{high, FanoutResult{FanoutResultKind::Consensus, {node}, {node}}}};
  const APIResult<bool> applied = sm(c)->apply_fanout_results(key, results, true, 10);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(*applied);
  const std::optional<LocalRecord> record = local(c, key);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->detail.nodes.size(), 1u);
  const PerNodeRecordDetail& detail = record->detail.nodes.begin()->second;
  EXPECT_EQ(record->detail.nodes.begin()->first, s().core(8).node_id());
  EXPECT_EQ(detail.subkeys, high);
  EXPECT_NE(detail.last_set, 0u);
  const APIResult<bool> missing =
      sm(c)->apply_fanout_results(opaque_of(create(a(), dflt(1))->key()), results, false, 10);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// A rehydration the task has served stands for the record's opens for a
// minute: a record read again and again (opened, read, closed) has the
// network inspected for it once in that time, not once an open. A request
// of a larger consensus than the one served is still taken; after the
// minute an open requests it again.
TEST_F(RecordLifecycle, AServedRehydrationStandsForTheNextOpensForAMinute) {
  const auto created = create(a(), dflt(2));
  ASSERT_TRUE(created) << created.error().to_string();
  const DhtTestRecord record = test_record(*created);
  publish_subkey_0(record);
  SimCore& reader = s().core(10);
  const auto served = [&]() {
    return sm(reader)->with_inner([&](const StorageManagerInner& inner) -> std::optional<ServedRehydration> {
      auto it = inner.served_rehydrations.find(record.key);
      if (it == inner.served_rehydrations.end()) return std::nullopt;
      return it->second;
    });
  };
  const auto reopen = [&]() {
    ASSERT_TRUE(close(reader, created->key()));
    const auto again = open(reader, created->key());
    ASSERT_TRUE(again) << again.error().to_string();
  };

  // Opened from the network, then from the store: the request the task
  // serves once the foreground is quiet.
  ASSERT_TRUE(open(reader, created->key()));
  EXPECT_FALSE(served());
  reopen();
  ASSERT_TRUE(rehydration(reader, record.key));
  const uint32_t limit_ms = internal_config().network.dht.set_value_timeout_ms + 10'000;
  for (uint32_t waited = 0; waited < limit_ms && !served(); waited += 100) s().cores().run_for(100);
  ASSERT_TRUE(served()) << "the request was never served";
  EXPECT_FALSE(rehydration(reader, record.key));
  const uint32_t set_count = internal_config().network.dht.set_value_count;
  EXPECT_EQ(served()->subkeys, ValueSubkeyRangeSet::full());
  EXPECT_EQ(served()->consensus_count, set_count);

  // Three more reads, 4 s apart: no request, no inspection by the reader.
  std::atomic<int> asked{0};
  count_inspections(asked, 10);
  for (int k = 0; k < 3; ++k) {
    reopen();
    EXPECT_FALSE(rehydration(reader, record.key)) << "read " << k;
    s().cores().run_for(4'000);
  }
  clear_scripts();
  EXPECT_EQ(asked.load(), 0);

  // A request of a larger consensus is taken (and taken out again here).
  EXPECT_FALSE(sm(reader)->request_rehydration_on_open(record.key, ValueSubkeyRangeSet::single(1), set_count));
  EXPECT_TRUE(sm(reader)->request_rehydration_on_open(record.key, ValueSubkeyRangeSet::full(), set_count + 1));
  sm(reader)->with_inner([&](StorageManagerInner& inner) { inner.rehydration_requests.erase(record.key); });

  // A minute after it was served, the next open requests it again.
  const Timestamp served_at = served()->served_at;
  while (monotonic_timestamp() - served_at < StorageManager::kServedRehydrationStandsUs) s().cores().run_for(1'000);
  reopen();
  const std::optional<RehydrationRequest> request = rehydration(reader, record.key);
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, (RehydrationRequest{ValueSubkeyRangeSet::full(), set_count}));
  ASSERT_TRUE(close(reader, created->key()));
}

// Closing a record that takes part in an outbound transaction drops the
// transaction.
TEST_F(RecordLifecycle, CloseDropsTheRecordsTransaction) {
  SimCore& c = s().core(9);
  const auto created = create(c, dflt(1));
  ASSERT_TRUE(created);
  const OpaqueRecordKey key = opaque_of(created->key());
  const auto begun = sm(c)->with_inner([&](StorageManagerInner& inner) {
    return inner.outbound_transaction_manager.new_transaction(
        {OutboundTransactionRecordParams{created->key(), *created->owner_keypair(), 1, 1, SafetySelection::unsafe(),
                                         nullptr}},
        OutboundTransactionKind::Foreground);
  });
  ASSERT_TRUE(begun) << begun.error().to_string();
  ASSERT_TRUE(close(c, created->key()));
  EXPECT_FALSE(sm(c)->with_inner([&](const StorageManagerInner& inner) {
    return inner.outbound_transaction_manager.transaction_handle_for_record(key).has_value();
  }));
}

}  // namespace
}  // namespace lumerk::sim::record_lifecycle_test
