// The flush task's routine over both record stores on a real table store
// in a temporary folder: what one run writes and logs, a store pending
// elsewhere or failing beside the other, a change made while a flush
// writes; then the process state dropped without a shut-down and both
// stores loaded again from the same folder, with and without a failed run
// before; and a soak of writers beside the routine and failing commits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>

#include "lumerk_core/storage_manager/record_lock_table/tests/lock_test_support.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_core/storage_manager/record_store/record_store_commit.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/storage_manager/record_store/tests/record_table_consistency.h"
#include "lumerk_core/storage_manager/tasks/flush_record_stores_task.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::flush_record_stores_task_test {
namespace {

using namespace record_test;
using record_lock_testing::eventually;
using record_lock_testing::record_key;
using record_lock_testing::settle;

template <class Detail>
Record<Detail> empty_record(Detail detail) {
  Record<Detail> r = record(std::move(detail));
  r.stored_subkeys = ValueSubkeyRangeSet();
  r.subkey_count = 4;
  r.subkey_seqs.assign(4, kNoValueSeqNum);
  r.subkey_sizes.assign(4, 0);
  r.record_data_size = 0;
  return r;
}

SharedRecordData val(ValueSeqNum seq, std::size_t size = 16, uint8_t fill = 0xab) {
  return std::make_shared<const RecordData>(value(seq, size, fill));
}

// What a store holds in memory: its records and its storage space.
template <class Detail>
struct Held {
  std::map<RecordTableKey, Record<Detail>> records;
  uint64_t total_storage_space = 0;

  friend bool operator==(const Held&, const Held&) = default;
};

class FlushRecordStoresTaskTest : public ::testing::Test {
 protected:
  FlushRecordStoresTaskTest() {
    dht_.remote_max_records = 256;
    open();
  }
  ~FlushRecordStoresTaskTest() override {
    set_commit_fault_for_testing(std::nullopt);
    close();
  }

  // The table store in the fixture's folder, a registry serving it, and
  // both stores loaded from it.
  void open() {
    core_ = std::make_unique<tstest::Core>(rt_, tstest::test_config(dir_.path()));
    EXPECT_TRUE(core_->start().has_value());
    registry_ = record_lock_testing::test_registry("flush");
    serve_table_store(*registry_, core_->tstore());
    auto local = rt_.block_on(LocalRecordStore::create(*registry_, "local", local_limits_from_config(dht_)));
    ASSERT_TRUE(local.has_value()) << local.error().to_string();
    local_.emplace(std::move(*local));
    auto remote = rt_.block_on(RemoteRecordStore::create(*registry_, "remote", remote_limits_from_config(dht_, 1)));
    ASSERT_TRUE(remote.has_value()) << remote.error().to_string();
    remote_.emplace(std::move(*remote));
  }
  // Everything of the process dropped, nothing flushed: a crash.
  void close() {
    local_.reset();
    remote_.reset();
    registry_.reset();
    core_.reset();
  }
  void restart() {
    close();
    open();
  }

  template <class T>
  T run(Awaitable<T> op) {
    return rt_.block_on(std::move(op));
  }
  RecordStoreHandleCopies handles() {
    return {[this] { return local_; }, [this] { return remote_; }};
  }
  Awaitable<Result<void, ErrorReport>> routine() {
    return flush_record_stores_task_routine(handles(), StopToken(), 0, 0);
  }
  // One run of the routine, which always succeeds.
  void run_routine() {
    auto r = run(routine());
    EXPECT_TRUE(r.has_value());
  }

  APIResult<void> create_local(uint8_t n) {
    return run(local_->new_record(record_key(n),
                                  empty_record(LocalRecordDetail(SafetySelection::unsafe(Sequencing::PreferOrdered)))));
  }
  APIResult<void> create_remote(uint8_t n) {
    return run(remote_->new_record(record_key(n), empty_record(RemoteRecordDetail{})));
  }
  // A deferred write: logged, left for a flush.
  template <class Store>
  APIResult<void> defer(const Store& store, uint8_t n, uint32_t subkey, ValueSeqNum seq) {
    return run(store.set_subkey(record_key(n), subkey, val(seq), WatchChangeMode::no_marking(), true));
  }

  static std::string text(const APIResult<void>& r) { return r ? std::string("ok") : r.error().to_string(); }
  template <class Store>
  std::size_t rows(const Store& store, uint32_t column) {
    return run(store.settings().table.get_keys(column)).value().size();
  }
  template <class Store>
  std::optional<RecordData> subkey_row(const Store& store, uint8_t n, uint32_t subkey) {
    return run(store.settings().table.template load_json<RecordData>(kSubkeyRowsColumn,
                                                                     SubkeyTableKey{record_key(n), subkey}.bytes()))
        .value();
  }
  template <class Store>
  bool logged(const Store& store) {
    return store.with_inner([](auto& inner) {
      return !inner.record_index.uncommitted_record_changes.empty() ||
             !inner.record_index.uncommitted_subkey_changes.empty();
    });
  }
  template <class Store>
  bool pending(const Store& store) {
    return store.with_inner([](auto& inner) {
      return inner.record_index.pending_uncommitted_record_changes != nullptr ||
             inner.record_index.pending_uncommitted_subkey_changes != nullptr;
    });
  }
  template <class Detail>
  Held<Detail> held(const RecordStore<Detail>& store) {
    return store.with_inner([](auto& inner) {
      Held<Detail> h;
      inner.record_index.record_cache.for_each(
          [&](const RecordTableKey& k, const Record<Detail>& r) { h.records.emplace(k, r); });
      h.total_storage_space = inner.record_index.total_storage_space.get().value();
      return h;
    });
  }
  // Every stored subkey's value, read through the store.
  template <class Detail>
  std::map<SubkeyTableKey, SignedValueData> values(const RecordStore<Detail>& store) {
    std::map<SubkeyTableKey, SignedValueData> out;
    for (const auto& [key, record] : held(store).records) {
      for (const auto& range : record.stored_subkeys.ranges()) {
        for (uint64_t s = range.first; s <= range.second; ++s) {
          auto got = run(store.get_subkey(key.record_key, static_cast<uint32_t>(s), false));
          EXPECT_TRUE(got.has_value() && got->opt_value.has_value()) << key.to_string() << ":" << s;
          if (got && got->opt_value)
            out.emplace(SubkeyTableKey{key.record_key, static_cast<uint32_t>(s)}, **got->opt_value);
        }
      }
    }
    return out;
  }
  template <class Detail>
  std::vector<std::string> inconsistencies(const RecordStore<Detail>& store) {
    return run(table_inconsistencies<Detail>(store.settings().table));
  }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& r : logs_->matching(log::Level::Error, "stor")) out.push_back(r.message);
    return out;
  }

  Runtime rt_{1, 2};
  lumerk::testing::TempDir dir_;
  LumerkConfigDHT dht_;
  std::unique_ptr<tstest::Core> core_;
  std::optional<LumerkComponentRegistry> registry_;
  std::optional<LocalRecordStore> local_;
  std::optional<RemoteRecordStore> remote_;
  log::ScopedCapture logs_;
};

// The runs of the routine, each on records of its own: the record rows
// each store's table gained, the commit actions prepared and the error
// lines.
TEST_F(FlushRecordStoresTaskTest, OneRunFlushesEachStoreOnItsOwn) {
  struct Case {
    const char* name;
    bool log_changes = true;
    bool local_store = true;
    bool remote_store = true;
    bool local_pending_elsewhere = false;
    bool local_commit_fails = false;
    std::size_t local_rows = 0, remote_rows = 0;
    std::size_t prepared = 0;
    std::vector<std::string> error_starts;
  };
  const std::vector<Case> cases = {
      {.name = "nothing logged", .log_changes = false},
      {.name = "both logged", .local_rows = 1, .remote_rows = 1, .prepared = 2},
      {.name = "neither store", .local_store = false, .remote_store = false},
      {.name = "no local store", .local_store = false, .remote_rows = 1, .prepared = 1},
      {.name = "no remote store", .remote_store = false, .local_rows = 1, .prepared = 1},
      {.name = "a local commit pending elsewhere", .local_pending_elsewhere = true, .remote_rows = 1, .prepared = 1},
      {.name = "the local commit fails",
       .local_commit_fails = true,
       .remote_rows = 1,
       .prepared = 2,
       .error_starts = {"Error committing record index: ",
                        "Error flushing local record store during flush task: Internal: injected write failure"}},
  };
  uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    if (c.log_changes) {
      ASSERT_EQ(text(create_local(n)), "ok");
      ASSERT_EQ(text(defer(*local_, n, 0, n)), "ok");
      ASSERT_EQ(text(create_remote(n)), "ok");
      ASSERT_EQ(text(defer(*remote_, n, 2, n)), "ok");
    }
    const std::size_t local_before = rows(*local_, kRecordRowsColumn);
    const std::size_t remote_before = rows(*remote_, kRecordRowsColumn);
    std::optional<CommitAction<LocalRecordDetail>> elsewhere;
    if (c.local_pending_elsewhere)
      elsewhere = local_->with_inner([](auto& inner) { return inner.record_index.prepare_commit_action(false); });
    if (c.local_commit_fails)
      set_commit_fault_for_testing(CommitFaultForTesting{std::nullopt, true, std::string("local")});
    // The routine sees only the stores the case has.
    std::optional<LocalRecordStore> kept_local = local_;
    std::optional<RemoteRecordStore> kept_remote = remote_;
    if (!c.local_store) local_.reset();
    if (!c.remote_store) remote_.reset();
    logs_->clear();

    run_routine();
    set_commit_fault_for_testing(std::nullopt);
    local_ = std::move(kept_local);
    remote_ = std::move(kept_remote);

    EXPECT_EQ(rows(*local_, kRecordRowsColumn) - local_before, c.local_rows);
    EXPECT_EQ(rows(*remote_, kRecordRowsColumn) - remote_before, c.remote_rows);
    if (c.remote_rows > 0) EXPECT_EQ(subkey_row(*remote_, n, 2), *val(n));
    if (c.local_rows > 0) EXPECT_EQ(subkey_row(*local_, n, 0), *val(n));
    const std::vector<std::string> lines = errors();
    ASSERT_EQ(lines.size(), c.error_starts.size()) << (lines.empty() ? "" : lines[0]);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.error_starts[i])) << lines[i];
    std::size_t prepared = 0;
    for (const auto& r : logs_->matching(log::Level::Debug, "stor::record_index"))
      if (r.message.starts_with("prepare_commit_action: ")) ++prepared;
    EXPECT_EQ(prepared, c.prepared);

    if (c.local_pending_elsewhere) {
      EXPECT_FALSE(logged(*local_));
      // The commit begins on the runtime.
      auto committed = run([&]() -> Awaitable<APIResult<void>> {
        auto committing = CommitAction<LocalRecordDetail>::commit(*local_, std::move(*elsewhere));
        co_return co_await std::move(committing);
      }());
      EXPECT_TRUE(committed.has_value());
    }
    // The failed local flush left its changes queued and the store idle.
    if (c.local_commit_fails) {
      EXPECT_TRUE(logged(*local_));
      EXPECT_FALSE(pending(*local_));
    }
    // Whatever the case left goes with the next run.
    run_routine();
    EXPECT_FALSE(logged(*local_));
    EXPECT_FALSE(logged(*remote_));
    if (c.log_changes) EXPECT_EQ(subkey_row(*local_, n, 0), *val(n));
  }
}

// A change made while the flush of its store writes is not in that flush;
// the next one writes it.
TEST_F(FlushRecordStoresTaskTest, AChangeMadeWhileAFlushWritesGoesWithTheNext) {
  ASSERT_EQ(text(create_remote(1)), "ok");
  ASSERT_EQ(text(defer(*remote_, 1, 0, 1)), "ok");
  run([&]() -> Awaitable<void> {
    // The table write waits for the table's commit lock.
    auto table_commit = remote_->settings().table.unlocked_inner()->commit_lock.try_lock_owned();
    EXPECT_TRUE(table_commit.has_value());
    auto flushing = spawn("flush", routine());
    auto is_pending = [&] { return pending(*remote_); };
    EXPECT_TRUE(co_await eventually(is_pending));
    auto writing = remote_->set_subkey(record_key(1), 1, val(2), WatchChangeMode::no_marking(), true);
    EXPECT_TRUE((co_await std::move(writing)).has_value());
    table_commit.reset();
    auto outcome = co_await flushing.join();
    EXPECT_TRUE(outcome.has_value());
  }());
  EXPECT_EQ(subkey_row(*remote_, 1, 0), *val(1));
  EXPECT_FALSE(subkey_row(*remote_, 1, 1).has_value());
  EXPECT_TRUE(logged(*remote_));
  run_routine();
  EXPECT_EQ(subkey_row(*remote_, 1, 1), *val(2));
  EXPECT_FALSE(logged(*remote_));
  EXPECT_TRUE(errors().empty());
}

// Fifty records in each store (past the 32-record commit of creations),
// deferred writes on several, one run; then changes the crash loses.
class FlushCrashTest : public FlushRecordStoresTaskTest {
 protected:
  // The stores opened again under the manual clock.
  FlushCrashTest() { restart(); }

  void fill() {
    for (uint8_t n = 1; n <= 50; ++n) {
      clock_->advance_us(1000);
      ASSERT_EQ(text(create_local(n)), "ok");
      ASSERT_EQ(text(create_remote(n)), "ok");
    }
    for (uint8_t n = 1; n <= 50; n += 7) {
      clock_->advance_us(1000);
      ASSERT_EQ(text(defer(*local_, n, n % 4, n)), "ok");
      ASSERT_EQ(text(defer(*remote_, n, 3 - n % 4, 100 + n)), "ok");
      ASSERT_EQ(text(defer(*remote_, n, 0, 200 + n)), "ok");
    }
  }
  // Memory as it stands, to be compared with the stores loaded again.
  void capture() {
    local_held_ = held(*local_);
    remote_held_ = held(*remote_);
    local_values_ = values(*local_);
    remote_values_ = values(*remote_);
  }
  // Changes after the last flush: a new record, writes, an overwrite.
  void change_after_flush() {
    clock_->advance_us(1000);
    ASSERT_EQ(text(create_local(60)), "ok");
    ASSERT_EQ(text(create_remote(60)), "ok");
    ASSERT_EQ(text(defer(*local_, 2, 1, 900)), "ok");
    ASSERT_EQ(text(defer(*remote_, 1, 0, 901)), "ok");
    ASSERT_EQ(text(defer(*remote_, 3, 2, 902)), "ok");
  }
  void expect_as_captured() {
    EXPECT_EQ(held(*local_), local_held_);
    EXPECT_EQ(held(*remote_), remote_held_);
    EXPECT_EQ(held(*local_).records.size(), 50u);
    EXPECT_EQ(values(*local_), local_values_);
    EXPECT_EQ(values(*remote_), remote_values_);
    EXPECT_EQ(inconsistencies(*local_), std::vector<std::string>());
    EXPECT_EQ(inconsistencies(*remote_), std::vector<std::string>());
  }

  lumerk::testing::ScopedManualClock clock_;
  Held<LocalRecordDetail> local_held_;
  Held<RemoteRecordDetail> remote_held_;
  std::map<SubkeyTableKey, SignedValueData> local_values_, remote_values_;
};

TEST_F(FlushCrashTest, ARestartLoadsWhatTheFlushWroteAndNothingAfter) {
  fill();
  run_routine();
  EXPECT_FALSE(logged(*local_));
  EXPECT_FALSE(logged(*remote_));
  capture();
  EXPECT_EQ(remote_values_.size(), 14u);  // two of the eight records were written at 0 twice
  change_after_flush();
  restart();
  expect_as_captured();
  EXPECT_TRUE(errors().empty());
}

TEST_F(FlushCrashTest, AFailedRunIsMadeGoodByTheNext) {
  fill();
  set_commit_fault_for_testing(CommitFaultForTesting{3, false});
  run_routine();
  set_commit_fault_for_testing(std::nullopt);
  EXPECT_EQ(errors().size(), 4u);  // each store: its commit's line and the flush's
  EXPECT_TRUE(logged(*local_));
  EXPECT_TRUE(logged(*remote_));
  run_routine();
  EXPECT_FALSE(logged(*local_));
  EXPECT_FALSE(logged(*remote_));
  capture();
  change_after_flush();
  restart();
  expect_as_captured();
}

// Four writers on 200 remote records beside a run of the routine every
// second, a quarter of the seconds failing every commit (the writers' and
// the run's); then a last run, a crash and the same checks. Sixty seconds
// (LUMERK_SOAK_SECONDS sets another length); run under the soak label.
TEST_F(FlushRecordStoresTaskTest, DISABLED_SoakWritersBesideTheRoutineAndFailingCommits) {
  int seconds = 60;
  if (const char* s = std::getenv("LUMERK_SOAK_SECONDS")) seconds = std::max(1, std::atoi(s));
  constexpr int kRecords = 200;
  for (int n = 1; n <= kRecords; ++n) ASSERT_EQ(text(create_remote(static_cast<uint8_t>(n))), "ok");
  run_routine();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::size_t writes = 0, failed_writes = 0, runs = 0, failed_runs = 0;
  run([&]() -> Awaitable<void> {
    auto writer = [&](unsigned seed) -> Awaitable<void> {
      std::mt19937 rng(seed);
      while (std::chrono::steady_clock::now() < deadline) {
        const auto n = static_cast<uint8_t>(1 + rng() % kRecords);
        const uint32_t subkey = rng() % 4;
        const bool defer_commit = rng() % 4 != 0;
        auto writing = remote_->set_subkey(record_key(n), subkey, val(rng() % 100000, 1 + rng() % 64, rng() & 0xff),
                                           WatchChangeMode::no_marking(), defer_commit);
        const APIResult<void> written = co_await std::move(writing);
        ++writes;
        if (!written) ++failed_writes;
        if (rng() % 2 == 0) co_await sleep(1);
      }
    };
    std::vector<MustJoinHandle<void>> writers;
    for (unsigned w = 0; w < 4; ++w) writers.push_back(spawn("writer", writer(71 + w)));
    std::mt19937 rng(7);
    while (std::chrono::steady_clock::now() < deadline) {
      // A failing second: the writers' own commits fail too, then the run's.
      const bool failing = rng() % 4 == 0;
      if (failing) set_commit_fault_for_testing(CommitFaultForTesting{std::nullopt, true});
      co_await sleep(1000);
      auto flushing = routine();
      EXPECT_TRUE((co_await std::move(flushing)).has_value());
      set_commit_fault_for_testing(std::nullopt);
      ++runs;
      if (failing) ++failed_runs;
    }
    for (auto& w : writers) co_await w.join();
  }());
  run_routine();
  EXPECT_FALSE(logged(*remote_));
  // Only the failed commits' lines and the flush's lines for them.
  for (const std::string& line : errors()) {
    if (line.starts_with("Error committing record index: ") ||
        line.starts_with("Error flushing remote record store during flush task: "))
      continue;
    ADD_FAILURE() << line.substr(0, 300);
  }
  EXPECT_GT(runs, 0u);
  EXPECT_GT(writes, 0u);
  std::cout << "soak: " << seconds << " s, " << writes << " writes (" << failed_writes << " failed), " << runs
            << " runs (" << failed_runs << " failing)\n";

  const Held<RemoteRecordDetail> before = held(*remote_);
  const auto before_values = values(*remote_);
  restart();
  const Held<RemoteRecordDetail> loaded = held(*remote_);
  EXPECT_EQ(loaded.total_storage_space, before.total_storage_space);
  EXPECT_EQ(loaded.records.size(), before.records.size());
  for (const auto& [key, record] : before.records) {
    auto it = loaded.records.find(key);
    if (it == loaded.records.end())
      ADD_FAILURE() << key.to_string() << " not loaded";
    else
      EXPECT_EQ(it->second, record) << record.debug_text() << "\nloaded: " << it->second.debug_text();
  }
  EXPECT_EQ(values(*remote_), before_values);
  EXPECT_EQ(inconsistencies(*remote_), std::vector<std::string>());
}

}  // namespace
}  // namespace lumerk::flush_record_stores_task_test
