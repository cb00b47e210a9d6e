// The flush and cleanup tasks, the tick that drives them and the duration
// reports of slow waits. Tests here set the process clock: each runs in a
// process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lumerk_core/logging/duration_recorder.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::tasks_test {
namespace {

using namespace tstest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

struct TestTick {};

Awaitable<bool> start_bus(std::shared_ptr<EventBus> bus) { co_return bus->startup().has_value(); }
Awaitable<void> stop_bus(std::shared_ptr<EventBus> bus) { co_await bus->shutdown(); }

Awaitable<int> sleep_then_seven(uint32_t ms) {
  co_await lumerk::sleep(ms);
  co_return 7;
}

Awaitable<int> timed_sleep(uint32_t ms, DurationLimitLog log) {
  auto op = sleep_then_seven(ms);
  co_return co_await with_duration_limit(std::move(op), 1'000'000, std::move(log));
}

class TasksTest : public ::testing::Test {
 protected:
  // The name map as stored right now, read over a connection of its own.
  std::unordered_map<std::string, std::string> stored_names() {
    auto db = KeyValueDatabase::open((fs::path(config_.table_store.directory) / "__lumerk_all_tables").string(),
                                     KeyValueDatabase::config_with_columns({}, 1));
    if (!db) return {};
    auto v = rt_.block_on(db->get(0, b("all_table_names")));
    if (!v || !*v) return {};
    return parse_name_map(**v).value_or(std::unordered_map<std::string, std::string>{});
  }
  // Waits (up to five seconds) until the stored map names `table`.
  bool stored_eventually(const std::string& table) {
    for (int i = 0; i < 500; ++i) {
      if (stored_names().contains(table)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Runtime rt_{2, 2};
  testing::TempDir dir_;
  LumerkConfig config_ = test_config(dir_.path());
};

TEST_F(TasksTest, FlushRunsOncePerMinuteWhileStarted) {
  testing::ScopedManualClock clock;
  Core core(rt_, config_);
  auto& ts = core.tstore();
  rt_.block_on(ts.tick());  // not started: runs nothing, so the first run is still due
  ASSERT_TRUE(core.start());

  ASSERT_TRUE(ts.name_get_or_create("first").has_value());  // in memory only
  rt_.block_on(ts.tick());
  EXPECT_TRUE(stored_eventually("first"));

  ASSERT_TRUE(ts.name_get_or_create("second").has_value());
  clock->advance_us(59'000'000);
  rt_.block_on(ts.tick());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stored_names().contains("second"));
  clock->advance_us(1'000'000);
  rt_.block_on(ts.tick());
  EXPECT_TRUE(stored_eventually("second"));

  core.stop();
  ASSERT_TRUE(ts.name_get_or_create("late").has_value());
  clock->advance_us(60'000'000);
  rt_.block_on(ts.tick());  // shut down: nothing runs
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stored_names().contains("late"));
}

TEST_F(TasksTest, TickEventsDriveTheStoreUntilPreTerminate) {
  auto bus = std::make_shared<EventBus>();
  ASSERT_TRUE(rt_.block_on(start_bus(bus)));
  Core core(rt_, config_, TickEvents::on<TestTick>(bus));
  ASSERT_TRUE(core.start());  // post_init subscribes
  ASSERT_TRUE(core.tstore().name_get_or_create("ticked").has_value());
  ASSERT_TRUE(bus->post(TestTick{}));
  EXPECT_TRUE(stored_eventually("ticked"));
  rt_.block_on(core.tstore().pre_terminate());
  core.stop();
  rt_.block_on(stop_bus(bus));
}

TEST_F(TasksTest, CleanupCheckpointsLiveTablesOnly) {
  Core core(rt_, config_);
  ASSERT_TRUE(core.start());
  log::ScopedCapture capture;
  rt_.block_on(core.tstore().cleanup_tables());  // nothing open: nothing done, nothing logged
  EXPECT_THAT(capture->records(), IsEmpty());

  auto t = core.open("t", 1);
  ASSERT_TRUE(t);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(rt_.block_on(t->store(0, b("k" + std::to_string(i)), ByteBuffer(1000, 1))));
  const fs::path wal = core.table_dir() / (t->table_name() + "-wal");
  ASSERT_GT(fs::file_size(wal), 0u);
  rt_.block_on(core.tstore().cleanup_tables());
  EXPECT_EQ(fs::file_size(wal), 0u);
  EXPECT_TRUE(messages(capture.sink(), log::Level::Error).empty());
}

TEST(DurationLimit, SlowWaitsAreReportedNotCut) {
  Runtime rt{1, 1};
  for (uint32_t ms : {1500u, 200u}) {
    SCOPED_TRACE(ms);
    std::vector<std::string> lines;
    std::mutex m;
    auto log_line = [&](const std::string& s) {
      std::lock_guard lock(m);
      lines.push_back(s);
    };
    EXPECT_EQ(rt.block_on(timed_sleep(ms, log_line)), 7);  // the wait ran to its end
    if (ms < 1000) {
      EXPECT_THAT(lines, IsEmpty());
      continue;
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Duration limit exceeded: 1.000s");
    EXPECT_THAT(lines[1], StartsWith("Excessive duration: 1."));
  }
}

}  // namespace
}  // namespace lumerk::tasks_test
