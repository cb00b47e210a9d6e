// Route tests on the simulated network while two devices read each other's
// record every 4 s, as the buddy list does. Every node that answers a
// routed read keeps the reader's reply route and tests it; those tests
// come at most once in 10 s a route, beside each node's own keepalives of
// its allocated routes (each ordering every 10 s).
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/sent_traffic_table.h"
#include "lumerk_tools/raw_timestamp.h"
#include "src/lumerk_service/testing/device_world.h"

namespace messenger::testing {
namespace {

using lumerk::testing::PrivateSecretService;

// What the world's route stores hold now: the orderings of their live
// allocated routes, and their remote routes.
struct HeldRoutes {
  uint64_t allocated_orderings = 0;
  uint64_t remote = 0;
};

HeldRoutes held_routes(DeviceWorld& w) {
  HeldRoutes out;
  for (std::size_t k = 0; k < w.cores().size(); ++k)
    w.cores().core(k).routing_table()->route_spec_store()->with_cache([&](const lumerk::RouteSpecStoreCache& cache) {
      cache.for_each_route(
          [&](const lumerk::RouteId&, const lumerk::AllocatedRouteInfo& info) {
            if (info.dead.load()) return;
            for (lumerk::SequenceOrdering o : lumerk::kSequenceOrderings)
              if (info.orderings.contains(o)) ++out.allocated_orderings;
          },
          [&](const lumerk::RouteId&, const lumerk::RemotePrivateRouteInfo&) { ++out.remote; });
      return 0;
    });
  return out;
}

uint64_t routed_status_questions() {
  const lumerk::SentTrafficByKind sent = lumerk::sent_traffic_by_kind();
  const auto it = sent.find("StatusQ routed");
  return it == sent.end() ? 0 : it->second.messages;
}

TEST(IdleRouteTestsOnSim, RemoteRoutesAreTestedAtMostOnceInTenSeconds) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  DeviceWorld w(DeviceWorldOptions{1, 2, 6});
  ASSERT_TRUE(w.start_public_cores());
  for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(w.start_device(i));
  for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(w.wait_for_route(i)) << "no route:" << w.readiness_text();
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < 2; ++i) {
    auto created =
        w.run(w.device(i).service.publish_own_dht_record(std::vector<uint8_t>(300, 7), std::nullopt, std::nullopt));
    ASSERT_TRUE(created) << created.error();
    keys.push_back(created->record_key);
  }
  const auto read_for = [&](uint32_t seconds) {
    for (uint32_t t = 0; t < seconds; t += 4) {
      for (std::size_t i = 0; i < 2; ++i) {
        auto read = w.run(w.device(i).service.read_dht_record_value(keys[1 - i]));
        EXPECT_TRUE(read) << read.error();
      }
      w.cores().run_for(4000);
    }
  };
  // The answering nodes take the readers' reply routes; then a counted
  // window of the same.
  read_for(20);
  const uint64_t asked_before = routed_status_questions();
  const lumerk::Timestamp from = lumerk::raw_timestamp();
  read_for(40);
  const uint64_t asked = routed_status_questions() - asked_before;
  const uint64_t tens = (lumerk::raw_timestamp() - from) / 10'000'000 + 1;
  const HeldRoutes held = held_routes(w);
  ASSERT_GT(held.remote, 0u) << "no node holds a reply route: the reads were not routed";
  // Each ordering of each allocated route once in 10 s, and once more for
  // a new or stale route; each remote route once in 10 s. (Tested on every
  // pass of the route management, once a second, the 12 remote routes
  // held here took 1,040 questions in all where this allows 852.)
  const uint64_t allowed = held.allocated_orderings * (tens + 1) + held.remote * tens;
  RecordProperty("routed_status_questions", std::to_string(asked));
  RecordProperty("allowed", std::to_string(allowed));
  std::cerr << "routed status questions " << asked << " of " << allowed << " allowed over " << tens
            << " tens of seconds: " << held.allocated_orderings << " orderings of allocated routes, " << held.remote
            << " remote routes held\n";
  EXPECT_LE(asked, allowed) << "routed status questions over " << tens << " tens of seconds; "
                            << held.allocated_orderings << " orderings of allocated routes and " << held.remote
                            << " remote routes held";
}

}  // namespace
}  // namespace messenger::testing
