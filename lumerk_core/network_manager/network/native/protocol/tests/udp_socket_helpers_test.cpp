// UDP handlers on sockets made for them: the address and family they are
// bound to, and a failed bind reported as AddrInUse.
#include <gtest/gtest.h>

#include <array>

#include "lumerk_core/network_manager/network/native/protocol/tests/transport_doubles.h"
#include "lumerk_core/network_manager/network/native/protocol/udp_socket_helpers.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/socket_tools.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::udp_socket_helpers_test {
namespace {

namespace ip = asio::ip;
using testing::TransportHarness;

SocketAddress sa(const std::string& text) { return SocketAddress::parse(text).value(); }

Awaitable<IoResult<RawUdpProtocolHandler>> fresh(RegistryHandle registry, SocketAddress remote) {
  co_return udp_socket_helper(std::move(registry), remote);
}
Awaitable<IoResult<RawUdpProtocolHandler>> bound(RegistryHandle registry, SocketAddress local) {
  co_return bound_udp_socket_helper(std::move(registry), local);
}

TEST(UdpSocketHelpers, FreshSocketOnTheUnspecifiedAddressOfTheRemoteFamily) {
  Runtime rt(1);
  TransportHarness h;
  struct Case {
    const char* remote;
    bool ipv6;
  };
  for (const Case& c : {Case{"192.0.2.7:5150", false}, Case{"[2001:db8::7]:5150", true}}) {
    SCOPED_TRACE(c.remote);
    if (c.ipv6 && !ipv6_available()) continue;
    auto handler = rt.block_on(fresh(h.registry, sa(c.remote)));
    ASSERT_TRUE(handler.has_value()) << handler.error().message();
    EXPECT_EQ(handler->is_ipv6(), c.ipv6);
    auto local = handler->local_address();
    ASSERT_TRUE(local.has_value());
    EXPECT_TRUE(local->address.is_unspecified());
    EXPECT_EQ(local->address.is_ipv6(), c.ipv6);
    EXPECT_NE(local->port, 0);  // picked by the system
  }
}

TEST(UdpSocketHelpers, BoundSocketSendsFromItsAddress) {
  Runtime rt(2);
  TransportHarness h;
  const auto ip_text = testing::process_loopback_address(1);
  auto handler = rt.block_on(bound(h.registry, sa(ip_text + ":0")));
  ASSERT_TRUE(handler.has_value()) << handler.error().message();
  EXPECT_FALSE(handler->is_ipv6());
  const SocketAddress local = handler->local_address().value();
  EXPECT_EQ(local.address.to_string(), ip_text);

  asio::io_context io;
  ip::udp::socket capture(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  auto sent = rt.block_on(
      handler->send_message(std::vector<uint8_t>{1, 2, 3}, SocketAddress::from_endpoint(capture.local_endpoint())));
  ASSERT_TRUE(sent && sent->is_value());
  std::array<uint8_t, 64> buf{};
  ip::udp::endpoint from;
  ASSERT_GT(capture.receive_from(asio::buffer(buf), from), 0u);
  EXPECT_EQ(SocketAddress::from_endpoint(from), local);
}

TEST(UdpSocketHelpers, AFailedBindIsAddrInUse) {
  Runtime rt(1);
  TransportHarness h;
  // Held without address reuse, so a second bind is refused.
  asio::io_context io;
  ip::udp::socket holder(io, ip::udp::endpoint(ip::make_address(testing::process_loopback_address(2)), 0));
  const SocketAddress busy = SocketAddress::from_endpoint(holder.local_endpoint());
  // An address of no interface here: the system says "not available", the
  // helper still reports the bind as the address being in use.
  const SocketAddress foreign = sa("192.0.2.7:0");
  for (const SocketAddress& addr : {busy, foreign}) {
    SCOPED_TRACE(addr.to_string());
    auto handler = rt.block_on(bound(h.registry, addr));
    ASSERT_FALSE(handler.has_value());
    EXPECT_EQ(io_error_kind(handler.error()), IoErrorKind::AddrInUse);
  }
}

}  // namespace
}  // namespace lumerk::udp_socket_helpers_test
