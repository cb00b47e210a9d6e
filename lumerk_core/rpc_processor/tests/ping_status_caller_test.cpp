// The RPC processor's side of the routing table's pings: how a ping's key
// reads in the validator's log, and the status caller's results, which
// carry the RPC outcome.
#include <gtest/gtest.h>

#include "lumerk_core/rpc_processor/ping_status_caller.h"
#include "lumerk_core/rpc_processor/tests/send_path_fixture.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::ping_status_caller_test {
namespace {

using namespace lumerk::testing;

TEST(PingStatusCallerTest, APingKeyReadsInTheLogAsItsDestinationAndAPrivateRouteByItsKey) {
  SendPathTable t;
  const NodeRef a = t.node(0x80);
  const DialInfo udp_di = DialInfo::udp(sa("192.0.2.1:5150"));
  const Destination direct =
      Destination::direct(FilteredNodeRef(a), SafetySelection::unsafe(Sequencing::PreferOrdered));
  const Destination relay = Destination::dial_info(udp_di, a);
  const SharedPrivateRoute route =
      private_route_of(0x31, PrivateRouteHops{RouteHop{RouteNode::node_id(node_id(1)), std::nullopt}});
  const SafetySpec spec{std::nullopt, 2, Stability::Reliable, Sequencing::PreferOrdered};
  EXPECT_EQ(PingValidationKey{direct}.debug_text(),
            "Direct { node: " + FilteredNodeRef(a).debug_text() + ", safety_selection: Unsafe(PreferOrdered) }");
  EXPECT_EQ(PingValidationKey{relay}.debug_text(),
            "DialInfo { dial_info: " + udp_di.debug_text() + ", node: " + a.to_string() + " }");
  EXPECT_EQ(PingValidationKey{Destination::private_route(route, SafetySelection::safe(spec))}.debug_text(),
            "PrivateRoute { private_route: " + route->public_key.to_string() + ", safety_selection: Safe(" +
                spec.debug_text() + ") }");
  EXPECT_EQ((PingValidationKey{RouteTestSubject{route_id_of(0x31), 1}}.debug_text()),
            "Route(" + route_id_of(0x31).to_string() + ", 1)");
}

TEST(PingStatusCallerTest, WithoutItsCoreEveryQuestionEndsInTryAgain) {
  Runtime runtime(1, 1);
  SendPathTable t;
  const std::shared_ptr<PingStatusCaller> caller = rpc_ping_status_caller(WeakLumerkComponentRegistry{});
  const PingStatusResult result =
      runtime.block_on(caller->call_status(Destination::direct(FilteredNodeRef(t.node(0x80)))));
  const SharedPingStatusOutcome outcome = ping_status_outcome(result);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind(), RPCErrorKind::TryAgain);
  EXPECT_FALSE(ping_status_outcome(PingStatusResult{}));
  EXPECT_FALSE(ping_status_outcome(PingStatusResult{7}));
}

}  // namespace
}  // namespace lumerk::ping_status_caller_test
