// The watch operations' paths that need no network, inside a real storage
// manager that was never started (its record lock table, its `inner`
// state, the real crypto component): the dead-watch cleanup, the
// reconcile's early ends (offline, watch gone, no desired parameters), the
// reconcile whose fanout cannot start, and the next reconcile time.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/tests/unstarted_storage_fixture.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/tests/watch_driver.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/storage_manager/watch_operations/reconcile_outbound_watch.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::watch_operations_local_test {
namespace {

constexpr Timestamp kSec = 1'000'000;
constexpr Timestamp kMaxTs = std::numeric_limits<Timestamp>::max();

template <class T>
T typed(uint8_t fill, std::size_t size = 32) {
  return T(kCryptoKindLMK0, typename T::bare_type(std::vector<uint8_t>(size, fill)));
}
RecordKey record_key(uint8_t fill) {
  return RecordKey(kCryptoKindLMK0, BareRecordKey{BareOpaqueRecordKey(std::vector<uint8_t>(32, fill)),
                                                  BareSharedSecret(std::vector<uint8_t>(32, 0xee))});
}
OpaqueRecordKey opaque(const RecordKey& k) { return OpaqueRecordKey(k.kind(), k.value().key); }

OutboundWatchParameters params(uint32_t count = 5) {
  return OutboundWatchParameters{0, count, ValueSubkeyRangeSet::single(0), std::nullopt, SafetySelection::unsafe()};
}
OutboundWatchPerNodeState per_node(uint64_t watch_id) {
  return OutboundWatchPerNodeState{watch_id, SafetySelection::unsafe(), std::nullopt, 0, 5, std::nullopt};
}
// `n` per-node watches of the record on made-up nodes.
std::vector<std::pair<PerNodeKey, OutboundWatchPerNodeState>> nodes(const RecordKey& key, uint8_t n) {
  std::vector<std::pair<PerNodeKey, OutboundWatchPerNodeState>> out;
  for (uint8_t i = 0; i < n; ++i) out.emplace_back(PerNodeKey{key, typed<NodeId>(0x40 + i)}, per_node(10 + i));
  return out;
}

class WatchOperationsLocal : public testing::UnstartedStorageManagerTest {
 protected:
  void set_online(bool online) {
    sm().on_routing_domain_ready(RoutingDomainReadyEvent{RoutingDomain::PublicInternet, online, online});
  }

  // The record open, wanting `desired` (none: set, then cleared), with a
  // state listing `listed` when there are any.
  void watch(const RecordKey& key, std::optional<OutboundWatchParameters> desired,
             std::vector<std::pair<PerNodeKey, OutboundWatchPerNodeState>> listed = {}) {
    sm().with_inner([&](StorageManagerInner& inner) {
      inner.opened_records.insert_or_assign(opaque(key), OpenedRecord{std::nullopt, SafetySelection::unsafe(), {}});
    });
    ASSERT_TRUE(testing::drive_desired_watch(sm(), key, desired.value_or(params())));
    if (!listed.empty()) ASSERT_TRUE(testing::drive_accepted_nodes(sm(), key, std::move(listed)));
    if (!desired) ASSERT_TRUE(testing::drive_desired_watch(sm(), key, std::nullopt));
  }
  // Runs the operation, bounded.
  void run(Awaitable<void> operation) { ASSERT_TRUE(rt.block_on(timeout(10'000, std::move(operation)))); }
};

// --- the dead-watch cleanup -------------------------------------------------

TEST_F(WatchOperationsLocal, ADeadWatchLeavesTheTableAndItsEndIsReportedOnce) {
  struct Case {
    std::string_view name;
    bool present;
    bool with_state;
    bool with_desired;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"dead", true, false, false, {}},
      {"already gone", false, false, false, {"dead watch should have still been in the table"}},
      {"state and desired still there",
       true,
       true,
       true,
       {"dead watch still had current state", "dead watch still had desired params"}},
  };
  const RecordKey key = record_key(0x21);
  const RecordKey other = record_key(0x22);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_watches();
    watch(other, params());  // another record's watch stays
    if (c.present) {
      if (c.with_desired) {
        watch(key, params(), nodes(key, 1));
      } else {
        // Neither desired nor state: the manager itself never keeps such a
        // watch, the check task finds it between two runs.
        sm().with_inner([&](StorageManagerInner& inner) {
          inner.outbound_watch_manager.outbound_watches.insert_or_assign(opaque(key), OutboundWatch{key, {}, {}});
        });
      }
    }
    const OutboundWatchPerNodeStates per_node_before = manager().per_node_states;
    capture->clear();
    run(StorageManager::cleanup_dead_outbound_watch(lock(key), registry));

    EXPECT_EQ(manager().watch(opaque(key)), nullptr);
    EXPECT_NE(manager().watch(opaque(other)), nullptr);
    EXPECT_EQ(manager().per_node_states, per_node_before);
    EXPECT_EQ(messages(log::Level::Warn), c.warnings);
    EXPECT_TRUE(unlocked(key));
    const std::vector<ValueChangeReport> got = updates->take();
    if (!c.present) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].key, key);
    EXPECT_TRUE(got[0].subkeys.empty());
    EXPECT_EQ(got[0].count, 0u);
    EXPECT_FALSE(got[0].value);
  }
}

// --- the reconcile before and without its fanout -----------------------------

TEST_F(WatchOperationsLocal, AReconcileThatCannotStartChangesNothing) {
  const RecordKey key = record_key(0x31);
  struct Case {
    std::string_view name;
    bool online;
    bool present;
    bool with_desired;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"offline", false, true, true, {}},
      {"watch gone", true, false, false, {"watch being reconciled should have still been in the table"}},
      {"no desired parameters", true, true, false, {"watch being reconciled should have had desired parameters"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_watches();
    if (c.present) watch(key, c.with_desired ? std::optional(params()) : std::nullopt, nodes(key, 2));
    set_online(c.online);
    const OutboundWatchManager before = manager();
    capture->clear();
    run(sm().reconcile_outbound_watch(lock(key)));

    EXPECT_EQ(manager(), before);
    EXPECT_TRUE(unlocked(key));
    EXPECT_EQ(messages(log::Level::Warn), c.warnings);
    // No fanout was tried.
    EXPECT_TRUE(messages(log::Level::Debug).empty());
    if (!c.online) EXPECT_TRUE(capture->records().empty());
    EXPECT_TRUE(updates->take().empty());
  }
}

// The renew and the cancel end before asking anyone: offline (silently),
// or with the watch gone, without desired parameters (renew only) or
// without a state.
TEST_F(WatchOperationsLocal, ARenewOrCancelThatCannotStartChangesNothing) {
  using Operation = Awaitable<void> (StorageManager::*)(StorageManagerRecordLock) const;
  const RecordKey key = record_key(0x35);
  struct Case {
    std::string_view name;
    Operation operation;
    bool online;
    bool present;
    bool with_desired;
    bool with_state;
    std::vector<std::string> warnings;
  };
  const Operation renew = &StorageManager::renew_outbound_watch;
  const Operation cancel = &StorageManager::cancel_outbound_watch;
  const Case cases[] = {
      {"renew offline", renew, false, true, true, true, {}},
      {"renew, watch gone",
       renew,
       true,
       false,
       false,
       false,
       {"watch being renewed should have still been in the table"}},
      {"renew, no desired parameters",
       renew,
       true,
       true,
       false,
       true,
       {"watch being renewed should have desired parameters"}},
      {"renew, no state", renew, true, true, true, false, {"watch being renewed should have current state"}},
      {"cancel offline", cancel, false, true, false, true, {}},
      {"cancel, watch gone",
       cancel,
       true,
       false,
       false,
       false,
       {"watch being cancelled should have still been in the table"}},
      {"cancel, no state", cancel, true, true, true, false, {"watch being cancelled should have current state"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_watches();
    if (c.present)
      watch(key, c.with_desired ? std::optional(params()) : std::nullopt,
            c.with_state ? nodes(key, 2) : std::vector<std::pair<PerNodeKey, OutboundWatchPerNodeState>>{});
    set_online(c.online);
    const OutboundWatchManager before = manager();
    capture->clear();
    run(((sm()).*(c.operation))(lock(key)));

    EXPECT_EQ(manager(), before);
    EXPECT_TRUE(unlocked(key));
    EXPECT_EQ(messages(log::Level::Warn), c.warnings);
    EXPECT_TRUE(messages(log::Level::Debug).empty());
    if (!c.online) EXPECT_TRUE(capture->records().empty());
  }
}

// A storage manager that was never started has neither a local store nor
// a stop token: the fanout fails with NotInitialized, and a watch with a
// state still gets its next reconcile time.
TEST_F(WatchOperationsLocal, AFanoutThatCannotRunStillSchedulesTheNextReconcile) {
  const uint64_t consensus = internal_config().network.dht.get_value_count;
  const RecordKey few = record_key(0x41);
  const RecordKey enough = record_key(0x42);
  const RecordKey stateless = record_key(0x43);
  watch(few, params(), nodes(few, static_cast<uint8_t>(consensus - 1)));
  watch(enough, params(), nodes(enough, static_cast<uint8_t>(consensus)));
  watch(stateless, params());
  set_online(true);

  struct Case {
    RecordKey key;
    std::optional<TimestampDuration> delay;
  };
  const Case cases[] = {{few, 5 * kSec}, {enough, 60 * kSec}, {stateless, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(opaque(c.key).to_string());
    const OutboundWatchManager before = manager();
    capture->clear();
    const Timestamp start = monotonic_timestamp();
    run(sm().reconcile_outbound_watch(lock(c.key)));
    const Timestamp end = monotonic_timestamp();

    EXPECT_EQ(messages(log::Level::Debug), std::vector<std::string>{"Outbound watch fanout error: " +
                                                                    LumerkAPIError::not_initialized().to_string()});
    EXPECT_TRUE(messages(log::Level::Warn).empty());
    EXPECT_TRUE(unlocked(c.key));
    const std::optional<OutboundWatchState> after = state(c.key);
    if (!c.delay) {
      EXPECT_FALSE(after);
      EXPECT_EQ(manager(), before);
      continue;
    }
    ASSERT_TRUE(after && after->opt_next_reconcile_ts());
    EXPECT_GE(*after->opt_next_reconcile_ts(), start + *c.delay);
    EXPECT_LE(*after->opt_next_reconcile_ts(), end + *c.delay);
    // Nothing else changed.
    OutboundWatchState expected = *before.watch(opaque(c.key))->state;
    expected.edit(before.per_node_states, outbound_watch_edit::NextReconcile{*after->opt_next_reconcile_ts()});
    EXPECT_EQ(*after, expected);
    EXPECT_EQ(manager().per_node_states, before.per_node_states);
  }
}

TEST(WatchOperationsNextReconcile, FiveSecondsUntilEnoughNodesThenSixtySaturating) {
  struct Case {
    Timestamp start;
    std::optional<uint64_t> nodes;
    uint64_t consensus;
    Timestamp expected;
  };
  const Case cases[] = {
      {1'000, 3, 4, 1'000 + 5 * kSec},
      {1'000, 4, 4, 1'000 + 60 * kSec},
      {1'000, 9, 4, 1'000 + 60 * kSec},
      {1'000, 0, 0, 1'000 + 60 * kSec},
      {1'000, std::nullopt, 4, 1'000 + 5 * kSec},
      {kMaxTs - 5 * kSec, 1, 4, kMaxTs},
      {kMaxTs - 5 * kSec - 1, 1, 4, kMaxTs - 1},
      {kMaxTs - 1, 4, 4, kMaxTs},
      {kMaxTs - 60 * kSec + 1, 4, 4, kMaxTs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " " + (c.nodes ? std::to_string(*c.nodes) : "none"));
    EXPECT_EQ(outbound_watch_next_reconcile_ts(c.start, c.nodes, c.consensus), c.expected);
  }
}

}  // namespace
}  // namespace lumerk::watch_operations_local_test
