// The native network's stream sends with the real connection manager
// behind it, on loopback: a send to a TCP or WS dial info dials through the
// network, a send on the flow it returned rides the same connection, and a
// second send to the dial info reuses it; every send is counted.
#include <gtest/gtest.h>

#include "lumerk_core/network_manager/connections/tests/manager_fixture.h"
#include "lumerk_core/network_manager/network/native/tests/native_world.h"

namespace lumerk::testing::native_stream_sends_test {
namespace {

Awaitable<void> start(std::shared_ptr<ConnectionManager> cm) {
  EXPECT_TRUE(cm->startup());
  co_return;
}

// A native network without listeners whose stream sends go through a
// started connection manager that dials through that network.
struct SendingNode {
  SendingNode() : world(native_test_config(false, false, false)) {
    ConnectionManagerContext context;
    context.network_manager = world.harness.network_manager;
    context.address_filter = make_test_address_filter();
    context.is_public_internet_offline = [] { return false; };
    context.net = world.native;
    cm = ConnectionManager::create(std::move(context));
    world.run(start(cm));
    world.harness.network_manager->stream_sends = cm;
  }
  ~SendingNode() {
    world.harness.network_manager->stream_sends = nullptr;
    world.run(cm->shutdown());
  }
  NativeWorld world;
  std::shared_ptr<ConnectionManager> cm;
};

Message received_message(NativeWorld& w, const ProtocolNetworkConnection& c) {
  auto got = w.run(c.recv());
  EXPECT_TRUE(got && got->is_value());
  return got && got->is_value() ? got->value() : Message{};
}

// TCP and WS to one socket address share a remote key, so each protocol gets
// a listener and a sender of its own: otherwise the WS dial may be handed the
// TCP connection of the round before, as the connection table intends.
TEST(NativeStreamSends, ADialInfoSendAndItsFlowShareOneConnection) {
  for (const ProtocolType protocol : {ProtocolType::TCP, ProtocolType::WS}) {
    SCOPED_TRACE(std::string(to_string(protocol)));
    NativeWorld receiver(native_test_config(false, true, true));
    SendingNode sender;
    auto& net = *sender.world.native;
    const SocketAddress listener = receiver.bound(ProtocolType::TCP);
    const DialInfo target = protocol == ProtocolType::TCP
                                ? DialInfo::tcp(listener)
                                : DialInfo::try_ws(listener, "ws://" + listener.to_string() + "/ws").value();

    auto first = sender.world.run(net.send_data_to_dial_info(target, make_shared_bytes(pattern(30))));
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(first->is_value()) << first->to_string();
    const UniqueFlow used = first->value();
    EXPECT_EQ(used.flow.remote, target.peer_address());
    ASSERT_TRUE(used.connection_id.has_value());

    auto accepted = receiver.harness.network_manager->connections->accepted.pop();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->flow().protocol_type(), protocol);
    EXPECT_EQ(received_message(receiver, *accepted), pattern(30));

    auto on_flow = sender.world.run(net.send_data_to_existing_flow(used.flow, make_shared_bytes(pattern(20, 9))));
    ASSERT_TRUE(on_flow) << on_flow.error().to_string();
    ASSERT_TRUE(on_flow->is_sent());
    EXPECT_EQ(*on_flow->sent, used) << "the same connection";
    EXPECT_EQ(received_message(receiver, *accepted), pattern(20, 9));

    auto again = sender.world.run(net.send_data_to_dial_info(target, make_shared_bytes(pattern(10, 3))));
    ASSERT_TRUE(again && again->is_value());
    EXPECT_EQ(again->value(), used) << "reused, not dialled again";
    EXPECT_EQ(received_message(receiver, *accepted), pattern(10, 3));

    EXPECT_FALSE(receiver.harness.network_manager->connections->accepted.pop(std::chrono::milliseconds(0)))
        << "one connection";
    EXPECT_EQ(sender.world.harness.network_manager->sent_to(listener.address),
              (std::pair<uint64_t, uint64_t>{3, 30 + 20 + 10}));
  }
}

}  // namespace
}  // namespace lumerk::testing::native_stream_sends_test
