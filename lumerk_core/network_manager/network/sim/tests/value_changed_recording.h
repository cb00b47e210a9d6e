// Value changes end to end in the DHT tests: a watcher's ValueChanged
// handler hands every statement it accepts to a recording (in arrival
// order, with the inbound node id the handler computed), then on to the
// core's own storage side or nowhere; its watches placed on holders, the
// holders' value-change pass, and the check that each holder told the
// watcher once. Questions and statements go over a destination that
// prefers ordered delivery, which the lossy links of a scenario never drop.
//
// Tests that include this link what dht_scenario.h needs.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/storage_manager/dht_handlers/dht_operation_handlers.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/storage_manager/tasks/send_value_changes.h"

namespace lumerk::sim::testing {

// One statement as the watcher's handler handed it on.
struct HandedValueChange {
  OpaqueRecordKey key;
  ValueSubkeyRangeSet subkeys;
  uint32_t count = 0;
  uint64_t watch_id = 0;
  std::optional<SignedValueData> value;
  NodeId from;
};

class ValueChangedRecording {
 public:
  std::vector<HandedValueChange> taken() const {
    std::lock_guard lock(mutex_);
    return handed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return handed_.size();
  }
  void add(HandedValueChange handed) {
    std::lock_guard lock(mutex_);
    handed_.push_back(std::move(handed));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<HandedValueChange> handed_;
};

// Records the statement, then hands it to `storage`'s own handling, or
// answers it as handled when there is none. A coroutine of its own, with
// its arguments by value: the handlers that call it may be replaced while
// it runs.
inline Awaitable<APIResult<NetworkResult<void>>> record_value_change(std::shared_ptr<ValueChangedRecording> recording,
                                                                     std::shared_ptr<StorageManager> storage,
                                                                     HandedValueChange handed) {
  recording->add(handed);
  if (!storage) co_return NetworkResult<void>::ok();
  auto handing = storage->handle_value_changed(std::move(handed.key), std::move(handed.subkeys), handed.count,
                                               handed.watch_id, std::move(handed.value), std::move(handed.from));
  co_return co_await std::move(handing);
}

// The core's DHT handlers with its ValueChanged handler recording into
// `recording` (then handing on to `storage`, when given).
inline std::shared_ptr<DhtOperationHandlers> recording_dht_handlers(const SimCore& core,
                                                                    std::shared_ptr<ValueChangedRecording> recording,
                                                                    std::shared_ptr<StorageManager> storage = nullptr) {
  return std::make_shared<DhtOperationHandlers>(
      core.context().downgrade(), DhtOperationHandlers::ConsensusWidth{},
      [recording = std::move(recording), storage = std::move(storage)](
          OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, uint32_t count, uint64_t watch_id,
          std::optional<SignedValueData> value, NodeId from) {
        return record_value_change(
            recording, storage,
            HandedValueChange{std::move(key), std::move(subkeys), count, watch_id, std::move(value), std::move(from)});
      });
}

// `at` as a direct destination of `from` on the public internet, ordered
// delivery preferred (as value changes are sent).
inline Destination ordered_to(const SimCore& from, const SimCore& at) {
  NodeRefFilter filter;
  filter.routing_domain_set = RoutingDomainSet{RoutingDomain::PublicInternet};
  return Destination::direct(FilteredNodeRef(node_ref(from, at), filter, Sequencing::PreferOrdered));
}

// A watch placed by `from` on `holder` with a WatchValue question signed
// by `watcher`: its id, 0 when it was not placed (the test fails).
inline uint64_t place_watch(DhtScenario& s, const SimCore& from, const SimCore& holder, const OpaqueRecordKey& key,
                            ValueSubkeyRangeSet subkeys, uint32_t count, const KeyPair& watcher) {
  auto placed = s.cores().run(from.rpc()->rpc_call_watch_value(ordered_to(from, holder), key, std::move(subkeys), 0,
                                                               count, std::nullopt, watcher));
  EXPECT_EQ(outcome(placed), "Value") << holder.name();
  if (!placed || !placed->is_value()) return 0;
  EXPECT_TRUE(placed->value().answer.accepted) << holder.name();
  EXPECT_NE(placed->value().answer.watch_id, 0u) << holder.name();
  return placed->value().answer.accepted ? placed->value().answer.watch_id : 0;
}

// The holder's value-change pass, run now with its storage manager online
// (its own tick may have run one already).
inline void run_value_change_pass(DhtScenario& s, const SimCore& holder) {
  const std::shared_ptr<StorageManager> storage = registry_component<StorageManager>(holder.context());
  storage->on_routing_domain_ready(RoutingDomainReadyEvent{RoutingDomain::PublicInternet, true, true});
  EXPECT_TRUE(s.cores().run(send_value_changes_task_routine(*storage, {}, 0, 0))) << holder.name();
}

// What each holder's statement carries.
struct ExpectedValueChange {
  OpaqueRecordKey key;
  ValueSubkeyRangeSet subkeys;
  uint32_t count = 0;
  std::optional<SignedValueData> value;
};

// Waits until the recording holds one statement for each watch in
// `watch_ids` (by the holder's node id), then checks that each holder sent
// exactly one, naming the watch placed there, carrying `expected`. The
// statements checked.
inline std::vector<HandedValueChange> expect_one_change_from_each_holder(DhtScenario& s,
                                                                         const ValueChangedRecording& recording,
                                                                         const std::map<NodeId, uint64_t>& watch_ids,
                                                                         const ExpectedValueChange& expected) {
  EXPECT_TRUE(s.cores().run_until([&] { return recording.size() >= watch_ids.size(); }, 30'000));
  const std::vector<HandedValueChange> told = recording.taken();
  EXPECT_EQ(told.size(), watch_ids.size());
  std::map<NodeId, std::size_t> per_holder;
  for (const HandedValueChange& change : told) {
    ++per_holder[change.from];
    const auto placed = watch_ids.find(change.from);
    if (placed == watch_ids.end()) {
      ADD_FAILURE() << "a statement from " << change.from.to_string() << ", which holds no watch";
      continue;
    }
    EXPECT_EQ(change.watch_id, placed->second);
    EXPECT_EQ(change.key, expected.key);
    EXPECT_EQ(change.subkeys, expected.subkeys);
    EXPECT_EQ(change.count, expected.count);
    EXPECT_EQ(change.value, expected.value);
  }
  for (const auto& [from, n] : per_holder) EXPECT_EQ(n, 1u) << from.to_string();
  return told;
}

}  // namespace lumerk::sim::testing
