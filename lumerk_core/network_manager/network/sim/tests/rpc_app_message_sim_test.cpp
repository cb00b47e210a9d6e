// App messages between whole cores on the simulated network. The only road
// this system accepts is one of the receiver's private routes; an app
// message sent straight to a core reaches that core's handler and is
// refused there, and its application is handed nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/network_manager/network/sim/tests/rpc_sim_messages.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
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

  // The receiver publishes a peer info offering "APPM" (with only two
  // cores it cannot confirm its dial info by itself: the test confirms it),
  // so its handler's capability check passes and the direct sender is
  // refused for what it is.
  ASSERT_TRUE(testing::publish(*receiver, *sender));
  const SharedPeerInfo published = receiver->routing_table()->own_peer_info(RoutingDomain::PublicInternet);
  ASSERT_TRUE(published && published->node_info().has_capability(Capability::from_chars("APPM")));
  const std::string refusal = "Invalid message(Direct BareNodeId senders are not allowed for AppMessage) at ";
  log::ScopedCapture capture;
  const auto refused = [&] {
    for (const log::Record& r : capture->matching(log::Level::Debug, "network_result"))
      if (r.message.starts_with(refusal) && r.message.find("detail: Direct(") != std::string::npos) return true;
    return false;
  };
  Destination to_receiver = Destination::direct(FilteredNodeRef(known_node(*sender, *receiver)));
  const RPCNetworkResult<> sent =
      cores.run(sender->rpc()->rpc_call_app_message(std::move(to_receiver), std::vector<uint8_t>{'h', 'i'}));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_TRUE(sent->is_value()) << sent->to_string();
  EXPECT_TRUE(cores.run_until(refused, 5'000, 10)) << refusal;
  EXPECT_EQ(app_messages->load(), 0);
  EXPECT_EQ(receiver->rpc()->stats().process_latency_by_kind.count("AppMessage"), 1u);
}

}  // namespace
}  // namespace lumerk::sim::rpc_app_message_sim_test
