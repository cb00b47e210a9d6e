// Record creation and subkey writes of a record store over a real table
// store in a temporary folder, read back by a store opened again from the
// same folder: what one commit writes, what a failed commit keeps, a
// caller given up while its commit runs, the commit threshold of record
// creations, deferred writes, watch marking, and the locked forms with the
// guards their callers hold.
#include <gtest/gtest.h>

#include "lumerk_core/storage_manager/record_lock_table/tests/lock_test_support.h"
#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_core/storage_manager/record_store/record_store_commit.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"
#include "lumerk_core/storage_manager/record_store/record_store_lock_wait.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::record_store_writes_test {
namespace {

using namespace record_test;
using record_lock_testing::eventually;
using record_lock_testing::Probe;
using record_lock_testing::record_key;
using record_lock_testing::settle;
using Store = RemoteRecordStore;

class RecordStoreWritesTest : public ::testing::Test {
 protected:
  RecordStoreWritesTest() { open(); }
  ~RecordStoreWritesTest() override {
    set_commit_fault_for_testing(std::nullopt);
    close();
  }

  // The table store in the fixture's folder, a registry serving it, and the
  // "remote" store loaded from it.
  void open() {
    core_ = std::make_unique<tstest::Core>(rt_, tstest::test_config(dir_.path()));
    EXPECT_TRUE(core_->start().has_value());
    registry_ = record_lock_testing::test_registry("writes");
    serve_table_store(*registry_, core_->tstore());
    auto created = rt_.block_on(Store::create(*registry_, "remote", remote_limits_from_config(LumerkConfigDHT{}, 1)));
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    store_.emplace(std::move(*created));
  }
  void close() {
    store_.reset();
    registry_.reset();
    core_.reset();
  }
  void reopen() {
    close();
    open();
  }

  static RemoteRecord empty_record() {
    RemoteRecord r = remote_record();
    r.stored_subkeys = ValueSubkeyRangeSet();
    r.subkey_count = 4;
    r.subkey_seqs.assign(4, kNoValueSeqNum);
    r.subkey_sizes.assign(4, 0);
    r.record_data_size = 0;
    return r;
  }
  static SharedRecordData val(ValueSeqNum seq, uint8_t fill = 0xab) {
    return std::make_shared<const RecordData>(value(seq, 16, fill));
  }

  template <class T>
  T run(Awaitable<T> op) {
    return rt_.block_on(std::move(op));
  }
  APIResult<void> create(uint8_t n) { return run(store_->new_record(record_key(n), empty_record())); }
  APIResult<void> set(uint8_t n, uint32_t subkey, ValueSeqNum seq, bool defer = false,
                      WatchChangeMode mode = WatchChangeMode::no_marking()) {
    return run(store_->set_subkey(record_key(n), subkey, val(seq), std::move(mode), defer));
  }
  // A flush: whatever is logged, committed.
  APIResult<void> flush() { return run(store_->flush()); }

  // What the store's table holds.
  std::optional<RemoteRecord> record_row(uint8_t n) {
    return run(store_->settings().table.load_json<RemoteRecord>(kRecordRowsColumn,
                                                                RecordTableKey{record_key(n)}.bytes()))
        .value();
  }
  std::optional<RecordData> subkey_row(uint8_t n, uint32_t subkey) {
    return run(store_->settings().table.load_json<RecordData>(kSubkeyRowsColumn,
                                                              SubkeyTableKey{record_key(n), subkey}.bytes()))
        .value();
  }
  std::size_t row_count(uint32_t column) { return run(store_->settings().table.get_keys(column)).value().size(); }
  // What the index holds.
  std::optional<RemoteRecord> cached(uint8_t n) {
    return store_->with_inner([&](auto& inner) {
      std::optional<RemoteRecord> out;
      inner.record_index.record_cache.for_each([&](const RecordTableKey& k, const RemoteRecord& r) {
        if (k == RecordTableKey{record_key(n)}) out = r;
      });
      return out;
    });
  }
  bool pending() {
    return store_->with_inner(
        [](auto& inner) { return inner.record_index.pending_uncommitted_subkey_changes != nullptr; });
  }
  std::size_t logged_records() {
    return store_->with_inner([](auto& inner) { return inner.record_index.uncommitted_record_changes.size(); });
  }
  // A timed write's outcome: in time and successful.
  static bool in_time_and_ok(const Result<APIResult<void>, TimeoutError>& r) { return r.has_value() && r->has_value(); }
  static std::string error_text(const APIResult<void>& r) { return r ? std::string("ok") : r.error().to_string(); }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& r : logs_->matching(log::Level::Error, "stor")) out.push_back(r.message);
    return out;
  }

  Runtime rt_{1, 2};
  lumerk::testing::TempDir dir_;
  std::unique_ptr<tstest::Core> core_;
  std::optional<LumerkComponentRegistry> registry_;
  std::optional<Store> store_;
  log::ScopedCapture logs_;
};

TEST_F(RecordStoreWritesTest, ARecordAndItsSubkeyGoOutInOneCommit) {
  ASSERT_TRUE(create(1).has_value());
  EXPECT_EQ(row_count(kRecordRowsColumn), 0u);  // a creation alone waits for a commit
  ASSERT_TRUE(set(1, 2, 7).has_value());
  EXPECT_FALSE(pending());
  EXPECT_EQ(logged_records(), 0u);

  reopen();
  const std::optional<RemoteRecord> loaded = cached(1);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->stored_subkeys.contains(2));
  EXPECT_EQ(loaded->subkey_seqs[2], 7u);
  EXPECT_EQ(subkey_row(1, 2), *val(7));
  EXPECT_TRUE(errors().empty());
}

// Nothing of a failed commit reaches the table; the failing write is undone,
// the acknowledged creations stay queued, and the next commit writes them.
TEST_F(RecordStoreWritesTest, AFailedCommitWritesNothingAndTheNextOneWorks) {
  const struct {
    const char* name;
    CommitFaultForTesting fault;
    const char* error;
  } cases[] = {
      {"third row", {2, false}, "injected row failure"},  // rows: records 1 and 2, then subkey 1:0
      {"table write", {std::nullopt, true}, "injected write failure"},
  };
  uint8_t base = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base += 0x10;
    const uint8_t a = base + 1, b = base + 2;
    ASSERT_TRUE(create(a).has_value());
    ASSERT_TRUE(create(b).has_value());
    logs_->clear();
    set_commit_fault_for_testing(c.fault);
    auto failed = set(a, 0, 5);
    set_commit_fault_for_testing(std::nullopt);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), LumerkAPIError::internal(c.error).to_string());
    const auto lines = errors();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Error committing record index: ")) << lines[0];
    EXPECT_FALSE(record_row(a).has_value());
    EXPECT_FALSE(subkey_row(a, 0).has_value());
    EXPECT_FALSE(pending());
    EXPECT_FALSE(cached(a)->stored_subkeys.contains(0));
    EXPECT_EQ(logged_records(), 2u);

    ASSERT_TRUE(set(b, 1, 6).has_value());
    EXPECT_TRUE(record_row(a).has_value());
    EXPECT_EQ(subkey_row(b, 1), *val(6));
    EXPECT_FALSE(subkey_row(a, 0).has_value());
  }
  reopen();
  EXPECT_TRUE(cached(0x11).has_value());
  EXPECT_TRUE(cached(0x22)->stored_subkeys.contains(1));
}

// A caller given up while its commit writes: the commit goes on to its end,
// and the subkey's lock is held until the action is finished.
TEST_F(RecordStoreWritesTest, ACancelledCallerLeavesItsCommitRunning) {
  ASSERT_TRUE(create(1).has_value());
  run([&]() -> Awaitable<void> {
    // The table write waits for the table's commit lock.
    auto table_commit = store_->settings().table.unlocked_inner()->commit_lock.try_lock_owned();
    EXPECT_TRUE(table_commit.has_value());
    StopSource stop;
    auto writing =
        until_stopped(store_->set_subkey(record_key(1), 0, val(3), WatchChangeMode::no_marking(), false), stop.token());
    MustJoinHandle<Result<APIResult<void>, TimedOutError>> caller = spawn("caller", std::move(writing));
    auto is_pending = [&] { return pending(); };
    EXPECT_TRUE(co_await eventually(is_pending));
    stop.fire();
    co_await settle();
    auto next =
        Probe::start(store_->record_lock_table().lock_subkey(record_key(1), 0, RecordStoreSubkeyLockPurpose::Set));
    co_await settle();
    EXPECT_TRUE(pending());
    EXPECT_FALSE(caller.is_finished());
    EXPECT_FALSE(next->granted());

    table_commit.reset();
    EXPECT_TRUE(co_await next->until_granted());
    EXPECT_FALSE(pending());
    auto outcome = co_await caller.join();
    // The write ended before the stop could take effect.
    EXPECT_TRUE(outcome.has_value() && outcome->has_value());
    next->release();
    co_await next->finished();
  }());
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(subkey_row(1, 0), *val(3));
}

// Creations are committed once 32 records are logged; the 32nd is written
// before its record lock goes.
TEST_F(RecordStoreWritesTest, CreationsCommitAtThirtyTwoLoggedRecords) {
  for (uint8_t n = 1; n <= 31; ++n) ASSERT_TRUE(create(n).has_value());
  EXPECT_EQ(logged_records(), 31u);
  EXPECT_EQ(row_count(kRecordRowsColumn), 0u);

  run([&]() -> Awaitable<void> {
    auto table_commit = store_->settings().table.unlocked_inner()->commit_lock.try_lock_owned();
    auto creating = store_->new_record(record_key(32), empty_record());
    auto creation = spawn("creation", std::move(creating));
    auto is_pending = [&] { return pending(); };
    EXPECT_TRUE(co_await eventually(is_pending));
    auto next = Probe::start(store_->record_lock_table().lock_record(record_key(32), RecordStoreLockPurpose::New));
    co_await settle();
    EXPECT_FALSE(next->granted());
    table_commit.reset();
    EXPECT_TRUE(co_await next->until_granted());
    EXPECT_FALSE(pending());
    auto created = co_await creation.join();
    EXPECT_TRUE(created.has_value());
    next->release();
    co_await next->finished();
  }());
  EXPECT_EQ(logged_records(), 0u);
  EXPECT_EQ(row_count(kRecordRowsColumn), 32u);
}

// A deferred write and a write made while another commit is pending both
// wait in the log for the next commit.
TEST_F(RecordStoreWritesTest, DeferredAndPendingWritesWaitForTheNextCommit) {
  ASSERT_TRUE(create(1).has_value());
  ASSERT_TRUE(set(1, 0, 1, true).has_value());
  EXPECT_EQ(row_count(kRecordRowsColumn), 0u);
  EXPECT_EQ(row_count(kSubkeyRowsColumn), 0u);
  EXPECT_TRUE(cached(1)->stored_subkeys.contains(0));

  run([&]() -> Awaitable<void> {
    auto table_commit = store_->settings().table.unlocked_inner()->commit_lock.try_lock_owned();
    auto first = spawn("first", store_->set_subkey(record_key(1), 1, val(2), WatchChangeMode::no_marking(), false));
    auto is_pending = [&] { return pending(); };
    EXPECT_TRUE(co_await eventually(is_pending));
    // Not held back by the pending commit, and not committed by it.
    auto second = store_->set_subkey(record_key(1), 2, val(3), WatchChangeMode::no_marking(), false);
    auto second_done = co_await std::move(second);
    EXPECT_TRUE(second_done.has_value());
    table_commit.reset();
    auto first_done = co_await first.join();
    EXPECT_TRUE(first_done.has_value());
  }());
  EXPECT_EQ(subkey_row(1, 0), *val(1));
  EXPECT_EQ(subkey_row(1, 1), *val(2));
  EXPECT_FALSE(subkey_row(1, 2).has_value());
  ASSERT_TRUE(flush().has_value());
  EXPECT_EQ(subkey_row(1, 2), *val(3));
}

TEST_F(RecordStoreWritesTest, WritesMarkTheWatchesThatCoverThem) {
  ASSERT_TRUE(create(1).has_value());
  ASSERT_TRUE(create(2).has_value());
  const auto watch = [](uint32_t first, uint32_t last, InboundWatchId id) {
    ValueSubkeyRangeSet subkeys;
    subkeys.insert(first, last);
    return InboundWatch{InboundWatchParameters{subkeys, 0, 1, typed<MemberId>(0x41, 32), Target{node(0x42)}}, id, {}};
  };
  store_->with_inner([&](auto& inner) {
    inner.inbound_watches.record_watches[record_key(1)].watches = {watch(0, 1, 1), watch(2, 2, 2)};
    inner.inbound_watches.record_watches[record_key(2)].watches = {watch(0, 3, 3)};
  });
  const auto changed = [&](uint8_t n, std::size_t i) {
    return store_->with_inner(
        [&](auto& inner) { return inner.inbound_watches.record_watches[record_key(n)].watches[i].changed_subkeys; });
  };
  const auto marked = [&](uint8_t n) {
    return store_->with_inner(
        [&](auto& inner) { return inner.inbound_watches.changed_records.contains(record_key(n)); });
  };

  ASSERT_TRUE(set(1, 3, 1, false, WatchChangeMode::no_marking()).has_value());
  ASSERT_TRUE(set(1, 2, 1, false, WatchChangeMode::no_marking()).has_value());
  EXPECT_FALSE(marked(1));
  ASSERT_TRUE(set(1, 0, 1, false, WatchChangeMode::mark_all()).has_value());
  EXPECT_EQ(changed(1, 0), ValueSubkeyRangeSet::single(0));
  EXPECT_TRUE(changed(1, 1).empty());
  EXPECT_TRUE(marked(1));

  // The batch marks every subkey it writes.
  auto outcome = run([&]() -> Awaitable<APIResult<void>> {
    auto locking = store_->record_lock_table().lock_records({record_key(1), record_key(2)},
                                                            RecordStoreLockPurpose::TransactCommit);
    std::vector<Store::RecordGuard> guards = co_await std::move(locking);
    std::vector<RecordSubkeyWrites> batch = {{RecordTableKey{record_key(1)}, {{1, val(2)}, {2, val(2)}}},
                                             {RecordTableKey{record_key(2)}, {{3, val(2)}}}};
    auto writing =
        store_->set_subkeys_multiple_records_locked(std::move(batch), WatchChangeMode::mark_all(), false, guards);
    co_return co_await std::move(writing);
  }());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  ValueSubkeyRangeSet first;
  first.insert(0, 1);
  EXPECT_EQ(changed(1, 0), first);
  EXPECT_EQ(changed(1, 1), ValueSubkeyRangeSet::single(2));
  EXPECT_EQ(changed(2, 0), ValueSubkeyRangeSet::single(3));
  EXPECT_TRUE(marked(2));
  EXPECT_EQ(subkey_row(2, 3), *val(2));
}

// The locked forms run under the guards their callers hold (each would hang
// if it took its lock again), and the storage manager's locks never hold
// back the store's own.
TEST_F(RecordStoreWritesTest, LockedFormsCompleteUnderTheGuardsHeld) {
  ASSERT_TRUE(create(1).has_value());
  run([&]() -> Awaitable<void> {
    const RecordStoreRecordLockTable& table = store_->record_lock_table();
    {
      auto locking = table.lock_record(record_key(2), RecordStoreLockPurpose::New);
      Store::RecordGuard guard = co_await std::move(locking);
      auto creating = timeout(5000, store_->new_record_locked(record_key(2), empty_record(), guard));
      auto created = co_await std::move(creating);
      EXPECT_TRUE(in_time_and_ok(created));
    }
    {
      auto locking = table.lock_subkey(record_key(1), 0, RecordStoreSubkeyLockPurpose::Set);
      Store::SubkeyGuard guard = co_await std::move(locking);
      auto writing = timeout(
          5000, store_->set_subkey_locked(record_key(1), 0, val(1), WatchChangeMode::no_marking(), false, guard));
      auto written = co_await std::move(writing);
      EXPECT_TRUE(in_time_and_ok(written));
    }
    {
      auto locking = table.lock_records({record_key(1)}, RecordStoreLockPurpose::TransactCommit);
      std::vector<Store::RecordGuard> guards = co_await std::move(locking);
      std::vector<RecordSubkeyWrites> batch = {{RecordTableKey{record_key(1)}, {{1, val(1)}}}};
      auto writing = timeout(5000, store_->set_subkeys_multiple_records_locked(
                                       std::move(batch), WatchChangeMode::no_marking(), true, guards));
      auto written = co_await std::move(writing);
      EXPECT_TRUE(in_time_and_ok(written));
      auto single = timeout(
          5000, store_->set_subkey_locked(record_key(1), 2, val(1), WatchChangeMode::no_marking(), false, guards[0]));
      auto done = co_await std::move(single);
      EXPECT_TRUE(in_time_and_ok(done));
    }
    {
      StorageManagerRecordLockTable manager(*registry_);
      auto locking = manager.lock_subkey(record_key(1), 3, StorageManagerSubkeyLockPurpose::Set);
      auto manager_guard = co_await std::move(locking);
      auto writing = timeout(5000, store_->set_subkey(record_key(1), 3, val(1), WatchChangeMode::no_marking(), false));
      auto written = co_await std::move(writing);
      EXPECT_TRUE(in_time_and_ok(written));
    }
  }());
  for (uint32_t subkey = 0; subkey < 4; ++subkey) EXPECT_EQ(subkey_row(1, subkey), *val(1)) << subkey;
  EXPECT_TRUE(record_row(2).has_value());
}

// A guard taken by a probe, without waiting, is the same guard the blocking
// lock gives: the locked form accepts it, and dropping it lets a waiter in.
TEST_F(RecordStoreWritesTest, AProbedGuardServesTheLockedFormAndFreesTheRecordWhenDropped) {
  run([&]() -> Awaitable<void> {
    const RecordStoreRecordLockTable& table = store_->record_lock_table();
    std::optional<Store::RecordGuard> probed = table.try_lock_record(record_key(5), RecordStoreLockPurpose::New);
    EXPECT_TRUE(probed.has_value());
    if (!probed) co_return;
    auto creating = timeout(5000, store_->new_record_locked(record_key(5), empty_record(), *probed));
    auto created = co_await std::move(creating);
    EXPECT_TRUE(in_time_and_ok(created));
    auto next = Probe::start(table.lock_record(record_key(5), RecordStoreLockPurpose::New));
    co_await settle();
    EXPECT_FALSE(next->granted());
    probed.reset();
    EXPECT_TRUE(co_await next->until_granted());
    next->release();
    co_await next->finished();
  }());
}

TEST_F(RecordStoreWritesTest, LockedFormsRefuseGuardsThatDoNotCoverTheWrite) {
  ASSERT_TRUE(create(1).has_value());
  ASSERT_TRUE(create(2).has_value());
  const std::string invalid = LumerkAPIError::internal("invalid records lock").to_string();
  run([&]() -> Awaitable<void> {
    const RecordStoreRecordLockTable& table = store_->record_lock_table();
    RecordStoreRecordLockTable other(*registry_);
    auto own_locking = table.lock_record(record_key(1), RecordStoreLockPurpose::New);
    Store::RecordGuard own = co_await std::move(own_locking);
    auto foreign_locking = other.lock_record(record_key(3), RecordStoreLockPurpose::New);
    Store::RecordGuard foreign = co_await std::move(foreign_locking);
    auto subkey_locking = table.lock_subkey(record_key(2), 0, RecordStoreSubkeyLockPurpose::Set);
    Store::SubkeyGuard subkey0 = co_await std::move(subkey_locking);

    auto a = store_->new_record_locked(record_key(3), empty_record(), foreign);  // another table
    auto a_done = co_await std::move(a);
    EXPECT_EQ(error_text(a_done), invalid);
    auto b = store_->new_record_locked(record_key(3), empty_record(), own);  // another record
    auto b_done = co_await std::move(b);
    EXPECT_EQ(error_text(b_done), invalid);
    auto c = store_->set_subkey_locked(record_key(2), 1, val(1), WatchChangeMode::no_marking(), false, subkey0);
    auto c_done = co_await std::move(c);
    EXPECT_EQ(error_text(c_done), invalid);  // another subkey
    auto d = store_->set_subkey_locked(record_key(2), 0, val(1), WatchChangeMode::no_marking(), false, own);
    auto d_done = co_await std::move(d);
    EXPECT_EQ(error_text(d_done), invalid);  // another record's guard
    std::vector<Store::RecordGuard> guards;
    guards.push_back(std::move(own));
    std::vector<RecordSubkeyWrites> batch = {{RecordTableKey{record_key(1)}, {{0, val(1)}}},
                                             {RecordTableKey{record_key(2)}, {{0, val(1)}}}};
    auto e =
        store_->set_subkeys_multiple_records_locked(std::move(batch), WatchChangeMode::no_marking(), false, guards);
    auto e_done = co_await std::move(e);
    EXPECT_EQ(error_text(e_done), invalid);  // the second record uncovered
  }());
  EXPECT_FALSE(cached(3).has_value());
  EXPECT_TRUE(cached(1)->stored_subkeys.empty());
  EXPECT_TRUE(cached(2)->stored_subkeys.empty());
}

TEST_F(RecordStoreWritesTest, LockWaitLines) {
  // A record lock held for 0.3 s elsewhere: both reports, and the creation
  // completes.
  logs_->clear();
  auto created = run([&]() -> Awaitable<APIResult<void>> {
    auto locking = store_->record_lock_table().lock_record(record_key(5), RecordStoreLockPurpose::Delete);
    auto guard = std::make_shared<Store::RecordGuard>(co_await std::move(locking));
    auto creating = spawn("creation", store_->new_record(record_key(5), empty_record()));
    co_await sleep(300);
    guard.reset();
    co_return co_await creating.join();
  }());
  EXPECT_TRUE(created.has_value());
  std::vector<std::string> reports;
  for (const auto& r : logs_->matching(log::Level::Debug, "stor"))
    if (r.message.starts_with("RecordStore(remote)::new_record lock: ")) reports.push_back(r.message);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].starts_with("RecordStore(remote)::new_record lock: Duration limit exceeded: "));
  EXPECT_TRUE(reports[1].starts_with("RecordStore(remote)::new_record lock: Excessive duration: "));
}

}  // namespace
}  // namespace lumerk::record_store_writes_test
