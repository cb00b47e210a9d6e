// A suite over the storage managers of one DHT scenario: the cores' links
// slow and lossy, their first readiness reports let in, every core's
// storage manager online at the start of each test, and the storage
// manager, the readiness switch and the stored local record of a core;
// and a record of the value changes the cores' applications are handed
// (a suite may keep one through recording_value_changes).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk::sim::testing {

// The value changes each core's application was handed (give `handle` to
// the scenario's on_update).
struct ScenarioValueChanges {
  std::mutex mutex;
  std::vector<std::vector<ValueChangeReport>> per_core;  // under mutex

  void handle(std::size_t core, LumerkUpdate update) {
    auto* report = std::get_if<ValueChangeReport>(&update.payload);
    if (!report) return;
    std::lock_guard lock(mutex);
    if (per_core.size() <= core) per_core.resize(core + 1);
    per_core[core].push_back(std::move(*report));
  }
  std::vector<ValueChangeReport> of(std::size_t core) {
    std::lock_guard lock(mutex);
    return core < per_core.size() ? per_core[core] : std::vector<ValueChangeReport>{};
  }
  std::size_t total() {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& v : per_core) n += v.size();
    return n;
  }
  // Forgets what was recorded: a record that outlives its scenario (a
  // program that runs its tests again) starts each new one empty.
  void clear() {
    std::lock_guard lock(mutex);
    per_core.clear();
  }
};

template <class Suite>
class StorageManagerScenarioSuite : public DhtScenarioSuite<Suite> {
 public:
  // The value changes handed to the cores' applications during the suite
  // (one record per suite), and `options` with the scenario handing them
  // over.
  static std::shared_ptr<ScenarioValueChanges> suite_value_changes() {
    static const std::shared_ptr<ScenarioValueChanges> changes = std::make_shared<ScenarioValueChanges>();
    return changes;
  }
  static DhtScenarioOptions recording_value_changes(DhtScenarioOptions options) {
    options.on_update = [changes = suite_value_changes()](std::size_t core, LumerkUpdate update) {
      changes->handle(core, std::move(update));
    };
    return options;
  }
  // The cores' first readiness reports come in during their first seconds.
  static void after_start(DhtScenario& s) {
    suite_value_changes()->clear();
    set_varied_links(s);
    s.cores().run_for(5'000);
  }

 protected:
  // The sim cores' public internet is not always reported ready yet; the
  // tests choose when a core is offline.
  void SetUp() override {
    for (std::size_t i = 0; i < this->s().cores().size(); ++i)
      if (!sm(this->s().core(i))->is_online()) set_online(this->s().core(i), true);
  }

  static std::shared_ptr<StorageManager> sm(const SimCore& core) {
    return registry_component<StorageManager>(core.context());
  }
  static void set_online(const SimCore& core, bool online) {
    sm(core)->on_routing_domain_ready(RoutingDomainReadyEvent{RoutingDomain::PublicInternet, online, online});
  }
  SimCore& a() { return this->s().core(0); }
  SimCore& b() { return this->s().core(1); }

  // The stored local record, when the core's local store holds it.
  static std::optional<LocalRecord> local(const SimCore& core, const OpaqueRecordKey& key) {
    auto found = sm(core)->local_record_store()->with_record_mut(key, [](LocalRecord& r) { return r; });
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
};

}  // namespace lumerk::sim::testing
