// The simulated platform network: the platform-network contract, and what
// the network manager sees of it (datagrams with their post-NAT flow,
// accepted streams, the port search, byte counts).
#include <gtest/gtest.h>

#include "lumerk_core/network_manager/network/native/tests/native_world.h"
#include "lumerk_core/network_manager/network/sim/sim_platform_network.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_test_support.h"
#include "lumerk_core/network_manager/network/tests/platform_network_contract.h"
#include "lumerk_core/network_manager/network/tests/routing_domains_double.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::sim::sim_platform_network_test {
namespace {

using lumerk::testing::native_test_config;
using lumerk::testing::TestPlatformRoutingTable;
using lumerk::testing::TransportHarness;
using testing::at;

// One simulated host's platform network with its doubles.
struct SimNode {
  SimNode(std::shared_ptr<SimNetwork> router, NodeIndex host, LumerkConfig config)
      : directory(std::make_shared<ComponentDirectory>()) {
    directory->register_component<PlatformRoutingTable>(routing);
    directory->register_component<PlatformRoutingDomains>(domains);
    PlatformNetworkRegistry registry;
    registry.directory = directory;
    registry.config = std::make_shared<const LumerkConfig>(std::move(config));
    registry.log_key = "sim-test";
    net = std::make_shared<SimPlatformNetwork>(std::move(router), host, harness.registry, std::move(registry));
  }

  TransportHarness harness;
  std::shared_ptr<TestPlatformRoutingTable> routing = std::make_shared<TestPlatformRoutingTable>();
  std::shared_ptr<lumerk::testing::RecordingRoutingDomains> domains =
      std::make_shared<lumerk::testing::RecordingRoutingDomains>();
  ComponentDirectoryHandle directory;
  std::shared_ptr<SimPlatformNetwork> net;
};

LumerkConfig sim_config(const std::string& listen = "") { return native_test_config(true, true, true, listen); }

// The world of the contract: a started simulated network on a public host,
// and a second public host with a datagram socket and stream listeners.
class SimWorld {
  // First: the clock outlives the runtime, which outlives every socket.
  lumerk::testing::ScopedManualClock clock_;
  Runtime rt_;

 public:
  SimWorld()
      : rt_(1, 1, clock_->gated_auto_advance()),
        router_(SimNetwork::create(rt_.executor(), 5)),
        remote_(router_->add_public_host()),
        node_(router_, router_->add_public_host(), sim_config()) {
    router_->bind_datagram(remote_, 7000, [n = datagrams_](Datagram) { ++*n; });
    router_->listen_stream(remote_, ProtocolType::TCP, 7000, [n = streams_](std::shared_ptr<SimStreamEnd>) { ++*n; });
    router_->listen_stream(remote_, ProtocolType::WS, 7001, [n = streams_](std::shared_ptr<SimStreamEnd>) { ++*n; });
    auto started = rt_.block_on(node_.net->startup());
    EXPECT_TRUE(started && *started == PlatformStartup::Started);
  }
  ~SimWorld() { stop(); }

  std::shared_ptr<PlatformNetwork> net() const { return node_.net; }
  template <class T>
  T run(Awaitable<T> op) {
    return rt_.block_on(std::move(op));
  }
  void punish(const Address& address) { node_.harness.network_manager->punish(address); }
  void add_own_socket_address(const SocketAddress& address) { node_.routing->add_own(address); }
  SocketAddress peer(ProtocolType protocol) const {
    return at(router_->address_of(remote_), protocol == ProtocolType::WS ? 7001 : 7000);
  }
  // What the remote has received once everything already sent has crossed
  // its link (simulated time runs on while the runtime waits).
  uint64_t peer_contacts(ProtocolType protocol) {
    rt_.block_on(sleep(10000));
    return protocol == ProtocolType::UDP ? datagrams_->load() : streams_->load();
  }
  void stop() { rt_.block_on(node_.net->shutdown()); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> datagrams_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> streams_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<SimNetwork> router_;
  NodeIndex remote_;
  SimNode node_;
};

}  // namespace
}  // namespace lumerk::sim::sim_platform_network_test

namespace lumerk::testing::sim_platform_network_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, PlatformNetworkContract, lumerk::sim::sim_platform_network_test::SimWorld);
}  // namespace lumerk::testing::sim_platform_network_test

namespace lumerk::sim::sim_platform_network_test {
namespace {

TEST(SimPlatformNetworkTest, DatagramsAndStreamsReachTheNetworkManagerWithTheirFlows) {
  lumerk::testing::ScopedManualClock clock;
  Runtime rt(1, 1, clock->gated_auto_advance());
  auto router = SimNetwork::create(rt.executor(), 3);
  const NodeIndex a_host = router->add_host_behind(NatType::PortRestricted);
  const NodeIndex b_host = router->add_public_host();
  SimNode a(router, a_host, sim_config()), b(router, b_host, sim_config());
  SimNode b2(router, b_host, sim_config()), fixed(router, b_host, sim_config("0.0.0.0:5150"));
  for (SimNode* n : {&a, &b, &b2}) {
    auto started = rt.block_on(n->net->startup());
    ASSERT_TRUE(started && *started == PlatformStartup::Started);
  }
  // The port search: the second network of B's host takes the next port;
  // a fixed port that is taken asks for a retry.
  const SocketAddress b_udp =
      b.net->lookup_preferred_local_address_by_key(ProtocolType::UDP, AddressType::IPV4).value();
  EXPECT_EQ(b_udp, at(router->address_of(b_host), 5150));
  EXPECT_EQ(b2.net->lookup_preferred_local_address_by_key(ProtocolType::TCP, AddressType::IPV4)->port, 5151);
  auto retried = rt.block_on(fixed.net->startup());
  ASSERT_TRUE(retried);
  EXPECT_EQ(*retried, PlatformStartup::BindRetry);
  EXPECT_FALSE(fixed.net->is_started());
  EXPECT_TRUE(fixed.net->bound_addresses().empty());

  // A datagram from behind A's NAT arrives with the flow B sees.
  auto sent = rt.block_on(a.net->send_data_to_dial_info(DialInfo::udp(b_udp), make_shared_bytes({1, 2, 3})));
  ASSERT_TRUE(sent && sent->is_value());
  EXPECT_EQ(sent->value().flow.local->address, router->address_of(a_host));
  auto got = b.harness.network_manager->envelopes.pop(std::chrono::seconds(10));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(got->second.protocol_type(), ProtocolType::UDP);
  EXPECT_EQ(got->second.remote.socket_address.address, router->address_of(*router->nat_of(a_host)));
  EXPECT_EQ(got->second.local, b_udp);
  EXPECT_EQ(a.harness.network_manager->sent_to(b_udp.address), (std::pair<uint64_t, uint64_t>{1, 3}));
  EXPECT_EQ(b.harness.network_manager->received_from(got->second.remote.socket_address.address), 3u);

  // B answers on that flow; A's NAT lets the answer in.
  auto answered = rt.block_on(b.net->send_data_to_existing_flow(got->second, make_shared_bytes({9})));
  ASSERT_TRUE(answered && answered->is_sent());
  auto answer = a.harness.network_manager->envelopes.pop(std::chrono::seconds(10));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->second.remote.socket_address, b_udp);

  // A stream from A reaches B's connection manager as a simulated inbound
  // connection, and carries messages both ways.
  const SocketAddress b_tcp =
      b.net->lookup_preferred_local_address_by_key(ProtocolType::TCP, AddressType::IPV4).value();
  auto dialled = rt.block_on(a.net->connect(std::nullopt, DialInfo::tcp(b_tcp), 2000));
  ASSERT_TRUE(dialled && dialled->is_value());
  const ProtocolNetworkConnection out = dialled->value();
  EXPECT_EQ(out.kind(), ProtocolNetworkConnection::Kind::Simulated);
  EXPECT_EQ(out.direction(), ConnectionDirection::Out);
  auto in = b.harness.network_manager->connections->accepted.pop(std::chrono::seconds(10));
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->direction(), ConnectionDirection::In);
  EXPECT_EQ(in->flow().remote.socket_address.address, router->address_of(*router->nat_of(a_host)));
  EXPECT_EQ(in->flow().local, b_tcp);
  auto carried = rt.block_on([&]() -> Awaitable<bool> {
    auto s = co_await out.send(Message(5, 4));
    if (!s || !s->is_value()) co_return false;
    auto r = co_await in->recv();
    co_return r && r->is_value() && r->value() == Message(5, 4);
  }());
  EXPECT_TRUE(carried);

  // The unbound request and reply over UDP: B's socket answers from its
  // bound port.
  router->unbind_datagram(b_host, 5150);
  router->bind_datagram(b_host, 5150, [router, b_host](Datagram d) {
    router->send_datagram(b_host, 5150, d.from, std::vector<uint8_t>(2, 8));
  });
  auto reply =
      rt.block_on(a.net->send_recv_data_unbound_to_dial_info(DialInfo::udp(b_udp), make_shared_bytes({1}), 500));
  ASSERT_TRUE(reply && reply->is_value());
  EXPECT_EQ(reply->value(), (Message(2, 8)));

  for (SimNode* n : {&a, &b, &b2}) rt.block_on(n->net->shutdown());
  EXPECT_FALSE(router->datagram_bound(b_host, 5151));
}

}  // namespace
}  // namespace lumerk::sim::sim_platform_network_test
