// The table's public locks: whole records, sets of records, peeks and
// subkeys on both table kinds, the purpose state they leave, giving them up,
// and the waits that would hang if the lock order or the nested-wait rule
// broke. Every wait for a grant is bounded.
#include <gtest/gtest.h>

#include "lumerk_core/storage_manager/record_lock_table/tests/lock_test_support.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::record_locks_test {
namespace {

using record_lock_testing::dropped_recorders;
using record_lock_testing::Probe;
using record_lock_testing::record_key;
using record_lock_testing::settle;
using record_lock_testing::test_registry;

using SM = StorageManagerLockPurpose;
using RS = RecordStoreLockPurpose;
using SMSub = StorageManagerSubkeyLockPurpose;
using RSSub = RecordStoreSubkeyLockPurpose;

// One public lock operation on one record.
struct Op {
  enum class Type { Record, Subkey, Peek } type;
  uint8_t purpose = 0;
  uint32_t subkey = 0;
};
Op rec(SM p) { return Op{Op::Type::Record, static_cast<uint8_t>(p)}; }
Op rec(RS p) { return Op{Op::Type::Record, static_cast<uint8_t>(p)}; }
Op sub(uint32_t k, uint8_t purpose = 0) { return Op{Op::Type::Subkey, purpose, k}; }
Op peek() { return Op{Op::Type::Peek}; }

std::string op_text(Op op, bool store) {
  switch (op.type) {
    case Op::Type::Record:
      return std::string(store ? to_string(static_cast<RS>(op.purpose)) : to_string(static_cast<SM>(op.purpose)));
    case Op::Type::Subkey: return "subkey " + std::to_string(op.subkey);
    case Op::Type::Peek: return "peek";
  }
  return "?";
}

template <class Table>
std::shared_ptr<Probe> start(const Table& table, const OpaqueRecordKey& key, Op op) {
  using W = typename Table::whole_purpose_type;
  using S = typename Table::subkey_purpose_type;
  switch (op.type) {
    case Op::Type::Record: return Probe::start(table.lock_record(key, static_cast<W>(op.purpose)));
    case Op::Type::Subkey: return Probe::start(table.lock_subkey(key, op.subkey, static_cast<S>(op.purpose)));
    case Op::Type::Peek: break;
  }
  return Probe::start(table.peek_lock(key));
}

// Built outside the coroutines: GCC 12 takes no braced lists inside them
// and destroys temporaries of a co_await expression twice.
template <class... N>
std::vector<OpaqueRecordKey> keys(N... n) {
  return std::vector<OpaqueRecordKey>{record_key(static_cast<uint8_t>(n))...};
}
using SMState = StorageManagerRecordLockTable::PurposeState;
SMState no_purpose() { return SMState{}; }
SMState whole(SM p) { return SMState{p, {}}; }
SMState subkeys(std::vector<std::pair<uint32_t, SMSub>> list) {
  SMState s;
  for (auto [k, p] : list) s.subkey_lock_purpose.emplace(k, p);
  return s;
}
SMState subkey_state(uint32_t k, SMSub p) { return subkeys({{k, p}}); }
SMState subkey_state(uint32_t k1, SMSub p1, uint32_t k2, SMSub p2) { return subkeys({{k1, p1}, {k2, p2}}); }
// Releases a guard now.
template <class G>
void drop(G& guard) {
  G gone = std::move(guard);
}

struct Fixture : ::testing::Test {
  Runtime rt{1};
  log::ScopedCapture capture;
  LumerkComponentRegistry registry = test_registry();
  StorageManagerRecordLockTable manager{registry};
  RecordStoreRecordLockTable store{registry};
};

// Each held lock is taken at once; the request is granted once the first
// `granted_after` held locks are released (in the order listed), not before.
struct Case {
  bool store;
  std::vector<Op> held;
  Op requested;
  std::size_t granted_after;
};

template <class Table>
Awaitable<void> run_case(const Table* table, OpaqueRecordKey key, Case c) {
  std::vector<std::shared_ptr<Probe>> held;
  for (Op op : c.held) {
    held.push_back(start(*table, key, op));
    EXPECT_TRUE(co_await held.back()->until_granted()) << op_text(op, c.store);
  }
  auto requested = start(*table, key, c.requested);
  std::size_t released = 0;
  for (; released < c.granted_after; ++released) {
    co_await settle();
    EXPECT_FALSE(requested->granted()) << "after " << released << " releases";
    co_await held[released]->stop();
  }
  EXPECT_TRUE(co_await requested->until_granted()) << "after " << released << " releases";
  for (; released < held.size(); ++released) co_await held[released]->stop();
  co_await requested->stop();
  // Nothing is left behind: the record's locks are free again.
  auto free_again = table->lock_record(key, static_cast<typename Table::whole_purpose_type>(0));
  auto got = co_await timeout(5'000, std::move(free_again));
  EXPECT_TRUE(got.has_value());
}

TEST_F(Fixture, WhatEachPublicLockWaitsFor) {
  std::vector<Case> cases = {
      // The storage manager's table.
      {false, {rec(SM::Watch)}, rec(SM::TransactBegin), 0},
      {false, {rec(SM::Watch), rec(SM::TransactBegin)}, rec(SM::Watch), 1},
      {false, {rec(SM::Watch), rec(SM::TransactBegin)}, rec(SM::Open), 2},
      {false, {rec(SM::TransactBegin), rec(SM::Watch)}, rec(SM::Open), 2},
      {false, {rec(SM::Watch)}, sub(0), 0},
      {false, {rec(SM::TransactBegin)}, sub(0), 1},
      {false, {sub(0), sub(1)}, rec(SM::TransactBegin), 2},
      {false, {sub(0), sub(1)}, rec(SM::Open), 2},
      {false, {sub(0), sub(1)}, rec(SM::Watch), 0},
      {false, {rec(SM::Watch)}, peek(), 0},
      {false, {rec(SM::TransactBegin)}, peek(), 0},
      {false, {rec(SM::Create)}, peek(), 1},
      {false, {rec(SM::Open)}, peek(), 1},
      {false, {rec(SM::Close)}, peek(), 1},
      {false, {rec(SM::Delete)}, peek(), 1},
      {false, {peek(), peek()}, rec(SM::Delete), 2},
      {false, {sub(0)}, sub(1), 0},
      {false, {sub(0)}, sub(0), 1},
      {false, {}, sub(4294967295u), 0},
      {false, {sub(4294967295u)}, sub(4294967295u), 1},
      // A record store's table.
      {true, {rec(RS::Set)}, rec(RS::Watch), 1},
      {true, {sub(0)}, sub(1), 0},
      {true, {sub(0)}, sub(0), 1},
      {true, {sub(0), peek()}, rec(RS::New), 2},
  };
  for (RS p : kRecordStoreLockPurposes) {
    cases.push_back({true, {rec(p)}, sub(0), 1});
    cases.push_back({true, {rec(p)}, peek(), 1});
  }
  uint8_t n = 0;
  for (const Case& c : cases) {
    std::string what = c.store ? "store:" : "manager:";
    for (Op op : c.held) what += " " + op_text(op, c.store);
    what += " held, " + op_text(c.requested, c.store) + " requested";
    SCOPED_TRACE(what);
    const OpaqueRecordKey key = record_key(++n);
    if (c.store)
      rt.block_on(run_case(&store, key, c));
    else
      rt.block_on(run_case(&manager, key, c));
  }
  EXPECT_TRUE(dropped_recorders(capture.sink()).empty());
}

TEST_F(Fixture, LockRecordsTakesKeysInAscendingOrderOnceEach) {
  rt.block_on([](Fixture* f) -> Awaitable<void> {
    auto descending_lock = f->manager.lock_records(keys(3, 1, 2), SM::TransactBegin);
    auto descending = co_await timeout(5'000, std::move(descending_lock));
    EXPECT_TRUE(descending.has_value());
    if (descending) {
      EXPECT_EQ(descending->size(), 3u);
      for (std::size_t i = 0; i < descending->size(); ++i) {
        EXPECT_EQ((*descending)[i].record(), record_key(static_cast<uint8_t>(i + 1)));
        EXPECT_EQ((*descending)[i].purpose(), SM::TransactBegin);
        EXPECT_EQ((*descending)[i].kind(), RecordLockKind::Transaction);
        EXPECT_EQ((*descending)[i].table_identity(), f->manager.identity());
      }
    }
    auto empty_lock = f->manager.lock_records(keys(), SM::Open);
    auto empty = co_await timeout(5'000, std::move(empty_lock));
    EXPECT_TRUE(empty.has_value() && empty->empty());
    // A key listed twice would wait on its own lock if taken twice.
    auto twice_lock = f->store.lock_records(keys(5, 4, 5), RS::Set);
    auto twice = co_await timeout(5'000, std::move(twice_lock));
    EXPECT_TRUE(twice.has_value());
    if (twice) {
      EXPECT_EQ(twice->size(), 2u);
      EXPECT_EQ(twice->front().record(), record_key(4));
      EXPECT_EQ(twice->back().record(), record_key(5));
    }
  }(this));
}

TEST_F(Fixture, PurposeStateFollowsEachStep) {
  rt.block_on([](Fixture* f) -> Awaitable<void> {
    const OpaqueRecordKey key = record_key(1);
    StorageManagerRecordLockTable& table = f->manager;
    // A record never locked: nothing, and no entry made.
    const std::size_t entries = table.entry_count();
    EXPECT_EQ(table.purpose_state(key), no_purpose());
    EXPECT_EQ(table.entry_count(), entries);

    for (int round = 0; round < 2; ++round) {
      auto watch = co_await table.lock_record(key, SM::Watch);
      EXPECT_EQ(table.purpose_state(key), whole(SM::Watch));
      auto begin = co_await table.lock_record(key, SM::TransactBegin);
      EXPECT_EQ(table.purpose_state(key), whole(SM::TransactBegin));
      if (round == 0)
        drop(watch);
      else
        drop(begin);
      EXPECT_EQ(table.purpose_state(key), no_purpose());  // cleared though one holder remains
    }

    // Subkey locks beside a Watch.
    auto watch = co_await table.lock_record(key, SM::Watch);
    auto sub0 = co_await table.lock_subkey(key, 0, SMSub::TransactSet);
    EXPECT_EQ(table.purpose_state(key), subkey_state(0, SMSub::TransactSet));
    auto sub1 = co_await table.lock_subkey(key, 1, SMSub::Get);
    EXPECT_EQ(table.purpose_state(key), subkey_state(0, SMSub::TransactSet, 1, SMSub::Get));
    EXPECT_EQ(sub1.subkey(), 1u);
    EXPECT_EQ(sub1.purpose(), SMSub::Get);
    EXPECT_EQ(sub1.record(), key);
    drop(watch);
    drop(sub0);
    EXPECT_EQ(table.purpose_state(key), subkey_state(1, SMSub::Get));
    // A Watch taken beside a subkey lock empties the subkey map.
    auto second_watch = co_await table.lock_record(key, SM::Watch);
    EXPECT_EQ(table.purpose_state(key), whole(SM::Watch));
    drop(sub1);
    EXPECT_EQ(table.purpose_state(key), whole(SM::Watch));
    drop(second_watch);
    EXPECT_EQ(table.purpose_state(key), no_purpose());

    // The subkey map empties with the last subkey guard.
    auto a = co_await table.lock_subkey(key, 7, SMSub::Set);
    auto b = co_await table.lock_subkey(key, 8, SMSub::Set);
    drop(a);
    EXPECT_EQ(table.purpose_state(key), subkey_state(8, SMSub::Set));
    drop(b);
    EXPECT_EQ(table.purpose_state(key), no_purpose());

    // Peeks are counted.
    auto p1 = co_await table.peek_lock(key);
    auto p2 = co_await table.peek_lock(key);
    auto entry = p1.record_lock();
    EXPECT_EQ(p2.record_lock(), entry);
    EXPECT_EQ(entry->peek_count(), 2u);
    drop(p1);
    drop(p2);
    EXPECT_EQ(entry->peek_count(), 0u);
    EXPECT_EQ(table.purpose_state(key), no_purpose());
  }(this));
  EXPECT_TRUE(dropped_recorders(capture.sink()).empty());
}

Awaitable<void> hold_for_a_while(RecordStoreRecordLockTable::SubkeyGuard guard) {
  co_await settle();
  EXPECT_EQ(guard.subkey(), 2u);
}

TEST_F(Fixture, GuardsMoveBetweenTasksAndReleaseOnce) {
  rt.block_on([](Fixture* f) -> Awaitable<void> {
    const OpaqueRecordKey key = record_key(1);
    auto guard = co_await f->store.lock_subkey(key, 2, RSSub::Peek);
    EXPECT_EQ(guard.table_identity(), f->store.identity());
    auto other = spawn("holds a moved guard", hold_for_a_while(std::move(guard)));
    co_await other.join();
    auto again_lock = f->store.lock_subkey(key, 2, RSSub::Set);
    auto again = co_await timeout(5'000, std::move(again_lock));
    EXPECT_TRUE(again.has_value());
    const auto subkeys = f->store.purpose_state(key).subkey_lock_purpose;
    EXPECT_EQ(subkeys.size(), 1u);
    EXPECT_EQ(subkeys.count(2), 1u);
  }(this));
}

TEST_F(Fixture, GivingUpLockRecordsReleasesTheRecordsItHeld) {
  rt.block_on([](Fixture* f) -> Awaitable<void> {
    auto blocker = Probe::start(f->manager.lock_record(record_key(3), SM::Open));
    EXPECT_TRUE(co_await blocker->until_granted());
    auto multi = Probe::start(f->manager.lock_records(keys(3, 2, 1), SM::TransactBegin));
    co_await settle();
    EXPECT_FALSE(multi->granted());
    EXPECT_EQ(f->manager.purpose_state(record_key(1)).whole_record_lock_purpose, SM::TransactBegin);
    EXPECT_EQ(f->manager.purpose_state(record_key(2)).whole_record_lock_purpose, SM::TransactBegin);
    multi->cancel();
    co_await multi->finished();
    EXPECT_TRUE(multi->gave_up());
    EXPECT_EQ(f->manager.purpose_state(record_key(1)).whole_record_lock_purpose, std::nullopt);
    EXPECT_EQ(f->manager.purpose_state(record_key(2)).whole_record_lock_purpose, std::nullopt);
    auto free_lock = f->manager.lock_records(keys(1, 2), SM::Delete);
    auto free_again = co_await timeout(5'000, std::move(free_lock));
    EXPECT_TRUE(free_again.has_value());
    co_await blocker->stop();
  }(this));
  EXPECT_EQ(dropped_recorders(capture.sink()),
            (std::vector<std::string>{"RecordLockTable::acquire_lifetime_read", "RecordLockTable::lock_records"}));
}

TEST_F(Fixture, GivingUpLockSubkeyReportsItsRecordersAndRecordsNoPurpose) {
  rt.block_on([](Fixture* f) -> Awaitable<void> {
    const OpaqueRecordKey key = record_key(1);
    // In its transaction wait.
    auto begin = Probe::start(f->manager.lock_record(key, SM::TransactBegin));
    EXPECT_TRUE(co_await begin->until_granted());
    auto waiting = Probe::start(f->manager.lock_subkey(key, 0, SMSub::Get));
    co_await settle();
    waiting->cancel();
    co_await waiting->finished();
    EXPECT_TRUE(waiting->gave_up());
    EXPECT_EQ(dropped_recorders(f->capture.sink()),
              (std::vector<std::string>{"RecordLockTable::acquire_transaction_read", "RecordLockTable::lock_subkey"}));
    EXPECT_EQ(f->manager.purpose_state(key).whole_record_lock_purpose, SM::TransactBegin);
    co_await begin->stop();
    f->capture->clear();

    // In its subkey wait.
    auto first = Probe::start(f->manager.lock_subkey(key, 0, SMSub::Set));
    EXPECT_TRUE(co_await first->until_granted());
    auto second = Probe::start(f->manager.lock_subkey(key, 0, SMSub::Get));
    co_await settle();
    second->cancel();
    co_await second->finished();
    EXPECT_TRUE(second->gave_up());
    EXPECT_EQ(dropped_recorders(f->capture.sink()), std::vector<std::string>{"RecordLockTable::lock_subkey"});
    EXPECT_EQ(f->manager.purpose_state(key), subkey_state(0, SMSub::Set));
    co_await first->stop();
    EXPECT_EQ(f->manager.purpose_state(key), no_purpose());
    auto free_again = co_await timeout(5'000, f->manager.lock_record(key, SM::Delete));
    EXPECT_TRUE(free_again.has_value());
  }(this));
}

Awaitable<void> lock_again_and_again(StorageManagerRecordLockTable table, std::vector<OpaqueRecordKey> keys) {
  for (int i = 0; i < 200; ++i) {
    auto guards = co_await table.lock_records(keys, SM::TransactRollback);
    co_await yield_now();
  }
}

Awaitable<void> both_orders(StorageManagerRecordLockTable table) {
  auto forward = spawn("forward", lock_again_and_again(table, keys(1, 2)));
  auto backward = spawn("backward", lock_again_and_again(table, keys(2, 1)));
  co_await forward.join();
  co_await backward.join();
}

TEST(RecordLockHangs, OppositeOrdersOfTwoRecordsBothFinish) {
  Runtime rt{4};
  const LumerkComponentRegistry registry = test_registry();
  StorageManagerRecordLockTable table(registry);
  const bool finished = rt.block_on([](StorageManagerRecordLockTable table) -> Awaitable<bool> {
    auto run = both_orders(table);
    auto done = co_await timeout(30'000, std::move(run));
    co_return done.has_value();
  }(table));
  EXPECT_TRUE(finished);
}

// The hazard the nested-wait rule avoids, pinned: a task that holds a peek
// and asks for a second one while a Delete waits in between waits for
// itself. Giving the second request up leaves the Delete's place intact.
TEST_F(Fixture, ASecondPeekBehindAWaitingDeleteWaitsAndGivingItUpLeavesTheQueueIntact) {
  rt.block_on([](Fixture* f) -> Awaitable<void> {
    const OpaqueRecordKey key = record_key(1);
    auto first_peek = co_await f->manager.peek_lock(key);
    auto del = Probe::start(f->manager.lock_record(key, SM::Delete));
    co_await settle();
    EXPECT_FALSE(del->granted());
    auto second_peek = f->manager.peek_lock(key);
    auto second = co_await timeout(50, std::move(second_peek));
    EXPECT_FALSE(second.has_value());  // would wait for ever
    co_await settle();
    EXPECT_FALSE(del->granted());
    EXPECT_EQ(first_peek.record_lock()->peek_count(), 1u);
    drop(first_peek);
    EXPECT_TRUE(co_await del->until_granted());
    co_await del->stop();
    auto again = co_await timeout(5'000, f->manager.peek_lock(key));
    EXPECT_TRUE(again.has_value());
  }(this));
  EXPECT_EQ(dropped_recorders(capture.sink()),
            (std::vector<std::string>{"RecordLockTable::acquire_lifetime_read", "RecordLockTable::peek_lock"}));
}

}  // namespace
}  // namespace lumerk::record_locks_test
