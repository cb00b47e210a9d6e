// An outbound watch driven by nothing but A's own check task, on the
// cores of the DHT scenario (12 cores, lossy links of 10 to 60 ms): the
// watch driver sets what A wants; the task's reconcile places the watch
// on the closest holders, its fallback inspection finds a change whose
// notification never reached A, a notification reaches A once it is let
// through, and clearing what A wants ends the watch on the holders and in
// A's manager, with the end-of-watch update.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/storage_manager/dht_handlers/dht_operation_handlers.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/tests/watch_driver.h"
#include "lumerk_core/storage_manager/tests/storage_manager_scenario_suite.h"

namespace lumerk::sim::check_outbound_watches_sim_test {
namespace {

using namespace testing;
using testing::outcome;

constexpr std::size_t kCores = 12;
constexpr std::size_t kA = 0;
constexpr std::size_t kC = 2;  // the writer

class OutboundWatchCheckOnSim : public StorageManagerScenarioSuite<OutboundWatchCheckOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = kCores;
    options.seed = 163;
    options.on_update = [updates = app_updates()](std::size_t core, LumerkUpdate update) {
      updates->handle(core, std::move(update));
    };
    return options;
  }
  static std::shared_ptr<ScenarioValueChanges> app_updates() {
    static const std::shared_ptr<ScenarioValueChanges> updates = std::make_shared<ScenarioValueChanges>();
    return updates;
  }
  static void after_start(DhtScenario& s) {
    app_updates()->clear();
    StorageManagerScenarioSuite::after_start(s);
  }

 protected:
  // A's ValueChanged statements reach its storage side unless silenced;
  // a silenced one is answered and dropped.
  void SetUp() override {
    StorageManagerScenarioSuite::SetUp();
    s().front(kA).set_dht(std::make_shared<DhtOperationHandlers>(
        a().context().downgrade(), DhtOperationHandlers::ConsensusWidth{},
        [silenced = silenced_, dropped = dropped_, storage = sm(a())](
            OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, uint32_t count, uint64_t watch_id,
            std::optional<SignedValueData> value, NodeId from) -> Awaitable<APIResult<NetworkResult<void>>> {
          if (silenced->load()) {
            dropped->fetch_add(1);
            co_return NetworkResult<void>::ok();
          }
          auto handing = storage->handle_value_changed(std::move(key), std::move(subkeys), count, watch_id,
                                                       std::move(value), std::move(from));
          co_return co_await std::move(handing);
        }));
  }
  void TearDown() override {
    s().front(kA).set_dht(nullptr);
    set_varied_links(s());
  }

  static RecordKey plain_key(const DhtTestRecord& record) {
    return RecordKey(record.key.kind(), BareRecordKey{record.key.value(), std::nullopt});
  }
  void open_at_a(const DhtTestRecord& record, const std::vector<std::pair<uint32_t, SignedValueData>>& values) {
    ASSERT_TRUE(s().store_record(a(), record, values, false));
    auto opened = s().cores().run([&]() -> Awaitable<APIResult<std::optional<DHTRecordDescriptor>>> {
      auto locking = sm(a())->record_lock_table().lock_record(record.key, StorageManagerLockPurpose::Open);
      const StorageManagerRecordLock lock = co_await std::move(locking);
      co_return sm(a())->open_local_record(lock, plain_key(record), std::nullopt, SafetySelection::unsafe());
    }());
    ASSERT_TRUE(opened && *opened);
  }
  std::optional<OutboundWatch> watch_at_a(const DhtTestRecord& record) {
    return sm(a())->with_inner([&](const StorageManagerInner& inner) -> std::optional<OutboundWatch> {
      const OutboundWatch* w = inner.outbound_watch_manager.watch(record.key);
      return w ? std::optional(*w) : std::nullopt;
    });
  }
  std::optional<std::size_t> core_of(const NodeId& id) {
    for (std::size_t i = 0; i < kCores; ++i)
      if (s().core(i).node_id() == id) return i;
    return std::nullopt;
  }
  // The cores A's watch lists.
  std::vector<std::size_t> listed(const DhtTestRecord& record) {
    std::vector<std::size_t> out;
    if (std::optional<OutboundWatch> w = watch_at_a(record); w && w->state)
      for (const PerNodeKey& k : w->state->nodes())
        if (std::optional<std::size_t> i = core_of(k.node_id)) out.push_back(*i);
    return out;
  }
  bool holds_watch(std::size_t core, const DhtTestRecord& record) {
    return sm(s().core(core))->remote_record_store()->with_inner([&](auto& inner) {
      const InboundWatchList* list = inner.inbound_watches.record_watches_get(record.key);
      return list && !list->watches.empty();
    });
  }
  SignedValueData value(const DhtTestRecord& record, uint32_t subkey, uint32_t seq) {
    return s().make_value(c(), record, subkey, seq, {'v', static_cast<uint8_t>(seq)});
  }
  // C writes `seq` to the subkey on one holder, asking again when the
  // question or its answer is lost on the way.
  void write_on(std::size_t holder, const DhtTestRecord& record, uint32_t subkey, uint32_t seq) {
    const SignedValueData written = value(record, subkey, seq);
    std::string last;
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto set = s().cores().run(
          c().rpc()->rpc_call_set_value(to(c(), s().core(holder)), record.key, subkey, written,
                                        std::make_shared<const SignedValueDescriptor>(record.descriptor), true));
      last = outcome(set);
      if (last == "Value") return;
    }
    ADD_FAILURE() << "core " << holder << " did not take the write: " << last;
  }
  ValueData plain_value(const DhtTestRecord& record, uint32_t seq) {
    return *ValueData::new_with_seq(seq, {'v', static_cast<uint8_t>(seq)}, key_pair_public(record.owner));
  }
  SimCore& c() { return s().core(kC); }

  std::shared_ptr<std::atomic<bool>> silenced_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> dropped_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(OutboundWatchCheckOnSim, TheTaskPlacesTheWatchFallsBackWhenSilentAndEndsItWhenNoLongerWanted) {
  const std::shared_ptr<ScenarioValueChanges> updates = app_updates();
  const DhtTestRecord record = s().make_record(c(), 4);
  // Subkeys 1 and 2 hold values everywhere, so every inspection of them
  // settles at once.
  const std::vector<std::pair<uint32_t, SignedValueData>> first = {{1, value(record, 1, 0)}, {2, value(record, 2, 0)}};
  for (std::size_t i = 1; i < kCores; ++i) ASSERT_TRUE(s().store_record(s().core(i), record, first));
  open_at_a(record, first);
  silenced_->store(true);

  // Wanted: A's next check runs reconcile it onto the closest holders.
  const Timestamp wanted = monotonic_timestamp();
  ASSERT_TRUE(lumerk::testing::drive_desired_watch(
      *sm(a()), plain_key(record),
      OutboundWatchParameters{0, 10, range(1, 2), std::nullopt, SafetySelection::unsafe()}));
  ASSERT_TRUE(s().cores().run_until(
      [&] {
        const std::vector<std::size_t> on = listed(record);
        return !on.empty() && holds_watch(on.front(), record);
      },
      10'000))
      << "no holder took the watch within 10 s";
  EXPECT_LE(monotonic_timestamp(), wanted + 10'000'000);
  const Timestamp established = watch_at_a(record)->state->watch_established_ts();
  // The inspection a new watch gets finds nothing.
  s().cores().run_for(2'000);
  ASSERT_TRUE(updates->of(kA).empty());

  // Silenced: the holders' notifications are dropped at A, and only the
  // fallback inspection, 30 s after the watch was established, finds the
  // change.
  for (std::size_t i = 1; i < kCores; ++i)
    if (i != kC) write_on(i, record, 1, 1);
  ASSERT_TRUE(s().cores().run_until([&] { return dropped_->load() > 0; }, 10'000)) << "no holder told A";
  ASSERT_TRUE(updates->of(kA).empty());
  ASSERT_TRUE(s().cores().run_until([&] { return !updates->of(kA).empty(); }, 40'000)) << "no fallback report";
  EXPECT_GE(monotonic_timestamp(), established + kOutboundWatchSilenceLimitUs);
  std::vector<ValueChangeReport> told = updates->of(kA);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].key, plain_key(record));
  EXPECT_EQ(told[0].subkeys, range(1, 1));
  EXPECT_EQ(told[0].count, 9u);
  EXPECT_EQ(told[0].value, std::optional(plain_value(record, 1)));
  // The report forced a reconcile, which the next runs carry out.
  ASSERT_TRUE(s().cores().run_until(
      [&] {
        const std::optional<OutboundWatch> w = watch_at_a(record);
        return w && w->state && !w->state->needs_forced_reconcile();
      },
      10'000));
  s().cores().run_for(1'000);
  ASSERT_EQ(updates->of(kA).size(), 1u);

  // Let through: a change on one holder reaches A once, as a notification.
  silenced_->store(false);
  const std::vector<std::size_t> holders = listed(record);
  const auto b_at = std::find_if(holders.begin(), holders.end(), [](std::size_t i) { return i != kC; });
  ASSERT_NE(b_at, holders.end());
  write_on(*b_at, record, 2, 1);
  ASSERT_TRUE(s().cores().run_until([&] { return updates->of(kA).size() >= 2; }, 10'000)) << "no notification";
  s().cores().run_for(1'000);
  told = updates->of(kA);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].subkeys, range(2, 2));
  EXPECT_EQ(told[1].count, 8u);
  EXPECT_EQ(told[1].value, std::optional(plain_value(record, 1)));

  // No longer wanted: cancelled on the holders, then cleaned up as dead.
  // A cancel is sent once, so A's links keep their delay but lose nothing
  // until the holders have let the watch go.
  for (std::size_t i = 1; i < kCores; ++i) {
    LinkParams out = varied_link(kA, i), in = varied_link(i, kA);
    out.loss = in.loss = 0;
    s().cores().net().set_link(a().host(), s().core(i).host(), out);
    s().cores().net().set_link(s().core(i).host(), a().host(), in);
  }
  ASSERT_TRUE(lumerk::testing::drive_desired_watch(*sm(a()), plain_key(record), std::nullopt));
  ASSERT_TRUE(s().cores().run_until([&] { return !watch_at_a(record); }, 10'000)) << "the watch stayed";
  ASSERT_TRUE(s().cores().run_until(
      [&] {
        for (std::size_t i : holders)
          if (holds_watch(i, record)) return false;
        return true;
      },
      10'000))
      << "a holder kept the watch";
  s().cores().run_for(1'000);
  told = updates->of(kA);
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[2].key, plain_key(record));
  EXPECT_TRUE(told[2].subkeys.empty());
  EXPECT_EQ(told[2].count, 0u);
  EXPECT_FALSE(told[2].value);
}

}  // namespace
}  // namespace lumerk::sim::check_outbound_watches_sim_test
