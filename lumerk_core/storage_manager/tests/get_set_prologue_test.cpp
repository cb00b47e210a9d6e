// The admission of network value operations: the weights of the
// estimates, the concurrency limit of a storage manager built from its
// configuration, what dropping and abandoning an admission give back, the
// fixed order of the three parts under contention, and the raising of the
// byte budgets from the node's transfer statistics.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"
#include "lumerk_core/storage_manager/get_set_prologue.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::get_set_prologue_test {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kSubkey = 32768;

// Lets the other tasks of a one-thread runtime run until they are suspended.
Awaitable<void> settle() {
  for (int i = 0; i < 20; ++i) co_await yield_now();
}

// A storage manager over the Crypto component alone (it is not started:
// the admission needs nothing of the start-up).
struct Manager {
  explicit Manager(uint32_t max_concurrent_operations)
      : registry(LumerkComponentRegistry::create(
            LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                                 std::make_shared<const LumerkConfig>(config(max_concurrent_operations))})) {
    registry.register_component([](const LumerkComponentRegistry& r) {
      return std::make_shared<lumerk::testing::ComponentSlot<Crypto>>(
          r, Crypto::create_registered(r.component_directory()), "Crypto");
    });
    sm = std::make_shared<StorageManager>(registry);
  }
  static LumerkConfig config(uint32_t max_concurrent_operations) {
    LumerkConfig c;
    c.program_name = "admission";
    c.network.dht.max_concurrent_operations = max_concurrent_operations;
    return c;
  }

  LumerkComponentRegistry registry;
  std::shared_ptr<StorageManager> sm;
};

TEST(GetSetPrologue, Weights) {
  struct Case {
    uint64_t estimate;
    uint32_t timeout_ms;
    uint64_t weight;
  } cases[] = {
      {5 * kSubkey, 5000, 32768},  // a get with the defaults
      {5000, 5000, 1000},
      {5000, 1999, 5000},  // under 2 s: divisor 1
      {5000, 0, 5000},
      {0, 5000, 1},
      {4, 5000, 1},
      {kMax, 5000, kMax / 5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(get_set_weight(c.estimate, c.timeout_ms), c.weight) << c.estimate << " over " << c.timeout_ms;

  // A set's estimate: value length × fanout, saturating.
  EXPECT_EQ(estimated_bytes(1000, 6), 6000u);
  EXPECT_EQ(estimated_bytes(kMax / 2, 6), kMax);
  EXPECT_EQ(get_set_weight(estimated_bytes(kMax / 2, 6), 5000), kMax / 5);

  EXPECT_EQ(get_set_limit_permits(0), 1u);
  EXPECT_EQ(get_set_limit_permits(16), 16u);
}

TEST(GetSetPrologue, AdmissionTakesItsPartsAndGivesThemBackWhenDropped) {
  Runtime rt{1};
  Manager m(16);
  const StorageManager& sm = *m.sm;
  EXPECT_EQ(sm.get_set_limit().available_permits(), 16u);
  EXPECT_EQ(sm.upload_budget().max(), kMax);
  EXPECT_EQ(sm.download_budget().max(), kMax);
  struct Case {
    const char* name;
    std::optional<uint64_t> upload, download;
    uint64_t upload_units, download_units;
  } cases[] = {
      {"get with the defaults", std::nullopt, 5 * kSubkey, 0, 32768},
      {"set of 1000 bytes to 6 nodes", 6000, std::nullopt, 1200, 0},
      {"both", 6000, 5 * kSubkey, 1200, 32768},
      {"neither", std::nullopt, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      GetSetAdmission a = rt.block_on(sm.get_set_prologue(c.upload, c.download));
      EXPECT_EQ(a.upload.has_value(), c.upload.has_value());
      EXPECT_EQ(a.download.has_value(), c.download.has_value());
      EXPECT_EQ(sm.get_set_limit().available_permits(), 15u);
      EXPECT_EQ(sm.upload_budget().used(), c.upload_units);
      EXPECT_EQ(sm.download_budget().used(), c.download_units);
    }
    EXPECT_EQ(sm.get_set_limit().available_permits(), 16u);
    EXPECT_EQ(sm.upload_budget().used(), 0u);
    EXPECT_EQ(sm.download_budget().used(), 0u);
  }
}

TEST(GetSetPrologue, ZeroConcurrentOperationsAdmitsOneAtATime) {
  Runtime rt{1};
  Manager m(0);
  std::shared_ptr<StorageManager> sm = m.sm;
  rt.block_on([](std::shared_ptr<StorageManager> sm) -> Awaitable<void> {
    EXPECT_EQ(sm->get_set_limit().available_permits(), 1u);
    std::optional<GetSetAdmission> first = co_await sm->get_set_prologue(100, 5 * kSubkey);
    auto second = spawn("second admission", [](std::shared_ptr<StorageManager> sm) -> Awaitable<uint64_t> {
      GetSetAdmission a = co_await sm->get_set_prologue(std::nullopt, 5 * kSubkey);
      co_return a.download->units();
    }(sm));
    // A third one gives up while it waits for the limit: it took nothing.
    auto abandoned = co_await timeout(20, sm->get_set_prologue(100, 100));
    EXPECT_FALSE(abandoned.has_value());
    co_await settle();
    EXPECT_FALSE(second.is_finished());
    EXPECT_EQ(sm->upload_budget().used(), 20u);
    first.reset();
    EXPECT_EQ(co_await second.join(), 32768u);
    EXPECT_EQ(sm->get_set_limit().available_permits(), 1u);
    EXPECT_EQ(sm->upload_budget().used(), 0u);
    EXPECT_EQ(sm->download_budget().used(), 0u);
  }(sm));
}

TEST(GetSetPrologue, AnAbandonedWaitOnABudgetGivesBackWhatItTook) {
  Runtime rt{1};
  rt.block_on([]() -> Awaitable<void> {
    AsyncSemaphore limit(2);
    AsyncWeightedSemaphore upload(10), download(10);
    for (bool on_upload : {true, false}) {
      SCOPED_TRACE(on_upload ? "waiting on upload" : "waiting on download");
      // 8 of 10 units held elsewhere; the admission asks for 4 (20 bytes
      // over 5 s) and waits at that budget.
      auto held = (on_upload ? upload : download).try_acquire(8);
      auto r = co_await timeout(20, take_get_set_admission(limit, upload, download, 5000, 20, 20));
      EXPECT_FALSE(r.has_value());
      EXPECT_EQ(limit.available_permits(), 2u);
      EXPECT_EQ(upload.used(), on_upload ? 8u : 0u);
      EXPECT_EQ(download.used(), on_upload ? 0u : 8u);
      // Freed units let a waiting admission through.
      auto waiter = spawn("admission", take_get_set_admission(limit, upload, download, 5000, 20, 20));
      co_await settle();
      EXPECT_FALSE(waiter.is_finished());
      held.reset();
      GetSetAdmission a = co_await waiter.join();
      EXPECT_EQ(a.upload->units(), 4u);
      EXPECT_EQ(a.download->units(), 4u);
    }
    EXPECT_EQ(upload.used(), 0u);
    EXPECT_EQ(download.used(), 0u);
  }());
}

// Two tasks take admissions with both estimates against budgets that fit
// one admission at a time: with the parts always taken in the same order
// they never wait on each other in a cycle.
TEST(GetSetPrologue, ContendedAdmissionsNeverDeadlock) {
  Runtime rt{4};
  AsyncSemaphore limit(2);
  AsyncWeightedSemaphore upload(6), download(6);
  std::atomic<int> inside{0};
  auto worker = [](AsyncSemaphore limit, AsyncWeightedSemaphore upload, AsyncWeightedSemaphore download,
                   std::atomic<int>* inside) -> Awaitable<void> {
    for (int i = 0; i < 2000; ++i) {
      GetSetAdmission a = co_await take_get_set_admission(limit, upload, download, 5000, 20, 20);
      EXPECT_EQ(inside->fetch_add(1), 0);  // 4 + 4 units of 6: one at a time
      if (i % 3 == 0) co_await yield_now();
      inside->fetch_sub(1);
    }
  };
  auto r = rt.block_on(timeout(30'000,
                               [](auto worker, AsyncSemaphore limit, AsyncWeightedSemaphore upload,
                                  AsyncWeightedSemaphore download, std::atomic<int>* inside) -> Awaitable<void> {
                                 auto a = spawn("worker a", worker(limit, upload, download, inside));
                                 auto b = spawn("worker b", worker(limit, upload, download, inside));
                                 co_await a.join();
                                 co_await b.join();
                               }(worker, limit, upload, download, &inside)));
  EXPECT_TRUE(r.has_value()) << "admissions deadlocked";
  EXPECT_EQ(limit.available_permits(), 2u);
  EXPECT_EQ(upload.used(), 0u);
  EXPECT_EQ(download.used(), 0u);
}

TEST(GetSetPrologue, BudgetsRiseWithThePeakRatesAndNeverFall) {
  struct Case {
    uint64_t rate;
    uint32_t timeout_ms;
    uint64_t bytes;
  } cases[] = {
      {300'000, 5000, 499'999},
      {300'000, 10'000, 999'999},
      {0, 5000, 0},
      {kMax, 5000, 18'446'744'073'709},
  };
  for (const Case& c : cases) EXPECT_EQ(transfer_budget_bytes(c.rate, c.timeout_ms), c.bytes) << c.rate;

  Runtime rt{1};
  rt.block_on([]() -> Awaitable<void> {
    AsyncWeightedSemaphore upload(100), download(100);
    auto held = upload.try_acquire(50);
    auto waiter = spawn("upload 1000", [](AsyncWeightedSemaphore s) -> Awaitable<uint64_t> {
      auto g = co_await s.acquire(1000);
      co_return g.units();
    }(upload));
    co_await settle();
    raise_transfer_budgets(upload, download, 300'000, 60'000, 5000);
    EXPECT_EQ(upload.max(), 499'999u);
    EXPECT_EQ(download.max(), 99'999u);
    EXPECT_EQ(co_await waiter.join(), 1000u);  // woken by the raise
    raise_transfer_budgets(upload, download, 1000, 0, 5000);
    EXPECT_EQ(upload.max(), 499'999u);
    EXPECT_EQ(download.max(), 99'999u);
  }());

  // The storage manager's budgets start at the largest value, so no rate
  // changes them; an event without statistics changes nothing either.
  Manager m(16);
  m.sm->raise_transfer_budgets(300'000, kMax);
  m.sm->on_network_stats_change(NetworkManagerStatsChangeEvent{nullptr});
  EXPECT_EQ(m.sm->upload_budget().max(), kMax);
  EXPECT_EQ(m.sm->download_budget().max(), kMax);
}

}  // namespace
}  // namespace lumerk::get_set_prologue_test
