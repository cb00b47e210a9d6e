// Watches on the cores of the DHT scenario (12 cores, lossy links of 10 to
// 60 ms, one hostile core), end to end through this node's handlers: A
// places its watch with WatchValue questions on the honest cores nearest
// the record, B writes a subkey on each of them, and A's ValueChanged
// handler hands every holder's statement on with that holder's node id;
// the hostile core's statements naming A's watch ids are handed on only as
// its own and leave A's record stores as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_core/rpc_processor/coders/operations/statement_records.h"
#include "lumerk_core/rpc_processor/dht_handlers/dht_operation_handlers.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/storage_manager/tasks/send_value_changes.h"

namespace lumerk::sim::watch_value_sim_test {
namespace {

using namespace testing;
using testing::outcome;

// What A's handler handed on.
struct Handed {
  OpaqueRecordKey key;
  ValueSubkeyRangeSet subkeys;
  uint32_t count = 0;
  uint64_t watch_id = 0;
  std::optional<SignedValueData> value;
  NodeId from;
};

struct Recording {
  std::mutex mutex;
  std::vector<Handed> handed;
  std::vector<Handed> taken() {
    std::lock_guard lock(mutex);
    return handed;
  }
};

// Records the statement, then gives it to A's own storage side.
Awaitable<APIResult<NetworkResult<void>>> record_and_forward(std::shared_ptr<Recording> recording,
                                                             std::shared_ptr<StorageManager> storage, Handed h) {
  {
    std::lock_guard lock(recording->mutex);
    recording->handed.push_back(h);
  }
  auto handing = storage->handle_value_changed(std::move(h.key), std::move(h.subkeys), h.count, h.watch_id,
                                               std::move(h.value), std::move(h.from));
  co_return co_await std::move(handing);
}

class WatchValueOnSim : public DhtScenarioSuite<WatchValueOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = 12;
    options.hostile = true;
    options.seed = 140;
    options.link.latency = std::chrono::milliseconds(10);
    options.link.jitter = std::chrono::milliseconds(50);
    options.link.loss = 0.03;
    return options;
  }

 protected:
  static constexpr std::size_t kA = 0;
  static constexpr std::size_t kB = 1;
  static constexpr std::size_t kHolders = 4;

  SimCore& a() { return s().core(kA); }
  SimCore& b() { return s().core(kB); }
  std::shared_ptr<StorageManager> sm(const SimCore& core) { return registry_component<StorageManager>(core.context()); }

  void SetUp() override {
    recording_ = std::make_shared<Recording>();
    s().front(kA).set_dht(std::make_shared<DhtOperationHandlers>(
        a().context().downgrade(), DhtOperationHandlers::ConsensusWidth{},
        [recording = recording_, storage = sm(a())](OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, uint32_t count,
                                                    uint64_t watch_id, std::optional<SignedValueData> value,
                                                    NodeId from) {
          return record_and_forward(recording, storage,
                                    Handed{std::move(key), std::move(subkeys), count, watch_id, std::move(value),
                                           std::move(from)});
        }));
  }
  void TearDown() override {
    for (std::size_t i = 0; i < s().cores().size(); ++i) s().front(i).set_dht(nullptr);
  }

  // The honest cores other than A and B, nearest to the record first.
  std::vector<std::size_t> nearest(const OpaqueRecordKey& key) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i + 1 < s().cores().size(); ++i)
      if (i != kA && i != kB) out.push_back(i);
    std::sort(out.begin(), out.end(), [&](std::size_t x, std::size_t y) {
      return hash_coordinate_distance(s().core(x).node_id().bytes(), key.bytes()) <
             hash_coordinate_distance(s().core(y).node_id().bytes(), key.bytes());
    });
    out.resize(kHolders);
    return out;
  }

  // `at` as `from` reaches it, ordered delivery preferred (as value
  // changes are sent).
  static Destination ordered(const SimCore& from, const SimCore& at) {
    NodeRefFilter filter;
    filter.routing_domain_set = RoutingDomainSet{RoutingDomain::PublicInternet};
    return Destination::direct(FilteredNodeRef(node_ref(from, at), filter, Sequencing::PreferOrdered));
  }

  // Every subkey's value in A's local and remote stores.
  template <class Store>
  std::vector<std::optional<SignedValueData>> held(const Store& store, const DhtTestRecord& record) {
    std::vector<std::optional<SignedValueData>> out;
    for (uint32_t subkey = 0; subkey < record.subkeys; ++subkey) {
      auto got = s().cores().run(store.get_subkey(record.key, subkey, false));
      EXPECT_TRUE(got) << got.error().to_string();
      out.push_back(got && got->opt_value ? std::optional<SignedValueData>(**got->opt_value) : std::nullopt);
    }
    return out;
  }
  std::pair<std::vector<std::optional<SignedValueData>>, std::vector<std::optional<SignedValueData>>> a_stores(
      const DhtTestRecord& record) {
    return {held(*sm(a())->local_record_store(), record), held(*sm(a())->remote_record_store(), record)};
  }

  std::shared_ptr<Recording> recording_;
};

TEST_F(WatchValueOnSim, EachHolderIsHandedOnAsItselfAndHostileStatementsChangeNothing) {
  const DhtTestRecord record = s().make_record(a(), 4);
  const std::vector<std::size_t> holders = nearest(record.key);

  // A holds the record it watches, with a value in subkey 1, in both of
  // its stores.
  const SignedValueData held_value = s().make_value(a(), record, 1, 0, {'a', '0'});
  ASSERT_TRUE(s().store_record(a(), record, {{1, held_value}}, false));
  ASSERT_TRUE(s().store_record(a(), record, {{1, held_value}}, true));

  // Each holder answers as one of the closest nodes; A's watch on it.
  const KeyPair watcher = s().crypto_system(a())->generate_keypair();
  std::map<NodeId, uint64_t> watch_ids;
  for (std::size_t h : holders) {
    SimCore& holder = s().core(h);
    ASSERT_TRUE(s().store_record(holder, record, {}));
    s().front(h).set_dht(std::make_shared<DhtOperationHandlers>(holder.context().downgrade(), [] { return 100u; }));
    auto placed = s().cores().run(
        a().rpc()->rpc_call_watch_value(to(a(), holder), record.key, range(0, 3), 0, 3, std::nullopt, watcher));
    ASSERT_EQ(outcome(placed), "Value") << "holder " << h;
    ASSERT_TRUE(placed->value().answer.accepted) << "holder " << h;
    ASSERT_NE(placed->value().answer.watch_id, 0u) << "holder " << h;
    watch_ids[holder.node_id()] = placed->value().answer.watch_id;
  }

  // B writes subkey 1 on every holder; each holder's value-change task
  // tells A.
  const SignedValueData written = s().make_value(b(), record, 1, 1, {'b', '1'});
  for (std::size_t h : holders) {
    SimCore& holder = s().core(h);
    auto set = s().cores().run(b().rpc()->rpc_call_set_value(
        to(b(), holder), record.key, 1, written, std::make_shared<const SignedValueDescriptor>(record.descriptor), true));
    ASSERT_EQ(outcome(set), "Value") << "holder " << h;
    ASSERT_TRUE(set->value().answer.accepted) << "holder " << h;
  }
  for (std::size_t h : holders) {
    sm(s().core(h))->on_routing_domain_ready(RoutingDomainReadyEvent{RoutingDomain::PublicInternet, true, true});
    EXPECT_TRUE(s().cores().run(send_value_changes_task_routine(*sm(s().core(h)), {}, 0, 0)));
  }
  s().cores().run_for(3'000);

  const std::vector<Handed> honest = recording_->taken();
  ASSERT_EQ(honest.size(), holders.size());
  std::map<NodeId, std::size_t> per_sender;
  for (const Handed& h : honest) {
    ++per_sender[h.from];
    ASSERT_TRUE(watch_ids.contains(h.from)) << h.from.to_string();
    EXPECT_EQ(h.watch_id, watch_ids.at(h.from));
    EXPECT_EQ(h.key, record.key);
    EXPECT_EQ(h.subkeys, range(1, 1));
    EXPECT_EQ(h.count, 2u);
    EXPECT_EQ(h.value, std::optional<SignedValueData>(written));
  }
  for (const auto& [from, n] : per_sender) EXPECT_EQ(n, 1u) << from.to_string();

  // The hostile core claims A's watches: a value by a writer the record
  // does not have, the owner's value under a forged signature, and a last
  // notification without a value.
  SimCore& hostile = s().hostile();
  const std::vector<std::optional<SignedValueData>> claims{
      s().make_value(hostile, record, 1, 9, {'h'}, s().crypto_system(hostile)->generate_keypair()),
      DhtScenario::forged_signature(s().make_value(hostile, record, 1, 9, {'f'})),
      std::nullopt,
  };
  const auto before = a_stores(record);
  std::size_t sent = 0;
  for (const auto& [holder_id, id] : watch_ids) {
    for (const std::optional<SignedValueData>& claim : claims) {
      auto statement = set_value_changed(record.key, range(1, 1), claim ? 2 : 0, id, claim);
      ASSERT_TRUE(statement) << statement.error().to_string();
      auto sending = s().cores().run(hostile.rpc()->rpc_call_value_changed(ordered(hostile, a()), *statement));
      ASSERT_EQ(outcome(sending), "Value");
      ++sent;
    }
  }
  s().cores().run_for(3'000);

  const std::vector<Handed> all = recording_->taken();
  ASSERT_EQ(all.size(), honest.size() + sent);
  for (std::size_t i = honest.size(); i < all.size(); ++i) EXPECT_EQ(all[i].from, hostile.node_id());
  EXPECT_EQ(a_stores(record), before);
  EXPECT_EQ(before.first[1], std::optional<SignedValueData>(held_value));
  EXPECT_EQ(before.second[1], std::optional<SignedValueData>(held_value));
}

}  // namespace
}  // namespace lumerk::sim::watch_value_sim_test
