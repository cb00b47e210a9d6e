// The rollback, the drop and the guard of an outbound transaction on whole
// cores of the DHT scenario against the cores' own transaction servers:
// what the manager keeps, what the servers still hold, when the records
// lock is let go, and the guard's edge cases. Servers are stopped only in
// the last test.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/transaction/command/tests/begun_transaction.h"
#include "lumerk_core/storage_manager/transaction/rollback/transaction_rollback.h"
#include "lumerk_tools/log.h"

namespace lumerk::sim::transaction_rollback_sim_test {
namespace {

using namespace testing;
using Stage = OutboundTransactionStage;

constexpr std::size_t kCores = 12;

class TransactionRollbackOnSim : public DhtScenarioSuite<TransactionRollbackOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = kCores;
    return options;
  }
  static void after_start(DhtScenario& s) { s.cores().run_for(5'000); }

 protected:
  SimCore& owner() { return s().core(0); }
  std::shared_ptr<StorageManager> sm() { return storage_manager_of(owner()); }

  DhtTestRecord local_record() {
    DhtTestRecord record = s().make_record(owner(), 1);
    EXPECT_TRUE(s().store_record(owner(), record, {}, false));
    return record;
  }
  template <class F>
  decltype(auto) manager(F&& f) {
    return sm()->with_inner([&](StorageManagerInner& inner) { return f(inner.outbound_transaction_manager); });
  }
  bool held(OutboundTransactionHandle h) {
    return manager([&](OutboundTransactionManager& m) { return m.transactions().contains(h); });
  }
  // Every node transaction of the record: its id, the server core it runs
  // on and its remote id.
  struct Node {
    LocalNodeTransactionId lnxid;
    std::size_t server;
    uint64_t xid;
  };
  std::vector<Node> nodes(OutboundTransactionHandle h, const OpaqueRecordKey& key) {
    std::vector<Node> out;
    manager([&](OutboundTransactionManager& m) {
      for (const auto& [id, n] : m.transaction_state_lookup(h).value()->record_state(key)->node_transactions_by_id)
        for (std::size_t i = 1; i < kCores; ++i)
          if (s().core(i).node_id() == n.rnxid.node_id) out.push_back({id, i, n.rnxid.xid});
    });
    return out;
  }
  bool server_has(const Node& n, const OpaqueRecordKey& key) { return server_holds(s().core(n.server), key, n.xid); }
  SharedRecordsLock lock(const OpaqueRecordKey& key) {
    std::vector<StorageManagerRecordLock> guards;
    guards.push_back(
        s().cores().run(sm()->record_lock_table().lock_record(key, StorageManagerLockPurpose::TransactRollback)));
    return std::make_shared<const std::vector<StorageManagerRecordLock>>(std::move(guards));
  }
  std::vector<std::string> stor_lines(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& r : logs->matching(log::Level::Debug, "stor"))
      if (r.message.starts_with(prefix)) out.push_back(r.message);
    return out;
  }
  log::ScopedCapture logs;
};

TEST_F(TransactionRollbackOnSim, RollbackRecordsEveryAnswerAndTheServersLetGo) {
  const DhtTestRecord record = local_record();
  const OutboundTransactionHandle h = begin_on_servers(s(), owner(), record, {1, 2, 3, 4, 5}, 4);
  // Held as the caller of the "_locked" operations holds it: the expiry
  // check leaves the transaction alone meanwhile.
  const SharedRecordsLock records_held = lock(record.key);
  const std::vector<Node> before = nodes(h, record.key);
  ASSERT_EQ(before.size(), 5u);

  APIResult<void> rolled = s().cores().run(rollback_transaction_locked(sm(), h));
  ASSERT_TRUE(rolled) << rolled.error().to_string();
  ASSERT_TRUE(held(h));  // the caller drops it
  manager([&](OutboundTransactionManager& m) {
    for (const auto& [id, n] : m.transaction_state_lookup(h).value()->record_state(record.key)->node_transactions_by_id)
      EXPECT_EQ(n.stage, Stage::Rollback) << id.to_string();
  });
  for (const Node& n : before) EXPECT_FALSE(server_has(n, record.key)) << "server " << n.server;

  s().cores().run(drop_transaction_locked(sm(), h));
  EXPECT_FALSE(held(h));
  // Unknown now: nothing to do.
  s().cores().run(drop_transaction_locked(sm(), h));
}

TEST_F(TransactionRollbackOnSim, FailedStageDropsAtOnceAndRollsBackHoldingTheRecords) {
  const DhtTestRecord record = local_record();
  const OutboundTransactionHandle h = begin_on_servers(s(), owner(), record, {6, 7, 8}, 2);
  const std::vector<Node> before = nodes(h, record.key);
  ASSERT_EQ(before.size(), 3u);
  SharedRecordsLock records = lock(record.key);
  std::weak_ptr<const std::vector<StorageManagerRecordLock>> watched = records;

  APIResult<std::monostate> guarded = guard_stage_result<std::monostate>(
      *sm(), std::move(records), h, err(LumerkAPIError::generic("stage went wrong")));
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().message(), "stage went wrong");
  EXPECT_FALSE(held(h));
  bool logged = false;
  for (const auto& r : logs->matching(log::Level::Debug, "network_result"))
    logged |= r.message == "Rolling back due to error: " + h.debug_text() + ": " +
                               LumerkAPIError::generic("stage went wrong").to_string();
  EXPECT_TRUE(logged);
  // The records stay locked until the background rollback has ended.
  EXPECT_FALSE(watched.expired());
  ASSERT_TRUE(s().cores().run_until([&] { return watched.expired(); }, 30'000));
  for (const Node& n : before) EXPECT_FALSE(server_has(n, record.key)) << "server " << n.server;
  EXPECT_TRUE(stor_lines("Error in rollback_guard_locked_failure").empty());
}

TEST_F(TransactionRollbackOnSim, PartialDropRollsBackInTheBackgroundAndTheDropWaitsForIt) {
  const DhtTestRecord record = local_record();
  const OutboundTransactionHandle h = begin_on_servers(s(), owner(), record, {1, 2, 3}, 2);
  // Held as the caller of the "_locked" operations holds it: the expiry
  // check leaves the transaction alone meanwhile.
  const SharedRecordsLock records_held = lock(record.key);
  const std::vector<Node> before = nodes(h, record.key);
  ASSERT_EQ(before.size(), 3u);
  const Node& rolled = before[0];
  const Node& dropped_only = before[1];
  const Node& kept = before[2];

  ASSERT_TRUE(
      partial_drop_and_background_rollback_locked(*sm(), h, {rolled.lnxid, dropped_only.lnxid}, {rolled.lnxid}));
  // Dropped from the transaction at once; the rollback is registered on it.
  manager([&](OutboundTransactionManager& m) {
    const OutboundTransactionState* state = m.transaction_state_lookup(h).value();
    const NodeTransactionMap& left = state->record_state(record.key)->node_transactions_by_id;
    EXPECT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.contains(kept.lnxid));
    EXPECT_EQ(state->background_tokens.size(), 1u);
    EXPECT_FALSE(m.local_node_transaction_mappings().contains(dropped_only.lnxid));
  });
  // The drop returns only once the rollback has ended.
  s().cores().run(drop_transaction_locked(sm(), h));
  EXPECT_FALSE(held(h));
  EXPECT_FALSE(server_has(rolled, record.key));
  EXPECT_TRUE(server_has(dropped_only, record.key));  // dropped, never sent a Rollback
  EXPECT_TRUE(server_has(kept, record.key));
  EXPECT_TRUE(stor_lines("Partial rollback of").empty());
  EXPECT_TRUE(stor_lines("node transaction has multiple results").empty());
}

TEST_F(TransactionRollbackOnSim, GuardEdgeCases) {
  const DhtTestRecord record = local_record();
  const std::string missing = LumerkAPIError::transaction_not_found("missing transaction").to_string();

  // No transaction under the handle: one line, nothing queued, the records
  // lock let go at once.
  {
    SharedRecordsLock records = lock(record.key);
    std::weak_ptr<const std::vector<StorageManagerRecordLock>> watched = records;
    logs->clear();
    rollback_guard_locked_failure(*sm(), std::move(records), OutboundTransactionHandle{4'000'000});
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(stor_lines("error preparing"),
              std::vector<std::string>{"error preparing rollback after failure: " + missing});
  }
  // Held but without node transactions: the guard finds no stage
  // consensus and leaves the transaction as it is.
  const OutboundTransactionHandle empty = manager([&](OutboundTransactionManager& m) {
    std::vector<OutboundTransactionRecordParams> records{
        OutboundTransactionRecordParams{RecordKey(record.key.kind(), BareRecordKey{record.key.value(), std::nullopt}),
                                        record.owner, 1, 1, SafetySelection::unsafe(), nullptr}};
    return m.new_transaction(std::move(records), OutboundTransactionKind::Foreground).value();
  });
  {
    std::optional<OutboundTransactionCleanupList> slot;
    APIResult<int> checked = rollback_guard(*sm(), empty, 7, slot);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().to_string(),
              LumerkAPIError::internal("no stage consensus yet for rollback guard: " + empty.to_string()).to_string());
    EXPECT_TRUE(held(empty));
    EXPECT_FALSE(slot);
  }
  // A failed stage of it: dropped at once, and the background part still
  // waits for the background work registered on it before the records go.
  {
    auto release = std::make_shared<StopSource>();
    ASSERT_TRUE(manager([&](OutboundTransactionManager& m) {
      return add_background_operation(
          m, sm()->background_operation_processor(), empty,
          [](std::shared_ptr<StopSource> r) -> Awaitable<void> { co_await r->token().wait(); }(release));
    }));
    SharedRecordsLock records = lock(record.key);
    std::weak_ptr<const std::vector<StorageManagerRecordLock>> watched = records;
    rollback_guard_locked_failure(*sm(), std::move(records), empty);
    EXPECT_FALSE(held(empty));
    s().cores().run_for(2'000);
    EXPECT_FALSE(watched.expired());
    release->fire();
    ASSERT_TRUE(s().cores().run_until([&] { return watched.expired(); }, 10'000));
  }
  // Both sets empty: the value comes back and the transaction stays.
  const OutboundTransactionHandle begun = begin_on_servers(s(), owner(), record, {9, 10}, 2);
  const SharedRecordsLock records_held = lock(record.key);
  {
    std::optional<OutboundTransactionCleanupList> slot;
    APIResult<int> checked = rollback_guard(*sm(), begun, 7, slot);
    ASSERT_TRUE(checked) << checked.error().to_string();
    EXPECT_EQ(*checked, 7);
    EXPECT_TRUE(held(begun));
    EXPECT_FALSE(slot);
  }
  // A partial drop of a transaction that is gone: missing transaction.
  s().cores().run(rollback_transaction_locked(sm(), begun));
  s().cores().run(drop_transaction_locked(sm(), begun));
  APIResult<void> partial = partial_drop_and_background_rollback_locked(*sm(), begun, {}, {});
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().to_string(), missing);
  // The guard of a transaction that is gone: the look-up's error.
  std::optional<OutboundTransactionCleanupList> slot;
  APIResult<int> gone = rollback_guard(*sm(), begun, 7, slot);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), missing);
  EXPECT_EQ(stor_lines("Error getting transaction state in guard: "),
            std::vector<std::string>{"Error getting transaction state in guard: " + missing});
}

// Last: it stops servers for good.
TEST_F(TransactionRollbackOnSim, RollbackAgainstStoppedServersIsAnError) {
  const DhtTestRecord record = local_record();
  const OutboundTransactionHandle h = begin_on_servers(s(), owner(), record, {9, 10, 11}, 2);
  // Held as the caller of the "_locked" operations holds it: the expiry
  // check leaves the transaction alone meanwhile.
  const SharedRecordsLock records_held = lock(record.key);
  const std::vector<Node> before = nodes(h, record.key);
  ASSERT_EQ(before.size(), 3u);
  for (std::size_t i : {9, 10, 11}) s().cores().run(s().core(i).shutdown());

  APIResult<void> rolled = s().cores().run(rollback_transaction_locked(sm(), h));
  ASSERT_FALSE(rolled);
  EXPECT_EQ(rolled.error().variant(), LumerkAPIError::Variant::TryAgain);
  EXPECT_TRUE(rolled.error().message().starts_with("rollback of " + h.to_string() + " got no answer from: {"))
      << rolled.error().to_string();
  // Nothing is taken for done: no node transaction moved to Rollback.
  manager([&](OutboundTransactionManager& m) {
    for (const auto& [id, n] : m.transaction_state_lookup(h).value()->record_state(record.key)->node_transactions_by_id)
      EXPECT_NE(n.stage, Stage::Rollback) << id.to_string();
  });
  for (const auto& r : logs->records())
    EXPECT_EQ(r.message.find(record.owner.value().secret.secret_text()), std::string::npos);
  s().cores().run(drop_transaction_locked(sm(), h));
}

}  // namespace
}  // namespace lumerk::sim::transaction_rollback_sim_test
