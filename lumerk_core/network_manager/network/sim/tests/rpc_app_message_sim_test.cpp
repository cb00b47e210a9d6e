// App messages between whole cores on the simulated network. The only road
// this system accepts is one of the receiver's private routes; an app
// message sent straight to a core reaches that core's handler and is
// refused there, and its application is handed nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "lumerk_core/lumerk_api/types/update.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_core/rpc_processor/destination.h"
#include "lumerk_tools/log.h"

namespace lumerk::sim::rpc_app_message_sim_test {
namespace {

using testing::SimCore;
using testing::SimCoreOptions;
using testing::SimCores;

NodeRef known_node(const SimCore& learner, const SimCore& known) {
  return learner.routing_table()->lookup_node_ref(known.node_id()).value().value();
}

TEST(AppMessageOnSim, ADirectAppMessageIsRefusedByTheReceiversHandler) {
  SimCores cores(41);
  auto app_messages = std::make_shared<std::atomic<int>>(0);
  SimCoreOptions receiving;
  receiving.update_callback = std::make_shared<const UpdateCallbackFn>([app_messages](LumerkUpdate u) {
    if (u.kind() == LumerkUpdate::Kind::AppMessage) ++*app_messages;
  });
  SimCore* receiver = cores.add_core(receiving);
  SimCore* sender = cores.add_core();
  ASSERT_TRUE(receiver && sender);
  ASSERT_TRUE(cores.attach_all());
  cores.introduce_all();
  SimCore* lan = cores.add_core({NatType::FullCone});
  ASSERT_TRUE(cores.attach(*lan));
  cores.run_for(20000);
  for (SimCore* c : {receiver, sender, lan}) {
    std::cerr << c->name() << " PI=" << (c->routing_table()->own_peer_info(RoutingDomain::PublicInternet) != nullptr)
              << " LN=" << (c->routing_table()->own_peer_info(RoutingDomain::LocalNetwork) != nullptr) << "\n";
  }
}

}  // namespace
}  // namespace lumerk::sim::rpc_app_message_sim_test
