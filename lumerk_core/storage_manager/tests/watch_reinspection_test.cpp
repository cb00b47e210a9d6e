// The change inspection of every established outbound watch that a started
// storage manager (real stores in a temporary folder, on the manual clock)
// queues when it comes online and after a long tick gap, at most every
// 30 s for the gaps; watches are set up by the tests' watch driver.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/local_record_store_interface/tests/local_store_fixture.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/tests/watch_driver.h"

namespace lumerk::watch_reinspection_test {
namespace {

using namespace local_store_testing;

OutboundWatchParameters watch_params(uint32_t subkey) {
  return OutboundWatchParameters{0, 5, ValueSubkeyRangeSet::single(subkey), std::nullopt, SafetySelection::unsafe()};
}

class WatchReinspectionTest : public LocalStoreFixture {
 protected:
  WatchReinspectionTest() : LocalStoreFixture(true) {
    // The watch task would take the queued inspections: it does nothing here.
    StorageManagerTaskRoutines routines;
    lumerk::testing::hold_outbound_watch_task(routines);
    restart_with_routines(std::move(routines));
    // What the post-initialisation gives the watch manager.
    sm().with_inner([&](StorageManagerInner& inner) { inner.outbound_watch_manager.opt_registry = *registry_; });
  }

  // An open record whose watch wants `subkey`; with a state when `established`.
  void watch(uint8_t n, uint32_t subkey, bool established) {
    sm().with_inner([&](StorageManagerInner& inner) {
      inner.opened_records.emplace(okey(n), OpenedRecord{std::nullopt, SafetySelection::unsafe(), std::nullopt});
    });
    ASSERT_TRUE(lumerk::testing::drive_desired_watch(sm(), full_key(n), watch_params(subkey)));
    if (established) ASSERT_TRUE(lumerk::testing::drive_accepted_nodes(sm(), full_key(n), {}));
  }
  void set_online(bool online) {
    sm().on_routing_domain_ready(RoutingDomainReadyEvent{RoutingDomain::PublicInternet, online, online});
  }
  // The queued inspections by record fill, emptied.
  std::map<uint8_t, OutboundWatchInspection> take_queued() {
    return sm().with_inner([](StorageManagerInner& inner) {
      std::map<uint8_t, OutboundWatchInspection> out;
      for (const auto& [k, inspection] : inner.outbound_watch_manager.needs_change_inspection)
        out.emplace(k.value().key.bytes()[0], inspection);
      inner.outbound_watch_manager.needs_change_inspection.clear();
      return out;
    });
  }
  std::vector<std::string> counted_lines() {
    std::vector<std::string> out;
    for (const auto& r : capture_->matching(log::Level::Debug, "stor"))
      if (r.message.starts_with("change inspecting ")) out.push_back(r.message);
    return out;
  }

  log::ScopedCapture capture_;
};

TEST_F(WatchReinspectionTest, NoEstablishedWatchQueuesAndLogsNothing) {
  watch(1, 0, false);
  set_online(true);
  sm().change_inspect_all_watches();
  EXPECT_TRUE(take_queued().empty());
  EXPECT_TRUE(counted_lines().empty());
}

TEST_F(WatchReinspectionTest, OnlyGoingOnlineAndLongTickGapsQueueTheEstablishedWatches) {
  watch(1, 0, false);
  watch(2, 3, true);
  watch(3, 7, true);
  const std::map<uint8_t, OutboundWatchInspection> both{{2, {ValueSubkeyRangeSet::single(3), 0}},
                                                        {3, {ValueSubkeyRangeSet::single(7), 0}}};
  set_online(true);
  EXPECT_EQ(take_queued(), both);
  EXPECT_EQ(counted_lines(), std::vector<std::string>{"change inspecting 2 watches"});
  set_online(true);  // already online
  EXPECT_TRUE(take_queued().empty());
  set_online(false);
  EXPECT_TRUE(take_queued().empty());
  set_online(true);
  EXPECT_EQ(take_queued(), both);

  run(sm().on_tick(2'000'000));
  EXPECT_TRUE(take_queued().empty());
  run(sm().on_tick(2'000'001));
  EXPECT_EQ(take_queued(), both);
  (*clock_)->advance_us(29'999'999);
  run(sm().on_tick(10'000'000));
  EXPECT_TRUE(take_queued().empty());
  (*clock_)->advance_us(1);
  run(sm().on_tick(10'000'000));
  EXPECT_EQ(take_queued(), both);
  // Offline, no gap counts.
  (*clock_)->advance_us(60'000'000);
  set_online(false);
  run(sm().on_tick(10'000'000));
  EXPECT_TRUE(take_queued().empty());
}

}  // namespace
}  // namespace lumerk::watch_reinspection_test
