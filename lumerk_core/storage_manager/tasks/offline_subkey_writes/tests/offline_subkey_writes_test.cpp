// The offline subkey write task on a started storage manager with a real
// local store: the fanout outcome check, the fold of a result, the pass
// over a scripted outbound set, and the flush that waits on the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/storage_manager/local_record_store_interface/tests/local_store_fixture.h"
#include "lumerk_core/storage_manager/tasks/offline_subkey_writes/offline_subkey_writes.h"

namespace lumerk::offline_subkey_writes_test {
namespace {

using namespace local_store_testing;
using namespace std::chrono_literals;

const SafetySelection kSafety = SafetySelection::unsafe();

NodeId nid(uint8_t fill) { return NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, fill))); }

class OfflineWritesTest : public LocalStoreFixture {
 protected:
  void go_online(bool online = true) {
    sm().on_routing_domain_ready(RoutingDomainReadyEvent{RoutingDomain::PublicInternet, online, online});
  }
  FanoutResult fanout(FanoutResultKind kind, std::size_t n) const {
    FanoutResult r;
    r.kind = kind;
    for (std::size_t i = 0; i < n; ++i)
      r.consensus_nodes.emplace_back(table_,
                                     testing::TableFixture::add_to(*table_, nid(static_cast<uint8_t>(0x10 + i))));
    return r;
  }
  // Record n stored with a value in each of `keys`, and those keys queued.
  void queued_record(uint8_t n, std::initializer_list<uint32_t> keys, uint8_t fill = 0xab) {
    add_record(n);
    for (uint32_t k : keys) {
      auto written = run(sm().set_local_subkey_offline(full_key(n), k, val(1, fill), kSafety, true));
      ASSERT_TRUE(written.has_value()) << written.error().to_string();
    }
  }
  Awaitable<Result<void, ErrorReport>> pass(OfflineOutboundSet set, StopToken stop = {}) {
    return offline_subkey_writes_task_routine(*registry_, std::move(stop), 0, 0, std::move(set));
  }
  std::size_t waiters(uint8_t n) {
    return sm().with_inner([&](StorageManagerInner& inner) {
      auto it = inner.offline_write_waiters.find(okey(n));
      return it == inner.offline_write_waiters.end() ? std::size_t{0} : it->second.size();
    });
  }
  // An outbound set that answers with `kind` and `nodes` consensus nodes,
  // and with `answer` (or the value sent); counts its calls.
  OfflineOutboundSet answering(FanoutResultKind kind, std::size_t nodes,
                               std::shared_ptr<const SignedValueData> answer = nullptr) {
    return [this, kind, nodes, answer](
               const StorageManager&, OpaqueRecordKey, uint32_t, SafetySelection,
               std::shared_ptr<const SignedValueData> value,
               std::shared_ptr<const SignedValueDescriptor>) -> Awaitable<APIResult<OutboundSetValueResult>> {
      ++calls_;
      co_return OutboundSetValueResult{fanout(kind, nodes), answer ? answer : value};
    };
  }

  // Runs `op` to its end on a thread of its own.
  template <class T>
  std::future<T> run_spawned(Awaitable<T> op) {
    return std::async(std::launch::async, [this, op = std::move(op)]() mutable { return rt_.block_on(std::move(op)); });
  }

  std::shared_ptr<RoutingTable> table_ = testing::TableFixture::make_table();
  std::atomic<int> calls_{0};
  std::optional<LocalRecordStore> held_;
};

TEST_F(OfflineWritesTest, FanoutOutcomeCheckJudgesTimeoutAndExhaustedByTheGetCount) {
  struct Case {
    FanoutResultKind kind;
    std::size_t nodes;
    bool insufficient;
    std::string line;  // empty: nothing logged
  };
  const std::string ks = okey(1).to_string() + ":7";
  const Case cases[] = {
      {FanoutResultKind::Consensus, 0, false, ""},
      {FanoutResultKind::Consensus, 5, false, ""},
      {FanoutResultKind::Incomplete, 0, false, ""},
      {FanoutResultKind::Timeout, 3, false, "timeout with sufficient consensus (3>=3): set_value " + ks},
      {FanoutResultKind::Timeout, 2, true, "timeout with insufficient consensus (2<3), adding offline subkey: " + ks},
      {FanoutResultKind::Exhausted, 0, true,
       "exhausted with insufficient consensus (0<3), adding offline subkey: " + ks},
      {FanoutResultKind::Exhausted, 4, false, "exhausted with sufficient consensus (4>=3): set_value " + ks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.kind)) + " " + std::to_string(c.nodes));
    const std::size_t before = lines(log::Level::Debug).size();
    EXPECT_EQ(check_set_fanout_outcome(sm(), okey(1), 7, fanout(c.kind, c.nodes)), c.insufficient);
    const std::vector<std::string> after = lines(log::Level::Debug);
    if (c.line.empty()) {
      EXPECT_EQ(after.size(), before);
    } else {
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_EQ(after.back(), c.line);
    }
  }
}

TEST_F(OfflineWritesTest, FinishOfAWithdrawnRecordWarnsAndChangesNothing) {
  set_queue({{okey(2), OfflineSubkeyWrite{kSafety, subkeys({1}), {}}}});
  finish_offline_subkey_write(sm(), WorkItemResult{WorkItem{okey(1), kSafety, subkeys({0})}, subkeys({0}), {}});
  EXPECT_EQ(lines(log::Level::Warn),
            std::vector<std::string>{"can't finish missing offline subkey write: ignoring key " + okey(1).to_string()});
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(*queue().find(okey(2)), (OfflineSubkeyWrite{kSafety, subkeys({1}), {}}));
}

TEST_F(OfflineWritesTest, FinishKeepsUnwrittenInFlightAndDropsAFinishedEntry) {
  set_queue({{okey(1), OfflineSubkeyWrite{kSafety, subkeys({}), subkeys({0, 1})}}});
  finish_offline_subkey_write(sm(), WorkItemResult{WorkItem{okey(1), kSafety, subkeys({1})}, {}, {}});
  EXPECT_EQ(*queue().find(okey(1)), (OfflineSubkeyWrite{kSafety, subkeys({1}), subkeys({0, 1})}));
  set_queue({{okey(1), OfflineSubkeyWrite{kSafety, subkeys({}), subkeys({0})}}});
  finish_offline_subkey_write(sm(), WorkItemResult{WorkItem{okey(1), kSafety, subkeys({0})}, subkeys({0}), {}});
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(lines(log::Level::Debug, "offline subkey write finished key ").size(), 1u);
}

TEST_F(OfflineWritesTest, ReconciliationRemovesAnEmptyEntryWithoutALine) {
  go_online();
  set_queue({{okey(1), OfflineSubkeyWrite{kSafety, subkeys({}), subkeys({})}}});
  run(pass(answering(FanoutResultKind::Consensus, 5)));
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(lines(log::Level::Debug, "Dropped offline write ").empty());
  EXPECT_TRUE(lines(log::Level::Debug, "offline subkey write finished key ").empty());
}

TEST_F(OfflineWritesTest, OfflinePassRetriesBeforeAnyReadAndLeavesNothingInFlight) {
  queued_record(1, {0, 1, 2, 3});
  queued_record(2, {1, 3});
  go_online(false);
  run(pass(answering(FanoutResultKind::Consensus, 5)));
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(*queue().find(okey(1)), (OfflineSubkeyWrite{kSafety, subkeys({0, 1, 2, 3}), {}}));
  EXPECT_EQ(*queue().find(okey(2)), (OfflineSubkeyWrite{kSafety, subkeys({1, 3}), {}}));
  EXPECT_TRUE(lines(log::Level::Debug, "Offline subkey write").empty());
}

TEST_F(OfflineWritesTest, AWrittenSubkeyLeavesAndATooSmallConsensusStays) {
  queued_record(1, {0});
  queued_record(2, {0});
  go_online();
  run(pass(answering(FanoutResultKind::Consensus, 5)));
  EXPECT_EQ(queue().find(okey(1)), nullptr);
  EXPECT_EQ(queue().find(okey(2)), nullptr);
  queued_record(3, {1});
  run(pass(answering(FanoutResultKind::Exhausted, 1)));
  EXPECT_EQ(*queue().find(okey(3)), (OfflineSubkeyWrite{kSafety, subkeys({1}), {}}));
}

TEST_F(OfflineWritesTest, AStopDuringTheWriteLeavesTheSubkeyPending) {
  queued_record(1, {2});
  go_online();
  StopSource stop;
  auto hanging = [&](const StorageManager&, OpaqueRecordKey, uint32_t, SafetySelection,
                     std::shared_ptr<const SignedValueData>,
                     std::shared_ptr<const SignedValueDescriptor>) -> Awaitable<APIResult<OutboundSetValueResult>> {
    stop.fire();
    StopSource never;
    co_await never.token().wait();
    co_return err(LumerkAPIError::internal("not reached"));
  };
  // The item itself, so that the stop reaches its write and not the pass.
  const std::optional<WorkItem> item = sm().next_offline_work_item();
  ASSERT_TRUE(item.has_value());
  run(write_single_offline_subkey(sm(), stop.token(), *item, hanging));
  EXPECT_EQ(*queue().find(okey(1)), (OfflineSubkeyWrite{kSafety, subkeys({2}), subkeys({2})}));
  // The pass's reconciliation (offline: nothing is written) ends the flight.
  go_online(false);
  run(pass(hanging));
  EXPECT_EQ(*queue().find(okey(1)), (OfflineSubkeyWrite{kSafety, subkeys({2}), {}}));
  EXPECT_EQ(lines(log::Level::Debug, "writing offline subkey did not complete "),
            std::vector<std::string>{"writing offline subkey did not complete " + okey(1).to_string() + ":2"});
}

TEST_F(OfflineWritesTest, ADifferingAnswerReplacesTheLocalValueAndLeavesTheQueue) {
  queued_record(1, {0, 1}, 0xab);
  go_online();
  const std::shared_ptr<const SignedValueData> newer = val(5, 0xcd);
  run(pass(answering(FanoutResultKind::Consensus, 5, newer)));
  EXPECT_TRUE(queue().empty());
  ASSERT_TRUE(local_value(1, 0).has_value());
  EXPECT_EQ(local_value(1, 0)->value_data, newer->value_data);
  EXPECT_EQ(local_value(1, 1)->value_data, newer->value_data);
}

TEST_F(OfflineWritesTest, StoringADifferingValueUnderTheHeldGuardCompletes) {
  queued_record(1, {0});
  go_online();
  // Bounded: a write that locked the subkey again would never end. (Two
  // minutes of real time: the write's table-store commits may crawl on a
  // loaded machine.)
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1200 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) ADD_FAILURE() << "storing under the held guard did not complete";
    if (!done) std::abort();
  });
  auto pushed =
      run(push_offline_subkey(sm(), {}, okey(1), 0, kSafety, answering(FanoutResultKind::Consensus, 5, val(9, 0x11))));
  done = true;
  watchdog.join();
  ASSERT_TRUE(pushed.has_value()) << pushed.error().to_string();
  EXPECT_TRUE(std::holds_alternative<OfflineWriteOutcome::Written>(pushed->value));
  EXPECT_EQ(local_value(1, 0)->value_data, val(9, 0x11)->value_data);
}

TEST_F(OfflineWritesTest, AReadErrorKeepsTheSubkeyQueued) {
  queued_record(1, {0});
  go_online();
  // A store shut away behind the manager's back: the read fails.
  std::optional<LocalRecordStore> held;
  sm().with_inner([&](StorageManagerInner& inner) { held.swap(inner.local_record_store); });
  auto pushed = run(push_offline_subkey(sm(), {}, okey(1), 0, kSafety, answering(FanoutResultKind::Consensus, 5)));
  ASSERT_TRUE(pushed.has_value());
  EXPECT_TRUE(std::holds_alternative<OfflineWriteOutcome::Retry>(pushed->value));
  run(pass(answering(FanoutResultKind::Consensus, 5)));
  EXPECT_EQ(*queue().find(okey(1)), (OfflineSubkeyWrite{kSafety, subkeys({0}), {}}));
  EXPECT_EQ(calls_, 0);
  sm().with_inner([&](StorageManagerInner& inner) { held.swap(inner.local_record_store); });
  // A known-absent value is discarded.
  set_queue({{okey(2), OfflineSubkeyWrite{kSafety, subkeys({0}), {}}}});
  run(pass(answering(FanoutResultKind::Consensus, 5)));
  EXPECT_EQ(queue().find(okey(2)), nullptr);
  EXPECT_EQ(lines(log::Level::Debug, "Offline subkey write had no subkey value: ").size(), 1u);
}

TEST_F(OfflineWritesTest, AnItemsErrorLeavesItsSubkeysPendingAfterTheRun) {
  queued_record(1, {0});
  go_online();
  // The differing answer cannot be stored: the store is gone by then.
  auto failing = [&](const StorageManager&, OpaqueRecordKey, uint32_t, SafetySelection,
                     std::shared_ptr<const SignedValueData>,
                     std::shared_ptr<const SignedValueDescriptor>) -> Awaitable<APIResult<OutboundSetValueResult>> {
    sm().with_inner([&](StorageManagerInner& inner) {
      held_ = std::move(inner.local_record_store);
      inner.local_record_store.reset();
    });
    co_return OutboundSetValueResult{fanout(FanoutResultKind::Consensus, 5), val(7, 0x22)};
  };
  run(pass(failing));
  EXPECT_EQ(lines(log::Level::Debug, "Offline subkey write failed: ").size(), 1u);
  EXPECT_EQ(*queue().find(okey(1)), (OfflineSubkeyWrite{kSafety, subkeys({0}), {}}));
  sm().with_inner([&](StorageManagerInner& inner) { inner.local_record_store = std::move(held_); });
}

// --- flush ---

TEST_F(OfflineWritesTest, FlushWithoutAnEntryIsTrueAtOnce) {
  auto flushed = run(sm().flush_record(full_key(1), 0ns));
  ASSERT_TRUE(flushed.has_value());
  EXPECT_TRUE(*flushed);
}

TEST_F(OfflineWritesTest, TwoWaitingFlushesBothWakeWhenTheLastSubkeyIsWritten) {
  queued_record(1, {0});
  go_online();
  auto a = run_spawned(sm().flush_record(full_key(1), std::nullopt));
  auto b = run_spawned(sm().flush_record(full_key(1), std::nullopt));
  while (waiters(1) < 2) std::this_thread::sleep_for(1ms);
  run(pass(answering(FanoutResultKind::Consensus, 5)));
  EXPECT_TRUE(a.get().value());
  EXPECT_TRUE(b.get().value());
  EXPECT_EQ(waiters(1), 0u);
}

// A queued write that meets the network's other value (the value in
// flight at a crash went out at the same number) leaves the queue, and the
// network's value is kept; the write was acknowledged but is on no node,
// so the flush says so (waiting or not) until the subkey is written again.
TEST_F(OfflineWritesTest, AFlushReportsAQueuedWriteTheNetworksOtherValueReplaced) {
  queued_record(1, {0, 1}, 0xab);
  go_online();
  auto waiting = run_spawned(sm().flush_record(full_key(1), std::nullopt));
  while (waiters(1) < 1) std::this_thread::sleep_for(1ms);
  // Subkey 0 meets another value at seq 1; subkey 1 is taken as it is.
  const std::shared_ptr<const SignedValueData> other = val(1, 0xcd);
  auto answer_other_for_0 =
      [&](const StorageManager&, OpaqueRecordKey, uint32_t subkey, SafetySelection,
          std::shared_ptr<const SignedValueData> value,
          std::shared_ptr<const SignedValueDescriptor>) -> Awaitable<APIResult<OutboundSetValueResult>> {
    co_return OutboundSetValueResult{fanout(FanoutResultKind::Consensus, 5), subkey == 0 ? other : value};
  };
  run(pass(answer_other_for_0));
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(local_value(1, 0)->value_data, other->value_data);
  const LumerkAPIError not_applied =
      LumerkAPIError::generic("offline write not applied: subkey 0 (the network holds seq 1)");
  const APIResult<bool> waited = waiting.get();
  ASSERT_FALSE(waited.has_value()) << "reported flushed";
  EXPECT_EQ(waited.error(), not_applied);
  const APIResult<bool> later = run(sm().flush_record(full_key(1), 0ns));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), not_applied);
  EXPECT_EQ(lines(log::Level::Info, "Offline subkey write not applied: ").size(), 1u);

  // Written again above the network's value: queued, then flushed.
  ASSERT_TRUE(run(sm().set_local_subkey_offline(full_key(1), 0, val(2, 0xef), kSafety, true)).has_value());
  EXPECT_FALSE(run(sm().flush_record(full_key(1), 0ns)).value());
  run(pass(answering(FanoutResultKind::Consensus, 5)));
  const APIResult<bool> flushed = run(sm().flush_record(full_key(1), 0ns));
  ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
  EXPECT_TRUE(*flushed);
}

// A queued write on its way while this node writes the subkey again: the
// network answers with that later write, which the local store already
// holds. The queued one was only superseded by it; nothing is reported.
TEST_F(OfflineWritesTest, AQueuedWriteSupersededByThisNodesLaterWriteIsNotReported) {
  queued_record(1, {0}, 0xab);
  go_online();
  const std::shared_ptr<const SignedValueData> later = val(2, 0xcd);
  auto answer_later =
      [&](const StorageManager&, OpaqueRecordKey, uint32_t, SafetySelection, std::shared_ptr<const SignedValueData>,
          std::shared_ptr<const SignedValueDescriptor>) -> Awaitable<APIResult<OutboundSetValueResult>> {
    auto storing = sm().set_local_subkey(full_key(1), 0, later);
    APIResult<void> stored = co_await std::move(storing);
    EXPECT_TRUE(stored.has_value());
    co_return OutboundSetValueResult{fanout(FanoutResultKind::Consensus, 5), later};
  };
  run(pass(answer_later));
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(local_value(1, 0)->value_data, later->value_data);
  const APIResult<bool> flushed = run(sm().flush_record(full_key(1), 0ns));
  ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
  EXPECT_TRUE(*flushed);
  EXPECT_TRUE(lines(log::Level::Info, "Offline subkey write not applied: ").empty());
}

TEST_F(OfflineWritesTest, FlushWaitsItsTimeOutAndTakesItsWaiterAway) {
  queued_record(1, {0});
  const auto start = std::chrono::steady_clock::now();
  auto flushed = run(sm().flush_record(full_key(1), std::chrono::nanoseconds(1s) + 500000000ns));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(flushed.has_value());
  EXPECT_FALSE(*flushed);
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 3000ms);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(run(sm().flush_record(full_key(1), 1ms)).value());
  EXPECT_FALSE(run(sm().flush_record(full_key(1), 0ns)).value());
  EXPECT_EQ(waiters(1), 0u);
}

TEST_F(OfflineWritesTest, AFlushWaitingThroughTheShutDownIsNotInitialized) {
  queued_record(1, {0});
  auto waiting = run_spawned(sm().flush_record(full_key(1), std::nullopt));
  while (waiters(1) < 1) std::this_thread::sleep_for(1ms);
  // The shut-down's first act: the start-up's stop source fires.
  std::thread shutting([&] { (void)rt_.block_on(sm().startup_lock().shutdown()); });
  const APIResult<bool> flushed = waiting.get();
  shutting.join();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error(), LumerkAPIError::not_initialized());
}

}  // namespace
}  // namespace lumerk::offline_subkey_writes_test
