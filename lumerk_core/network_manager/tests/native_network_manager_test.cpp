// The network manager over the real native network on loopback: its start
// binds the UDP listener, a datagram from a peer reaches the receive routine
// with its flow and is counted for the peer's address, the stop closes the
// listener, and a second start binds again.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <chrono>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/network_manager/network/native/native_network.h"
#include "lumerk_core/network_manager/network/tests/interface_tables.h"
#include "lumerk_core/network_manager/network/tests/routing_domains_double.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/network_manager/tests/test_parts.h"
#include "lumerk_core/network_manager/transport_link.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/blocking_queue.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::native_network_manager_test {
namespace {

using testing::Journal;
using testing::PartsScript;

struct Received {
  std::vector<uint8_t> data;
  Flow flow;
};

class RecordingReceiver final : public InboundMessageHandler {
 public:
  Awaitable<Result<bool, std::string>> on_recv_envelope(std::vector<uint8_t> data, Flow flow) override {
    received.push({std::move(data), std::move(flow)});
    co_return true;
  }
  testing::BlockingQueue<Received> received;
};

// Real platform networks, recording doubles for the other parts.
class NativeFactory final : public NetworkPartsFactory {
 public:
  NativeFactory(std::shared_ptr<Journal> j, LumerkConfig config, std::shared_ptr<InboundMessageHandler> receiver)
      : doubles_(j, std::make_shared<PartsScript>()), config_(std::make_shared<const LumerkConfig>(std::move(config))) {
    doubles_.receiver = std::move(receiver);
  }
  NetworkManagerComponents new_components(const NetworkPartsContext& context) override {
    NetworkManagerComponents parts = doubles_.new_components(context);
    PlatformNetworkRegistry registry;
    registry.directory = context.directory;
    registry.config = config_;
    last = std::make_shared<NativeNetwork>(context.transports, std::move(registry),
                                           testing::fixed_interfaces(testing::lan_host_interfaces()));
    parts.net = last;
    return parts;
  }

  std::shared_ptr<NativeNetwork> last;

 private:
  testing::TestFactory doubles_;
  std::shared_ptr<const LumerkConfig> config_;
};

LumerkConfig udp_only_on_loopback() {
  LumerkConfig c;
  // A gateway search would leave loopback.
  c.network.upnp = false;
  c.network.protocol.udp.enabled = true;
  c.network.protocol.udp.listen_address = testing::process_loopback_address(1) + ":0";
  c.network.protocol.tcp.listen = false;
  c.network.protocol.ws.listen = false;
  return c;
}

void send_datagram(const SocketAddress& to, const std::vector<uint8_t>& bytes, SocketAddress* from) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  s.send_to(asio::buffer(bytes), to.to_udp_endpoint());
  *from = SocketAddress::from_endpoint(s.local_endpoint());
}

TEST(NativeNetworkManager, ReceivesCountsAndRestartsOnRealSockets) {
  Runtime rt{2};
  auto registry = std::make_shared<ComponentDirectory>();
  Crypto::create_registered(registry);
  EventBus bus;
  rt.block_on([&]() -> Awaitable<void> {
    EXPECT_TRUE(bus.startup().has_value());
    co_return;
  }());
  auto journal = std::make_shared<Journal>();
  auto receiver = std::make_shared<RecordingReceiver>();
  auto factory = std::make_shared<NativeFactory>(journal, udp_only_on_loopback(), receiver);
  NetworkManagerEnvironment env{registry, bus, factory, {}, "test"};
  auto nm = rt.block_on(NetworkManager::create(std::move(env), std::make_shared<NetworkManagerStartupContext>(),
                                               std::nullopt, NetworkManagerSettings{2, 16}));
  registry->register_component(nm);
  auto domains = std::make_shared<testing::RecordingRoutingDomains>();
  registry->register_component<PlatformRoutingDomains>(domains);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(rt.block_on(nm->startup()), PlatformStartup::Started);
    EXPECT_TRUE(nm->opt_net());
    const auto listener = nm->net()->lookup_preferred_local_address_by_key(ProtocolType::UDP, AddressType::IPV4);
    ASSERT_TRUE(listener.has_value());
    EXPECT_GE(listener->port, 5150);

    // One datagram holding a whole 100-byte message: the fragment header
    // (version 1, sequence, offset 0, total length) and the bytes.
    std::vector<uint8_t> datagram = {1, 0, 0, static_cast<uint8_t>(round), 0, 0, 0, 100};
    datagram.resize(8 + 100, static_cast<uint8_t>(0xa0 + round));
    SocketAddress peer;
    send_datagram(*listener, datagram, &peer);
    auto got = receiver->received.pop(std::chrono::seconds(20));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data, std::vector<uint8_t>(100, static_cast<uint8_t>(0xa0 + round)));
    EXPECT_EQ(got->flow.remote, (PeerAddress{ProtocolType::UDP, peer}));
    EXPECT_EQ(got->flow.local, listener);

    nm->stats()->read([&](const NetworkManagerStats& s) {
      const PerAddressStats* entry = s.per_address_stats.peek(*Address::parse("127.0.0.1"));
      ASSERT_NE(entry, nullptr);
      EXPECT_GE(entry->transfer_stats_accounting.current_transfer.down, 100u);
    });
    rt.block_on(nm->shutdown());
    EXPECT_FALSE(nm->opt_net());
    EXPECT_FALSE(factory->last->is_started());
  }
  rt.block_on(bus.shutdown());
  registry->release_all();
}

}  // namespace
}  // namespace lumerk::native_network_manager_test
