#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "lumerk_tools/runtime.h"
#include "lumerk_tools/socket_tools.h"

namespace lumerk::socket_tools_test {
namespace {
namespace ip = asio::ip;
using udp = ip::udp;
using tcp = ip::tcp;

int get_int(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

::linger get_linger(int fd) {
  ::linger l{};
  socklen_t len = sizeof l;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len), 0);
  return l;
}

TEST(SocketTools, UdpSocketsCarryTheirOptionsAndRespectExclusiveBind) {
  asio::io_context ctx;
  auto ex = ctx.get_executor();
  for (const auto& any : {udp::endpoint(ip::address_v4::loopback(), 0), udp::endpoint(ip::address_v6::loopback(), 0)}) {
    auto s = new_bound_udp_socket(ex, any);
    ASSERT_TRUE(s.has_value() && s->has_value());
    udp::socket& sock = **s;
    EXPECT_EQ(get_int(sock.native_handle(), SOL_SOCKET, SO_REUSEADDR), 1);
    if (any.address().is_v6()) EXPECT_EQ(get_int(sock.native_handle(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
    const auto taken = sock.local_endpoint();
    EXPECT_NE(taken.port(), 0);

    // The exclusive form refuses an address in use; the plain form shares it.
    auto again = new_bound_udp_socket(ex, taken);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
    auto shared = new_udp_socket(ex, taken);
    ASSERT_TRUE(shared.has_value());
    EXPECT_TRUE(shared->has_value());

    // Usable as it comes: a datagram goes through.
    auto peer = new_udp_socket(ex, any);
    ASSERT_TRUE(peer.has_value() && peer->has_value());
    std::array<uint8_t, 3> out{1, 2, 3}, in{};
    sock.send_to(asio::buffer(out), (*peer)->local_endpoint());
    udp::endpoint from;
    EXPECT_EQ((*peer)->receive_from(asio::buffer(in), from), 3u);
    EXPECT_EQ(in, out);
    EXPECT_EQ(from, taken);
  }
  // An address this host does not have: no socket, no error.
  auto foreign = new_udp_socket(ex, udp::endpoint(ip::make_address("192.0.2.200"), 0));
  ASSERT_TRUE(foreign.has_value());
  EXPECT_FALSE(foreign->has_value());
}

TEST(SocketTools, TcpSocketsCarryTheirOptions) {
  for (const auto& family : {tcp::v4(), tcp::v6()}) {
    auto s = new_default_tcp_socket(family);
    ASSERT_TRUE(s.has_value());
    int fd = s->native_handle();
    auto l = get_linger(fd);
    EXPECT_EQ(l.l_onoff, 1);
    EXPECT_EQ(l.l_linger, 0);
    EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    if (family == tcp::v6()) EXPECT_EQ(get_int(fd, IPPROTO_IPV6, IPV6_V6ONLY), 1);
    EXPECT_EQ(get_int(fd, SOL_SOCKET, SO_REUSEADDR), 0);
  }
  auto b = new_bound_tcp_socket(tcp::endpoint(ip::address_v4::loopback(), 0));
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ(get_int((*b)->native_handle(), SOL_SOCKET, SO_REUSEADDR), 1);
}

TEST(SocketTools, ListenerAcceptsAndHoldsItsAddress) {
  Runtime rt{2};
  auto listener = new_tcp_listener_socket(rt.executor(), tcp::endpoint(ip::address_v4::loopback(), 0));
  ASSERT_TRUE(listener.has_value() && listener->has_value());
  tcp::acceptor& acc = **listener;
  const auto addr = acc.local_endpoint();

  auto second = new_tcp_listener_socket(rt.executor(), addr);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  // An outbound socket may share the listener's port (both allow port
  // reuse), so that connections leave from the listening port.
  auto bound = new_bound_tcp_socket(addr);
  ASSERT_TRUE(bound.has_value());
  EXPECT_TRUE(bound->has_value());

  rt.block_on([](tcp::acceptor& acc, tcp::endpoint addr) -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket client(ex);
    co_await client.async_connect(addr, asio::use_awaitable);
    tcp::socket server = co_await acc.async_accept(asio::use_awaitable);
    EXPECT_TRUE(accepted_socket_set_option(server, 0).has_value());
    auto l = get_linger(server.native_handle());
    EXPECT_EQ(l.l_onoff, 1);
    EXPECT_EQ(l.l_linger, 0);
    EXPECT_TRUE(accepted_socket_set_option(server, std::nullopt).has_value());
    EXPECT_EQ(get_linger(server.native_handle()).l_onoff, 0);
  }(acc, addr));
}

// With linger 0 a plain close would reset the connection and drop whatever
// the peer has not read yet; the graceful close delivers every byte and the
// end of the stream.
Awaitable<void> flush_tail() {
  auto ex = co_await asio::this_coro::executor;
  auto listener = new_tcp_listener_socket(ex, tcp::endpoint(ip::address_v4::loopback(), 0));
  EXPECT_TRUE(listener && *listener);
  if (!listener || !*listener) co_return;
  tcp::socket client(ex);
  co_await client.async_connect((*listener)->local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await (*listener)->async_accept(asio::use_awaitable);
  EXPECT_TRUE(accepted_socket_set_option(server, 0).has_value());

  // More than the kernel buffers hold, so much is unsent at the close.
  std::vector<uint8_t> tail(8 << 20);
  for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(i * 31);
  auto reader = [](tcp::socket& c) -> Awaitable<std::pair<std::vector<uint8_t>, error_code>> {
    std::vector<uint8_t> got;
    std::array<uint8_t, 65536> buf;
    for (;;) {
      auto [e, n] = co_await c.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (e) {
        c.close();
        co_return std::pair{std::move(got), e};
      }
    }
  };
  auto writer = [](tcp::socket& s, const std::vector<uint8_t>& data) -> Awaitable<error_code> {
    // Hand the kernel what fits, then end gracefully with the rest in flight.
    auto [e, n] = co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (e) co_return e;
    co_return co_await shutdown_and_flush(s, 10'000);
  };
  using namespace asio::experimental::awaitable_operators;
  auto [read, wrote] = co_await (reader(client) && writer(server, tail));
  EXPECT_FALSE(wrote);
  EXPECT_EQ(read.second, asio::error::eof);
  EXPECT_EQ(read.first.size(), tail.size());
  EXPECT_TRUE(read.first == tail);
  EXPECT_FALSE(server.is_open());
}

TEST(SocketTools, ShutdownAndFlushDeliversTheTail) {
  Runtime rt{2};
  rt.block_on(flush_tail());
}

TEST(SocketTools, ProbesOnThisHost) {
  EXPECT_TRUE(ipv4_available());
  EXPECT_TRUE(ipv4_available());
  auto v4 = outbound_ipv4_address();
  // This host has a default IPv4 route; the answer is one of its addresses.
  ASSERT_TRUE(v4.has_value());
  EXPECT_FALSE(v4->is_unspecified());
  EXPECT_FALSE(v4->is_loopback());
  asio::io_context ctx;
  auto bound = new_udp_socket(ctx.get_executor(), udp::endpoint(*v4, 0));  // a local address binds
  ASSERT_TRUE(bound.has_value());
  EXPECT_TRUE(bound->has_value());
}

TEST(SocketTools, ParseListenAddress) {
  Runtime rt{2};
  auto parse = [&](std::string text) { return rt.block_on(parse_listen_address(std::move(text))); };
  std::vector<udp::endpoint> any5150{udp::endpoint(ip::address_v4::any(), 5150)};
  if (ipv6_available()) any5150.emplace_back(ip::address_v6::any(), 5150);
  using R = Result<std::vector<udp::endpoint>, std::string>;
  const std::string bad = "Invalid port format in udp listen address: ";
  const std::pair<std::string, R> cases[] = {
      {":5150", any5150},
      {"5150", any5150},
      {"+5150", any5150},
      {":+5150", any5150},
      {":", err(bad + "cannot parse integer from empty string")},
      {":65536", err(bad + "number too large to fit in target type")},
      {":-1", err(bad + "invalid digit found in string")},
      {":+", err(bad + "invalid digit found in string")},
      {"127.0.0.1:9", std::vector{udp::endpoint(ip::make_address("127.0.0.1"), 9)}},
      {"[::1]:9", std::vector{udp::endpoint(ip::make_address("::1"), 9)}},
      {"127.0.0.5", std::vector{udp::endpoint(ip::make_address("127.0.0.5"), 0)}},
      {"localhost:x", err(std::string("Unable to resolve address: invalid port value"))},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse(text), expected);
  }
  // Names go to the system resolver; "localhost" is in the hosts file.
  auto local = parse("localhost");
  ASSERT_TRUE(local.has_value()) << local.error();
  ASSERT_FALSE(local->empty());
  for (const auto& ep : *local) {
    EXPECT_TRUE(ep.address().is_loopback());
    EXPECT_EQ(ep.port(), 0);
  }
  auto with_port = parse("localhost:77");
  ASSERT_TRUE(with_port.has_value());
  EXPECT_EQ(with_port->front().port(), 77);
  // The empty text means port 0 on every unspecified address.
  std::vector<udp::endpoint> any0{udp::endpoint(ip::address_v4::any(), 0)};
  if (ipv6_available()) any0.emplace_back(ip::address_v6::any(), 0);
  EXPECT_EQ(parse(""), R(any0));
}

}  // namespace
}  // namespace lumerk::socket_tools_test
