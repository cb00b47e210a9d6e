// The watch operations' tests on twelve whole cores of the DHT scenario
// (slow, lossy links; the last core hostile when scripted), one suite for
// all of them: records kept by chosen cores and open on A (core 0), A's
// watch operations run under the record's watch lock, what A's manager and
// the cores' inbound tables hold, the WatchValue questions the cores
// receive (noted, or answered by a script), and links to A made lossless
// or lost.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/tests/watch_driver.h"
#include "lumerk_core/storage_manager/tests/storage_manager_scenario_suite.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::sim::watch_operations_scenario {

using namespace testing;
using lumerk::testing::drive_accepted_nodes;
using lumerk::testing::drive_desired_watch;
using lumerk::testing::hold_outbound_watch_task;

inline constexpr std::size_t kCores = 12;
inline constexpr std::size_t kHostile = kCores - 1;
inline constexpr Timestamp kSec = 1'000'000;

inline RecordKey plain_key(const OpaqueRecordKey& key) {
  return RecordKey(key.kind(), BareRecordKey{key.value(), std::nullopt});
}

inline const RPCOperationWatchValueQ* watch_question(const RPCMessage& msg) {
  return std::get_if<RPCOperationWatchValueQ>(&msg.operation.kind().as_question()->detail().value);
}

inline OutboundWatchParameters params(uint32_t count, Timestamp expiration = 0) {
  return OutboundWatchParameters{expiration, count, range(0, 3), std::nullopt, SafetySelection::unsafe()};
}

// The WatchValue questions the cores received: by core, in order.
struct Asked {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, WatchValueQFields>> questions;

  std::vector<std::pair<std::size_t, WatchValueQFields>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(questions, {});
  }
};

class OutboundWatchOperationsOnSim : public StorageManagerScenarioSuite<OutboundWatchOperationsOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = kCores;
    options.hostile = true;
    options.seed = 151;
    // The tests run A's watch operations themselves.
    options.adjust_storage_task_routines = [](std::size_t, StorageManagerTaskRoutines& routines) {
      hold_outbound_watch_task(routines);
    };
    return options;
  }

 protected:
  void TearDown() override {
    for (std::size_t i = 0; i < kCores; ++i) s().front(i).set_script({});
    set_varied_links(s());
  }

  // The other cores, nearest to the key first.
  std::vector<std::size_t> by_distance(const OpaqueRecordKey& key) {
    std::vector<std::size_t> out;
    for (std::size_t i = 1; i < kCores; ++i) out.push_back(i);
    std::sort(out.begin(), out.end(), [&](std::size_t x, std::size_t y) {
      return hash_coordinate_distance(s().core(x).node_id().bytes(), key.bytes()) <
             hash_coordinate_distance(s().core(y).node_id().bytes(), key.bytes());
    });
    return out;
  }
  std::optional<std::size_t> core_of(const NodeId& id) {
    for (std::size_t i = 0; i < kCores; ++i)
      if (s().core(i).node_id() == id) return i;
    return std::nullopt;
  }

  // A new record kept by the remote stores of `holders` and by A's local
  // store, open on A.
  DhtTestRecord held_by(const std::vector<std::size_t>& holders) {
    const DhtTestRecord record = s().make_record(a(), 4);
    return keep(record, holders);
  }
  DhtTestRecord keep(const DhtTestRecord& record, const std::vector<std::size_t>& holders) {
    for (std::size_t i : holders) EXPECT_TRUE(s().store_record(s().core(i), record, {}));
    EXPECT_TRUE(s().store_record(a(), record, {}, false));
    sm(a())->with_inner([&](StorageManagerInner& inner) {
      inner.opened_records.insert_or_assign(record.key, OpenedRecord{std::nullopt, SafetySelection::unsafe(), {}});
    });
    return record;
  }
  static std::vector<std::size_t> all_others() {
    std::vector<std::size_t> out;
    for (std::size_t i = 1; i < kCores; ++i) out.push_back(i);
    return out;
  }

  // One reconcile of the record's watch on A, bounded; the monotonic times
  // around it.
  std::pair<Timestamp, Timestamp> reconcile(const OpaqueRecordKey& key) {
    StorageManagerRecordLock lock =
        s().cores().run(sm(a())->record_lock_table().lock_record(key, StorageManagerLockPurpose::Watch));
    const Timestamp start = monotonic_timestamp();
    auto ran = s().cores().run(timeout(120'000, sm(a())->reconcile_outbound_watch(std::move(lock))));
    const Timestamp end = monotonic_timestamp();
    EXPECT_TRUE(ran) << "reconcile timed out";
    EXPECT_TRUE(sm(a())->record_lock_table().try_lock_record(key, StorageManagerLockPurpose::Watch));
    // Questions still on their way when the fanout ended arrive now.
    s().cores().run_for(1'000);
    return {start, end};
  }
  OutboundWatchManager manager() {
    return sm(a())->with_inner([](const StorageManagerInner& inner) { return inner.outbound_watch_manager; });
  }
  std::optional<OutboundWatchState> state(const OpaqueRecordKey& key) {
    const OutboundWatchManager m = manager();
    const OutboundWatch* w = m.watch(key);
    return w ? w->state : std::nullopt;
  }
  // The ids of the watches core `i` keeps on the record.
  std::set<uint64_t> inbound_ids(std::size_t i, const OpaqueRecordKey& key) {
    return sm(s().core(i))->remote_record_store()->with_inner([&](auto& inner) {
      std::set<uint64_t> ids;
      if (const InboundWatchList* list = inner.inbound_watches.record_watches_get(key))
        for (const InboundWatch& w : list->watches) ids.insert(w.id);
      return ids;
    });
  }
  // Every WatchValue question the other cores get is noted, then let
  // through, or answered by `answer` when it gives an answer for that core.
  using ScriptedWatchAnswer = std::function<std::optional<RPCAnswer>(std::size_t core, const WatchValueQFields&)>;
  std::shared_ptr<Asked> note_questions(ScriptedWatchAnswer answer = {}) {
    auto asked = std::make_shared<Asked>();
    for (std::size_t i = 1; i < kCores; ++i)
      s().front(i).set_script([asked, i, answer](const RPCMessage& msg) -> std::optional<RPCAnswer> {
        const RPCOperationWatchValueQ* q = watch_question(msg);
        if (!q) return std::nullopt;
        {
          std::lock_guard lock(asked->mutex);
          asked->questions.emplace_back(i, q->fields());
        }
        return answer ? answer(i, q->fields()) : std::nullopt;
      });
    return asked;
  }
  // No loss on A's links, so that every question A sends arrives.
  void lossless_links_of_a() {
    for (std::size_t i = 1; i < kCores; ++i) {
      LinkParams out = varied_link(0, i);
      LinkParams back = varied_link(i, 0);
      out.loss = back.loss = 0;
      s().cores().net().set_link(a().host(), s().core(i).host(), out);
      s().cores().net().set_link(s().core(i).host(), a().host(), back);
    }
  }
  // Every answer core `i` sends A is lost.
  void lose_answers_of(std::size_t i) {
    LinkParams lost = varied_link(i, 0);
    lost.loss = 1.0;
    s().cores().net().set_link(s().core(i).host(), a().host(), lost);
  }
  // A record every other core keeps, open on A, whose watch wanting
  // `desired` one reconcile placed on at least the consensus count of nodes.
  DhtTestRecord established(OutboundWatchParameters desired) {
    const DhtTestRecord record = held_by(all_others());
    EXPECT_TRUE(drive_desired_watch(*sm(a()), plain_key(record.key), desired));
    reconcile(record.key);
    const std::optional<OutboundWatchState> st = state(record.key);
    EXPECT_TRUE(st && st->nodes().size() >= internal_config().network.dht.get_value_count);
    return record;
  }
  StorageManagerRecordLock watch_lock(const OpaqueRecordKey& key) {
    return s().cores().run(sm(a())->record_lock_table().lock_record(key, StorageManagerLockPurpose::Watch));
  }
  // Runs a watch operation of A's under the record's watch lock, bounded;
  // the lock is free again afterwards.
  void run_operation(const OpaqueRecordKey& key,
                     Awaitable<void> (StorageManager::*operation)(StorageManagerRecordLock) const) {
    auto ran = s().cores().run(timeout(60'000, ((*sm(a())).*operation)(watch_lock(key))));
    EXPECT_TRUE(ran) << "watch operation timed out";
    EXPECT_TRUE(sm(a())->record_lock_table().try_lock_record(key, StorageManagerLockPurpose::Watch));
    s().cores().run_for(1'000);
  }
  // The nodes A's watch of the record lists, as core indices, in order.
  std::vector<std::size_t> listed(const OpaqueRecordKey& key) {
    std::vector<std::size_t> out;
    if (std::optional<OutboundWatchState> st = state(key))
      for (const PerNodeKey& k : st->nodes()) out.push_back(core_of(k.node_id).value_or(0));
    return out;
  }
  PerNodeKey per_node_key(const DhtTestRecord& record, std::size_t core) {
    return PerNodeKey{plain_key(record.key), s().core(core).node_id()};
  }
  void renew(const OpaqueRecordKey& key) { run_operation(key, &StorageManager::renew_outbound_watch); }
  void cancel(const OpaqueRecordKey& key) { run_operation(key, &StorageManager::cancel_outbound_watch); }
  std::vector<std::string> warnings(log::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const log::Record& r : capture->matching(log::Level::Warn, "stor")) out.push_back(r.message);
    return out;
  }
  std::vector<std::string> lines(log::ScopedCapture& capture, std::string_view target, std::string_view prefix) {
    std::vector<std::string> out;
    for (const log::Record& r : capture->matching(log::Level::Debug, target))
      if (r.message.starts_with(prefix)) out.push_back(r.message);
    return out;
  }
};

}  // namespace lumerk::sim::watch_operations_scenario
