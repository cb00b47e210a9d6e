// Sending one message to a dial info: UDP on a bound handler, TCP on the
// connection the manager hands out.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "lumerk_core/network_manager/connections/connection_errors.h"
#include "lumerk_core/network_manager/connections/send_data.h"
#include "lumerk_core/network_manager/connections/tests/manager_fixture.h"

namespace lumerk::testing {
namespace {

using SendResult = Result<NetworkResult<UniqueFlow>, ErrorReport>;

std::string failure_text(const SendResult& r) {
  if (!r) return "error: " + r.error().to_string();
  if (r->is_no_connection()) return r->io_error()->message();
  return r->debug_text();
}

struct SendFixture : ManagerFixture {
  // The native network's start-up lock, started.
  void start_network() {
    auto guard = net_lock.startup();
    EXPECT_TRUE(guard.has_value());
    if (guard) std::move(*guard).success();
  }
  Awaitable<SendResult> send(DialInfo d, std::string_view text) {
    return send_data_to_dial_info(net_lock, cm, std::move(d), bytes(text));
  }
  StartupLock net_lock;
};

TEST(SendDataTest, StreamSendsReuseTheirConnectionAndCountTheBytes) {
  Runtime rt(2);
  SendFixture f;
  auto body = [&]() -> Awaitable<void> {
    EXPECT_TRUE(f.cm->startup());
    TestListener listener(current_executor());
    auto stopped = co_await f.send(listener.dial_info(), "hello");
    EXPECT_EQ(failure_text(stopped), "error: Not started");

    f.start_network();
    auto first = co_await f.send(listener.dial_info(), "hello");
    auto second = co_await f.send(listener.dial_info(), "again!");
    EXPECT_TRUE(first && first->is_value());
    EXPECT_TRUE(second && second->is_value());
    if (first && first->is_value() && second && second->is_value()) {
      EXPECT_EQ(first->value().connection_id, std::optional<NetworkConnectionId>(0));
      EXPECT_EQ(second->value().connection_id, first->value().connection_id);
      EXPECT_EQ(first->value().flow.remote.socket_address, listener.address());
    }
    EXPECT_EQ(f.net->connects, 1);
    EXPECT_EQ(f.nm->bytes_sent, 11u);

    f.routing->add_own(listener.address());
    auto own = co_await f.send(listener.dial_info(), "me");
    EXPECT_EQ(failure_text(own), "refusing to connect to our own address");
    EXPECT_EQ(f.nm->bytes_sent, 11u);
    co_await f.stop();
    co_await listener.stop();
  };
  rt.block_on(body());
}

TEST(SendDataTest, DatagramsLeaveOnTheBoundHandlerWithoutAConnectionId) {
  Runtime rt(2);
  SendFixture f;
  auto body = [&]() -> Awaitable<void> {
    EXPECT_TRUE(f.cm->startup());
    f.start_network();
    asio::ip::udp::socket peer(current_executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const DialInfo to_peer = DialInfo::udp(SocketAddress::from_endpoint(peer.local_endpoint()));

    auto no_handler = co_await f.send(to_peer, "x");
    EXPECT_EQ(failure_text(no_handler), "no appropriate UDP protocol handler for dial_info");

    asio::ip::udp::socket ours(current_executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const SocketAddress our_address = SocketAddress::from_endpoint(ours.local_endpoint());
    f.net->udp_handler.emplace(f.registry, std::move(ours), false);
    auto sent = co_await f.send(to_peer, "datagram");
    EXPECT_TRUE(sent && sent->is_value()) << failure_text(sent);
    if (sent && sent->is_value()) {
      EXPECT_FALSE(sent->value().connection_id.has_value());
      EXPECT_EQ(sent->value().flow.local, std::optional<SocketAddress>(our_address));
    }
    std::array<uint8_t, 2048> buffer{};
    const std::size_t got = co_await peer.async_receive(asio::buffer(buffer), asio::use_awaitable);
    EXPECT_GE(got, 8u);
    EXPECT_EQ(f.nm->bytes_sent, 8u);

    f.routing->add_own(to_peer.socket_address());
    auto own = co_await f.send(to_peer, "me");
    EXPECT_EQ(failure_text(own), "refusing to send to our own address");
    EXPECT_EQ(f.nm->bytes_sent, 8u);
    f.net->udp_handler->stop();
    co_await f.stop();
  };
  rt.block_on(body());
}

}  // namespace
}  // namespace lumerk::testing
