// The table's probes (peek_lock_set, try_lock_record, try_lock_records,
// try_lock_subkey) on
// both table kinds: what each takes beside every held state, that a refusal
// leaves nothing behind, the record-key order of sets, all-or-none between
// two tasks, and their cost beside the blocking lock. Every wait is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "lumerk_core/storage_manager/record_lock_table/tests/lock_test_support.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::record_lock_probes_test {
namespace {

using record_lock_testing::dropped_recorders;
using record_lock_testing::Probe;
using record_lock_testing::record_key;
using record_lock_testing::settle;
using record_lock_testing::test_registry;

using SM = StorageManagerLockPurpose;
using RS = RecordStoreLockPurpose;

// Built outside the coroutines: GCC 12 takes no braced lists inside them.
template <class... N>
std::vector<OpaqueRecordKey> keys(N... n) {
  return std::vector<OpaqueRecordKey>{record_key(static_cast<uint8_t>(n))...};
}

struct Probes : ::testing::Test {
  Runtime rt{1};
  log::ScopedCapture capture;
  LumerkComponentRegistry registry = test_registry();
  StorageManagerRecordLockTable manager{registry};
  RecordStoreRecordLockTable store{registry};
};

// What is held on the probed record before the probe.
enum class HeldState { Nothing, LifetimeExclusive, QueuedExclusive, WatchPermit, TransactionLock, SubkeyGuard };

const char* held_text(HeldState s) {
  switch (s) {
    case HeldState::Nothing: return "nothing held";
    case HeldState::LifetimeExclusive: return "lifetime held exclusively";
    case HeldState::QueuedExclusive: return "an exclusive waiter queued";
    case HeldState::WatchPermit: return "watch permit taken";
    case HeldState::TransactionLock: return "transaction lock held";
    case HeldState::SubkeyGuard: return "a subkey guard held";
  }
  return "?";
}

// The probe: a peek set, or one of the two lock probes for a purpose.
struct ProbeOp {
  enum class Type { PeekSet, Record, Records, Subkey } type;
  uint8_t purpose = 0;
};

// Whether the probe of `op`'s kind is granted beside `held`.
bool granted_beside(HeldState held, ProbeOp op, RecordLockKind kind) {
  // A subkey probe (of the subkey a held subkey guard holds) shares only
  // with a watch.
  if (op.type == ProbeOp::Type::Subkey) return held == HeldState::Nothing || held == HeldState::WatchPermit;
  switch (held) {
    case HeldState::Nothing: return true;
    case HeldState::LifetimeExclusive:
    case HeldState::QueuedExclusive: return false;
    case HeldState::WatchPermit: return op.type == ProbeOp::Type::PeekSet || kind == RecordLockKind::Transaction;
    case HeldState::TransactionLock:
    case HeldState::SubkeyGuard: return op.type == ProbeOp::Type::PeekSet || kind == RecordLockKind::Watch;
  }
  return false;
}

template <class Table>
struct Held {
  std::optional<typename Table::RecordGuard> record;
  std::optional<HeldRecordLocks> locks;
  std::optional<typename Table::SubkeyGuard> subkey;
  std::optional<typename Table::PeekGuard> peek;
  std::shared_ptr<Probe> waiter;
  std::shared_ptr<typename Table::Lock> entry;
};

template <class Table>
Awaitable<void> hold(const Table* table, const OpaqueRecordKey& key, HeldState state, Held<Table>* h) {
  using W = typename Table::whole_purpose_type;
  using S = typename Table::subkey_purpose_type;
  h->entry = table->lock_entry_for(key);
  switch (state) {
    case HeldState::Nothing: break;
    case HeldState::LifetimeExclusive: h->record.emplace(co_await table->lock_record(key, static_cast<W>(1))); break;
    case HeldState::QueuedExclusive:
      h->peek.emplace(co_await table->peek_lock(key));
      h->waiter = Probe::start(table->lock_record(key, static_cast<W>(1)));
      co_await settle();
      EXPECT_FALSE(h->waiter->granted());
      break;
    case HeldState::WatchPermit:
      h->locks.emplace(co_await Table::acquire_held_locks(*h->entry, RecordLockKind::Watch));
      break;
    case HeldState::TransactionLock:
      h->locks.emplace(co_await Table::acquire_held_locks(*h->entry, RecordLockKind::Transaction));
      break;
    case HeldState::SubkeyGuard: h->subkey.emplace(co_await table->lock_subkey(key, 3, static_cast<S>(0))); break;
  }
}

template <class Table>
Awaitable<void> let_go(Held<Table>* h) {
  h->record.reset();
  h->locks.reset();
  h->subkey.reset();
  h->peek.reset();
  if (h->waiter) co_await h->waiter->stop();
  h->entry.reset();
}

// One probe beside one held state on `key`; a set probe also names `free`,
// a record ordered before `key` that nothing holds.
template <class Table>
Awaitable<void> run_probe(const Table* table, HeldState state, ProbeOp op, OpaqueRecordKey key, OpaqueRecordKey free) {
  using W = typename Table::whole_purpose_type;
  const W purpose = static_cast<W>(op.purpose);
  const RecordLockKind kind = Table::kind_of(purpose);
  Held<Table> h;
  co_await hold(table, key, state, &h);
  const auto state_before = table->purpose_state(key);
  const std::size_t peeks_before = h.entry->peek_count();
  const bool expected = granted_beside(state, op, kind);

  bool granted = false;
  std::vector<OpaqueRecordKey> set{key, free};
  switch (op.type) {
    case ProbeOp::Type::PeekSet: {
      auto guards = table->peek_lock_set(set);
      granted = guards.has_value();
      if (guards) {
        EXPECT_EQ(guards->size(), 2u);
        EXPECT_EQ(h.entry->peek_count(), peeks_before + 1);
        EXPECT_EQ(guards->back().record(), key);
        EXPECT_EQ(guards->front().table_identity(), table->identity());
      }
      break;
    }
    case ProbeOp::Type::Record: {
      auto guard = table->try_lock_record(key, purpose);
      granted = guard.has_value();
      if (guard) {
        EXPECT_EQ(guard->kind(), kind);
        EXPECT_EQ(guard->purpose(), purpose);
        EXPECT_EQ(guard->record(), key);
        EXPECT_EQ(table->purpose_state(key).whole_record_lock_purpose, purpose);
        EXPECT_TRUE(table->purpose_state(key).subkey_lock_purpose.empty());
      }
      break;
    }
    case ProbeOp::Type::Subkey: {
      auto guard = table->try_lock_subkey(key, 3, static_cast<typename Table::subkey_purpose_type>(op.purpose));
      granted = guard.has_value();
      if (guard) {
        EXPECT_EQ(guard->record(), key);
        EXPECT_EQ(guard->subkey(), 3u);
        EXPECT_EQ(guard->table_identity(), table->identity());
        EXPECT_EQ(table->purpose_state(key).subkey_lock_purpose.at(3), guard->purpose());
      }
      break;
    }
    case ProbeOp::Type::Records: {
      auto guards = table->try_lock_records(set, purpose);
      granted = guards.has_value();
      if (guards) {
        EXPECT_EQ(guards->size(), 2u);
        EXPECT_EQ(guards->front().record(), free);
        EXPECT_EQ(table->purpose_state(free).whole_record_lock_purpose, purpose);
      }
      break;
    }
  }
  EXPECT_EQ(granted, expected);
  // Refused: the record is as it was. Granted and dropped: no whole-record
  // purpose (a grant beside a subkey guard replaced its purpose, as
  // lock_record does).
  if (granted)
    EXPECT_EQ(table->purpose_state(key).whole_record_lock_purpose, state_before.whole_record_lock_purpose);
  else
    EXPECT_EQ(table->purpose_state(key), state_before);
  EXPECT_EQ(h.entry->peek_count(), peeks_before);
  EXPECT_EQ(table->purpose_state(free), (typename Table::PurposeState{}));
  co_await let_go(&h);
  // Nothing of the probe is left: exclusive locks of both records complete.
  for (const OpaqueRecordKey& k : {key, free}) {
    auto exclusive = table->lock_record(k, static_cast<W>(3));
    auto got = co_await timeout(1'000, std::move(exclusive));
    EXPECT_TRUE(got.has_value());
  }
}

TEST_F(Probes, EachProbeBesideEachHeldState) {
  const HeldState states[] = {HeldState::Nothing,     HeldState::LifetimeExclusive, HeldState::QueuedExclusive,
                              HeldState::WatchPermit, HeldState::TransactionLock,   HeldState::SubkeyGuard};
  const ProbeOp manager_probes[] = {
      {ProbeOp::Type::PeekSet},
      {ProbeOp::Type::Record, static_cast<uint8_t>(SM::Open)},
      {ProbeOp::Type::Record, static_cast<uint8_t>(SM::Watch)},
      {ProbeOp::Type::Record, static_cast<uint8_t>(SM::TransactBegin)},
      {ProbeOp::Type::Records, static_cast<uint8_t>(SM::Delete)},
      {ProbeOp::Type::Records, static_cast<uint8_t>(SM::Watch)},
      {ProbeOp::Type::Records, static_cast<uint8_t>(SM::TransactEndAndCommit)},
      {ProbeOp::Type::Subkey, static_cast<uint8_t>(StorageManagerSubkeyLockPurpose::TransactSet)},
  };
  // Every purpose of a store's table takes the lifetime lock exclusively.
  const ProbeOp store_probes[] = {
      {ProbeOp::Type::PeekSet},
      {ProbeOp::Type::Record, static_cast<uint8_t>(RS::Watch)},
      {ProbeOp::Type::Record, static_cast<uint8_t>(RS::TransactGet)},
      {ProbeOp::Type::Records, static_cast<uint8_t>(RS::TransactBegin)},
      {ProbeOp::Type::Subkey, static_cast<uint8_t>(RecordStoreSubkeyLockPurpose::Get)},
  };
  uint8_t n = 10;
  for (HeldState state : states) {
    for (ProbeOp op : manager_probes) {
      SCOPED_TRACE(std::string("manager, ") + held_text(state) + ", probe " + std::to_string(int(op.type)) +
                   " purpose " + std::string(to_string(static_cast<SM>(op.purpose))));
      rt.block_on(run_probe(&manager, state, op, record_key(++n), record_key(1)));
    }
    for (ProbeOp op : store_probes) {
      SCOPED_TRACE(std::string("store, ") + held_text(state) + ", probe " + std::to_string(int(op.type)) + " purpose " +
                   std::string(to_string(static_cast<RS>(op.purpose))));
      rt.block_on(run_probe(&store, state, op, record_key(++n), record_key(1)));
    }
  }
  // Only the queued waiters' cancellations leave recorder lines; no probe does.
  for (const std::string& name : dropped_recorders(capture.sink()))
    EXPECT_TRUE(name == "RecordLockTable::acquire_lifetime_write" || name == "RecordLockTable::lock_record") << name;
}

TEST_F(Probes, PeekLockSetOrderAndAllOrNone) {
  rt.block_on([](Probes* f) -> Awaitable<void> {
    auto none = f->manager.peek_lock_set({});
    EXPECT_TRUE(none.has_value() && none->empty());

    // An LMK0 key before a key of another kind (whose four characters sort
    // first), then by bytes; a repeated key once.
    const OpaqueRecordKey other_kind(CryptoKind::from_chars("AAAA"), BareOpaqueRecordKey(std::vector<uint8_t>(32, 1)));
    std::vector<OpaqueRecordKey> mixed{other_kind, record_key(3), record_key(2), record_key(3)};
    auto held = f->store.peek_lock_set(mixed);
    EXPECT_TRUE(held.has_value());
    if (held) {
      EXPECT_EQ(held->size(), 3u);
      if (held->size() == 3) {
        EXPECT_EQ((*held)[0].record(), record_key(2));
        EXPECT_EQ((*held)[1].record(), record_key(3));
        EXPECT_EQ((*held)[2].record(), other_kind);
        EXPECT_EQ((*held)[1].record_lock()->peek_count(), 1u);
      }
    }
    held.reset();

    // One busy record: none held, none counted.
    auto busy = co_await f->manager.lock_record(record_key(5), SM::Create);
    auto entry4 = f->manager.lock_entry_for(record_key(4));
    auto entry6 = f->manager.lock_entry_for(record_key(6));
    EXPECT_FALSE(f->manager.peek_lock_set(keys(6, 5, 4)).has_value());
    EXPECT_EQ(entry4->peek_count(), 0u);
    EXPECT_EQ(entry6->peek_count(), 0u);
    auto record4 = f->manager.try_lock_record(record_key(4), SM::Delete);
    EXPECT_TRUE(record4.has_value());
  }(this));
}

TEST_F(Probes, TryLockRecordsOverlappingSetsTakeAllOrNothing) {
  // Two tasks on four threads, each probing its own set in the opposite key
  // order; sets overlap in records 2 and 3. A holder marks each record it
  // holds, and finds none of them marked by the other.
  Runtime threads{4};
  struct Shared {
    StorageManagerRecordLockTable* table;
    std::array<std::atomic<int>, 6> owner{};
    std::atomic<bool> overlap{false};
    std::array<std::atomic<unsigned>, 2> wins{};
  } shared{&manager};
  auto task = [](Shared* s, int me, std::vector<OpaqueRecordKey> set, std::vector<uint8_t> ids) -> Awaitable<void> {
    for (int i = 0; i < 3000; ++i) {
      auto guards = s->table->try_lock_records(set, SM::TransactBegin);
      if (guards) {
        if (guards->size() != ids.size()) s->overlap = true;
        for (uint8_t id : ids) {
          int expected = 0;
          if (!s->owner[id].compare_exchange_strong(expected, me)) s->overlap = true;
        }
        ++s->wins[me - 1];
        co_await yield_now();
        for (uint8_t id : ids) s->owner[id] = 0;
      }
      co_await yield_now();
    }
  };
  const bool finished = threads.block_on([](Shared* s, decltype(task) body) -> Awaitable<bool> {
    auto a = spawn("probe a", body(s, 1, keys(3, 2, 1), std::vector<uint8_t>{1, 2, 3}));
    auto b = spawn("probe b", body(s, 2, keys(2, 3, 4), std::vector<uint8_t>{2, 3, 4}));
    auto both = [](MustJoinHandle<void> x, MustJoinHandle<void> y) -> Awaitable<void> {
      co_await x.join();
      co_await y.join();
    }(std::move(a), std::move(b));
    auto done = co_await timeout(60'000, std::move(both));
    co_return done.has_value();
  }(&shared, task));
  EXPECT_TRUE(finished);
  EXPECT_FALSE(shared.overlap.load());
  EXPECT_GT(shared.wins[0].load() + shared.wins[1].load(), 0u);
  // Nothing is left held or marked.
  for (uint8_t id = 1; id <= 4; ++id) {
    EXPECT_EQ(manager.purpose_state(record_key(id)), StorageManagerRecordLockTable::PurposeState{});
    EXPECT_TRUE(manager.try_lock_record(record_key(id), SM::Delete).has_value());
  }
}

TEST_F(Probes, ADroppedProbeGuardFreesTheRecordForAWaitingLock) {
  rt.block_on([](Probes* f) -> Awaitable<void> {
    auto guard = f->store.try_lock_record(record_key(1), RS::TransactSet);
    EXPECT_TRUE(guard.has_value());
    auto waiter = Probe::start(f->store.lock_record(record_key(1), RS::Delete));
    co_await settle();
    EXPECT_FALSE(waiter->granted());
    guard.reset();
    EXPECT_TRUE(co_await waiter->until_granted());
    co_await waiter->stop();
  }(this));
}

// try_lock_record + release beside lock_record + release of one free key,
// in one run: the probe should cost no more than the blocking form.
TEST_F(Probes, ProbeCostBesideTheBlockingLock) {
  constexpr int kRounds = 5;
  constexpr int kLoops = 5'000;
  using Clock = std::chrono::steady_clock;
  const OpaqueRecordKey key = record_key(1);
  double best_probe = 1e18;
  double best_blocking = 1e18;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < kLoops; ++i) {
      auto g = manager.try_lock_record(key, SM::Open);
      if (!g) ADD_FAILURE() << "refused";
    }
    auto t1 = Clock::now();
    rt.block_on([](Probes* f, OpaqueRecordKey k) -> Awaitable<void> {
      for (int i = 0; i < kLoops; ++i) {
        auto g = co_await f->manager.lock_record(k, SM::Open);
      }
    }(this, key));
    auto t2 = Clock::now();
    best_probe = std::min(best_probe, std::chrono::duration<double, std::nano>(t1 - t0).count() / kLoops);
    best_blocking = std::min(best_blocking, std::chrono::duration<double, std::nano>(t2 - t1).count() / kLoops);
  }
  const double ratio = best_probe / best_blocking;
  std::printf("try_lock_record %.0f ns, lock_record %.0f ns, ratio %.2f (target <= 1.2)\n", best_probe, best_blocking,
              ratio);
  EXPECT_LE(ratio, 1.2);
}

}  // namespace
}  // namespace lumerk::record_lock_probes_test
