// The record lock table's entries, vocabularies and timed acquisitions: entry
// and subkey-mutex life, which lock waits for which on both table kinds, the
// two steps of a whole-record acquisition, giving a wait up, the slow-wait
// reports on a simulated clock, and the independence of tables.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "lumerk_core/storage_manager/record_lock_table/tests/lock_test_support.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/manual_clock.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::record_lock_table_test {
namespace {

using record_lock_testing::dropped_recorders;
using record_lock_testing::eventually;
using record_lock_testing::messages;
using record_lock_testing::Probe;
using record_lock_testing::record_key;
using record_lock_testing::settle;
using record_lock_testing::test_registry;

TEST(RecordLockPurposes, DisplayWordsValuesAndKinds) {
  const std::vector<std::string_view> sm = {"Create",
                                            "Open",
                                            "Close",
                                            "Delete",
                                            "Watch",
                                            "TransactBegin",
                                            "TransactExtend",
                                            "TransactEndAndCommit",
                                            "TransactRollback",
                                            "TransactDrop"};
  const std::vector<RecordLockKind> sm_kinds = {RecordLockKind::LifetimeWrite, RecordLockKind::LifetimeWrite,
                                                RecordLockKind::LifetimeWrite, RecordLockKind::LifetimeWrite,
                                                RecordLockKind::Watch,         RecordLockKind::Transaction,
                                                RecordLockKind::Transaction,   RecordLockKind::Transaction,
                                                RecordLockKind::Transaction,   RecordLockKind::Transaction};
  ASSERT_EQ(kStorageManagerLockPurposes.size(), sm.size());
  for (std::size_t i = 0; i < sm.size(); ++i) {
    const auto p = kStorageManagerLockPurposes[i];
    EXPECT_EQ(static_cast<std::size_t>(p), i);
    EXPECT_EQ(to_string(p), sm[i]);
    EXPECT_EQ(StorageManagerRecordLockTable::kind_of(p), sm_kinds[i]) << sm[i];
  }
  const std::vector<std::string_view> rs = {"New",         "Delete",         "Watch",
                                            "Set",         "Snapshot",       "TransactBegin",
                                            "TransactEnd", "TransactCommit", "TransactRollback",
                                            "TransactSet", "TransactGet"};
  ASSERT_EQ(kRecordStoreLockPurposes.size(), rs.size());
  for (std::size_t i = 0; i < rs.size(); ++i) {
    const auto p = kRecordStoreLockPurposes[i];
    EXPECT_EQ(static_cast<std::size_t>(p), i);
    EXPECT_EQ(to_string(p), rs[i]);
    EXPECT_EQ(RecordStoreRecordLockTable::kind_of(p), RecordLockKind::LifetimeWrite) << rs[i];
  }
  const std::vector<std::string_view> sm_sub = {"Get", "Set", "TransactGet", "TransactSet"};
  for (std::size_t i = 0; i < sm_sub.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kStorageManagerSubkeyLockPurposes[i]), i);
    EXPECT_EQ(to_string(kStorageManagerSubkeyLockPurposes[i]), sm_sub[i]);
  }
  const std::vector<std::string_view> rs_sub = {"Get", "Peek", "Set"};
  for (std::size_t i = 0; i < rs_sub.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kRecordStoreSubkeyLockPurposes[i]), i);
    EXPECT_EQ(to_string(kRecordStoreSubkeyLockPurposes[i]), rs_sub[i]);
  }
  EXPECT_EQ(to_string(RecordLockKind::Transaction), "Transaction");
  EXPECT_EQ(static_cast<int>(RecordLockKind::Transaction), 2);
}

// Per table kind: a purpose of each whole-record kind the table has.
struct StorageManagerKind {
  using Table = StorageManagerRecordLockTable;
  static constexpr StorageManagerLockPurpose kLifetimeWrite = StorageManagerLockPurpose::Open;
  static constexpr StorageManagerLockPurpose kWatch = StorageManagerLockPurpose::Watch;
  static constexpr StorageManagerLockPurpose kTransaction = StorageManagerLockPurpose::TransactBegin;
};
// In a store's table the watch and transaction purposes exclude everything.
struct RecordStoreKind {
  using Table = RecordStoreRecordLockTable;
  static constexpr RecordStoreLockPurpose kLifetimeWrite = RecordStoreLockPurpose::Set;
  static constexpr RecordStoreLockPurpose kWatch = RecordStoreLockPurpose::Watch;
  static constexpr RecordStoreLockPurpose kTransaction = RecordStoreLockPurpose::TransactSet;
};

template <class K>
struct TableKinds : ::testing::Test {
  using Table = typename K::Table;
  using Lock = typename Table::Lock;
  Runtime rt{1};
  log::ScopedCapture capture;
  LumerkComponentRegistry registry = test_registry();
  Table table{registry};
};
using BothKinds = ::testing::Types<StorageManagerKind, RecordStoreKind>;
TYPED_TEST_SUITE(TableKinds, BothKinds);

template <class Lock>
bool locks_free(const Lock& lock) {
  return lock.lifetime_lock().try_write_owned().has_value() && lock.transaction_lock().try_write_owned().has_value() &&
         lock.watch_lock().try_lock_owned().has_value();
}

TYPED_TEST(TableKinds, EntriesAndSubkeyMutexesLiveWhileReferencedAndAreSweptAtTheNextLookUp) {
  auto& table = this->table;
  auto first = table.lock_entry_for(record_key(1));
  EXPECT_EQ(table.lock_entry_for(record_key(1)), first);
  EXPECT_EQ(first->record(), record_key(1));
  EXPECT_EQ(table.entry_count(), 1u);

  // Locked and let go together with the last reference.
  std::weak_ptr<typename TestFixture::Lock> gone = first;
  { auto held = first->lifetime_lock().try_write_owned(); }
  {
    auto subkey = first->subkey_lock_for(3);
    EXPECT_EQ(first->subkey_lock_for(3), subkey);
    EXPECT_NE(first->subkey_lock_for(4), subkey);  // gone again at once
    EXPECT_EQ(first->subkey_entry_count(), 2u);
    auto holding = subkey->try_lock_owned();
    ASSERT_TRUE(holding);
    EXPECT_FALSE(first->subkey_lock_for(3)->try_lock_owned());
    EXPECT_EQ(first->subkey_entry_count(), 1u);  // subkey 4 swept
  }
  // Subkey 3's mutex is gone too; the next subkey look-up sweeps it.
  EXPECT_EQ(first->subkey_entry_count(), 1u);
  auto fresh_subkey = first->subkey_lock_for(5);
  EXPECT_EQ(first->subkey_entry_count(), 1u);
  EXPECT_TRUE(first->subkey_lock_for(3)->try_lock_owned());

  first.reset();
  fresh_subkey.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(table.entry_count(), 1u);  // expired, not yet swept
  auto other = table.lock_entry_for(record_key(2));
  EXPECT_EQ(table.entry_count(), 1u);  // swept by a look-up of another key
  auto again = table.lock_entry_for(record_key(1));
  EXPECT_EQ(table.entry_count(), 2u);
  EXPECT_EQ(again->record(), record_key(1));
  EXPECT_EQ(again->peek_count(), 0u);
  EXPECT_EQ(again->purpose_state(), typename TestFixture::Table::PurposeState{});
  EXPECT_TRUE(locks_free(*again));
}

// What a test holds or requests on one record.
enum class Op { LifetimeWrite, Watch, Transaction, Subkey, OtherSubkey, Peek };
constexpr std::array<std::string_view, 6> kOpNames = {"LifetimeWrite", "Watch",    "Transaction",
                                                      "subkey 7",      "subkey 8", "peek"};

// Everything one request got, kept until the probe lets go.
struct Taken {
  std::optional<HeldRecordLocks> whole;
  std::optional<LifetimeReadGuard> lifetime;
  std::optional<LifetimeWriteGuard> lifetime_write;
  std::optional<TransactionReadGuard> transaction;
  std::optional<TransactionWriteGuard> transaction_write;
  std::optional<WatchGuard> watch;
  std::shared_ptr<AsyncMutex<>> subkey_mutex;
  std::optional<AsyncMutexOwnedGuard<std::monostate>> subkey;
};

// A subkey lock and a peek as their primitives take them: shared lifetime,
// shared transaction and the subkey's mutex; shared lifetime alone.
template <class Table>
Awaitable<Taken> request(std::shared_ptr<typename Table::Lock> lock, Op op) {
  Taken t;
  switch (op) {
    case Op::Peek: t.lifetime.emplace(co_await Table::acquire_lifetime_read(*lock, "peek_lock")); break;
    case Op::Subkey:
    case Op::OtherSubkey:
      t.lifetime.emplace(co_await Table::acquire_lifetime_read(*lock, "lock_subkey"));
      t.transaction.emplace(co_await Table::acquire_transaction_read(*lock, "lock_subkey"));
      t.subkey_mutex = lock->subkey_lock_for(op == Op::Subkey ? 7 : 8);
      t.subkey.emplace(co_await t.subkey_mutex->lock_owned());
      break;
    default: break;
  }
  co_return t;
}

template <class K>
Awaitable<Taken> request_op(std::shared_ptr<typename K::Table::Lock> lock, Op op) {
  using Table = typename K::Table;
  if (op == Op::Peek || op == Op::Subkey || op == Op::OtherSubkey) co_return co_await request<Table>(lock, op);
  const auto purpose = op == Op::LifetimeWrite ? K::kLifetimeWrite : op == Op::Watch ? K::kWatch : K::kTransaction;
  Taken t;
  t.whole.emplace(co_await Table::acquire_held_locks(*lock, Table::kind_of(purpose)));
  co_return t;
}

// The kind a whole-record purpose of this table has, as an Op.
template <class K>
Op effective(Op op) {
  using Table = typename K::Table;
  auto of = [](auto purpose) {
    switch (Table::kind_of(purpose)) {
      case RecordLockKind::Watch: return Op::Watch;
      case RecordLockKind::Transaction: return Op::Transaction;
      default: return Op::LifetimeWrite;
    }
  };
  if (op == Op::Watch) return of(K::kWatch);
  if (op == Op::Transaction) return of(K::kTransaction);
  if (op == Op::LifetimeWrite) return of(K::kLifetimeWrite);
  return op;
}

// Whether `requested` waits while `held` is held, by the kinds' locks:
// true = waits.
bool waits(Op held, Op requested) {
  static constexpr bool kMatrix[5][6] = {//  LW     Watch  Tx     sub k  other  peek
                                         {true, true, true, true, true, true},        // LifetimeWrite held
                                         {true, true, false, false, false, false},    // Watch held
                                         {true, false, true, true, true, false},      // Transaction held
                                         {true, false, true, true, false, false},     // subkey k held
                                         {true, false, false, false, false, false}};  // peek held
  const int row = held == Op::Peek ? 4 : static_cast<int>(held);
  return kMatrix[row][static_cast<int>(requested)];
}

TYPED_TEST(TableKinds, CompatibilityOfEachHeldLockWithEachRequest) {
  using K = TypeParam;
  const std::array<Op, 5> held_ops = {Op::LifetimeWrite, Op::Watch, Op::Transaction, Op::Subkey, Op::Peek};
  const std::array<Op, 6> requested_ops = {Op::LifetimeWrite, Op::Watch,       Op::Transaction,
                                           Op::Subkey,        Op::OtherSubkey, Op::Peek};
  uint8_t n = 0;
  for (Op held : held_ops) {
    for (Op requested : requested_ops) {
      const std::string label = std::string(kOpNames[static_cast<int>(held)]) + " held, " +
                                std::string(kOpNames[static_cast<int>(requested)]) + " requested";
      SCOPED_TRACE(label);
      const bool expect_wait = waits(effective<K>(held), effective<K>(requested));
      auto lock = this->table.lock_entry_for(record_key(++n));
      this->rt.block_on([](std::shared_ptr<typename K::Table::Lock> lock, Op held, Op requested,
                           bool expect_wait) -> Awaitable<void> {
        auto holder = Probe::start(request_op<K>(lock, held));
        EXPECT_TRUE(co_await holder->until_granted());
        auto requester = Probe::start(request_op<K>(lock, requested));
        if (expect_wait) {
          co_await settle();
          EXPECT_FALSE(requester->granted());
        } else {
          EXPECT_TRUE(co_await requester->until_granted());
        }
        co_await holder->stop();
        EXPECT_TRUE(co_await requester->until_granted());
        co_await requester->stop();
        EXPECT_TRUE(locks_free(*lock));
      }(lock, held, requested, expect_wait));
    }
  }
  EXPECT_TRUE(dropped_recorders(this->capture.sink()).empty());
}

using Acquisitions = TableKinds<StorageManagerKind>;

TEST_F(Acquisitions, AWatchWaitingForAnotherWatchKeepsItsLifetimeReadGuard) {
  auto lock = table.lock_entry_for(record_key(1));
  rt.block_on([](std::shared_ptr<Lock> lock) -> Awaitable<void> {
    auto first = Probe::start(Table::acquire_held_locks(*lock, RecordLockKind::Watch));
    EXPECT_TRUE(co_await first->until_granted());
    auto second = Probe::start(Table::acquire_held_locks(*lock, RecordLockKind::Watch));
    co_await settle();
    auto lifetime_write = Probe::start(Table::acquire_held_locks(*lock, RecordLockKind::LifetimeWrite));
    co_await settle();
    EXPECT_FALSE(second->granted());
    EXPECT_FALSE(lifetime_write->granted());
    co_await first->stop();
    EXPECT_TRUE(co_await second->until_granted());
    co_await settle();
    EXPECT_FALSE(lifetime_write->granted());  // the second watch holds the lifetime lock shared
    co_await second->stop();
    EXPECT_TRUE(co_await lifetime_write->until_granted());
    co_await lifetime_write->stop();
  }(lock));
  EXPECT_TRUE(dropped_recorders(capture.sink()).empty());
}

TEST_F(Acquisitions, AWatchGivenUpInItsSecondStepReleasesItsLifetimeReadGuard) {
  auto lock = table.lock_entry_for(record_key(1));
  rt.block_on([](std::shared_ptr<Lock> lock) -> Awaitable<void> {
    // The first watch holds only the watch lock, so that the lifetime lock
    // shows what the waiting one holds.
    auto watch_only = Probe::start(Table::acquire_watch(*lock, "lock_record"));
    EXPECT_TRUE(co_await watch_only->until_granted());
    auto second = Probe::start(Table::acquire_held_locks(*lock, RecordLockKind::Watch));
    co_await settle();
    EXPECT_FALSE(lock->lifetime_lock().try_write_owned());  // held shared by the waiting watch
    second->cancel();
    co_await second->finished();
    EXPECT_TRUE(second->gave_up());
    EXPECT_TRUE(lock->lifetime_lock().try_write_owned());
    co_await watch_only->stop();
    EXPECT_TRUE(locks_free(*lock));
  }(lock));
  EXPECT_EQ(dropped_recorders(capture.sink()), std::vector<std::string>{"RecordLockTable::acquire_watch"});
}

// One of the five acquisitions on one entry.
enum class Acq { LifetimeRead, LifetimeWrite, TransactionRead, TransactionWrite, Watch };

Awaitable<Taken> acquire(std::shared_ptr<StorageManagerRecordLockTable::Lock> lock, Acq acq) {
  using Table = StorageManagerRecordLockTable;
  Taken t;
  switch (acq) {
    case Acq::LifetimeRead: t.lifetime.emplace(co_await Table::acquire_lifetime_read(*lock, "peek_lock")); break;
    case Acq::LifetimeWrite:
      t.lifetime_write.emplace(co_await Table::acquire_lifetime_write(*lock, "lock_record"));
      break;
    case Acq::TransactionRead:
      t.transaction.emplace(co_await Table::acquire_transaction_read(*lock, "lock_subkey"));
      break;
    case Acq::TransactionWrite:
      t.transaction_write.emplace(co_await Table::acquire_transaction_write(*lock, "lock_record"));
      break;
    case Acq::Watch: t.watch.emplace(co_await Table::acquire_watch(*lock, "lock_record")); break;
  }
  co_return t;
}

TEST_F(Acquisitions, AGivenUpWaitLetsLaterWaitersGoLeavesTheLockFreeAndReportsItsRecorder) {
  struct Case {
    Acq given_up;
    Acq holder;
    Acq later;
    bool later_at_once;  // the later waiter goes as soon as the wait is given up
    const char* recorder;
  };
  const Case cases[] = {
      // A waiting writer holds later readers back until it gives up.
      {Acq::LifetimeWrite, Acq::LifetimeRead, Acq::LifetimeRead, true, "RecordLockTable::acquire_lifetime_write"},
      {Acq::TransactionWrite, Acq::TransactionRead, Acq::TransactionRead, true,
       "RecordLockTable::acquire_transaction_write"},
      // Behind a writer the given-up waiter had the first turn.
      {Acq::LifetimeRead, Acq::LifetimeWrite, Acq::LifetimeWrite, false, "RecordLockTable::acquire_lifetime_read"},
      {Acq::TransactionRead, Acq::TransactionWrite, Acq::TransactionWrite, false,
       "RecordLockTable::acquire_transaction_read"},
      {Acq::Watch, Acq::Watch, Acq::Watch, false, "RecordLockTable::acquire_watch"},
  };
  uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorder);
    capture->clear();
    auto lock = table.lock_entry_for(record_key(++n));
    rt.block_on([](std::shared_ptr<Lock> lock, Case c) -> Awaitable<void> {
      auto holder = Probe::start(acquire(lock, c.holder));
      EXPECT_TRUE(co_await holder->until_granted());
      auto given_up = Probe::start(acquire(lock, c.given_up));
      co_await settle();
      auto later = Probe::start(acquire(lock, c.later));
      co_await settle();
      EXPECT_FALSE(given_up->granted());
      EXPECT_FALSE(later->granted());
      given_up->cancel();
      co_await given_up->finished();
      EXPECT_TRUE(given_up->gave_up());
      if (c.later_at_once) {
        EXPECT_TRUE(co_await later->until_granted());
      } else {
        co_await settle();
        EXPECT_FALSE(later->granted());
      }
      co_await holder->stop();
      EXPECT_TRUE(co_await later->until_granted());
      co_await later->stop();
      EXPECT_TRUE(locks_free(*lock));
    }(lock, c));
    EXPECT_EQ(dropped_recorders(capture.sink()), std::vector<std::string>{c.recorder});
  }
}

TEST(RecordLockTables, OneKeyIsLockedInTheStorageManagersTableAndInAStoresTableAtOnce) {
  Runtime rt{1};
  const LumerkComponentRegistry registry = test_registry();
  StorageManagerRecordLockTable manager(registry);
  RecordStoreRecordLockTable store(registry);
  EXPECT_NE(manager.identity(), store.identity());
  EXPECT_EQ(StorageManagerRecordLockTable(manager).identity(), manager.identity());
  auto in_manager = manager.lock_entry_for(record_key(9));
  auto in_store = store.lock_entry_for(record_key(9));
  rt.block_on([](auto in_manager, auto in_store) -> Awaitable<void> {
    auto a = co_await timeout(
        5'000, StorageManagerRecordLockTable::acquire_held_locks(
                   *in_manager, StorageManagerRecordLockTable::kind_of(StorageManagerLockPurpose::Delete)));
    auto b = co_await timeout(5'000, RecordStoreRecordLockTable::acquire_held_locks(
                                         *in_store, RecordStoreRecordLockTable::kind_of(RecordStoreLockPurpose::New)));
    EXPECT_TRUE(a.has_value());
    EXPECT_TRUE(b.has_value());
    auto m = in_manager->subkey_lock_for(3);
    auto s = in_store->subkey_lock_for(3);
    auto held = m->try_lock_owned();
    EXPECT_TRUE(held.has_value());
    EXPECT_TRUE(s->try_lock_owned().has_value());
  }(in_manager, in_store));
}

// A lock waits on the simulated clock: a whole-record lock behind a peek
// (the timed acquisitions' reports) and a subkey lock behind another lock of
// its subkey (the subkey wait's own reports). The test moves the clock and
// waits (in real time, bounded) for the reports.
struct SlowCase {
  const char* what;
  std::function<std::shared_ptr<Probe>(const StorageManagerRecordLockTable&, const OpaqueRecordKey&)> holder, waiter;
  std::string prefix;
};

const SlowCase kSlowCases[] = {
    {"lock_record behind a peek",
     [](const StorageManagerRecordLockTable& t, const OpaqueRecordKey& k) { return Probe::start(t.peek_lock(k)); },
     [](const StorageManagerRecordLockTable& t, const OpaqueRecordKey& k) {
       return Probe::start(t.lock_record(k, StorageManagerLockPurpose::Open));
     },
     "RecordLockTable::lock_record lifetime_lock write_arc: "},
    {"lock_subkey behind its subkey",
     [](const StorageManagerRecordLockTable& t, const OpaqueRecordKey& k) {
       return Probe::start(t.lock_subkey(k, 0, StorageManagerSubkeyLockPurpose::Set));
     },
     [](const StorageManagerRecordLockTable& t, const OpaqueRecordKey& k) {
       return Probe::start(t.lock_subkey(k, 0, StorageManagerSubkeyLockPurpose::Get));
     },
     "RecordLockTable::lock_subkey lock_arc: "},
};

struct SlowWaits : ::testing::TestWithParam<SlowCase> {
  testing::ScopedManualClock clock;
  log::ScopedCapture capture;
  Runtime rt{1};
  LumerkComponentRegistry registry = test_registry("slow-locks");
  StorageManagerRecordLockTable table{registry};
  const OpaqueRecordKey key = record_key(1);
  std::shared_ptr<Probe> holder, waiter;

  void SetUp() override {
    rt.block_on([](SlowWaits* t) -> Awaitable<void> {
      t->holder = t->GetParam().holder(t->table, t->key);
      EXPECT_TRUE(co_await t->holder->until_granted());
      t->waiter = t->GetParam().waiter(t->table, t->key);
      co_await settle();
      EXPECT_FALSE(t->waiter->granted());
    }(this));
  }
  std::vector<log::Record> reports() { return capture->matching(log::Level::Debug, "stor"); }
  // Moves the clock on and waits until `count` reports are there.
  bool advance_ms(uint64_t ms, std::size_t count) {
    clock->advance_us(ms * 1000);
    for (int i = 0; i < 5000 && reports().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return reports().size() == count;
  }
  void finish() {
    rt.block_on([](SlowWaits* t) -> Awaitable<void> {
      co_await t->holder->stop();
      EXPECT_TRUE(co_await t->waiter->until_granted());
      co_await t->waiter->stop();
    }(this));
  }
};
INSTANTIATE_TEST_SUITE_P(Locks, SlowWaits, ::testing::ValuesIn(kSlowCases));

TEST_P(SlowWaits, AWaitOfTwelveSecondsReportsThePassedLimitAndThenItsLength) {
  SCOPED_TRACE(GetParam().what);
  EXPECT_TRUE(advance_ms(9'999, 0));
  EXPECT_TRUE(advance_ms(1, 1));  // while it still waits
  EXPECT_TRUE(advance_ms(2'000, 1));
  finish();
  const auto lines = reports();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, GetParam().prefix + "Duration limit exceeded: 10.000s");
  EXPECT_EQ(lines[1].message, GetParam().prefix + "Excessive duration: 12.000s");
  for (const auto& line : lines) {
    ASSERT_NE(line.field("__LUMERK_LOG_KEY"), nullptr);
    EXPECT_EQ(*line.field("__LUMERK_LOG_KEY"), registry.log_key());
  }
  EXPECT_TRUE(dropped_recorders(capture.sink()).empty());
}

TEST_P(SlowWaits, AWaitUnderTheLimitReportsNothing) {
  SCOPED_TRACE(GetParam().what);
  EXPECT_TRUE(advance_ms(9'990, 0));
  finish();
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(capture->matching(log::Level::Error).empty());
}

}  // namespace
}  // namespace lumerk::record_lock_table_test
