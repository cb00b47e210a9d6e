// The outbound watch task as the storage manager ticks it, on a started
// storage manager (real stores in a temporary folder, the manual clock)
// whose check routine is the real one: offline it starts nothing; online
// a run hands its dead-watch cleanup and its fallback inspection to the
// background processor, where they end (an update to the application,
// a retry queued by the failed inspection).
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/local_record_store_interface/tests/local_store_fixture.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/tests/watch_driver.h"
#include "lumerk_core/storage_manager/change_inspection/check_outbound_watches/check_outbound_watches.h"

namespace lumerk::check_outbound_watches_test {
namespace {

using namespace local_store_testing;

constexpr Timestamp kSec = 1'000'000;

class CheckOutboundWatchesTick : public LocalStoreFixture {
 protected:
  CheckOutboundWatchesTick() : LocalStoreFixture(true) {
    StorageManagerTaskRoutines routines;
    routines.check_outbound_watches = check_outbound_watches_routine();
    restart_with_routines(std::move(routines));
    sm().with_inner([&](StorageManagerInner& inner) { inner.outbound_watch_manager.opt_registry = *registry_; });
  }
  ~CheckOutboundWatchesTick() override {
    sm().with_inner([](StorageManagerInner& inner) { inner.outbound_watch_manager = OutboundWatchManager(); });
  }

  void watch(uint8_t n, OutboundWatchParameters desired, bool established) {
    sm().with_inner([&](StorageManagerInner& inner) {
      inner.opened_records.emplace(okey(n), OpenedRecord{std::nullopt, SafetySelection::unsafe(), std::nullopt});
    });
    ASSERT_TRUE(lumerk::testing::drive_desired_watch(sm(), full_key(n), desired));
    if (established) ASSERT_TRUE(lumerk::testing::drive_accepted_nodes(sm(), full_key(n), {}));
  }
  void set_online(bool online) {
    sm().on_routing_domain_ready(RoutingDomainReadyEvent{RoutingDomain::PublicInternet, online, online});
  }
  // A pass one period after the last.
  void tick() {
    (*clock_)->advance_us(kSec);
    run(sm().on_tick(std::nullopt));
  }
  std::optional<OutboundWatch> watch_of(uint8_t n) {
    return sm().with_inner([&](const StorageManagerInner& inner) -> std::optional<OutboundWatch> {
      const OutboundWatch* w = inner.outbound_watch_manager.watch(okey(n));
      return w ? std::optional(*w) : std::nullopt;
    });
  }
  std::optional<OutboundWatchInspection> queued(uint8_t n) {
    return sm().with_inner([&](const StorageManagerInner& inner) -> std::optional<OutboundWatchInspection> {
      const auto& queue = inner.outbound_watch_manager.needs_change_inspection;
      const auto it = queue.find(full_key(n));
      return it != queue.end() ? std::optional(it->second) : std::nullopt;
    });
  }
};

TEST_F(CheckOutboundWatchesTick, OfflineNothingStartsAndOnlineOneRunDispatchesTheCleanupAndTheFallback) {
  const Timestamp start = monotonic_timestamp();
  // 1: wanted until 2 s from now, never established.
  watch(1,
        OutboundWatchParameters{start + 2 * kSec, 5, ValueSubkeyRangeSet::single(0), std::nullopt,
                                SafetySelection::unsafe()},
        false);
  // 2: established and silent, with nothing to do before its fallback;
  // closed, so its inspection fails at once.
  watch(2, OutboundWatchParameters{0, 5, ValueSubkeyRangeSet::single(3), std::nullopt, SafetySelection::unsafe()},
        true);
  sm().with_inner([](StorageManagerInner& inner) {
    inner.outbound_watch_manager.set_next_reconcile_ts(okey(2), std::numeric_limits<Timestamp>::max());
    inner.opened_records.erase(okey(2));
  });

  set_online(false);
  for (int i = 0; i < 35; ++i) tick();  // past the expiration and the silence limit
  ASSERT_TRUE(watch_of(1));
  EXPECT_TRUE(watch_of(1)->desired);
  EXPECT_FALSE(watch_of(2)->state->last_fallback_inspect_ts());
  EXPECT_FALSE(queued(2));
  EXPECT_TRUE(value_changes_->take().empty());

  set_online(true);
  tick();
  ASSERT_TRUE(eventually([&] { return !watch_of(1) && queued(2).has_value(); }));
  const std::vector<ValueChangeReport> told = value_changes_->take();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].key, full_key(1));
  EXPECT_TRUE(told[0].subkeys.empty());
  EXPECT_EQ(told[0].count, 0u);
  EXPECT_FALSE(told[0].value);
  // The inspection ran and failed ("record not open"): queued again 5 s on.
  EXPECT_EQ(queued(2)->not_before, monotonic_timestamp() + 5 * kSec);
  EXPECT_EQ(lines(log::Level::Debug, "Failed to inspect record for changes, will retry: ").size(), 1u);
  // The watch lock went with the cleanup.
  EXPECT_TRUE(sm().record_lock_table().try_lock_record(okey(1), StorageManagerLockPurpose::Watch));
}

}  // namespace
}  // namespace lumerk::check_outbound_watches_test
