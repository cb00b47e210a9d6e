// The outbound watch task's plan of one run, on a started storage manager
// (real stores in a temporary folder) and the manual clock: when desired
// parameters run out, which operation a watch gets, a locked record left
// alone, the fallback trigger's base and its dispatch in the same run, and
// which queued inspections fall due and with which membership. Watches are
// set up by the tests' watch driver.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/storage_manager/local_record_store_interface/tests/local_store_fixture.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/tests/watch_driver.h"
#include "lumerk_core/storage_manager/tasks/outbound_watch_check_plan.h"

namespace lumerk::outbound_watch_check_plan_test {
namespace {

using namespace local_store_testing;
using Kind = OutboundWatchOperationKind;

constexpr Timestamp kSilence = 30'000'000;
constexpr uint64_t kConsensus = 3;

OutboundWatchParameters watch_params(Timestamp expiration, uint32_t count = 5, uint32_t subkey = 1) {
  return OutboundWatchParameters{expiration, count, ValueSubkeyRangeSet::single(subkey), std::nullopt,
                                 SafetySelection::unsafe()};
}

// What a plan holds, by record fill.
struct PlanSummary {
  std::map<uint8_t, Kind> operations;
  std::map<uint8_t, DueChangeInspection> inspections;
};

class OutboundWatchCheckPlanTest : public LocalStoreFixture {
 protected:
  OutboundWatchCheckPlanTest() : LocalStoreFixture(true) {
    sm().with_inner([&](StorageManagerInner& inner) { inner.outbound_watch_manager.opt_registry = *registry_; });
  }
  ~OutboundWatchCheckPlanTest() override {
    // The manager's registry handle would keep the registry alive.
    sm().with_inner([](StorageManagerInner& inner) { inner.outbound_watch_manager = OutboundWatchManager(); });
  }

  // An open record wanting `desired`; with a state (no nodes) when
  // `established`; without desired parameters afterwards when `desired`
  // is none (a state is needed for the watch to stay).
  void watch(uint8_t n, std::optional<OutboundWatchParameters> desired, bool established) {
    sm().with_inner([&](StorageManagerInner& inner) {
      inner.opened_records.emplace(okey(n), OpenedRecord{std::nullopt, SafetySelection::unsafe(), std::nullopt});
    });
    ASSERT_TRUE(lumerk::testing::drive_desired_watch(sm(), full_key(n), desired.value_or(watch_params(0))));
    if (established) ASSERT_TRUE(lumerk::testing::drive_accepted_nodes(sm(), full_key(n), {}));
    if (!desired) ASSERT_TRUE(lumerk::testing::drive_desired_watch(sm(), full_key(n), std::nullopt));
  }
  template <class F>
  void edit_state(uint8_t n, F&& f) {
    sm().with_inner([&](StorageManagerInner& inner) {
      OutboundWatchManager& m = inner.outbound_watch_manager;
      f(*m.watch(okey(n))->state, m.per_node_states);
    });
  }
  std::optional<OutboundWatch> watch_of(uint8_t n) {
    return sm().with_inner([&](const StorageManagerInner& inner) -> std::optional<OutboundWatch> {
      const OutboundWatch* w = inner.outbound_watch_manager.watch(okey(n));
      return w ? std::optional(*w) : std::nullopt;
    });
  }
  std::map<uint8_t, OutboundWatchInspection> queued() {
    return sm().with_inner([](const StorageManagerInner& inner) {
      std::map<uint8_t, OutboundWatchInspection> out;
      for (const auto& [k, inspection] : inner.outbound_watch_manager.needs_change_inspection)
        out.emplace(k.value().key.bytes()[0], inspection);
      return out;
    });
  }
  void queue(uint8_t n, uint32_t subkey, Timestamp not_before) {
    sm().with_inner([&](StorageManagerInner& inner) {
      inner.outbound_watch_manager.enqueue_change_inspect(full_key(n), ValueSubkeyRangeSet::single(subkey), not_before);
    });
  }
  // One run's plan; its record locks go when it returns.
  PlanSummary plan(Timestamp cur_ts) {
    OutboundWatchCheckPlan made = sm().with_inner([&](StorageManagerInner& inner) {
      return plan_outbound_watch_check_locked(inner, sm().record_lock_table(), *registry_, kConsensus, cur_ts);
    });
    PlanSummary out;
    for (const PlannedWatchOperation& op : made.operations) {
      EXPECT_FALSE(sm().record_lock_table().try_lock_record(op.watch_lock.record(), StorageManagerLockPurpose::Watch))
          << "a planned operation must hold its record's watch lock";
      out.operations.emplace(op.watch_lock.record().value().bytes()[0], op.kind);
    }
    for (DueChangeInspection& due : made.inspections)
      out.inspections.emplace(due.record_key.value().key.bytes()[0], std::move(due));
    return out;
  }
  Timestamp now() { return monotonic_timestamp(); }
};

TEST_F(OutboundWatchCheckPlanTest, DesiredParametersEndAtTheirExpirationOrAnUsedUpCountAndEachWatchGetsOneOperation) {
  const Timestamp cur = now() + 1'000'000;
  struct Row {
    const char* name;
    std::optional<OutboundWatchParameters> desired;
    bool established;
    bool desired_after;
    std::optional<Kind> kind;
  };
  const std::vector<Row> rows = {
      {"expiration 0 never ends", watch_params(0), false, true, Kind::Reconcile},
      {"expiration after now stays", watch_params(cur + 1), false, true, Kind::Reconcile},
      {"expiration now ends; without state dead at once", watch_params(cur), false, false, Kind::CleanupDead},
      {"expiration before now ends; with a state cancelled", watch_params(cur - 1), true, false, Kind::Cancel},
      {"count used up ends", watch_params(0, 0), true, false, Kind::Cancel},
      {"no desired, a state: not dead", std::nullopt, true, false, Kind::Cancel},
      {"established with fewer nodes than consensus", watch_params(0), true, true, Kind::Reconcile},
  };
  for (std::size_t i = 0; i < rows.size(); ++i)
    watch(static_cast<uint8_t>(10 + i), rows[i].desired, rows[i].established);
  const PlanSummary got = plan(cur);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const auto n = static_cast<uint8_t>(10 + i);
    const auto op = got.operations.find(n);
    ASSERT_EQ(op != got.operations.end() ? std::optional(op->second) : std::nullopt, rows[i].kind);
    const std::optional<OutboundWatch> w = watch_of(n);
    ASSERT_TRUE(w);  // the operations remove watches, the plan never does
    EXPECT_EQ(w->desired.has_value(), rows[i].desired_after);
  }
  EXPECT_EQ(got.operations.size(), rows.size());
  // Nothing is held once the plan is gone: the next run plans the same.
  EXPECT_EQ(plan(cur).operations, got.operations);
}

TEST_F(OutboundWatchCheckPlanTest, ALockedRecordIsLeftAsItIsUntilALaterRun) {
  const Timestamp cur = now() + 1'000'000;
  watch(1, watch_params(cur), false);  // would be cleared and cleaned up
  watch(2, watch_params(0), false);
  {
    StorageManagerRecordLock held =
        run(sm().record_lock_table().lock_record(okey(1), StorageManagerLockPurpose::Watch));
    const PlanSummary got = plan(cur);
    EXPECT_EQ(got.operations, (std::map<uint8_t, Kind>{{2, Kind::Reconcile}}));
    EXPECT_TRUE(watch_of(1)->desired);
  }
  EXPECT_EQ(plan(cur).operations, (std::map<uint8_t, Kind>{{1, Kind::CleanupDead}, {2, Kind::Reconcile}}));
}

TEST_F(OutboundWatchCheckPlanTest, ASilentWatchIsInspectedFromItsBaseOnAndTheInspectionStartsInTheSameRun) {
  watch(1, watch_params(0, 5, 4), true);  // silent since it was established
  watch(2, watch_params(0, 5, 6), true);  // a value change at its base
  edit_state(2, [](OutboundWatchState& st, const OutboundWatchPerNodeStates& per_node) {
    st.edit(per_node, outbound_watch_edit::ValueChanged{});
  });
  const Timestamp base = watch_of(1)->state->watch_established_ts();
  ASSERT_EQ(watch_of(2)->state->last_value_changed_ts(), std::optional(base));

  EXPECT_TRUE(plan(base + kSilence - 1).inspections.empty());
  EXPECT_FALSE(watch_of(1)->state->last_fallback_inspect_ts());

  PlanSummary got = plan(base + kSilence);
  ASSERT_EQ(got.inspections.size(), 1u);
  EXPECT_EQ(got.inspections.at(1).subkeys, ValueSubkeyRangeSet::single(4));
  EXPECT_EQ(got.inspections.at(1).record_key, full_key(1));
  EXPECT_FALSE(got.inspections.at(1).membership);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(watch_of(1)->state->last_fallback_inspect_ts(), std::optional(base + kSilence));
  const auto fallbacks = [&] {
    std::size_t n = 0;
    for (const auto& r : logs_->matching(log::Level::Debug, "watch"))
      n += r.message == "Fallback inspection triggered for watch: " + full_key(1).masked_text() ? 1 : 0;
    return n;
  };
  EXPECT_EQ(fallbacks(), 1u);

  // The fallback is the new base: the next one comes 30 s later.
  EXPECT_TRUE(plan(base + 2 * kSilence - 1).inspections.empty());
  // An inspection already queued for later absorbs it and keeps its time.
  queue(1, 9, base + 3 * kSilence);
  got = plan(base + 2 * kSilence);
  EXPECT_TRUE(got.inspections.empty());
  ValueSubkeyRangeSet both = ValueSubkeyRangeSet::single(4);
  both.insert(9, 9);
  EXPECT_EQ(queued(), (std::map<uint8_t, OutboundWatchInspection>{{1, {both, base + 3 * kSilence}}}));
  EXPECT_EQ(fallbacks(), 2u);
}

TEST_F(OutboundWatchCheckPlanTest, DueInspectionsLeaveTheQueueWithTheMembershipOfTheirLocalRecord) {
  const Timestamp cur = now() + 1'000'000;
  add_record(1);
  add_record(2);
  ASSERT_TRUE(*store().set_transaction_membership(okey(2), {okey(2), okey(3)}, signer_of(7)));
  for (uint8_t n : {1, 2, 3, 4}) watch(n, watch_params(0), true);
  queue(1, 0, cur);      // in the store, in no transaction
  queue(2, 0, 0);        // in the store, in a transaction
  queue(3, 0, cur - 1);  // not in the store
  queue(4, 0, cur + 1);  // not due yet
  const PlanSummary got = plan(cur);
  ASSERT_EQ(got.inspections.size(), 3u);
  EXPECT_FALSE(got.inspections.at(1).membership);
  ASSERT_TRUE(got.inspections.at(2).membership);
  EXPECT_EQ(got.inspections.at(2).membership->record_set, (std::vector<OpaqueRecordKey>{okey(2), okey(3)}));
  EXPECT_FALSE(got.inspections.at(3).membership);
  EXPECT_EQ(queued(), (std::map<uint8_t, OutboundWatchInspection>{{4, {ValueSubkeyRangeSet::single(0), cur + 1}}}));
}

TEST_F(OutboundWatchCheckPlanTest, WithoutALocalStoreNothingIsLookedAtOrChanged) {
  const Timestamp cur = now() + 1'000'000;
  watch(1, watch_params(cur), true);
  queue(1, 0, 0);
  std::optional<LocalRecordStore> taken =
      sm().with_inner([](StorageManagerInner& inner) { return std::exchange(inner.local_record_store, std::nullopt); });
  const PlanSummary got = plan(cur);
  sm().with_inner([&](StorageManagerInner& inner) { inner.local_record_store = std::move(taken); });
  EXPECT_TRUE(got.operations.empty());
  EXPECT_TRUE(got.inspections.empty());
  EXPECT_TRUE(watch_of(1)->desired);
  EXPECT_EQ(queued().size(), 1u);
}

}  // namespace
}  // namespace lumerk::outbound_watch_check_plan_test
