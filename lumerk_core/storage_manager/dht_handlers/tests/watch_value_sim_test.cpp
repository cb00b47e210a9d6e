// Watches on the cores of the DHT scenario (12 cores, lossy links of 10 to
// 60 ms, one hostile core), end to end through this node's handlers: A
// places its watch with WatchValue questions on the honest cores nearest
// the record, B writes a subkey on each of them, and A's ValueChanged
// handler hands every holder's statement on with that holder's node id;
// the hostile core's statements naming A's watch ids are handed on only as
// its own and leave A's record stores as they were. Questions and
// statements go over streams (ordered delivery), which the lossy links
// do not drop, and every wait is for the statements the test counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/value_changed_recording.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/storage_manager/dht_handlers/dht_operation_handlers.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk::sim::watch_value_sim_test {
namespace {

using namespace testing;
using testing::outcome;

class WatchOnClosestHolders : public DhtScenarioSuite<WatchOnClosestHolders> {
 public:
  static DhtScenarioOptions scenario_options() { return lossy_hostile_scenario(140, 0.03); }

 protected:
  static constexpr std::size_t kA = 0;
  static constexpr std::size_t kB = 1;
  static constexpr std::size_t kHolders = 4;

  SimCore& a() { return s().core(kA); }
  SimCore& b() { return s().core(kB); }
  std::shared_ptr<StorageManager> sm(const SimCore& core) { return registry_component<StorageManager>(core.context()); }

  void SetUp() override {
    recording_ = std::make_shared<ValueChangedRecording>();
    s().front(kA).set_dht(recording_dht_handlers(a(), recording_, sm(a())));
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

  std::shared_ptr<ValueChangedRecording> recording_;
};

TEST_F(WatchOnClosestHolders, EachHolderIsHandedOnAsItselfAndHostileStatementsChangeNothing) {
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
    const uint64_t id = place_watch(s(), a(), holder, record.key, range(0, 3), 3, watcher);
    ASSERT_NE(id, 0u) << "holder " << h;
    watch_ids[holder.node_id()] = id;
  }

  // B writes subkey 1 on every holder; each holder's value-change task
  // tells A.
  const SignedValueData written = s().make_value(b(), record, 1, 1, {'b', '1'});
  for (std::size_t h : holders) {
    SimCore& holder = s().core(h);
    auto set = s().cores().run(
        b().rpc()->rpc_call_set_value(ordered_to(b(), holder), record.key, 1, written,
                                      std::make_shared<const SignedValueDescriptor>(record.descriptor), true));
    ASSERT_EQ(outcome(set), "Value") << "holder " << h;
    ASSERT_TRUE(set->value().answer.accepted) << "holder " << h;
  }
  for (std::size_t h : holders) run_value_change_pass(s(), s().core(h));
  const std::vector<HandedValueChange> honest = expect_one_change_from_each_holder(
      s(), *recording_, watch_ids, ExpectedValueChange{record.key, range(1, 1), 2, written});
  ASSERT_EQ(honest.size(), holders.size());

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
      auto sending = s().cores().run(hostile.rpc()->rpc_call_value_changed(ordered_to(hostile, a()), *statement));
      ASSERT_EQ(outcome(sending), "Value");
      ++sent;
    }
  }
  EXPECT_TRUE(s().cores().run_until([&] { return recording_->size() >= honest.size() + sent; }, 30'000));

  const std::vector<HandedValueChange> all = recording_->taken();
  ASSERT_EQ(all.size(), honest.size() + sent);
  for (std::size_t i = honest.size(); i < all.size(); ++i) EXPECT_EQ(all[i].from, hostile.node_id());
  EXPECT_EQ(a_stores(record), before);
  EXPECT_EQ(before.first[1], std::optional<SignedValueData>(held_value));
  EXPECT_EQ(before.second[1], std::optional<SignedValueData>(held_value));
}

}  // namespace
}  // namespace lumerk::sim::watch_value_sim_test
