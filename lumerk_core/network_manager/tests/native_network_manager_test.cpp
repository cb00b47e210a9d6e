// The network manager over the real native network on loopback, with its
// real parts: its start binds the UDP listener, a bootstrap request from a
// peer goes through the receive path and is answered back on the peer's
// flow, the request is counted for the peer's address, the stop closes the
// listener, and a second start binds again.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include <array>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/network_manager/network/native/native_network.h"
#include "lumerk_core/network_manager/network/tests/interface_tables.h"
#include "lumerk_core/network_manager/network/tests/routing_domains_double.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/network_manager/tests/stand_in_neighbours.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::native_network_manager_test {
namespace {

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

struct Answer {
  std::vector<uint8_t> datagram;
  SocketAddress from;
};

// Sends the datagram from a fresh socket on loopback and waits (up to 20 s)
// for one datagram back; `peer` is the socket's address.
std::optional<Answer> exchange_datagram(const SocketAddress& to, const std::vector<uint8_t>& bytes,
                                        SocketAddress* peer) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const timeval wait{20, 0};
  EXPECT_EQ(setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  s.send_to(asio::buffer(bytes), to.to_udp_endpoint());
  *peer = SocketAddress::from_endpoint(s.local_endpoint());
  std::array<uint8_t, 2048> buffer{};
  asio::ip::udp::endpoint from;
  boost::system::error_code ec;
  const std::size_t n = s.receive_from(asio::buffer(buffer), from, 0, ec);
  if (ec) return std::nullopt;
  return Answer{std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)),
                SocketAddress::from_endpoint(from)};
}

TEST(NativeNetworkManager, AnswersCountsAndRestartsOnRealSockets) {
  Runtime rt{2};
  auto registry = std::make_shared<ComponentDirectory>();
  auto crypto = Crypto::create_registered(registry);
  EventBus bus;
  rt.block_on([&]() -> Awaitable<void> {
    EXPECT_TRUE(bus.startup().has_value());
    co_return;
  }());
  const KeyPair keys = (*crypto->get(kCryptoKindLMK0))->generate_keypair();
  auto routing = std::make_shared<testing::StandInRoutingTable>(crypto, keys);
  registry->register_component<NodePunishmentMarks>(routing);
  registry->register_component<PlatformRoutingTable>(routing);
  auto domains = std::make_shared<testing::RecordingRoutingDomains>();
  registry->register_component<PlatformRoutingDomains>(domains);
  auto bootstrap = std::make_shared<testing::StandInBootstrap>();
  NetworkNeighbours neighbours{routing->table, std::make_shared<testing::StandInRpc>(), bootstrap};
  NetworkManagerEnvironment env{registry, bus, std::move(neighbours), {}, "test"};
  env.config = std::make_shared<const LumerkConfig>(udp_only_on_loopback());
  env.make_network = native_platform_network_maker(testing::fixed_interfaces(testing::lan_host_interfaces()));
  auto nm = rt.block_on(NetworkManager::create(std::move(env), std::make_shared<NetworkManagerStartupContext>(),
                                               std::nullopt, NetworkManagerSettings{2, 16}));
  registry->register_component(nm);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(rt.block_on(nm->startup()), PlatformStartup::Started);
    EXPECT_TRUE(nm->opt_net());
    const std::shared_ptr<PlatformNetwork> net = nm->net();
    const auto listener = net->lookup_preferred_local_address_by_key(ProtocolType::UDP, AddressType::IPV4);
    ASSERT_TRUE(listener.has_value());
    EXPECT_GE(listener->port, 5150);

    // One datagram holding a whole "BOOT" request: the fragment header
    // (version 1, sequence, offset 0, total length) and the four bytes.
    const std::vector<uint8_t> datagram = {1, 0, 0, static_cast<uint8_t>(round), 0, 0, 0, 4, 'B', 'O', 'O', 'T'};
    SocketAddress peer;
    const std::optional<Answer> answer = exchange_datagram(*listener, datagram, &peer);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->from, *listener);
    // A fragment of the answer: its header, then the JSON list of peers.
    ASSERT_GT(answer->datagram.size(), 9u);
    EXPECT_EQ(answer->datagram[8], '[');

    nm->stats()->read([&](const NetworkManagerStats& s) {
      const PerAddressStats* entry = s.per_address_stats.peek(*Address::parse("127.0.0.1"));
      ASSERT_NE(entry, nullptr);
      EXPECT_GE(entry->transfer_stats_accounting.current_transfer.down, 4u);
    });
    rt.block_on(nm->shutdown());
    EXPECT_FALSE(nm->opt_net());
    EXPECT_FALSE(net->is_started());
  }
  rt.block_on(bus.shutdown());
  registry->release_all();
}

}  // namespace
}  // namespace lumerk::native_network_manager_test
