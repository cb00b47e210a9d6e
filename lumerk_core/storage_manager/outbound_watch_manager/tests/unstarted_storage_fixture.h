// Tests only: a storage manager that was never started (no record stores,
// no stop token), with its real record lock table and `inner` state, the
// real crypto component beside it, and an update callback that records
// the value changes handed to the application; with the looks at its
// outbound watches that the watch tests share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::testing {

// The value changes the application was handed.
struct RecordedValueChanges {
  std::mutex mutex;
  std::vector<ValueChangeReport> received;

  std::vector<ValueChangeReport> take() {
    std::lock_guard lock(mutex);
    return std::exchange(received, {});
  }
};

class UnstartedStorageManagerTest : public ::testing::Test {
 protected:
  UnstartedStorageManagerTest()
      : registry(LumerkComponentRegistry::create(
            LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([u = updates](LumerkUpdate update) {
                                   std::lock_guard lock(u->mutex);
                                   if (auto* report = std::get_if<ValueChangeReport>(&update.payload))
                                     u->received.push_back(*report);
                                 }),
                                 std::make_shared<const LumerkConfig>()})) {
    std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry.component_directory());
    registry.register_component([crypto](const LumerkComponentRegistry& r) {
      return std::make_shared<ComponentSlot<Crypto>>(r, crypto, "Crypto");
    });
    registry.register_component([](const LumerkComponentRegistry& r) { return std::make_shared<StorageManager>(r); });
    sm().with_inner([&](StorageManagerInner& inner) { inner.outbound_watch_manager.opt_registry = registry; });
  }

  ~UnstartedStorageManagerTest() override {
    // The manager's registry handle would keep the registry alive.
    sm().with_inner([](StorageManagerInner& inner) { inner.outbound_watch_manager = OutboundWatchManager(); });
    registry.component_directory()->release_all();
  }

  StorageManager& sm() const { return *registry.lookup<StorageManager>(); }
  static OpaqueRecordKey opaque_of(const RecordKey& key) { return OpaqueRecordKey(key.kind(), key.value().key); }

  // A fresh outbound watch manager.
  void reset_watches() {
    sm().with_inner([&](StorageManagerInner& inner) {
      inner.outbound_watch_manager = OutboundWatchManager();
      inner.outbound_watch_manager.opt_registry = registry;
    });
  }
  OutboundWatchManager manager() const {
    return sm().with_inner([](const StorageManagerInner& inner) { return inner.outbound_watch_manager; });
  }
  std::optional<OutboundWatchState> state(const RecordKey& key) const {
    const OutboundWatchManager m = manager();
    const OutboundWatch* w = m.watch(opaque_of(key));
    return w ? w->state : std::nullopt;
  }
  StorageManagerRecordLock lock(const RecordKey& key) {
    return rt.block_on(sm().record_lock_table().lock_record(opaque_of(key), StorageManagerLockPurpose::Watch));
  }
  bool unlocked(const RecordKey& key) const {
    return sm().record_lock_table().try_lock_record(opaque_of(key), StorageManagerLockPurpose::Watch).has_value();
  }
  // The messages logged at `level` under "stor".
  std::vector<std::string> messages(log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : capture->matching(level, "stor")) out.push_back(r.message);
    return out;
  }

  Runtime rt{2};
  log::ScopedCapture capture;
  std::shared_ptr<RecordedValueChanges> updates = std::make_shared<RecordedValueChanges>();
  LumerkComponentRegistry registry;
};

}  // namespace lumerk::testing
