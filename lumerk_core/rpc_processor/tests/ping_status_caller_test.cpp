// The RPC processor's side of the routing table's pings: each ping
// destination becomes the destination of the same form, and the status
// caller's results carry the RPC outcome.
#include <gtest/gtest.h>

#include "lumerk_core/rpc_processor/ping_status_caller.h"
#include "lumerk_core/rpc_processor/tests/send_path_fixture.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::ping_status_caller_test {
namespace {

using namespace lumerk::testing;

TEST(PingStatusCallerTest, APingDestinationBecomesTheDestinationOfItsFormAndKeysAlike) {
  SendPathTable t;
  const NodeRef a = t.node(0x80);
  const NodeRef b = t.node(0x40);
  const DialInfo udp_di = DialInfo::udp(sa("192.0.2.1:5150"));
  const NodeRefFilter local_only{RoutingDomainSet{RoutingDomain::LocalNetwork}, {}};
  const SafetySelection ordered = SafetySelection::unsafe(Sequencing::PreferOrdered);
  struct Row {
    const char* what;
    PingDestination ping;
    Destination expected;
  };
  const std::vector<Row> rows = {
      {"direct", PingDestination::direct(FilteredNodeRef(a)), Destination::direct(FilteredNodeRef(a))},
      {"direct, filtered, sequenced and with its safety selection",
       PingDestination::direct(FilteredNodeRef(a, local_only, Sequencing::EnsureOrdered), ordered),
       Destination::direct(FilteredNodeRef(a, local_only, Sequencing::EnsureOrdered), ordered)},
      {"dial info", PingDestination::dial_info(udp_di, b), Destination::dial_info(udp_di, b)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(ping_rpc_destination(r.ping), r.expected);
    EXPECT_EQ(r.ping.debug_text(), r.expected.debug_text());
  }
  // Ping destinations are equal exactly when their destinations are.
  for (const Row& x : rows)
    for (const Row& y : rows) {
      EXPECT_EQ(x.ping == y.ping, x.expected == y.expected) << x.what << " / " << y.what;
      if (x.ping == y.ping) EXPECT_EQ(x.ping.hash(), y.ping.hash());
    }
  EXPECT_FALSE(PingDestination::direct(FilteredNodeRef(a)) == PingDestination::direct(FilteredNodeRef(b)));
}

TEST(PingStatusCallerTest, WithoutItsCoreEveryQuestionEndsInTryAgain) {
  Runtime runtime(1, 1);
  SendPathTable t;
  const std::shared_ptr<PingStatusCaller> caller = rpc_ping_status_caller(WeakLumerkComponentRegistry{});
  const PingStatusResult result =
      runtime.block_on(caller->call_status(PingDestination::direct(FilteredNodeRef(t.node(0x80)))));
  const SharedPingStatusOutcome outcome = ping_status_outcome(result);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind(), RPCErrorKind::TryAgain);
  EXPECT_FALSE(ping_status_outcome(PingStatusResult{}));
  EXPECT_FALSE(ping_status_outcome(PingStatusResult{7}));
}

}  // namespace
}  // namespace lumerk::ping_status_caller_test
