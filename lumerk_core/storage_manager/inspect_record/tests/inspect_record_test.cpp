// Inspecting opened records on the cores of the DHT scenario: twelve cores
// over links of 10 to 60 ms losing 1 to 5 % of packets, one of them
// hostile. The scopes and their offline behaviour, the offline subkeys a
// report carries, the timed peek lock, a Close queued between the two
// peeks, and a network inspection of another core's record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_scenario.h"
#include "lumerk_core/storage_manager/set_value/outbound_set_value.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::sim::inspect_record_test {
namespace {

using testing::DhtScenario;
using testing::DhtScenarioOptions;
using testing::DhtTestRecord;
using testing::SimCore;
using Seqs = std::vector<std::optional<ValueSeqNum>>;

constexpr std::size_t kCores = 12;

DHTSchema dflt(uint16_t subkeys) { return DHTSchema(*DHTSchemaDFLT::create(subkeys)); }
OpaqueRecordKey opaque_of(const RecordKey& key) { return OpaqueRecordKey(key.kind(), key.value().key); }
ValueSubkeyRangeSet range(uint32_t first, uint32_t last) {
  ValueSubkeyRangeSet s;
  s.insert(first, last);
  return s;
}

class InspectRecord : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DhtScenarioOptions options;
    options.cores = kCores;
    options.hostile = true;
    options.seed = 135;
    scenario_ = new DhtScenario(options);
    ASSERT_TRUE(scenario_->start());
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
  void SetUp() override {
    for (std::size_t i = 0; i < kCores; ++i)
      if (!sm(s().core(i))->is_online()) set_online(s().core(i), true);
  }
  static void TearDownTestSuite() {
    delete scenario_;
    scenario_ = nullptr;
  }

  static std::shared_ptr<StorageManager> sm(const SimCore& core) {
    return registry_component<StorageManager>(core.context());
  }
  static void set_online(const SimCore& core, bool online) {
    sm(core)->on_routing_domain_ready(RoutingDomainReadyEvent{RoutingDomain::PublicInternet, online, online});
  }
  DhtScenario& s() { return *scenario_; }
  SimCore& a() { return s().core(0); }
  SimCore& b() { return s().core(1); }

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
  static std::optional<LocalRecord> local(const SimCore& core, const OpaqueRecordKey& key) {
    auto found = sm(core)->local_record_store()->with_record_mut(key, [](LocalRecord& r) { return r; });
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }

  static DhtScenario* scenario_;
};
DhtScenario* InspectRecord::scenario_ = nullptr;

TEST_F(InspectRecord, LocalScopeAndOfflineNode) {
  const DHTRecordDescriptor small = create(a(), dflt(3));
  const DHTRecordDescriptor large = create(a(), dflt(2000));

  // An empty request is the whole schema, at most its first 1024 subkeys.
  const auto whole = inspect(a(), small.key(), {}, InspectScope::Local);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->subkeys, range(0, 2));
  EXPECT_EQ(whole->local_seqs, Seqs(3));
  EXPECT_EQ(whole->network_seqs, Seqs(3));
  EXPECT_TRUE(whole->offline_subkeys.empty());
  const auto capped = inspect(a(), large.key(), {}, InspectScope::Local);
  ASSERT_TRUE(capped) << capped.error().to_string();
  EXPECT_LE(capped->subkeys.len(), 1024u) << capped->subkeys.debug_text();
  EXPECT_TRUE(capped->subkeys.contains(0)) << capped->subkeys.debug_text();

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
                    std::optional<RecordStoreRecordLockTable::RecordGuard> store_held, std::optional<APIResult<RecordReport>>* inspected,
                    std::optional<APIResult<void>>* closed, bool* close_waited) -> Awaitable<void> {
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
  auto opened = s().cores().run(
      timeout(60'000, sm(b())->open_record(plain, std::nullopt, SafetySelection::unsafe())));
  ASSERT_TRUE(opened && *opened) << (opened ? opened->error().to_string() : "timed out");

  const auto fresh = inspect(b(), plain, range(0, 1), InspectScope::FreshGet);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(fresh->subkeys, range(0, 1));
  EXPECT_EQ(fresh->local_seqs, Seqs(2));
  EXPECT_EQ(fresh->network_seqs, (Seqs{1, std::nullopt}));
  EXPECT_TRUE(fresh->offline_subkeys.empty());
  // The answering nodes are recorded.
  std::optional<LocalRecord> at_b = local(b(), key);
  ASSERT_TRUE(at_b);
  EXPECT_FALSE(at_b->detail.nodes.empty());

  // SeededSet: the local seqs advanced (absent to 0) are reported and seed
  // the tallies, which then count from them.
  const auto seeded = inspect(b(), plain, range(0, 1), InspectScope::SeededSet);
  ASSERT_TRUE(seeded) << seeded.error().to_string();
  EXPECT_EQ(seeded->local_seqs, (Seqs{0, 0}));
  ASSERT_EQ(seeded->network_seqs.size(), 2u);
  EXPECT_EQ(seeded->network_seqs[0], 1u);
  EXPECT_EQ(seeded->network_seqs[1], 0u);
}

}  // namespace
}  // namespace lumerk::sim::inspect_record_test
