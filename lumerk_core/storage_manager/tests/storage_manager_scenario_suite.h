// A suite over the storage managers of one DHT scenario: the cores' links
// slow and lossy, their first readiness reports let in, every core's
// storage manager online at the start of each test, and the storage
// manager, the readiness switch and the stored local record of a core.
#pragma once

#include <memory>
#include <optional>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk::sim::testing {

template <class Suite>
class StorageManagerScenarioSuite : public DhtScenarioSuite<Suite> {
 public:
  // The cores' first readiness reports come in during their first seconds.
  static void after_start(DhtScenario& s) {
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
