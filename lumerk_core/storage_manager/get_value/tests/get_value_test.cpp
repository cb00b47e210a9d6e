// The get of one subkey on the cores of the DHT scenario: twelve cores over
// links of 10 to 60 ms losing 1 to 5 % of packets, the last one hostile.
// The owner's sets reaching another core's forced gets, the local cases
// with the GetValue questions counted, a record lost and a get dropped
// during the fanout, the contended fast path, stored reads ahead of the
// subkey lock, and a hostile core's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_core/storage_manager/get_value/outbound_get_value.h"
#include "lumerk_core/storage_manager/record_encryption.h"
#include "lumerk_core/storage_manager/set_value/outbound_set_value.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::sim::get_value_test {
namespace {

using namespace testing;
using Got = APIResult<std::optional<ValueData>>;
using SharedValue = std::shared_ptr<const SignedValueData>;

constexpr std::size_t kCores = 12;
constexpr std::size_t kHostile = kCores - 1;

DHTSchema dflt(uint16_t subkeys) { return DHTSchema(*DHTSchemaDFLT::create(subkeys)); }
OpaqueRecordKey opaque_of(const RecordKey& key) { return OpaqueRecordKey(key.kind(), key.value().key); }
RecordKey plain_key(const OpaqueRecordKey& key) {
  return RecordKey(key.kind(), BareRecordKey{key.value(), std::nullopt});
}
std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

bool is_get_value(const RPCMessage& msg) {
  return std::get_if<RPCOperationGetValueQ>(&msg.operation.kind().as_question()->detail().value) != nullptr;
}

class GetValue : public DhtScenarioSuite<GetValue> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = kCores;
    options.hostile = true;
    options.seed = 137;
    // The offline subkey writes the tests queue stay queued: what a get
    // does with them is what the tests check, not the 1 s write pass.
    options.adjust_storage_task_routines = [](std::size_t, StorageManagerTaskRoutines& routines) {
      routines.offline_subkey_writes = [](WeakLumerkComponentRegistry) -> StorageManagerTask::Routine {
        return [](StopToken, Timestamp, Timestamp) -> Awaitable<StorageManagerTask::RunResult> {
          co_return StorageManagerTask::RunResult{};
        };
      };
    };
    return options;
  }
  static void SetUpTestSuite() {
    DhtScenarioSuite<GetValue>::SetUpTestSuite();
    DhtScenario& s = *scenario_;
    for (std::size_t i = 0; i < kCores; ++i)
      for (std::size_t j = 0; j < kCores; ++j) {
        if (i == j) continue;
        LinkParams link;
        link.latency = std::chrono::milliseconds(10);
        link.jitter = std::chrono::milliseconds(50);
        link.loss = 0.01 * static_cast<double>(1 + (i + j) % 5);
        s.cores().net().set_link(s.core(i).host(), s.core(j).host(), link);
      }
    s.cores().run_for(5'000);
  }

 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < kCores; ++i)
      if (!sm(s().core(i))->is_online()) set_online(s().core(i), true);
  }
  void TearDown() override {
    clear_scripts();
    for (const auto& [from, onto, link] : saved_links_) s().cores().net().set_link(from, onto, link);
    saved_links_.clear();
  }

  static std::shared_ptr<StorageManager> sm(const SimCore& core) {
    return registry_component<StorageManager>(core.context());
  }
  static void set_online(const SimCore& core, bool online) {
    sm(core)->on_routing_domain_ready(RoutingDomainReadyEvent{RoutingDomain::PublicInternet, online, online});
  }
  SimCore& a() { return s().core(0); }
  SimCore& b() { return s().core(1); }

  Got get(SimCore& core, const RecordKey& key, uint32_t subkey, bool force) {
    auto ran = s().cores().run(timeout(60'000, sm(core)->get_value(key, subkey, force)));
    EXPECT_TRUE(ran) << "timed out";
    if (!ran) return err(LumerkAPIError::timeout());
    return std::move(*ran);
  }
  // The value the core's local store holds for the subkey.
  SharedValue stored(SimCore& core, const OpaqueRecordKey& key, uint32_t subkey) {
    auto got = s().cores().run(sm(core)->get_local_subkey(key, subkey, false));
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? got->opt_value.value_or(nullptr) : nullptr;
  }
  static std::optional<LocalRecord> local(const SimCore& core, const OpaqueRecordKey& key) {
    auto found = sm(core)->local_record_store()->with_record_mut(key, [](LocalRecord& r) { return r; });
    return found ? *found : std::nullopt;
  }
  static bool offline_write_pending(const SimCore& core, const OpaqueRecordKey& key, uint32_t subkey) {
    return sm(core)->with_inner([&](const StorageManagerInner& inner) {
      const OfflineSubkeyWrite* found = inner.offline_subkey_writes.find(key);
      return found && found->subkeys.contains(subkey);
    });
  }

  // Counts the GetValue questions that reach the cores other than `asker`;
  // `also` runs on each and may answer in their place.
  // Counts the asker's own GetValue questions; other cores' background work
  // (such as the rehydration of records an earlier test opened) may also
  // ask, and is neither counted nor handed to `also`.
  void count_gets(std::atomic<int>& count, std::size_t asker,
                  std::function<std::optional<RPCAnswer>(std::size_t, const RPCMessage&)> also = {}) {
    const NodeId asker_id = s().core(asker).node_id();
    for (std::size_t i = 0; i < kCores; ++i) {
      if (i == asker) continue;
      s().front(i).set_script([&count, i, also, asker_id](const RPCMessage& msg) -> std::optional<RPCAnswer> {
        if (!is_get_value(msg)) return std::nullopt;
        const bool from_asker = !std::holds_alternative<RPCMessageHeaderDetailDirect>(msg.header.detail.value) ||
                                msg.header.direct_sender_node_id() == asker_id;
        if (!from_asker) return std::nullopt;
        ++count;
        return also ? also(i, msg) : std::nullopt;
      });
    }
  }
  void clear_scripts() {
    for (std::size_t i = 0; i < kCores; ++i) s().front(i).set_script({});
  }
  // The links between cores `i` and `j` set to `link` both ways until the
  // test ends.
  void set_links_for_test(std::size_t i, std::size_t j, const LinkParams& link) {
    for (const auto& [x, y] : {std::pair{i, j}, std::pair{j, i}}) {
      const NodeIndex from = s().core(x).host(), onto = s().core(y).host();
      saved_links_.emplace_back(from, onto, s().cores().net().link(from, onto));
      s().cores().net().set_link(from, onto, link);
    }
  }

  std::vector<std::tuple<NodeIndex, NodeIndex, LinkParams>> saved_links_;

  // The owner's value of `text`, encrypted with the record's key.
  SharedValue owner_value(SimCore& core, const DHTRecordDescriptor& record, uint32_t subkey, ValueSeqNum seq,
                          std::string_view text) {
    auto plain = ValueData::new_with_seq(seq, bytes(text), record.owner());
    EXPECT_TRUE(plain);
    auto blob = s().cores().run(encrypt_value_data(core.context().component_directory(), record.key(), *plain));
    EXPECT_TRUE(blob) << blob.error().to_string();
    auto value = s().cores().run(
        SignedValueData::sign(*blob, record.owner(), subkey, *record.owner_keypair(), s().crypto_system(core)));
    EXPECT_TRUE(value) << value.error().to_string();
    return std::make_shared<const SignedValueData>(*value);
  }
  // The owner's set on `core`: stored locally, then written to the
  // closest nodes by the SetValue fanout.
  void owner_sets(SimCore& core, const DHTRecordDescriptor& record, uint32_t subkey, SharedValue value) {
    const OpaqueRecordKey key = opaque_of(record.key());
    ASSERT_TRUE(s().cores().run(sm(core)->set_local_subkey(record.key(), subkey, value)));
    const auto descriptor = local(core, key)->descriptor;
    auto set =
        s().cores().run(outbound_set_value(*sm(core), key, subkey, SafetySelection::unsafe(), value, descriptor));
    ASSERT_TRUE(set) << set.error().to_string();
    ASSERT_GE(set->fanout_result.value_nodes.size(), 3u);
  }
  void open(SimCore& core, const RecordKey& key) {
    auto opened = s().cores().run(timeout(60'000, sm(core)->open_record(key, std::nullopt, SafetySelection::unsafe())));
    ASSERT_TRUE(opened && *opened) << (opened ? opened->error().to_string() : "timed out");
  }

  // The test record stored empty in `at`'s local store and opened there
  // without an encryption key; `network` goes to the remote store of
  // every other honest core.
  void place(std::size_t at, const DhtTestRecord& record,
             const std::vector<std::pair<uint32_t, SignedValueData>>& network) {
    ASSERT_TRUE(s().store_record(s().core(at), record, {}, false));
    for (std::size_t i = 0; i < kHostile; ++i)
      if (i != at) ASSERT_TRUE(s().store_record(s().core(i), record, network));
    open(s().core(at), plain_key(record.key));
  }
  // The owner's plain value of a test record.
  SharedValue test_value(const DhtTestRecord& record, uint32_t subkey, ValueSeqNum seq, std::string_view text) {
    return std::make_shared<const SignedValueData>(s().make_value(a(), record, subkey, seq, bytes(text)));
  }
};

// A creates and sets; B opens and gets with a forced refresh, then again
// after A's next set. A record B does not store is found from the routing
// table alone.
TEST_F(GetValue, OwnersSetsReachForcedGets) {
  auto created =
      s().cores().run(sm(a())->create_record(kCryptoKindLMK0, dflt(2), std::nullopt, SafetySelection::unsafe()));
  ASSERT_TRUE(created) << created.error().to_string();
  const OpaqueRecordKey key = opaque_of(created->key());
  const SharedValue first = owner_value(a(), *created, 0, 1, "first");
  owner_sets(a(), *created, 0, first);
  open(b(), created->key());

  const Got got = get(b(), created->key(), 0, true);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->data, bytes("first"));
  EXPECT_EQ((*got)->seq, 1u);
  EXPECT_EQ((*got)->writer, created->owner());
  ASSERT_TRUE(stored(b(), key, 0));
  EXPECT_EQ(*stored(b(), key, 0), *first);
  EXPECT_FALSE(local(b(), key)->detail.nodes.empty());

  const SharedValue second = owner_value(a(), *created, 0, 2, "second");
  owner_sets(a(), *created, 0, second);
  const Got again = get(b(), created->key(), 0, true);
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->data, bytes("second"));
  EXPECT_EQ((*again)->seq, 2u);
  ASSERT_TRUE(stored(b(), key, 0));
  EXPECT_EQ(*stored(b(), key, 0), *second);

  // No seed nodes, no value, no descriptor: the first answers supply both.
  SimCore& c = s().core(2);
  ASSERT_FALSE(sm(c)->local_record_store()->has_record(key));
  auto found = s().cores().run(outbound_get_value(sm(c), key, 0, SafetySelection::unsafe(), SubkeyGetResult{}));
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_TRUE(found->subkey_result.value);
  EXPECT_EQ(*found->subkey_result.value, *second);
  ASSERT_TRUE(found->subkey_result.descriptor);
  EXPECT_EQ(*found->subkey_result.descriptor, *local(a(), key)->descriptor);
  EXPECT_FALSE(found->fanout_result.value_nodes.empty());
  EXPECT_FALSE(sm(c)->local_record_store()->has_record(key));
}

// Each row: what B stores, what the network holds, offline or not, forced
// or not; the answer, whether B asked, and what B keeps.
TEST_F(GetValue, LocalCasesCountQuestions) {
  const std::size_t at = 1;
  SimCore& asker = s().core(at);
  struct Row {
    const char* name;
    std::optional<ValueSeqNum> local_seq;    // none: nothing stored
    std::optional<ValueSeqNum> network_seq;  // none: the network holds nothing
    bool offline;
    bool force;
    std::optional<ValueSeqNum> answer_seq;  // none: no value
    std::optional<LumerkAPIError> error;
    bool asks;
    bool writes;  // the network's value stored, the pending offline write gone
  };
  const Row rows[] = {
      {"stored, not forced", 3, 5, false, false, 3, {}, false, false},
      {"stored, not forced, offline", 3, 5, true, false, 3, {}, false, false},
      {"nothing stored, not forced", {}, 5, false, false, 5, {}, true, true},
      {"forced offline", 3, 5, true, true, {}, LumerkAPIError::try_again("offline, try again later"), false, false},
      {"the network's equal seq", 5, 5, false, true, 5, {}, true, false},
      {"a different seq", 3, 5, false, true, 5, {}, true, true},
      {"an older network seq", 5, 3, false, true, 5, {}, true, false},
      {"no value anywhere", {}, {}, false, true, {}, {}, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const DhtTestRecord record = s().make_record(asker, 2);
    std::vector<std::pair<uint32_t, SignedValueData>> network;
    if (row.network_seq) network.emplace_back(0, *test_value(record, 0, *row.network_seq, "net"));
    place(at, record, network);
    const SharedValue local_value = row.local_seq ? test_value(record, 0, *row.local_seq, "loc") : nullptr;
    if (local_value) ASSERT_TRUE(s().cores().run(sm(asker)->set_local_subkey(plain_key(record.key), 0, local_value)));
    sm(asker)->add_offline_subkey_write(record.key, 0, SafetySelection::unsafe());
    if (row.offline) set_online(asker, false);

    std::atomic<int> questions{0};
    count_gets(questions, at);
    const Got got = get(asker, plain_key(record.key), 0, row.force);
    clear_scripts();
    set_online(asker, true);

    if (row.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *row.error);
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_EQ(got->has_value(), row.answer_seq.has_value());
      if (*got) EXPECT_EQ((*got)->seq, *row.answer_seq);
    }
    EXPECT_EQ(questions.load() > 0, row.asks) << questions.load();
    EXPECT_EQ(offline_write_pending(asker, record.key, 0), !row.writes);
    const SharedValue kept = stored(asker, record.key, 0);
    EXPECT_EQ(kept ? kept->value_data.seq() : std::nullopt, row.writes ? row.network_seq : row.local_seq);
    const std::optional<LocalRecord> after = local(asker, record.key);
    ASSERT_TRUE(after);
    // Answering nodes are recorded whenever the network returned a value.
    EXPECT_EQ(!after->detail.nodes.empty(), row.asks && (row.network_seq || row.local_seq))
        << after->detail.nodes.size();
    if (!row.network_seq && !row.local_seq) EXPECT_TRUE(after->stored_subkeys.empty());
  }

  // A record that is not open: refused only once the subkey lock is had.
  const DhtTestRecord unopened = s().make_record(asker, 1);
  const std::shared_ptr<StorageManager> manager = sm(asker);
  auto held =
      s().cores().run(manager->record_lock_table().lock_subkey(unopened.key, 0, StorageManagerSubkeyLockPurpose::Set));
  auto run_both = [](std::shared_ptr<StorageManager> m, RecordKey key,
                     std::optional<StorageManagerRecordLockTable::SubkeyGuard> held, bool* waited,
                     std::optional<Got>* out) -> Awaitable<void> {
    auto getting = spawn("get", m->get_value(key, 0, false));
    co_await lumerk::sleep(500);
    *waited = !getting.is_finished();
    held.reset();
    out->emplace(co_await getting.join());
  };
  bool waited = false;
  std::optional<Got> refused;
  ASSERT_TRUE(
      s().cores().run(timeout(60'000, run_both(manager, plain_key(unopened.key), std::move(held), &waited, &refused))));
  EXPECT_TRUE(waited);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(),
            LumerkAPIError::invalid_argument("record not open", "record_key", unopened.key.to_string()));
}

// The local store loses the record while the nodes are asked: KeyNotFound,
// and nothing is written back.
TEST_F(GetValue, RecordLostDuringTheFanout) {
  const std::size_t at = 3;
  SimCore& asker = s().core(at);
  const DhtTestRecord record = s().make_record(asker, 1);
  place(at, record, {{0, s().make_value(asker, record, 0, 2, bytes("n"))}});
  const LocalRecordStore store = *sm(asker)->local_record_store();
  std::atomic<int> questions{0};
  std::atomic<bool> removed{false};
  count_gets(questions, at, [&](std::size_t, const RPCMessage&) -> std::optional<RPCAnswer> {
    if (!removed.exchange(true)) {
      auto purged = store.with_inner([&](LocalRecordStore::Inner& in) -> APIResult<void> {
        auto taken = in.record_index.record_cache.remove(RecordTableKey{record.key});
        if (!taken) return {};
        return in.record_index.purge_record_and_subkeys(RecordTableKey{record.key}, std::move(*taken), false);
      });
      EXPECT_TRUE(purged) << purged.error().to_string();
    }
    return std::nullopt;
  });
  const Got got = get(asker, plain_key(record.key), 0, true);
  clear_scripts();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), LumerkAPIError::key_not_found(record.key));
  EXPECT_FALSE(store.has_record(record.key));
}

// A get dropped while its fanout runs gives back the subkey lock and its
// admission: a set's lock and admission follow at once.
TEST_F(GetValue, DroppedGetReleasesLockAndAdmission) {
  const std::size_t at = 4;
  SimCore& asker = s().core(at);
  const DhtTestRecord record = s().make_record(asker, 1);
  place(at, record, {});
  const std::shared_ptr<StorageManager> manager = sm(asker);
  const std::size_t permits = manager->get_set_limit().available_permits();
  const uint64_t used = manager->download_budget().used();
  // Two seconds each way: the answers are still out when the get is
  // dropped.
  auto set_links = [&](uint32_t latency_ms, uint32_t jitter_ms) {
    for (std::size_t j = 0; j < kCores; ++j) {
      if (j == at) continue;
      LinkParams link;
      link.latency = std::chrono::milliseconds(latency_ms);
      link.jitter = std::chrono::milliseconds(jitter_ms);
      link.loss = 0.01 * static_cast<double>(1 + (at + j) % 5);
      s().cores().net().set_link(asker.host(), s().core(j).host(), link);
      s().cores().net().set_link(s().core(j).host(), asker.host(), link);
    }
  };
  set_links(2'000, 0);
  std::atomic<int> questions{0};
  count_gets(questions, at);
  const auto dropped = s().cores().run(timeout(3'000, manager->get_value(plain_key(record.key), 0, true)));
  clear_scripts();
  set_links(10, 50);
  EXPECT_FALSE(dropped);
  EXPECT_GT(questions.load(), 0);
  EXPECT_EQ(manager->get_set_limit().available_permits(), permits);
  EXPECT_EQ(manager->download_budget().used(), used);
  auto then_set = [](std::shared_ptr<StorageManager> m, OpaqueRecordKey key) -> Awaitable<void> {
    auto locking = m->record_lock_table().lock_subkey(key, 0, StorageManagerSubkeyLockPurpose::Set);
    auto guard = co_await std::move(locking);
    auto admitting = m->get_set_prologue(uint64_t{1000}, std::nullopt);
    auto admission = co_await std::move(admitting);
  };
  EXPECT_TRUE(s().cores().run(timeout(1'000, then_set(manager, record.key)))) << "the dropped get still holds";
  EXPECT_TRUE(manager->record_lock_table().try_lock_subkey(record.key, 0, StorageManagerSubkeyLockPurpose::Get));
}

// With the subkey locked by another task, a non-forced get of a stored
// value answers at once; without one it waits for the lock. A forced get
// that writes back under its own lock completes.
TEST_F(GetValue, ContendedFastPathAndWriteBack) {
  const std::size_t at = 5;
  SimCore& asker = s().core(at);
  const DhtTestRecord record = s().make_record(asker, 2);
  const SignedValueData network = s().make_value(asker, record, 1, 7, bytes("n"));
  place(at, record, {{1, network}});
  const SharedValue mine = test_value(record, 0, 3, "mine");
  ASSERT_TRUE(s().cores().run(sm(asker)->set_local_subkey(plain_key(record.key), 0, mine)));
  const std::shared_ptr<StorageManager> manager = sm(asker);

  for (const uint32_t subkey : {0u, 1u}) {
    SCOPED_TRACE(subkey);
    auto held = s().cores().run(
        manager->record_lock_table().lock_subkey(record.key, subkey, StorageManagerSubkeyLockPurpose::Set));
    auto run_both = [](std::shared_ptr<StorageManager> m, RecordKey key, uint32_t subkey,
                       std::optional<StorageManagerRecordLockTable::SubkeyGuard> held, bool* answered_while_held,
                       std::optional<Got>* out) -> Awaitable<void> {
      auto getting = spawn("get", m->get_value(key, subkey, false));
      co_await lumerk::sleep(500);
      *answered_while_held = getting.is_finished();
      held.reset();
      out->emplace(co_await getting.join());
    };
    bool answered_while_held = false;
    std::optional<Got> got;
    ASSERT_TRUE(s().cores().run(timeout(
        60'000, run_both(manager, plain_key(record.key), subkey, std::move(held), &answered_while_held, &got))));
    EXPECT_EQ(answered_while_held, subkey == 0);
    ASSERT_TRUE(got && *got) << (got ? got->error().to_string() : "");
    ASSERT_TRUE(**got);
    EXPECT_EQ((**got)->seq, subkey == 0 ? 3u : 7u);
  }
  // Subkey 1 came from the network and was written back under the get's
  // own lock; subkey 0 kept the stored value.
  EXPECT_EQ(*stored(asker, record.key, 1), network);
  EXPECT_EQ(*stored(asker, record.key, 0), *mine);
}

// A get that is not forced reads a stored value before it takes the subkey
// lock: while its read waits for the local store's own lock, the storage
// manager's subkey lock stays free. A get that found nothing waits for the
// subkey lock and reads again under it: a value written by the holder in
// the meantime answers, and no node is asked.
TEST_F(GetValue, StoredReadsComeBeforeTheSubkeyLock) {
  const std::size_t at = 6;
  SimCore& asker = s().core(at);
  const DhtTestRecord record = s().make_record(asker, 2);
  place(at, record, {{1, s().make_value(asker, record, 1, 9, bytes("n"))}});
  const SharedValue stored0 = test_value(record, 0, 3, "zero");
  const SharedValue written1 = test_value(record, 1, 4, "one");
  ASSERT_TRUE(s().cores().run(sm(asker)->set_local_subkey(plain_key(record.key), 0, stored0)));
  const std::shared_ptr<StorageManager> manager = sm(asker);
  const LocalRecordStore store = *manager->local_record_store();

  // Subkey 0: the local store's subkey lock is held; the get waits for it
  // without the storage manager's.
  auto store_held =
      s().cores().run(store.record_lock_table().lock_subkey(record.key, 0, RecordStoreSubkeyLockPurpose::Set));
  auto read_behind_store = [](std::shared_ptr<StorageManager> m, RecordKey key,
                              std::optional<RecordStoreRecordLockTable::SubkeyGuard> held, bool* waited,
                              bool* lock_free, std::optional<Got>* out) -> Awaitable<void> {
    auto getting = spawn("get", m->get_value(key, 0, false));
    co_await lumerk::sleep(500);
    *waited = !getting.is_finished();
    *lock_free =
        m->record_lock_table().try_lock_subkey(opaque_of(key), 0, StorageManagerSubkeyLockPurpose::Set).has_value();
    held.reset();
    out->emplace(co_await getting.join());
  };
  bool waited = false, lock_free = false;
  std::optional<Got> got;
  ASSERT_TRUE(s().cores().run(timeout(
      60'000, read_behind_store(manager, plain_key(record.key), std::move(store_held), &waited, &lock_free, &got))));
  EXPECT_TRUE(waited);
  EXPECT_TRUE(lock_free);
  ASSERT_TRUE(got && *got && **got) << (got && !*got ? got->error().to_string() : "no value");
  EXPECT_EQ((**got)->seq, 3u);

  // Subkey 1: nothing stored, the subkey lock held by a writer that stores
  // a value before it lets go.
  std::atomic<int> questions{0};
  count_gets(questions, at);
  auto sm_held =
      s().cores().run(manager->record_lock_table().lock_subkey(record.key, 1, StorageManagerSubkeyLockPurpose::Set));
  auto write_then_release = [](std::shared_ptr<StorageManager> m, RecordKey key, SharedValue value,
                               std::optional<StorageManagerRecordLockTable::SubkeyGuard> held, bool* waited,
                               std::optional<Got>* out) -> Awaitable<void> {
    auto getting = spawn("get", m->get_value(key, 1, false));
    co_await lumerk::sleep(500);
    *waited = !getting.is_finished();
    auto writing = m->set_local_subkey(key, 1, std::move(value));
    EXPECT_TRUE(co_await std::move(writing));
    held.reset();
    out->emplace(co_await getting.join());
  };
  waited = false;
  got.reset();
  ASSERT_TRUE(s().cores().run(timeout(
      60'000, write_then_release(manager, plain_key(record.key), written1, std::move(sm_held), &waited, &got))));
  clear_scripts();
  EXPECT_TRUE(waited);
  ASSERT_TRUE(got && *got && **got) << (got && !*got ? got->error().to_string() : "no value");
  EXPECT_EQ((**got)->seq, 4u);
  EXPECT_EQ(questions.load(), 0);
  EXPECT_EQ(*stored(asker, record.key, 1), *written1);
}

// The seven cores closest to a record's key do not hold it (they came
// after its last set); the four beyond them do. The asker reaches the
// seven first, nearest fastest: each answers without a value, which can
// never join a consensus, so it leaves its place to the next candidate
// and the get goes on to the holders. Counted as settled, three of them
// stopped the get's questions with no holder asked, and it ended at its
// deadline without the value.
TEST_F(GetValue, CoresWithoutTheRecordLeaveTheirPlacesToItsHolders) {
  const DhtTestRecord record = s().make_record(a(), 1);
  std::vector<std::size_t> by_distance;
  for (std::size_t i = 0; i < kCores; ++i) by_distance.push_back(i);
  std::sort(by_distance.begin(), by_distance.end(), [&](std::size_t x, std::size_t y) {
    return hash_coordinate_distance(s().core(x).node_id().bytes(), record.key.bytes()) <
           hash_coordinate_distance(s().core(y).node_id().bytes(), record.key.bytes());
  });
  const std::size_t asker = by_distance.back();
  const SignedValueData held = s().make_value(a(), record, 0, 3, bytes("held"));
  for (std::size_t n = 0; n + 1 < kCores; ++n) {
    const std::size_t at = by_distance[n];
    if (n >= 7) ASSERT_TRUE(s().store_record(s().core(at), record, {{0, held}}));
    const auto ms = std::chrono::milliseconds(n < 7 ? 1 + n : 40);
    set_links_for_test(asker, at, LinkParams{ms, std::chrono::milliseconds(0), 0});
  }
  ASSERT_TRUE(s().store_record(s().core(asker), record, {}, false));
  open(s().core(asker), plain_key(record.key));

  const Timestamp began = raw_timestamp();
  const Got got = get(s().core(asker), plain_key(record.key), 0, true);
  const Timestamp took_us = raw_timestamp() - began;
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(*got) << "no value after " << took_us << " us";
  EXPECT_EQ((*got)->data, bytes("held"));
  // The get's deadline is 10 s after its start or last accepted answer.
  EXPECT_LT(took_us, 8'000'000u) << "the get waited for its deadline";
}

// The hostile core, among the closest to the record, answers with a forged
// signature, a wrong writer, a stale value, an oversize value, a lying
// higher seq and farther peers: each asker ends with what an asker without
// the lie gets, and well before the get's own deadline (a stale answer
// or one without a value leaves its place to the next holder). Its links
// with the askers are fast and lossless, so that every lie is asked for
// and answered before any honest answer comes.
TEST_F(GetValue, HostileAnswersChangeNothing) {
  std::optional<DhtTestRecord> made;
  std::vector<std::size_t> by_distance;
  for (int attempt = 0; attempt < 64; ++attempt) {
    made = s().make_record(a(), 64);
    by_distance.clear();
    for (std::size_t i = 0; i < kCores; ++i) by_distance.push_back(i);
    std::sort(by_distance.begin(), by_distance.end(), [&](std::size_t x, std::size_t y) {
      return hash_coordinate_distance(s().core(x).node_id().bytes(), made->key.bytes()) <
             hash_coordinate_distance(s().core(y).node_id().bytes(), made->key.bytes());
    });
    if (std::find(by_distance.begin(), by_distance.begin() + 3, kHostile) != by_distance.begin() + 3) break;
  }
  const DhtTestRecord record = *made;
  ASSERT_NE(std::find(by_distance.begin(), by_distance.begin() + 3, kHostile), by_distance.begin() + 3);
  const SignedValueData honest = s().make_value(a(), record, 0, 4, bytes("honest"));
  for (std::size_t i = 0; i < kHostile; ++i) ASSERT_TRUE(s().store_record(s().core(i), record, {{0, honest}}));

  const KeyPair stranger = s().crypto_system(a())->generate_keypair();
  const PeerList farther{s().core(by_distance.back()).published_peer_info()};
  ASSERT_TRUE(farther[0]);
  struct Lie {
    const char* name;
    std::optional<SignedValueData> value;
    PeerList peers;
  };
  const Lie lies[] = {
      {"forged signature", DhtScenario::forged_signature(honest), {}},
      {"wrong writer", s().make_value(a(), record, 0, 9, bytes("w"), stranger), {}},
      {"stale value", s().make_value(a(), record, 0, 2, bytes("old")), {}},
      {"oversize value", s().make_value(a(), record, 0, 9, std::vector<uint8_t>(16385, 'x')), {}},
      {"lying higher seq", DhtScenario::lying_seq(honest, 99), {}},
      {"farther peers", std::nullopt, farther},
  };

  // Askers: the cores farthest from the key, so that none of them is among
  // the holders the others ask first.
  std::vector<std::size_t> askers;
  for (auto it = by_distance.rbegin(); it != by_distance.rend() && askers.size() < 7; ++it)
    if (*it != kHostile && *it != 0) askers.push_back(*it);
  ASSERT_EQ(askers.size(), 7u);
  const LinkParams fast{std::chrono::milliseconds(1), std::chrono::milliseconds(0), 0};
  for (const std::size_t at : askers) set_links_for_test(at, kHostile, fast);
  Timestamp took_us = 0;
  auto ask = [&](std::size_t at) {
    EXPECT_TRUE(s().store_record(s().core(at), record, {}, false));
    open(s().core(at), plain_key(record.key));
    const Timestamp began = raw_timestamp();
    Got got = get(s().core(at), plain_key(record.key), 0, true);
    took_us = raw_timestamp() - began;
    return got;
  };
  // The get's own deadline is 10 s after its last accepted answer; an
  // honest holder answers in well under a second, a lost question frees
  // its place after a third of the 5 s question time-out.
  constexpr Timestamp kWellBeforeTheDeadlineUs = 8'000'000;
  const Got baseline = ask(askers[0]);
  ASSERT_TRUE(baseline && *baseline) << (baseline ? "none" : baseline.error().to_string());
  ASSERT_EQ((*baseline)->data, bytes("honest"));
  const SharedValue baseline_kept = stored(s().core(askers[0]), record.key, 0);
  ASSERT_TRUE(baseline_kept);

  for (std::size_t n = 0; n < std::size(lies); ++n) {
    const Lie& lie = lies[n];
    SCOPED_TRACE(lie.name);
    std::atomic<int> told{0};
    s().hostile_front().set_script([&](const RPCMessage& msg) -> std::optional<RPCAnswer> {
      if (!is_get_value(msg)) return std::nullopt;
      ++told;
      const auto& q = std::get<RPCOperationGetValueQ>(msg.operation.kind().as_question()->detail().value);
      std::optional<SignedValueDescriptor> descriptor;
      if (q.fields().want_descriptor) descriptor = record.descriptor;
      return RPCAnswer(RPCAnswerDetail{*RPCOperationGetValueA::create(true, lie.value, lie.peers, descriptor)});
    });
    const std::size_t at = askers[n + 1];
    const Got got = ask(at);
    s().hostile_front().set_script({});
    EXPECT_GE(told.load(), 1);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, *baseline);
    EXPECT_LT(took_us, kWellBeforeTheDeadlineUs) << "the get waited for its deadline";
    const SharedValue kept = stored(s().core(at), record.key, 0);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, *baseline_kept);
  }
}

}  // namespace
}  // namespace lumerk::sim::get_value_test
