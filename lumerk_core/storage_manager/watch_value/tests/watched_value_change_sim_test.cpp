// An outbound watch end to end on the cores of the DHT scenario (12 cores,
// lossy links of 10 to 60 ms, one hostile core): A opens a record it keeps
// locally and places a watch on B with a WatchValue question, recorded
// with the tests' watch driver; C's SetValue on B reaches A as one
// ValueChanged, which A's own handler and storage side turn into one
// update with the decrypted value and A's local copy. The hostile core's
// statements (from a node not holding the watch, with a stale watch id,
// to cores without a watch) reach no application and change no store.
// Statements through the real handler on the report's paths end within a
// time-out.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/storage_manager/dht_handlers/dht_operation_handlers.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/tests/watch_driver.h"
#include "lumerk_core/storage_manager/record_encryption.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/storage_manager/tasks/send_value_changes.h"
#include "lumerk_core/storage_manager/tests/storage_manager_scenario_suite.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::sim::watched_value_change_sim_test {
namespace {

using namespace testing;
using testing::outcome;

constexpr std::size_t kA = 0;
constexpr std::size_t kB = 1;
constexpr std::size_t kC = 2;

// The statements a core's handler handed to its storage side, and what
// that side answered; then forwarded as the core's own handler does.
struct Handed {
  NodeId from;
  uint64_t watch_id = 0;
  std::string outcome;
};
struct HandedLog {
  std::mutex mutex;
  std::vector<Handed> handed;  // under mutex
  std::vector<Handed> taken() {
    std::lock_guard lock(mutex);
    return handed;
  }
};

Awaitable<APIResult<NetworkResult<void>>> record_and_forward(std::shared_ptr<HandedLog> log,
                                                             std::shared_ptr<StorageManager> storage,
                                                             OpaqueRecordKey key, ValueSubkeyRangeSet subkeys,
                                                             uint32_t count, uint64_t watch_id,
                                                             std::optional<SignedValueData> value, NodeId from) {
  const NodeId sender = from;
  auto handing = storage->handle_value_changed(std::move(key), std::move(subkeys), count, watch_id, std::move(value),
                                               std::move(from));
  APIResult<NetworkResult<void>> handled = co_await std::move(handing);
  std::string text = !handled ? handled.error().to_string() : handled->is_value() ? "Value" : handled->to_string();
  std::lock_guard lock(log->mutex);
  log->handed.push_back(Handed{sender, watch_id, std::move(text)});
  co_return handled;
}

class WatchedValueChangeOnSim : public StorageManagerScenarioSuite<WatchedValueChangeOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = 12;
    options.hostile = true;
    options.seed = 154;
    // The tests stand in for the watch operations that give A's watch its
    // state.
    options.adjust_storage_task_routines = [](std::size_t, StorageManagerTaskRoutines& routines) {
      lumerk::testing::hold_outbound_watch_task(routines);
    };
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
  SimCore& c() { return s().core(kC); }

  // B answers every DHT question as one of the closest nodes; the honest
  // watchers' statements are logged on their way to their storage side.
  void SetUp() override {
    StorageManagerScenarioSuite::SetUp();
    s().front(kB).set_dht(std::make_shared<DhtOperationHandlers>(b().context().downgrade(), [] { return 100u; }));
    for (std::size_t i : {kA, kC}) {
      handed_.push_back(std::make_shared<HandedLog>());
      s().front(i).set_dht(std::make_shared<DhtOperationHandlers>(
          s().core(i).context().downgrade(), DhtOperationHandlers::ConsensusWidth{},
          [log = handed_.back(), storage = sm(s().core(i))](OpaqueRecordKey key, ValueSubkeyRangeSet subkeys,
                                                            uint32_t count, uint64_t watch_id,
                                                            std::optional<SignedValueData> value, NodeId from) {
            return record_and_forward(log, storage, std::move(key), std::move(subkeys), count, watch_id,
                                      std::move(value), std::move(from));
          }));
    }
  }
  void TearDown() override {
    for (std::size_t i : {kA, kB, kC}) {
      s().front(i).set_dht(nullptr);
      sm(s().core(i))->with_inner([](StorageManagerInner& inner) {
        inner.outbound_watch_manager.outbound_watches.clear();
        inner.outbound_watch_manager.per_node_states.clear();
      });
    }
  }

  // The per-node state of a watch `holder` accepted from A, as a watch
  // operation records it (with the holder's routing-table entry at A).
  OutboundWatchPerNodeState held_by(const SimCore& holder, uint64_t watch_id, uint32_t count,
                                    std::optional<KeyPair> watcher) {
    OutboundWatchPerNodeState state{watch_id, SafetySelection::unsafe(), std::move(watcher), 0, count, std::nullopt};
    state.watch_node_ref = node_ref(a(), holder);
    return state;
  }
  // The record as A opens it: with its encryption key.
  static RecordKey full_key(const DhtTestRecord& record) {
    return RecordKey(record.key.kind(),
                     BareRecordKey{record.key.value(), BareSharedSecret(std::vector<uint8_t>(32, 0x5e))});
  }
  // A keeps the record locally (no values) and opens it.
  void open_at_a(const DhtTestRecord& record) {
    ASSERT_TRUE(s().store_record(a(), record, {}, false));
    auto opened = s().cores().run([&]() -> Awaitable<APIResult<std::optional<DHTRecordDescriptor>>> {
      auto locking = sm(a())->record_lock_table().lock_record(record.key, StorageManagerLockPurpose::Open);
      const StorageManagerRecordLock lock = co_await std::move(locking);
      co_return sm(a())->open_local_record(lock, full_key(record), std::nullopt, SafetySelection::unsafe());
    }());
    ASSERT_TRUE(opened && *opened);
  }
  // The owner's value of `seq` for the subkey, encrypted with the record's
  // key.
  SignedValueData encrypted_value(const DhtTestRecord& record, uint32_t subkey, const ValueData& plain) {
    auto blob = s().cores().run(encrypt_value_data(c().context().component_directory(), full_key(record), plain));
    EXPECT_TRUE(blob) << blob.error().to_string();
    auto value = s().cores().run(
        SignedValueData::sign(*blob, key_pair_public(record.owner), subkey, record.owner, s().crypto_system(c())));
    EXPECT_TRUE(value) << value.error().to_string();
    return *value;
  }

  // Every subkey's value in the core's local and remote stores.
  std::vector<std::optional<SignedValueData>> stores_of(const SimCore& core, const DhtTestRecord& record) {
    std::vector<std::optional<SignedValueData>> out;
    auto read = [&](const auto& store) {
      for (uint32_t subkey = 0; subkey < record.subkeys; ++subkey) {
        auto got = s().cores().run(store.get_subkey(record.key, subkey, false));
        EXPECT_TRUE(got) << got.error().to_string();
        out.push_back(got && got->opt_value ? std::optional<SignedValueData>(**got->opt_value) : std::nullopt);
      }
    };
    read(*sm(core)->local_record_store());
    read(*sm(core)->remote_record_store());
    return out;
  }
  std::optional<OutboundWatchState> watch_state(const DhtTestRecord& record) {
    return sm(a())->with_inner([&](const StorageManagerInner& inner) -> std::optional<OutboundWatchState> {
      const OutboundWatch* w = inner.outbound_watch_manager.watch(record.key);
      return w ? w->state : std::nullopt;
    });
  }

  // Runs the simulation until `done` holds, for at most `limit_ms`.
  bool run_until(const std::function<bool()>& done, uint32_t limit_ms = 20'000) {
    for (uint32_t waited = 0; waited < limit_ms && !done(); waited += 100) s().cores().run_for(100);
    return done();
  }

  std::vector<std::shared_ptr<HandedLog>> handed_;
};

TEST_F(WatchedValueChangeOnSim, ASetValueOnTheWatchedNodeReachesTheWatcherOnceAndHostileStatementsNothing) {
  const std::shared_ptr<ScenarioValueChanges> updates = app_updates();
  const DhtTestRecord record = s().make_record(c(), 4);
  const RecordKey key = full_key(record);
  ASSERT_TRUE(s().store_record(b(), record, {}));
  open_at_a(record);

  // A's watch on B, placed with a WatchValue question and recorded as a
  // watch operation records it.
  const KeyPair watcher = s().crypto_system(a())->generate_keypair();
  auto placed = s().cores().run(
      a().rpc()->rpc_call_watch_value(to(a(), b()), record.key, range(0, 3), 0, 3, std::nullopt, watcher));
  ASSERT_EQ(outcome(placed), "Value");
  ASSERT_TRUE(placed->value().answer.accepted);
  const uint64_t watch_id = placed->value().answer.watch_id;
  ASSERT_TRUE(lumerk::testing::drive_desired_watch(
      *sm(a()), key, OutboundWatchParameters{0, 3, range(0, 3), watcher, SafetySelection::unsafe()}));
  ASSERT_TRUE(lumerk::testing::drive_accepted_nodes(
      *sm(a()), key, {{PerNodeKey{key, b().node_id()}, held_by(b(), watch_id, 3, watcher)}}));
  ASSERT_EQ(watch_state(record)->remaining_count(), 3u);

  // C writes subkey 1 on B; B's value-change task tells A.
  set_online(b(), true);
  const ValueData plain = *ValueData::new_with_seq(1, {'c', '1'}, key_pair_public(record.owner));
  const SignedValueData written = encrypted_value(record, 1, plain);
  auto set = s().cores().run(c().rpc()->rpc_call_set_value(
      to(c(), b()), record.key, 1, written, std::make_shared<const SignedValueDescriptor>(record.descriptor), true));
  ASSERT_EQ(outcome(set), "Value");
  ASSERT_TRUE(set->value().answer.accepted);
  EXPECT_TRUE(s().cores().run(send_value_changes_task_routine(*sm(b()), {}, 0, 0)));
  ASSERT_TRUE(run_until([&] { return !updates->of(kA).empty(); }))
      << "A was not told; its handler had " << handed_[0]->taken().size() << " statements";
  s().cores().run_for(3'000);

  const std::vector<Handed> at_a = handed_[0]->taken();
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].from, b().node_id());
  EXPECT_EQ(at_a[0].outcome, "Value");
  const std::vector<ValueChangeReport> told = updates->of(kA);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].key, key);
  EXPECT_EQ(told[0].subkeys, range(1, 1));
  EXPECT_EQ(told[0].count, 2u);  // remaining 3, one less
  EXPECT_EQ(told[0].value, std::optional(plain));
  EXPECT_EQ(watch_state(record)->remaining_count(), 2u);
  const std::vector<std::optional<SignedValueData>> a_before = stores_of(a(), record);
  EXPECT_EQ(a_before[1], std::optional(written));  // A's local copy

  // The hostile core claims A's watch: first as a node that does not hold
  // it, then, listed after a renew gave it a new id, with the old one; and
  // it sends the same statements to C, which watches nothing.
  SimCore& hostile = s().hostile();
  const uint64_t renewed_id = watch_id + 100;
  const SignedValueData claim =
      encrypted_value(record, 1, *ValueData::new_with_seq(9, {'h'}, key_pair_public(record.owner)));
  const std::vector<std::optional<SignedValueData>> claims{claim, std::nullopt};
  const std::vector<std::optional<SignedValueData>> c_before = stores_of(c(), record);
  const std::size_t told_before = updates->total();
  auto send_claims = [&](uint64_t id) {
    for (std::size_t to_core : {kA, kC})
      for (const std::optional<SignedValueData>& value : claims) {
        auto statement = set_value_changed(record.key, range(1, 1), 1, id, value);
        ASSERT_TRUE(statement) << statement.error().to_string();
        NodeRefFilter filter;
        filter.routing_domain_set = RoutingDomainSet{RoutingDomain::PublicInternet};
        const Destination dest = Destination::direct(
            FilteredNodeRef(node_ref(hostile, s().core(to_core)), filter, Sequencing::PreferOrdered));
        ASSERT_EQ(outcome(s().cores().run(hostile.rpc()->rpc_call_value_changed(dest, *statement))), "Value");
      }
  };
  send_claims(watch_id);
  ASSERT_TRUE(lumerk::testing::drive_accepted_nodes(
      *sm(a()), key, {{PerNodeKey{key, hostile.node_id()}, held_by(hostile, renewed_id, 3, watcher)}}));
  send_claims(watch_id);  // its old id
  auto from_hostile = [&](std::size_t i) {
    std::size_t n = 0;
    for (const Handed& h : handed_[i]->taken()) n += h.from == hostile.node_id() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(run_until([&] { return from_hostile(0) == 4 && from_hostile(1) == 4; }))
      << "A handled " << from_hostile(0) << ", C " << from_hostile(1);
  for (const auto& log : handed_)
    for (const Handed& h : log->taken()) EXPECT_EQ(h.outcome, "Value");

  EXPECT_EQ(updates->total(), told_before);
  EXPECT_EQ(stores_of(a(), record), a_before);
  EXPECT_EQ(stores_of(c(), record), c_before);
  EXPECT_EQ(watch_state(record)->remaining_count(), 2u);
}

// The report's two paths through the real handler of A (no value; a value
// for a record in a transaction) end within the time-out: nothing of the
// handling holds `inner` when the report takes it.
TEST_F(WatchedValueChangeOnSim, StatementsOnTheReportPathsEndThroughTheRealHandler) {
  const std::shared_ptr<ScenarioValueChanges> updates = app_updates();
  const DhtTestRecord record = s().make_record(c(), 4);
  const RecordKey key = full_key(record);
  open_at_a(record);
  const uint64_t watch_id = 41;
  ASSERT_TRUE(lumerk::testing::drive_desired_watch(
      *sm(a()), key, OutboundWatchParameters{0, 5, range(0, 3), std::nullopt, SafetySelection::unsafe()}));
  ASSERT_TRUE(lumerk::testing::drive_accepted_nodes(
      *sm(a()), key, {{PerNodeKey{key, b().node_id()}, held_by(b(), watch_id, 5, std::nullopt)}}));
  const std::size_t told_before = updates->of(kA).size();

  const SignedValueData value =
      encrypted_value(record, 2, *ValueData::new_with_seq(3, {'t'}, key_pair_public(record.owner)));
  struct Row {
    const char* name;
    std::optional<SignedValueData> value;
    bool in_transaction;
  };
  const Row rows[] = {{"no value", std::nullopt, false}, {"a value, in a transaction", value, true}};
  uint32_t count = 5;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.in_transaction)
      ASSERT_TRUE(*sm(a())->local_record_store()->set_transaction_membership(record.key, {record.key}, record.owner));
    RPCStatementDetail detail{*set_value_changed(record.key, range(2, 2), --count, watch_id, row.value)};
    RPCMessage msg = received_statement(s().cores(), a(), b(), std::move(detail),
                                        flow_from(listener_dial_info(s().cores(), b(), ProtocolType::UDP)));
    DhtOperationHandlers handlers(a().context().downgrade());
    auto handled = s().cores().run(timeout(5000, handlers.process_value_changed(std::move(msg))));
    ASSERT_TRUE(handled) << "the statement did not end";
    EXPECT_EQ(outcome(*handled), "Value");
  }
  const std::vector<ValueChangeReport> told = updates->of(kA);
  ASSERT_EQ(told.size(), told_before + 2);
  EXPECT_EQ(told[told_before].value, std::nullopt);
  EXPECT_EQ(told[told_before + 1].value,
            std::optional(*ValueData::new_with_seq(3, {'t'}, key_pair_public(record.owner))));
  EXPECT_EQ(told[told_before + 1].count, 3u);
  EXPECT_EQ(watch_state(record)->last_reported_subkey_seqs(), (std::map<uint32_t, std::optional<ValueSeqNum>>{{2, 3}}));
}

}  // namespace
}  // namespace lumerk::sim::watched_value_change_sim_test
