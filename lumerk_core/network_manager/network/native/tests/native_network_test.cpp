// Binding (port search, bind retry, one socket for TCP and WebSocket), the
// UDP listener tasks, the choice of UDP handler, the outbound source
// refresh, on a real native network over loopback.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lumerk_core/network_manager/network/native/low_level_protocol_udp.h"
#include "lumerk_core/network_manager/network/native/native_network.h"
#include "lumerk_core/network_manager/network/native/protocol/tcp.h"
#include "lumerk_core/network_manager/network/native/protocol/ws.h"
#include "lumerk_core/network_manager/network/native/tests/listener_harness.h"
#include "lumerk_core/network_manager/network/native/tests/native_world.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::native_network_test {
namespace {

using testing::call_in_runtime;
using testing::loopback;
using testing::pattern;
using testing::TransportHarness;
namespace ip = asio::ip;

LumerkConfig transport_config(bool udp, bool tcp, bool ws,
                              const std::string& listen = testing::process_loopback_address(1) + ":0") {
  return testing::native_test_config(udp, tcp, ws, listen);
}

struct Network {
  Network(Runtime& rt, TransportHarness& h, LumerkConfig config)
      : rt(rt),
        net(std::make_unique<NativeNetwork>(h.registry, registry_with(std::move(config)),
                                            testing::fixed_interfaces(testing::lan_host_interfaces()))) {}
  ~Network() { rt.block_on(net->shutdown()); }
  Result<PlatformStartup, ErrorReport> start() { return rt.block_on(net->startup()); }
  PlatformNetworkRegistry registry_with(LumerkConfig config) {
    directory->register_component<PlatformRoutingDomains>(domains);
    PlatformNetworkRegistry registry;
    registry.directory = directory;
    registry.config = std::make_shared<const LumerkConfig>(std::move(config));
    return registry;
  }
  Runtime& rt;
  ComponentDirectoryHandle directory = std::make_shared<ComponentDirectory>();
  std::shared_ptr<testing::RecordingRoutingDomains> domains = std::make_shared<testing::RecordingRoutingDomains>();
  std::unique_ptr<NativeNetwork> net;
};

TEST(Binding, PortSearchOrder) {
  const std::vector<std::pair<uint16_t, uint16_t>> steps{{5150, 5151}, {65534, 65535}, {65535, 1024},
                                                         {1024, 1025}, {5148, 5149},   {5149, 5150}};
  for (auto [from, to] : steps) EXPECT_EQ(next_search_port(from), to) << from;
}

TEST(Binding, SearchStartsAt5150AndSkipsBusyPorts) {
  Runtime rt(2);
  TransportHarness h;
  Network a(rt, h, transport_config(true, true, false));
  ASSERT_EQ(a.start().value(), PlatformStartup::Started);
  Network b(rt, h, transport_config(true, true, false));
  ASSERT_EQ(b.start().value(), PlatformStartup::Started);
  for (ProtocolType p : {ProtocolType::UDP, ProtocolType::TCP}) {
    const auto pa = a.net->bound_addresses().at(p).at(0).port;
    const auto pb = b.net->bound_addresses().at(p).at(0).port;
    EXPECT_GE(pa, 5150);
    EXPECT_GE(pb, 5150);
    EXPECT_NE(pa, pb);
  }
}

TEST(Binding, BusyFixedPortAsksForRetry) {
  Runtime rt(2);
  TransportHarness h;
  asio::io_context io;
  ip::udp::socket udp_holder(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  ip::tcp::acceptor tcp_holder(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  {
    Network n(rt, h,
              transport_config(true, false, false, fmt::format("127.0.0.1:{}", udp_holder.local_endpoint().port())));
    EXPECT_EQ(n.start().value(), PlatformStartup::BindRetry);
    EXPECT_TRUE(n.net->udp_handler_addresses().empty());
    EXPECT_FALSE(n.net->state_keeper()->network_state());
    EXPECT_TRUE(n.net->routing_domain_detect_address_changes().empty());
    EXPECT_TRUE(n.domains->committed().empty());
  }
  {
    Network n(rt, h,
              transport_config(false, true, false, fmt::format("127.0.0.1:{}", tcp_holder.local_endpoint().port())));
    EXPECT_EQ(n.start().value(), PlatformStartup::BindRetry);
    EXPECT_TRUE(n.net->listener_addresses().empty());
    EXPECT_FALSE(n.net->state_keeper()->network_state());
    // Once the port is free, the next start of the same object succeeds.
    tcp_holder.close();
    EXPECT_EQ(n.start().value(), PlatformStartup::Started);
    EXPECT_FALSE(n.net->listener_addresses().empty());
  }
}

TEST(Binding, ListenAddressWithoutAllowedFamilyIsAnError) {
  Runtime rt(2);
  TransportHarness h;
  auto config = transport_config(true, false, false, "[::1]:0");
  config.network.address_types = {AddressType::IPV4};
  Network n(rt, h, config);
  auto r = n.start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "listen address '[::1]:0' has no address family enabled in network.address_types");
}

TEST(Binding, TcpAndWebSocketShareOneListeningSocket) {
  Runtime rt(2);
  TransportHarness h;
  Network n(rt, h, transport_config(false, true, true));
  ASSERT_EQ(n.start().value(), PlatformStartup::Started);
  const auto listeners = n.net->listener_addresses();
  ASSERT_EQ(listeners.size(), 1u);
  auto state = n.net->listener_state(listeners[0]);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->protocol_accept_handlers.size(), 2u);
  EXPECT_TRUE(dynamic_cast<const WebsocketProtocolHandler*>(state->protocol_accept_handlers[0].get()));
  EXPECT_TRUE(dynamic_cast<const RawTcpProtocolHandler*>(state->protocol_accept_handlers[1].get()));
  const auto bound = n.net->bound_addresses();
  EXPECT_EQ(bound.at(ProtocolType::TCP), std::vector<SocketAddress>{listeners[0]});
  EXPECT_EQ(bound.at(ProtocolType::WS), std::vector<SocketAddress>{listeners[0]});
  EXPECT_EQ(n.net->lookup_preferred_local_address_by_key(ProtocolType::WS, AddressType::IPV4), listeners[0]);

  // Both protocols are served on it.
  auto tcp =
      rt.block_on(ProtocolNetworkConnection::connect(h.registry, std::nullopt, DialInfo::tcp(listeners[0]), 2000));
  ASSERT_TRUE(tcp && tcp->is_value());
  ASSERT_TRUE(rt.block_on(tcp->value().send(pattern(70))));
  auto first = h.network_manager->connections->accepted.pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind(), ProtocolNetworkConnection::Kind::RawTcp);
}

TEST(UdpListener, MessagesReachTheReceiveRoutineWithTheirFlow) {
  Runtime rt(2);
  TransportHarness h;
  Network n(rt, h, transport_config(true, false, false));
  ASSERT_EQ(n.start().value(), PlatformStartup::Started);
  const SocketAddress bound = n.net->bound_addresses().at(ProtocolType::UDP).at(0);

  auto socket =
      unwrap_or_log(unwrap_or_log(new_udp_socket(rt.executor(), ip::udp::endpoint(ip::address_v4::loopback(), 0))));
  RawUdpProtocolHandler sender(h.registry, std::move(socket), false);
  const SocketAddress from = unwrap_or_log(sender.local_address());
  for (std::size_t size : {0u, 3000u}) {
    auto sent = rt.block_on(sender.send_message(pattern(size), bound));
    ASSERT_TRUE(sent && sent->is_value());
    auto got = h.network_manager->envelopes.pop();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, pattern(size));
    EXPECT_EQ(got->second, (Flow{{ProtocolType::UDP, from}, bound}));
  }
  EXPECT_EQ(h.network_manager->received_from(from.address), 3000u);
}

TEST(UdpHandlers, ChoiceOfHandlerAndConfiguredHandlersSurviveTheSourceRefresh) {
  Runtime rt(2);
  TransportHarness h;
  Network n(rt, h, transport_config(true, false, false));
  ASSERT_EQ(n.start().value(), PlatformStartup::Started);
  const SocketAddress bound = n.net->bound_addresses().at(ProtocolType::UDP).at(0);

  // A handler the binding made for a configured address, beside the
  // preferred one.
  SocketAddress extra;
  {
    asio::io_context io;
    ip::udp::socket probe(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
    extra = SocketAddress::from_endpoint(probe.local_endpoint());
  }
  rt.block_on(call_in_runtime([&] { EXPECT_TRUE(n.net->create_udp_protocol_handler(extra).value()); }));

  const SocketAddress peer = loopback(9);
  auto chosen = n.net->find_udp_protocol_handler(peer, extra);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(unwrap_or_log(chosen->local_address()), extra);
  chosen = n.net->find_udp_protocol_handler(peer, loopback(1));  // no handler there: the first IPv4 one
  ASSERT_TRUE(chosen);
  EXPECT_EQ(unwrap_or_log(chosen->local_address()), std::min(bound, extra));

  rt.block_on(call_in_runtime([&] { n.net->update_outbound_udp_sockets({ip::make_address("127.0.0.1")}); }));
  const auto after = n.net->udp_handler_addresses();
  EXPECT_NE(std::find(after.begin(), after.end(), extra), after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), bound), after.end());
}

}  // namespace
}  // namespace lumerk::native_network_test
