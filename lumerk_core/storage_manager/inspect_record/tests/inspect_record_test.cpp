// Inspecting opened records on the cores of the DHT scenario: twelve cores
// over links of 10 to 60 ms losing 1 to 5 % of packets, one of them
// hostile. The scopes and their offline behaviour, the offline subkeys a
// report carries, the timed peek lock, a Close queued between the two
// peeks, a network inspection of another core's record with the answering
// nodes kept over a restart, and a record gone while its fanout runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/set_value/outbound_set_value.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/storage_manager/tests/storage_manager_scenario_suite.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::sim::inspect_record_test {
namespace {

using testing::DhtScenario;
using testing::DhtScenarioOptions;
using testing::DhtTestRecord;
using testing::range;
using testing::SimCore;
using Seqs = std::vector<std::optional<ValueSeqNum>>;

constexpr std::size_t kCores = 12;

DHTSchema dflt(uint16_t subkeys) {
  auto schema = DHTSchemaDFLT::create(subkeys);
  EXPECT_TRUE(schema) << schema.error().to_string();
  return DHTSchema(schema.value());
}
OpaqueRecordKey opaque_of(const RecordKey& key) { return OpaqueRecordKey(key.kind(), key.value().key); }

class InspectRecord : public testing::StorageManagerScenarioSuite<InspectRecord> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = kCores;
    options.hostile = true;
    options.seed = 135;
    return options;
  }

 protected:
  DHTRecordDescriptor create(SimCore& core, DHTSchema schema) {
    auto created = s().cores().run(
        sm(core)->create_record(kCryptoKindLMK0, std::move(schema), std::nullopt, SafetySelection::unsafe()));
    EXPECT_TRUE(created) << created.error().to_string();
    return *created;
  }
  APIResult<RecordReport> inspect(SimCore& core, const RecordKey& key, ValueSubkeyRangeSet subkeys,
                                  InspectScope scope) {
    auto ran = s().cores().run(timeout(60'000, sm(core)->inspect_record(key, std::move(subkeys), scope)));
    EXPECT_TRUE(ran) << "timed out";
    if (!ran) return err(LumerkAPIError::timeout());
    return std::move(*ran);
  }
};

TEST_F(InspectRecord, LocalScopeAndOfflineNode) {
  const DHTRecordDescriptor small = create(a(), dflt(3));
  const DHTRecordDescriptor large = create(a(), dflt(1024));

  // An empty request is the whole schema; no schema has more than 1024
  // subkeys, so no report covers more.
  const auto whole = inspect(a(), small.key(), {}, InspectScope::Local);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->subkeys, range(0, 2));
  EXPECT_EQ(whole->local_seqs, Seqs(3));
  EXPECT_EQ(whole->network_seqs, Seqs(3));
  EXPECT_TRUE(whole->offline_subkeys.empty());
  EXPECT_FALSE(DHTSchemaDFLT::create(1025));
  const struct {
    ValueSubkeyRangeSet request;
    ValueSubkeyRangeSet reported;
  } cases[] = {
      {{}, range(0, 1023)},
      {ValueSubkeyRangeSet::full(), range(0, 1023)},
      {range(1000, 5000), range(1000, 1023)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.debug_text());
    const auto report = inspect(a(), large.key(), c.request, InspectScope::Local);
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->subkeys, c.reported) << report->subkeys.debug_text();
    EXPECT_EQ(report->local_seqs.size(), c.reported.len());
    EXPECT_EQ(report->network_seqs.size(), c.reported.len());
  }

  // Queued offline writes, pending and in flight, count where requested.
  const OpaqueRecordKey key = opaque_of(small.key());
  sm(a())->with_inner([&](StorageManagerInner& inner) {
    ValueSubkeyRangeSet in_flight = range(2, 2);
    inner.offline_subkey_writes.insert_or_assign(key,
                                                 OfflineSubkeyWrite{SafetySelection::unsafe(), range(0, 0), in_flight});
  });
  const auto queued = inspect(a(), small.key(), range(1, 2), InspectScope::Local);
  sm(a())->with_inner([&](StorageManagerInner& inner) { inner.offline_subkey_writes.erase(key); });
  ASSERT_TRUE(queued) << queued.error().to_string();
  EXPECT_EQ(queued->subkeys, range(1, 2));
  EXPECT_EQ(queued->offline_subkeys, range(2, 2));

  // Offline: Local still answers; a network scope is refused.
  set_online(a(), false);
  EXPECT_TRUE(inspect(a(), small.key(), range(0, 0), InspectScope::Local));
  for (InspectScope scope :
       {InspectScope::FreshGet, InspectScope::FreshSet, InspectScope::SeededGet, InspectScope::SeededSet}) {
    const auto refused = inspect(a(), small.key(), range(0, 0), scope);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(), LumerkAPIError::Variant::TryAgain);
    EXPECT_EQ(refused.error(), LumerkAPIError::try_again("offline, try again later"));
  }
  set_online(a(), true);

  // A record not opened here.
  const DHTRecordDescriptor others = create(b(), dflt(1));
  const auto unopened = inspect(a(), others.key(), {}, InspectScope::Local);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error(),
            LumerkAPIError::invalid_argument("record not open", "record_key", opaque_of(others.key()).to_string()));
}

// The peek lock's wait on the manual clock: a short one logs nothing, a
// long one its limit line and then its duration line.
TEST_F(InspectRecord, PeekLockWaitIsTimed) {
  const DHTRecordDescriptor created = create(a(), dflt(1));
  const OpaqueRecordKey key = opaque_of(created.key());
  const std::shared_ptr<StorageManager> manager = sm(a());
  const std::string prefix = "StorageManager::inspect_record lock: ";
  for (const TimestampDuration hold_ms : {100, 1'000}) {
    SCOPED_TRACE(hold_ms);
    log::ScopedCapture capture;
    auto held = s().cores().run(manager->record_lock_table().lock_record(key, StorageManagerLockPurpose::Delete));
    auto run_both = [](std::shared_ptr<StorageManager> m, RecordKey record_key,
                       std::optional<StorageManagerRecordLock> held, TimestampDuration hold_ms,
                       std::optional<APIResult<RecordReport>>* out) -> Awaitable<void> {
      auto inspecting = spawn("inspect", m->inspect_record(record_key, range(0, 0), InspectScope::FreshGet));
      co_await lumerk::sleep(static_cast<uint32_t>(hold_ms));
      held.reset();
      out->emplace(co_await inspecting.join());
    };
    std::optional<APIResult<RecordReport>> result;
    const auto finished =
        s().cores().run(timeout(60'000, run_both(manager, created.key(), std::move(held), hold_ms, &result)));
    ASSERT_TRUE(finished) << "timed out";
    ASSERT_TRUE(result);
    std::vector<std::string> lines;
    for (const log::Record& r : capture->matching(log::Level::Debug, "stor"))
      if (r.message.starts_with(prefix)) lines.push_back(r.message.substr(prefix.size()));
    if (hold_ms < 200) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_TRUE(lines[0].starts_with("Duration limit exceeded: ")) << lines[0];
      EXPECT_TRUE(lines[1].starts_with("Excessive duration: ")) << lines[1];
    }
  }
}

// An inspect that waits for the local store's own peek while it holds the
// storage manager's, with a Close queued on the record in between: the two
// peeks are in different tables, so the inspect completes, then the Close.
TEST_F(InspectRecord, CloseQueuedBetweenThePeeks) {
  const DHTRecordDescriptor created = create(a(), dflt(2));
  const OpaqueRecordKey key = opaque_of(created.key());
  const std::shared_ptr<StorageManager> manager = sm(a());
  const LocalRecordStore store = *manager->local_record_store();
  auto store_held = s().cores().run(store.record_lock_table().lock_record(key, RecordStoreLockPurpose::Delete));
  auto run_all = [](std::shared_ptr<StorageManager> m, RecordKey record_key,
                    std::optional<RecordStoreRecordLockTable::RecordGuard> store_held,
                    std::optional<APIResult<RecordReport>>* inspected, std::optional<APIResult<void>>* closed,
                    bool* close_waited) -> Awaitable<void> {
    auto inspecting = spawn("inspect", m->inspect_record(record_key, {}, InspectScope::FreshGet));
    co_await lumerk::sleep(100);
    auto closing = spawn("close", m->close_record(record_key));
    co_await lumerk::sleep(100);
    *close_waited = m->with_inner([&](const StorageManagerInner& inner) {
      return inner.opened_records.contains(OpaqueRecordKey(record_key.kind(), record_key.value().key));
    });
    store_held.reset();
    inspected->emplace(co_await inspecting.join());
    closed->emplace(co_await closing.join());
  };
  std::optional<APIResult<RecordReport>> inspected;
  std::optional<APIResult<void>> closed;
  bool close_waited = false;
  const auto finished = s().cores().run(
      timeout(60'000, run_all(manager, created.key(), std::move(store_held), &inspected, &closed, &close_waited)));
  ASSERT_TRUE(finished) << "timed out: the inspect and the close wait for each other";
  EXPECT_TRUE(close_waited);
  ASSERT_TRUE(inspected);
  ASSERT_TRUE(*inspected) << inspected->error().to_string();
  EXPECT_EQ((*inspected)->subkeys, range(0, 1));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed) << closed->error().to_string();
}

// A publishes subkey 0 (seq 1); B opens the record and asks the network.
TEST_F(InspectRecord, NetworkScopesOnTwelveCores) {
  const DHTRecordDescriptor created = create(a(), dflt(2));
  const OpaqueRecordKey key = opaque_of(created.key());
  std::optional<LocalRecord> at_a = local(a(), key);
  ASSERT_TRUE(at_a);
  const DhtTestRecord record{*created.owner_keypair(), *at_a->descriptor, key, 2};
  const auto value = std::make_shared<const SignedValueData>(s().make_value(a(), record, 0, 1, {'h', 'i'}));
  const auto descriptor = std::make_shared<const SignedValueDescriptor>(record.descriptor);
  APIResult<OutboundSetValueResult> set =
      s().cores().run(outbound_set_value(*sm(a()), key, 0, SafetySelection::unsafe(), value, descriptor));
  ASSERT_TRUE(set) << set.error().to_string();

  const RecordKey plain(key.kind(), BareRecordKey{key.value(), std::nullopt});
  auto opened = s().cores().run(timeout(60'000, sm(b())->open_record(plain, std::nullopt, SafetySelection::unsafe())));
  ASSERT_TRUE(opened && *opened) << (opened ? opened->error().to_string() : "timed out");

  const auto fresh = inspect(b(), plain, range(0, 1), InspectScope::FreshGet);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(fresh->subkeys, range(0, 1));
  EXPECT_EQ(fresh->local_seqs, Seqs(2));
  EXPECT_EQ(fresh->network_seqs, (Seqs{1, std::nullopt}));
  EXPECT_TRUE(fresh->offline_subkeys.empty());
  // The answering nodes are recorded, those that hold subkey 0 with it.
  std::optional<LocalRecord> at_b = local(b(), key);
  ASSERT_TRUE(at_b);
  EXPECT_TRUE(std::any_of(at_b->detail.nodes.begin(), at_b->detail.nodes.end(),
                          [](const auto& node) { return node.second.subkeys.contains(0); }))
      << at_b->detail.nodes.size() << " nodes";

  // SeededSet: the local seqs advanced (absent to 0) are reported and seed
  // the tallies, which then count from them.
  const auto seeded = inspect(b(), plain, range(0, 1), InspectScope::SeededSet);
  ASSERT_TRUE(seeded) << seeded.error().to_string();
  EXPECT_EQ(seeded->local_seqs, (Seqs{0, 0}));
  ASSERT_EQ(seeded->network_seqs.size(), 2u);
  EXPECT_EQ(seeded->network_seqs[0], 1u);
  EXPECT_EQ(seeded->network_seqs[1], 0u);

  // Closed (which commits B's local store) and B's storage restarted from
  // its tables: the nodes that answered are still known.
  const std::optional<LocalRecord> before = local(b(), key);
  ASSERT_TRUE(before);
  const std::shared_ptr<StorageManager> manager = sm(b());
  const auto closed = s().cores().run(manager->close_record(plain));
  ASSERT_TRUE(closed) << closed.error().to_string();
  s().cores().run(manager->terminate());
  const auto restarted = s().cores().run(manager->init());
  ASSERT_TRUE(restarted) << restarted.error().to_string();
  const std::optional<LocalRecord> after = local(b(), key);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->detail.nodes.empty());
  EXPECT_EQ(after->detail.nodes, before->detail.nodes);
}

// The record leaves A's local store (as an eviction takes it) once the
// first node is asked: the answers have no record to go to.
TEST_F(InspectRecord, RecordGoneDuringTheFanout) {
  const DHTRecordDescriptor created = create(a(), dflt(1));
  const OpaqueRecordKey key = opaque_of(created.key());
  const LocalRecordStore store = *sm(a())->local_record_store();
  std::optional<APIResult<void>> purged;
  for (std::size_t i = 1; i < kCores; ++i) {
    s().front(i).set_script([&](const RPCMessage& msg) -> std::optional<RPCAnswer> {
      if (purged || !std::get_if<RPCOperationInspectValueQ>(&msg.operation.kind().as_question()->detail().value))
        return std::nullopt;
      purged = store.with_inner([&](RecordStoreInner<LocalRecordDetail>& inner) -> APIResult<void> {
        auto record = inner.record_index.record_cache.remove(RecordTableKey{key});
        if (!record) return err(LumerkAPIError::internal("record not stored"));
        return inner.record_index.purge_record_and_subkeys(RecordTableKey{key}, std::move(*record), true);
      });
      return std::nullopt;
    });
  }
  const auto inspected = inspect(a(), created.key(), {}, InspectScope::FreshGet);
  for (std::size_t i = 1; i < kCores; ++i) s().front(i).set_script({});
  ASSERT_TRUE(purged);
  ASSERT_TRUE(*purged) << purged->error().to_string();
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error(),
            LumerkAPIError::internal("record was locked for inspect but is now missing: " + key.to_string()));
}

}  // namespace
}  // namespace lumerk::sim::inspect_record_test
