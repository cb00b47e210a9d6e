// The end of outbound transactions nobody finishes, on a started storage
// manager over real stores on the manual clock: which transactions the
// once-a-second check finds expired, the drop deferred while a record is
// in use, the records held until the dropped transaction's background work
// has ended (also when that work is queued behind the clean-up on the
// background processor), the discarded clean-up of a stopped processor,
// and a close that waits for the work of the transaction it drops.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/storage_manager/local_record_store_interface/tests/local_store_fixture.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/transaction_cleanup.h"
#include "lumerk_core/storage_manager/tasks/check_outbound_transactions.h"
#include "lumerk_tools/spawn.h"

namespace lumerk::check_outbound_transactions_test {
namespace {

using namespace local_store_testing;
using Stage = OutboundTransactionStage;

constexpr TimestampDuration kSecond = 1'000'000;

NodeTransaction node_at(Stage stage, Timestamp stage_ts, std::optional<Timestamp> expiration, uint8_t node) {
  NodeTransaction n{
      .opt_registry = std::nullopt,
      .rnxid = RemoteNodeTransactionId{NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, node))), 1}};
  n.stage = stage;
  n.stage_ts = stage_ts;
  n.opt_expiration = expiration;
  return n;
}

// One record of a transaction: how many of its nodes must agree, and its
// node transactions (stage, stage time, expiration).
struct RecordNodes {
  uint8_t record;
  std::size_t required = 1;
  std::vector<NodeTransaction> nodes;
};

OutboundTransactionState state_of(const std::vector<RecordNodes>& records) {
  OutboundTransactionState state(TransactionRegistry{}, 0, OutboundTransactionKind::Foreground);
  uint64_t id = 1;
  for (const RecordNodes& r : records) {
    EXPECT_TRUE(state.add_record(OutboundTransactionRecordParams{full_key(r.record), signer_of(3), r.required, 1,
                                                                 SafetySelection::unsafe(), nullptr}));
    for (const NodeTransaction& n : r.nodes)
      state.record_states.back().node_transactions_by_id.emplace(LocalNodeTransactionId{id++}, n);
  }
  return state;
}

TEST(OutboundTransactionExpiry, WhichTransactionsHaveExpired) {
  const Timestamp now = 1'700'000'000'000'000;
  const TimestampDuration ttl = 10 * kSecond;
  const std::optional<Timestamp> none;
  struct Row {
    const char* name;
    std::vector<RecordNodes> records;
    bool expired;
  };
  const Row rows[] = {
      {"the earliest record expiration is before now",
       {{1, 1, {node_at(Stage::Begin, now, now + 5 * kSecond, 1)}}, {2, 1, {node_at(Stage::Begin, now, now - 1, 2)}}},
       true},
      {"the earliest is exactly now",
       {{1, 1, {node_at(Stage::Begin, now, now + 5 * kSecond, 1)}}, {2, 1, {node_at(Stage::Begin, now, now, 2)}}},
       false},
      {"one record held by fewer nodes than it requires",
       {{1, 1, {node_at(Stage::Begin, now, now + 3600 * kSecond, 1)}},
        {2, 2, {node_at(Stage::Begin, now, now + 3600 * kSecond, 2)}}},
       true},
      {"the required R-th latest expiration counts",
       {{1,
         2,
         {node_at(Stage::Begin, now, now - 1, 1), node_at(Stage::End, now, now + kSecond, 2),
          node_at(Stage::Begin, now, now + 2 * kSecond, 3)}}},
       false},
      {"a record without expiration beside a live one",
       {{1, 1, {node_at(Stage::Commit, now - 3600 * kSecond, none, 1)}},
        {2, 1, {node_at(Stage::Begin, now, now + kSecond, 2)}}},
       false},
      {"every node transaction finished, last stage change ttl ago",
       {{1, 1, {node_at(Stage::Commit, now - 20 * kSecond, none, 1), node_at(Stage::Rollback, now - ttl, none, 2)}}},
       false},
      {"every node transaction finished, idle past ttl",
       {{1, 1, {node_at(Stage::Commit, now - 20 * kSecond, none, 1), node_at(Stage::Failed, now - ttl - 1, none, 2)}},
        {2, 1, {}}},
       true},
      {"no node transactions at all", {{1, 1, {}}, {2, 1, {}}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OutboundTransactionState state = state_of(row.records);
    EXPECT_EQ(outbound_transaction_expired(state, now, ttl), row.expired);
  }
}

class CheckOutboundTransactionsTest : public LocalStoreFixture {
 protected:
  CheckOutboundTransactionsTest() : LocalStoreFixture(true) {}

  // A transaction over `fills` whose first record's node expired a second
  // ago; `tokens` are its background work.
  OutboundTransactionHandle expired_transaction(std::vector<uint8_t> fills,
                                                std::vector<OutboundTransactionBackgroundToken> tokens = {}) {
    return sm().with_inner([&](StorageManagerInner& inner) {
      OutboundTransactionManager& m = inner.outbound_transaction_manager;
      std::vector<OutboundTransactionRecordParams> records;
      for (uint8_t f : fills)
        records.push_back(
            OutboundTransactionRecordParams{full_key(f), signer_of(3), 1, 1, SafetySelection::unsafe(), nullptr});
      const OutboundTransactionHandle handle =
          m.new_transaction(std::move(records), OutboundTransactionKind::Foreground).value();
      OutboundTransactionState* state = m.transaction_state_lookup_mut(handle).value();
      state->record_states.front().node_transactions_by_id.emplace(
          LocalNodeTransactionId{handle.txid + 1},
          node_at(Stage::Begin, raw_timestamp(), raw_timestamp() - kSecond, 9));
      for (OutboundTransactionBackgroundToken& t : tokens) state->background_tokens.push_back(std::move(t));
      return handle;
    });
  }
  bool open(OutboundTransactionHandle handle) {
    return sm().with_inner(
        [&](StorageManagerInner& inner) { return inner.outbound_transaction_manager.transactions().contains(handle); });
  }
  void check() {
    auto checking = check_outbound_transactions_task(sm(), StopToken(), 0, raw_timestamp());
    EXPECT_TRUE(run(std::move(checking)));
  }
  bool free(std::vector<uint8_t> fills) {
    std::vector<OpaqueRecordKey> keys;
    for (uint8_t f : fills) keys.push_back(okey(f));
    return sm().record_lock_table().try_lock_records(keys, StorageManagerLockPurpose::TransactBegin).has_value();
  }
  std::size_t drop_lines(OutboundTransactionHandle handle) {
    return lines(log::Level::Debug, "Dropping expired transaction: " + handle.to_string()).size();
  }
};

TEST_F(CheckOutboundTransactionsTest, ARecordInUseDefersTheDropToALaterTickLoggedOnce) {
  const OutboundTransactionHandle handle = expired_transaction({1, 2});
  const OutboundTransactionHandle other = expired_transaction({3});
  std::optional<StorageManagerRecordLock> in_use =
      run(sm().record_lock_table().lock_record(okey(2), StorageManagerLockPurpose::TransactEndAndCommit));
  check();
  EXPECT_TRUE(open(handle));
  EXPECT_EQ(drop_lines(handle), 0u);
  // The other one goes meanwhile; it had nothing running, so its record is
  // soon free.
  EXPECT_FALSE(open(other));
  EXPECT_EQ(drop_lines(other), 1u);
  EXPECT_TRUE(eventually([&] { return free({3}); }));
  // Record 1 was only tried, never left held.
  EXPECT_TRUE(free({1}));

  in_use.reset();
  check();
  EXPECT_FALSE(open(handle));
  check();
  EXPECT_EQ(drop_lines(handle), 1u);
  EXPECT_TRUE(eventually([&] { return free({1, 2}); }));
  sm().with_inner([&](StorageManagerInner& inner) {
    EXPECT_TRUE(inner.outbound_transaction_manager.local_node_transaction_mappings().empty());
    EXPECT_TRUE(inner.outbound_transaction_manager.handles_by_key().empty());
  });
}

TEST_F(CheckOutboundTransactionsTest, TheRecordsWaitForARollbackQueuedBehindTheCleanUp) {
  // The rollback of a partial drop: handed to the background processor only
  // after the clean-up job, and answered when the test says so.
  StopSource answer;
  OutboundTransactionBackgroundWork rollback = outbound_transaction_background_work(
      [](StopToken answered) -> Awaitable<void> { co_await answered.wait(); }(answer.token()));
  std::vector<OutboundTransactionBackgroundToken> tokens;
  tokens.push_back(std::move(rollback.token));
  tokens.push_back(OutboundTransactionBackgroundToken{OutboundTransactionBackgroundToken::Done{}});
  const OutboundTransactionHandle handle = expired_transaction({4, 5}, std::move(tokens));

  check();
  EXPECT_FALSE(open(handle));
  ASSERT_TRUE(sm().background_operation_processor().add_future(std::move(rollback.work)));
  // Held while the rollback runs: no new transaction takes them.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(free({4}));
  EXPECT_FALSE(free({5}));
  answer.fire();
  // Bounded: a processor that ran one future at a time would never get to
  // the rollback behind the clean-up.
  EXPECT_TRUE(eventually([&] { return free({4, 5}); }));
  EXPECT_TRUE(lines(log::Level::Error, "OutboundTransactionState dropped with").empty());
}

TEST_F(CheckOutboundTransactionsTest, AStoppedBackgroundProcessorDiscardsTheCleanUpAndFreesTheRecords) {
  StopSource never;
  OutboundTransactionBackgroundWork work = outbound_transaction_background_work(
      [](StopToken answered) -> Awaitable<void> { co_await answered.wait(); }(never.token()));
  std::vector<OutboundTransactionBackgroundToken> tokens;
  tokens.push_back(std::move(work.token));
  const OutboundTransactionHandle handle = expired_transaction({6}, std::move(tokens));
  run(sm().background_operation_processor().terminate());
  check();
  EXPECT_FALSE(open(handle));
  // At once: nothing waits for the work.
  EXPECT_TRUE(free({6}));
}

TEST_F(CheckOutboundTransactionsTest, ACloseDropsItsTransactionAndEndsAfterItsBackgroundWork) {
  add_record(7);
  add_record(8);
  sm().with_inner([&](StorageManagerInner& inner) {
    inner.opened_records.insert_or_assign(okey(7), OpenedRecord{signer_of(3), SafetySelection::unsafe(), std::nullopt});
  });
  StopSource answer;
  OutboundTransactionBackgroundWork rollback = outbound_transaction_background_work(
      [](StopToken answered) -> Awaitable<void> { co_await answered.wait(); }(answer.token()));
  std::vector<OutboundTransactionBackgroundToken> tokens;
  tokens.push_back(std::move(rollback.token));
  const OutboundTransactionHandle handle = sm().with_inner([&](StorageManagerInner& inner) {
    OutboundTransactionManager& m = inner.outbound_transaction_manager;
    std::vector<OutboundTransactionRecordParams> records{
        OutboundTransactionRecordParams{full_key(7), signer_of(3), 1, 1, SafetySelection::unsafe(), nullptr}};
    const OutboundTransactionHandle h =
        m.new_transaction(std::move(records), OutboundTransactionKind::Foreground).value();
    for (OutboundTransactionBackgroundToken& t : tokens)
      m.transaction_state_lookup_mut(h).value()->background_tokens.push_back(std::move(t));
    return h;
  });
  ASSERT_TRUE(sm().background_operation_processor().add_future(std::move(rollback.work)));

  MustJoinHandle<APIResult<void>> closing = run([](StorageManager& m) -> Awaitable<MustJoinHandle<APIResult<void>>> {
    co_return spawn("close record", m.close_record(full_key(7)));
  }(sm()));
  EXPECT_TRUE(eventually([&] { return !open(handle); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closing.is_finished());
  answer.fire();
  EXPECT_TRUE(eventually([&] { return closing.is_finished(); }));
  APIResult<void> closed = run(closing.join());
  EXPECT_TRUE(closed) << closed.error().to_string();
  EXPECT_FALSE(sm().with_inner([](StorageManagerInner& inner) { return inner.opened_records.contains(okey(7)); }));

  // A stored record that is not open closes at once, dropping nothing; one
  // the store does not hold is KeyNotFound.
  EXPECT_TRUE(run(sm().close_record(full_key(8))));
  APIResult<void> missing = run(sm().close_record(full_key(9)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), LumerkAPIError::key_not_found(okey(9)).to_string());
}

}  // namespace
}  // namespace lumerk::check_outbound_transactions_test
