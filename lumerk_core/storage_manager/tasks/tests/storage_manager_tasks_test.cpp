// The storage manager's periodic work and its end, over real storage
// components in a temporary folder on the manual clock: the order in which
// a tick pass ticks the nine tasks, the tick-lag re-inspection, the
// background gate, the inbound expiry routines, the metadata save with its
// restore on the next start-up, and the shut-down.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "lumerk_core/storage_manager/local_record_store_interface/tests/local_store_fixture.h"
#include "lumerk_core/storage_manager/metadata/storage_metadata_json.h"

namespace lumerk::storage_manager_tasks_test {
namespace {

using namespace local_store_testing;
namespace fs = std::filesystem;

// Which task routines were started, in order; a routine starts when its
// task's tick starts a run, so the order is the order of the ticks.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> started;
  std::size_t started_count = 0;
  std::size_t finished = 0;
  std::set<std::string> failing;

  void clear() {
    std::lock_guard lock(mutex);
    started.clear();
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(started, {});
  }
};

StorageManagerRoutineMaker recording(std::shared_ptr<Recorder> recorder, std::string name) {
  return [recorder, name](WeakLumerkComponentRegistry) -> StorageManagerTask::Routine {
    return [recorder, name](StopToken, Timestamp, Timestamp) -> Awaitable<StorageManagerTask::RunResult> {
      bool fails = false;
      {
        std::lock_guard lock(recorder->mutex);
        recorder->started.push_back(name);
        ++recorder->started_count;
        fails = recorder->failing.contains(name);
      }
      return [](std::shared_ptr<Recorder> r, bool fail, std::string n) -> Awaitable<StorageManagerTask::RunResult> {
        {
          std::lock_guard lock(r->mutex);
          ++r->finished;
        }
        if (fail) co_return err(ErrorReport("injected failure of " + n));
        co_return StorageManagerTask::RunResult{};
      }(recorder, fails, name);
    };
  };
}

StorageManagerTaskRoutines recording_routines(const std::shared_ptr<Recorder>& r) {
  return StorageManagerTaskRoutines{recording(r, "flush_record_stores_task"),
                                    recording(r, "save_metadata_task"),
                                    recording(r, "offline_subkey_writes_task"),
                                    recording(r, "send_value_changes_task"),
                                    recording(r, "check_outbound_watches_task"),
                                    recording(r, "check_inbound_watches_task"),
                                    recording(r, "check_outbound_transactions_task"),
                                    recording(r, "check_inbound_transactions_task"),
                                    recording(r, "rehydrate_records_task")};
}

const std::vector<std::string> kOfflineOrder = {"flush_record_stores_task", "save_metadata_task",
                                                "check_inbound_watches_task", "check_inbound_transactions_task"};

// Another connection's write lock on a table's file: reads go on, commits
// fail once SQLite's busy time-out has passed.
class WriteLock {
 public:
  explicit WriteLock(const fs::path& file) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

// A storage manager made with `routines` (the built-in ones when none),
// started over the fixture's stores, on the manual clock.
class TasksTest : public LocalStoreFixture {
 protected:
  TasksTest() : LocalStoreFixture(true) {}

  // Replaces the fixture's storage manager by one made with `routines`,
  // not started.
  void remake(StorageManagerTaskRoutines routines) {
    run(sm().terminate());
    registry_.emplace(LumerkComponentRegistry::create(
        LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                             std::make_shared<const LumerkConfig>(tstest::test_config(dir_.path()))}));
    std::shared_ptr<Crypto> crypto = core_->registry()->components->lookup<Crypto>();
    registry_->register_component([crypto](const LumerkComponentRegistry& r) {
      return std::make_shared<lumerk::testing::ComponentSlot<Crypto>>(r, crypto, "Crypto");
    });
    record_test::serve_table_store(*registry_, core_->tstore());
    registry_->register_component(
        [routines](const LumerkComponentRegistry& r) { return std::make_shared<StorageManager>(r, routines); });
  }
  void start() {
    auto started = run(sm().init());
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
  }
  void set_online(bool online) {
    sm().on_routing_domain_ready(RoutingDomainReadyEvent{RoutingDomain::PublicInternet, online, online});
  }
  // A pass once every task is due again.
  void pass(std::optional<TimestampDuration> lag = std::nullopt) {
    (*clock_)->advance_us(31'000'000);
    run(sm().on_tick(lag));
  }
  // Until every run the recorder saw start has ended.
  void settle(Recorder& r) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard lock(r.mutex);
        if (r.finished == r.started_count) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), limit);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The run's task ends just after its body.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  TableDB metadata_db() {
    return *sm().with_inner([](const StorageManagerInner& inner) { return inner.metadata_db; });
  }
  std::optional<std::string> stored(const TableDB& db, std::string_view key) {
    auto loaded =
        run(db.load(StorageManager::kMetadataColumn, {reinterpret_cast<const uint8_t*>(key.data()), key.size()}));
    EXPECT_TRUE(loaded.has_value());
    if (!loaded || !*loaded) return std::nullopt;
    return std::string((*loaded)->begin(), (*loaded)->end());
  }
  fs::path table_file(const TableDB& db) {
    return fs::path(registry_->config()->table_store.directory) / db.unlocked_inner()->table;
  }
  std::vector<std::string> all_lines(std::string_view facility = "stor") {
    std::vector<std::string> out;
    for (const log::Record& r : logs_->records())
      if (r.target == facility) out.push_back(r.message);
    return out;
  }
};

// --- the tick hook ------------------------------------------------------------

TEST_F(TasksTest, APassTicksTheTasksInTheirOrderAndSkipsTheNetworkFacingOnesOffline) {
  auto recorder = std::make_shared<Recorder>();
  logs_->clear();
  remake(recording_routines(recorder));
  // The routines are installed in their own order, one line each.
  std::vector<std::string> installed;
  for (const std::string& line : lines(log::Level::Debug, "starting "))
    if (line.ends_with(" task")) installed.push_back(line);
  EXPECT_EQ(installed,
            (std::vector<std::string>{"starting flush record stores task", "starting save metadata task",
                                      "starting offline subkey writes task", "starting send value changes task",
                                      "starting check outbound watches task", "starting check inbound watches task",
                                      "starting check outbound transactions task",
                                      "starting check inbound transactions task", "starting rehydrate records task"}));
  start();
  struct Case {
    std::string name;
    bool online;
    bool offline_writes;
    bool rehydration;
    bool gate_open;
    std::vector<std::string> ticked;
  };
  const std::vector<std::string> online_tail = {"check_outbound_watches_task", "check_outbound_transactions_task"};
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"offline, nothing queued", false, false, false, true, kOfflineOrder},
      {"offline, writes and rehydration queued", false, true, true, true, kOfflineOrder},
      {"online, nothing queued", true, false, false, true,
       join(join(kOfflineOrder, online_tail), {"send_value_changes_task"})},
      {"online, writes queued", true, true, false, true,
       join(join(kOfflineOrder, online_tail), {"offline_subkey_writes_task", "send_value_changes_task"})},
      {"online, rehydration requested, gate open", true, false, true, true,
       join(join(kOfflineOrder, online_tail), {"rehydrate_records_task", "send_value_changes_task"})},
      {"online, rehydration requested, gate closed", true, false, true, false,
       join(join(kOfflineOrder, online_tail), {"send_value_changes_task"})},
      {"online, everything", true, true, true, true,
       join(join(kOfflineOrder, online_tail),
            {"offline_subkey_writes_task", "rehydrate_records_task", "send_value_changes_task"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_online(c.online);
    sm().with_inner([&](StorageManagerInner& inner) {
      inner.offline_subkey_writes.clear();
      inner.rehydration_requests.clear();
    });
    if (c.offline_writes) sm().add_offline_subkey_write(okey(1), 0, SafetySelection::unsafe());
    if (c.rehydration) sm().add_rehydration_request(okey(2), subkeys({0}), 1);
    (*clock_)->advance_us(31'000'000);
    if (!c.gate_open) sm().note_foreground_activity();
    run(sm().on_tick(std::nullopt));
    settle(*recorder);
    EXPECT_EQ(recorder->taken(), c.ticked);
  }
  // No failure was logged on the way.
  EXPECT_TRUE(lines(log::Level::Error).empty());
}

TEST_F(TasksTest, AFailedRunIsLoggedAndTheRestOfThePassStillTicks) {
  auto recorder = std::make_shared<Recorder>();
  recorder->failing = {"save_metadata_task", "check_outbound_watches_task"};
  remake(recording_routines(recorder));
  start();
  set_online(true);
  sm().add_offline_subkey_write(okey(1), 0, SafetySelection::unsafe());
  const std::vector<std::string> all = {"flush_record_stores_task",    "save_metadata_task",
                                        "check_inbound_watches_task",  "check_inbound_transactions_task",
                                        "check_outbound_watches_task", "check_outbound_transactions_task",
                                        "offline_subkey_writes_task",  "send_value_changes_task"};
  pass();
  settle(*recorder);
  EXPECT_EQ(recorder->taken(), all);
  // The failures reach the hook from the next due ticks of their tasks;
  // the pass goes on past each of them.
  pass();
  settle(*recorder);
  EXPECT_EQ(recorder->taken(), all);
  EXPECT_EQ(lines(log::Level::Error), (std::vector<std::string>{"injected failure of save_metadata_task",
                                                                "injected failure of check_outbound_watches_task"}));
}

TEST_F(TasksTest, APassBeforeStartUpOrOnceShutDownHasBegunTicksNothing) {
  auto recorder = std::make_shared<Recorder>();
  remake(recording_routines(recorder));
  set_online(true);
  pass();
  EXPECT_TRUE(recorder->taken().empty());

  start();
  // An operation inside holds the start-up lock: the shut-down closes the
  // lock at once and waits for it to leave.
  std::optional<StartupLockEnterGuard> operation(*sm().startup_lock().enter());
  auto shutting = asio::co_spawn(rt_.executor(), sm().shutdown(), asio::use_future);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sm().startup_lock().stop_token()) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pass();
  EXPECT_TRUE(recorder->taken().empty());
  EXPECT_EQ(shutting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  operation.reset();
  ASSERT_EQ(shutting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  shutting.get();
  pass();
  EXPECT_TRUE(recorder->taken().empty());
  start();  // for the fixture's own shut-down
}

TEST_F(TasksTest, ALongTickLagAsksForOneWatchReinspectionPerThirtySeconds) {
  auto recorder = std::make_shared<Recorder>();
  remake(recording_routines(recorder));
  start();
  auto lag_pass = [&](TimestampDuration lag) {
    run(sm().on_tick(lag));
    settle(*recorder);
    return sm().last_watch_reinspection_ts();
  };
  set_online(false);
  EXPECT_EQ(lag_pass(10'000'000), 0u);  // offline: nothing
  set_online(true);
  EXPECT_EQ(lag_pass(2'000'000), 0u);
  const Timestamp first = lag_pass(2'000'001);
  EXPECT_EQ(first, monotonic_timestamp());
  (*clock_)->advance_us(10'000'000);
  EXPECT_EQ(lag_pass(5'000'000), first);  // within 30 s of the last one
  (*clock_)->advance_us(19'999'999);
  EXPECT_EQ(lag_pass(5'000'000), first);
  (*clock_)->advance_us(1);
  EXPECT_EQ(lag_pass(5'000'000), monotonic_timestamp());
}

TEST_F(TasksTest, TheBackgroundGateWaitsFiveSecondsAndForForegroundTransactions) {
  EXPECT_TRUE(sm().foreground_is_idle());
  sm().note_foreground_activity();
  EXPECT_FALSE(sm().foreground_is_idle());
  (*clock_)->advance_us(4'999'999);
  EXPECT_FALSE(sm().foreground_is_idle());
  (*clock_)->advance_us(1);
  EXPECT_TRUE(sm().foreground_is_idle());

  auto open = [&](uint8_t fill, OutboundTransactionKind kind) {
    return sm().with_inner([&](StorageManagerInner& inner) {
      std::vector<OutboundTransactionRecordParams> records{
          OutboundTransactionRecordParams{full_key(fill), signer_of(3), 1, 1, SafetySelection::unsafe(), nullptr}};
      return inner.outbound_transaction_manager.new_transaction(std::move(records), kind).value();
    });
  };
  auto drop = [&](OutboundTransactionHandle handle) {
    std::optional<OutboundTransactionState> gone = sm().with_inner(
        [&](StorageManagerInner& inner) { return inner.outbound_transaction_manager.drop_transaction(handle); });
    EXPECT_TRUE(gone.has_value());
  };
  const OutboundTransactionHandle background = open(1, OutboundTransactionKind::Background);
  EXPECT_TRUE(sm().foreground_is_idle());
  const OutboundTransactionHandle foreground = open(2, OutboundTransactionKind::Foreground);
  EXPECT_FALSE(sm().foreground_is_idle());
  drop(foreground);
  EXPECT_TRUE(sm().foreground_is_idle());
  drop(background);
}

TEST_F(TasksTest, TheInboundExpiryRoutinesNeedOnlyTheRemoteStore) {
  remake({});
  // Not started: no stores, nothing to do.
  EXPECT_TRUE(run(sm().check_inbound_watches_task(StopToken(), 0, 0)).has_value());
  EXPECT_TRUE(run(sm().check_inbound_transactions_task(StopToken(), 0, 0)).has_value());
  start();
  EXPECT_TRUE(run(sm().check_inbound_watches_task(StopToken(), 0, 0)).has_value());
  EXPECT_TRUE(run(sm().check_inbound_transactions_task(StopToken(), 0, 0)).has_value());
}

// --- the metadata save --------------------------------------------------------

TEST_F(TasksTest, AnEmptyStateIsSavedAsEmptyForms) {
  ASSERT_TRUE(run(sm().save_metadata()).has_value());
  const TableDB db = metadata_db();
  EXPECT_EQ(stored(db, "offline_subkey_writes"), "{}");
  EXPECT_EQ(stored(db, "outbound_watch_manager"), R"({"per_node_states":[]})");
  EXPECT_EQ(stored(db, "rehydration_requests"), "{}");
  EXPECT_EQ(stored(db, "descriptor_cache"), "[]");
}

TEST_F(TasksTest, ASaveWritesTheQueueInItsOrderAndChangesNothingInMemory) {
  sm().add_offline_subkey_write(okey(9), 1, SafetySelection::unsafe());
  sm().add_offline_subkey_write(okey(2), 3, SafetySelection::unsafe());
  sm().add_rehydration_request(okey(4), subkeys({0, 1}), 2);
  sm().descriptor_cache().insert(DescriptorCacheKey{okey(5), record_test::node(6)});
  sm().descriptor_cache().insert(DescriptorCacheKey{okey(7), record_test::node(8)});
  const OfflineSubkeyWriteMap queue_before = queue();
  const auto requests_before =
      sm().with_inner([](const StorageManagerInner& inner) { return inner.rehydration_requests; });
  const DescriptorCacheList cache_before = sm().descriptor_cache().keys();

  ASSERT_TRUE(run(sm().save_metadata()).has_value());
  const std::string offline = *stored(metadata_db(), "offline_subkey_writes");
  const std::size_t first = offline.find(okey(9).to_string());
  const std::size_t second = offline.find(okey(2).to_string());
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(offline, *storage_metadata_offline_writes_to_json(queue_before));

  EXPECT_EQ(queue(), queue_before);
  EXPECT_EQ(sm().with_inner([](const StorageManagerInner& inner) { return inner.rehydration_requests; }),
            requests_before);
  EXPECT_EQ(sm().descriptor_cache().keys(), cache_before);

  // A restart from the same tables restores the queue, the requests and
  // the cache's order.
  run(sm().terminate());
  start();
  EXPECT_EQ(queue(), queue_before);
  EXPECT_EQ(sm().with_inner([](const StorageManagerInner& inner) { return inner.rehydration_requests; }),
            requests_before);
  EXPECT_EQ(sm().descriptor_cache().keys(), cache_before);
}

TEST_F(TasksTest, AFailedCommitKeepsThePreviousSave) {
  sm().add_offline_subkey_write(okey(1), 0, SafetySelection::unsafe());
  ASSERT_TRUE(run(sm().save_metadata()).has_value());
  const TableDB db = metadata_db();
  const std::optional<std::string> before = stored(db, "offline_subkey_writes");
  sm().add_offline_subkey_write(okey(2), 0, SafetySelection::unsafe());
  sm().descriptor_cache().insert(DescriptorCacheKey{okey(5), record_test::node(6)});
  {
    WriteLock lock(table_file(db));
    auto saved = run(sm().save_metadata());
    ASSERT_FALSE(saved.has_value());
    // Its text leads with the context; the table store's error follows.
    EXPECT_EQ(saved.error().message(), "failed to commit");
  }
  EXPECT_EQ(stored(db, "offline_subkey_writes"), before);
  EXPECT_EQ(stored(db, "descriptor_cache"), "[]");
  EXPECT_EQ(queue().size(), 2u);  // still queued for the next save
}

TEST_F(TasksTest, WithoutAMetadataTableASaveWritesNothing) {
  sm().add_offline_subkey_write(okey(1), 0, SafetySelection::unsafe());
  remake({});  // the last manager's shut-down saved its queue
  const TableDB db = *run(core_->tstore().open(std::string(StorageManager::kMetadataTable), 1));
  const std::optional<std::string> before = stored(db, "offline_subkey_writes");
  ASSERT_NE(before, "{}");
  ASSERT_TRUE(run(sm().save_metadata()).has_value());
  EXPECT_EQ(stored(db, "offline_subkey_writes"), before);
  start();
}

// --- the shut-down ------------------------------------------------------------

TEST_F(TasksTest, ACleanShutDownLogsItsOwnLinesInOrder) {
  logs_->clear();
  run(sm().shutdown());
  const std::vector<std::string> expected = {"starting storage manager shutdown",
                                             "stopping check inbound transactions task",
                                             "stopping check outbound transactions task",
                                             "stopping check inbound watches task",
                                             "stopping check outbound watches task",
                                             "stopping send value changes task",
                                             "stopping flush record stores task",
                                             "stopping offline subkey writes task",
                                             "stopping save metadata task",
                                             "stopping record rehydration task",
                                             "Transaction keepalive processor stopped. 0 deadlines remaining.",
                                             "finished storage manager shutdown"};
  EXPECT_EQ(all_lines(), expected);
  EXPECT_FALSE(sm().local_record_store());
  EXPECT_FALSE(sm().remote_record_store());
  EXPECT_FALSE(sm().with_inner([](const StorageManagerInner& inner) { return inner.metadata_db.has_value(); }));
  start();
}

TEST_F(TasksTest, AFailedTaskStopWarnsOnceAndTheOthersStillStop) {
  auto recorder = std::make_shared<Recorder>();
  recorder->failing = {"check_outbound_watches_task"};
  remake(recording_routines(recorder));
  start();
  set_online(true);
  pass();
  settle(*recorder);
  logs_->clear();
  run(sm().shutdown());
  EXPECT_EQ(lines(log::Level::Warn),
            (std::vector<std::string>{"check_outbound_watches_task not stopped: injected failure of "
                                      "check_outbound_watches_task"}));
  const std::vector<std::string> debug = lines(log::Level::Debug, "stopping ");
  EXPECT_EQ(debug.size(), 9u);
  EXPECT_EQ(lines(log::Level::Debug, "finished storage manager shutdown").size(), 1u);
  start();
}

TEST_F(TasksTest, ShutDownCommitsTheStoresAndSavesTheQueue) {
  add_record(3);  // only in the store's change log so far
  sm().add_offline_subkey_write(okey(3), 2, SafetySelection::unsafe());
  run(sm().shutdown());
  start();
  EXPECT_TRUE(store().has_record(okey(3)));
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_TRUE(queue().contains(okey(3)));
}

TEST_F(TasksTest, AFailedFinalSaveIsLoggedAndTheShutDownCompletes) {
  ASSERT_TRUE(run(sm().save_metadata()).has_value());
  const TableDB db = metadata_db();
  sm().add_offline_subkey_write(okey(1), 0, SafetySelection::unsafe());
  {
    WriteLock lock(table_file(db));
    run(sm().shutdown());
  }
  const std::vector<std::string> failed = lines(log::Level::Error, "termination metadata save failed: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with("termination metadata save failed: failed to commit: ")) << failed[0];
  EXPECT_EQ(lines(log::Level::Debug, "finished storage manager shutdown").size(), 1u);
  EXPECT_EQ(stored(db, "offline_subkey_writes"), "{}");
  start();
}

TEST_F(TasksTest, ASecondShutDownIsABrokenInvariant) {
  run(sm().shutdown());
  logs_->clear();
  EXPECT_THROW(run(sm().shutdown()), FatalFault);
  const auto errors = logs_->matching(log::Level::Error);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().message.find("should be started up"), std::string::npos);
  start();
}

}  // namespace
}  // namespace lumerk::storage_manager_tasks_test
