// The routing table's tick in a real core with doubles of the controllers
// and of the save: nothing while not started, the tasks in their order with
// the kick only for queued buckets, the first error ending a tick with one
// error line, and the ordered stop of the tasks at shut-down.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lumerk_core/core_context/core_components.h"
#include "lumerk_core/lumerk_api/startup.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/manual_clock.h"
#include "lumerk_tools/testing/test_support.h"
#include "lumerk_tools/unbounded_queue.h"

namespace lumerk::routing_table_tick_test {
namespace {

class TickControllerDouble final : public DomainController {
 public:
  explicit TickControllerDouble(RoutingDomain d) : domain_(d) {}
  RoutingDomain routing_domain() const override { return domain_; }

 private:
  RoutingDomain domain_;
};

// What the parts saw, and how the save behaves.
struct TickLog {
  std::mutex mutex;
  std::vector<RoutingDomain> controller_ticks;  // under mutex
  std::atomic<bool> fail_flush{false};
  std::atomic<bool> hold_flush{false};
  std::atomic<bool> fail_controller{false};
  // One message per finished flush; a held flush waits for one on `release`.
  std::pair<UnboundedSender<int>, UnboundedReceiver<int>> flushed = unbounded_queue<int>();
  std::pair<UnboundedSender<int>, UnboundedReceiver<int>> release = unbounded_queue<int>();

  std::vector<RoutingDomain> take_controller_ticks() {
    std::lock_guard lock(mutex);
    return std::exchange(controller_ticks, {});
  }
};

RoutingTableParts tick_parts(std::shared_ptr<TickLog> log) {
  RoutingTableParts parts;
  parts.make_controller = [](RoutingDomain d) -> SharedDomainController {
    return std::make_shared<TickControllerDouble>(d);
  };
  // Keeps the routing domains' own controller parts out.
  parts.load_persisted_states = [](TableDB) -> Awaitable<void> { co_return; };
  parts.flush = [log](std::shared_ptr<RoutingTable>) -> Awaitable<Result<void, ErrorReport>> {
    if (log->hold_flush) (void)co_await log->release.second.recv();
    log->flushed.first.send(1);
    if (log->fail_flush) co_return err(ErrorReport("the save broke"));
    co_return Result<void, ErrorReport>{};
  };
  parts.tick_controller = [log](SharedDomainController c) -> Awaitable<Result<void, ErrorReport>> {
    {
      std::lock_guard lock(log->mutex);
      log->controller_ticks.push_back(c->routing_domain());
    }
    if (log->fail_controller) co_return err(ErrorReport("the controller broke"));
    co_return Result<void, ErrorReport>{};
  };
  return parts;
}

struct TableTick : ::testing::Test {
  testing::ScopedManualClock clock;
  // One worker: a routine a tick starts runs once the tick has ended (after
  // its health pass has let its snapshots go).
  Runtime rt{1};
  testing::TempDir dir;
  mutable log::ScopedCapture capture;
  std::shared_ptr<TickLog> log = std::make_shared<TickLog>();
  std::optional<LumerkAPI> api;
  std::shared_ptr<RoutingTable> table;

  void SetUp() override {
    LumerkConfig c = LumerkConfig::new_with_directories("lumerk_test", "org", "", dir.path(), dir.path());
    c.protected_store.always_use_insecure_storage = true;
    c.protected_store.allow_insecure_fallback = true;
    auto register_all = [log = log](const LumerkComponentRegistry& r) {
      r.register_component(
          [](const LumerkComponentRegistry& x) { return std::make_shared<ProtectedStoreComponent>(x); });
      r.register_component([](const LumerkComponentRegistry& x) { return std::make_shared<CryptoComponent>(x); });
      r.register_component([](const LumerkComponentRegistry& x) { return std::make_shared<TableStoreComponent>(x); });
      r.register_component([log](const LumerkComponentRegistry& x) {
        return std::make_shared<RoutingTableComponent>(x, std::make_shared<StartupLock>(), tick_parts(log));
      });
    };
    auto started = rt.block_on(api_startup_with_components(
        std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}), std::move(c), register_all));
    ASSERT_TRUE(started) << started.error().to_string();
    api.emplace(std::move(*started));
    table = registry_routing_table(api->core_context().value());
  }
  void TearDown() override {
    table.reset();
    if (api) rt.block_on(std::move(*api).shutdown());
  }

  Result<void, ErrorReport> tick() { return rt.block_on(table->tick()); }
  void wait_flush() { ASSERT_EQ(rt.block_on(log->flushed.second.recv()), 1); }
  std::size_t own_rolls() const {
    return table->with_self_transfer_stats(
        [](const TransferStatsAccounting& a, const TransferStatsDownUp&) { return a.rolling_transfers.size(); });
  }
  std::vector<std::string> rtab_lines() const {
    std::vector<std::string> out;
    for (const auto& r : capture->records())
      if (r.target == "rtab") out.push_back(r.message);
    return out;
  }
  std::size_t tick_error_lines() const {
    std::size_t n = 0;
    for (const auto& r : capture.sink().matching(log::Level::Error, kRoutingTableTasksTarget)) {
      EXPECT_EQ(r.field(kLogKeyField), nullptr);
      n += r.message.starts_with("Error in routing table tick: ");
    }
    return n;
  }
  // A bucket of depth 1 holding two entries, queued for a kick.
  std::vector<NodeId> overfull_bucket() const {
    const NodeId own_id = table->node_id(kCryptoKindLMK0);
    const std::vector<uint8_t> own(own_id.bytes().begin(), own_id.bytes().end());
    std::vector<NodeId> ids;
    for (uint8_t low : {1, 2}) {
      std::vector<uint8_t> b = own;
      b[1] ^= 0x80;  // bucket 8
      b[31] ^= low;
      ids.emplace_back(kCryptoKindLMK0, BareNodeId(b));
      const NodeId& id = ids.back();
      table->with_inner_mut([&](RoutingTableInner& inner) {
        SharedBucketEntry e = inner.bucket_mut(table->calculate_bucket_index(id).value()).add_new_entry(id.value());
        inner.insert_entry(e);
      });
      table->queue_bucket_kicks(NodeIdGroup::typed_group_from_value(id));
    }
    return ids;
  }
  std::size_t bucket8() const {
    return table->with_inner([](const RoutingTableInner& inner) {
      return inner.bucket(BucketIndex{kCryptoKindLMK0, 8}).entries().size();
    });
  }
};

TEST_F(TableTick, NothingIsTickedOrLoggedWhileTheTableIsNotStarted) {
  overfull_bucket();
  capture->clear();
  ASSERT_TRUE(tick());
  EXPECT_TRUE(log->take_controller_ticks().empty());
  EXPECT_EQ(own_rolls(), 0u);
  EXPECT_EQ(bucket8(), 2u);
  EXPECT_TRUE(rtab_lines().empty());

  ASSERT_TRUE(rt.block_on(table->startup()));
  ASSERT_TRUE(tick());
  wait_flush();
  EXPECT_EQ(log->take_controller_ticks(), (std::vector{RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}));
  rt.block_on(table->shutdown());

  capture->clear();
  const std::size_t rolls = own_rolls();
  clock->advance_us(60'000'000);
  ASSERT_TRUE(tick());
  EXPECT_TRUE(log->take_controller_ticks().empty());
  EXPECT_EQ(own_rolls(), rolls);
  EXPECT_TRUE(rtab_lines().empty());
}

TEST_F(TableTick, TheKickIsTickedOnlyWithBucketsQueued) {
  ASSERT_TRUE(rt.block_on(table->startup()));
  // No bucket queued: the kick task is not ticked, the controllers are.
  ASSERT_TRUE(tick());
  wait_flush();
  EXPECT_EQ(log->take_controller_ticks(), (std::vector{RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}));
  EXPECT_EQ(table->kick_queue_length(), 0u);

  // Within the same second a queued bucket is kicked at once: the task's
  // first tick is this one.
  overfull_bucket();
  ASSERT_TRUE(tick());
  ASSERT_TRUE(rt.block_on(table->kick_buckets_task().stop()));
  EXPECT_EQ(bucket8(), 1u);
  rt.block_on(table->shutdown());
}

TEST_F(TableTick, AFailedFlushIsOneErrorLineAndEndsThatTick) {
  log->fail_flush = true;
  ASSERT_TRUE(rt.block_on(table->startup()));
  ASSERT_TRUE(tick());  // starts the flush, which fails in the background
  wait_flush();
  log->take_controller_ticks();
  ASSERT_TRUE(rt.block_on(table->rolling_transfers_task().stop()));  // its first run has ended
  const std::size_t rolls = own_rolls();

  // The flush is due again: its tick reports the failed run and nothing
  // after it is ticked on this core tick, though the statistics are due.
  clock->advance_us(30'000'000);
  capture->clear();
  rt.block_on(run_routing_table_tick(api->core_context().value().downgrade()));
  EXPECT_EQ(tick_error_lines(), 1u);
  EXPECT_EQ(capture.sink().matching(log::Level::Error, kRoutingTableTasksTarget).at(0).message,
            "Error in routing table tick: " + ErrorReport("the save broke").to_string());
  EXPECT_TRUE(log->take_controller_ticks().empty());
  EXPECT_EQ(own_rolls(), rolls);
  wait_flush();  // the next run, started by that tick, fails as well

  // That run's failure is what the stop reports; the next tasks still stop.
  capture->clear();
  rt.block_on(table->shutdown());
  const std::vector<std::string> lines = rtab_lines();
  const auto at = [&](std::string_view line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  const auto warning = at("flush_task not stopped: " + ErrorReport("the save broke").to_string());
  ASSERT_LT(warning, static_cast<long>(lines.size()));
  EXPECT_LT(at("stopping flush task"), warning);
  EXPECT_LT(warning, at("stopping rolling transfers task"));
  EXPECT_LT(at("stopping rolling transfers task"), at("stopping update state stats task"));
  EXPECT_LT(at("stopping update state stats task"), at("stopping rolling answers task"));
  EXPECT_LT(at("stopping rolling answers task"), at("stopping kick buckets task"));
  EXPECT_LT(at("stopping kick buckets task"), at("stopping routing domain controller task"));
  EXPECT_LT(at("stopping routing domain controller task"), static_cast<long>(lines.size()));
}

TEST_F(TableTick, AFailedControllerTickEndsTheTickBeforeTheNextController) {
  log->fail_controller = true;
  ASSERT_TRUE(rt.block_on(table->startup()));
  capture->clear();
  rt.block_on(run_routing_table_tick(api->core_context().value().downgrade()));
  EXPECT_EQ(log->take_controller_ticks(), std::vector{RoutingDomain::LocalNetwork});
  EXPECT_EQ(tick_error_lines(), 1u);
  wait_flush();
  rt.block_on(table->shutdown());
}

TEST_F(TableTick, AShutDownDuringASlowFlushWaitsForItBeforeTheNextStop) {
  log->hold_flush = true;
  ASSERT_TRUE(rt.block_on(table->startup()));
  ASSERT_TRUE(tick());  // the flush starts and waits for its release
  capture->clear();
  MustJoinHandle<void> stopping = spawn_on(rt.executor(), "shutdown", table->shutdown());
  // The stop of the flush task waits for the held save.
  const auto logged = [&](std::string_view line) {
    const std::vector<std::string> lines = rtab_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  while (!logged("stopping flush task")) std::this_thread::yield();
  EXPECT_FALSE(logged("stopping rolling transfers task"));
  EXPECT_TRUE(table->flush_task().is_running());
  log->hold_flush = false;  // the terminate's own save goes through
  log->release.first.send(1);
  rt.block_on(stopping.join());
  wait_flush();
  EXPECT_TRUE(logged("stopping rolling transfers task"));
  EXPECT_FALSE(table->startup_lock()->is_started());
}

}  // namespace
}  // namespace lumerk::routing_table_tick_test
