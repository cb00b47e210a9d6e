// The accept procedure and the two accept handlers on one shared listener:
// framed TCP and WebSocket told apart from peeked bytes, foreign request
// lines declined, short first messages and silent peers, punished peers,
// the cap on accept procedures, and a WebSocket client written elsewhere.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "lumerk_core/network_manager/network/native/protocol/frame.h"
#include "lumerk_core/network_manager/network/native/protocol/mod.h"
#include "lumerk_core/network_manager/network/native/tests/listener_harness.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::accept_test {
namespace {

using testing::pattern;
using testing::TestListener;
using testing::TransportHarness;
namespace ip = asio::ip;
using namespace std::chrono_literals;

// Connects a plain socket, writes `bytes`, and waits until the listener
// closes it (true) or `wait` passes (false).
//
// The waits for a close are generous: on a loaded machine the listener's
// workers may not run for seconds, and a close comes back as soon as it
// happens.
constexpr std::chrono::seconds kCloseWait{20};
bool closed_by_listener(const SocketAddress& to, const std::string& bytes, std::chrono::milliseconds wait) {
  asio::io_context io;
  ip::tcp::socket s(io);
  s.connect(to_tcp_endpoint(to));
  if (!bytes.empty()) {
    // A listener that resets the connection at once may do so before the
    // write: that counts as closed too.
    error_code write_error;
    asio::write(s, asio::buffer(bytes), write_error);
    if (write_error) return true;
  }
  bool closed = false;
  std::array<uint8_t, 512> buf{};
  s.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t) { closed = static_cast<bool>(ec); });
  io.run_for(wait);
  return closed;
}

std::string upgrade_request(std::string_view target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                     target);
}

TEST(SharedPort, FramedTcpAndWebSocketAreToldApart) {
  Runtime rt(2);
  TransportHarness h;
  TestListener listener(rt, h);
  auto tcp =
      rt.block_on(ProtocolNetworkConnection::connect(h.registry, std::nullopt, DialInfo::tcp(listener.address), 2000));
  ASSERT_TRUE(tcp && tcp->is_value());
  ASSERT_TRUE(rt.block_on(tcp->value().send(pattern(80))));
  auto first = h.network_manager->connections->accepted.pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind(), ProtocolNetworkConnection::Kind::RawTcp);

  auto ws_info = unwrap_or_log(DialInfo::try_ws(listener.address, "ws://" + listener.address.to_string() + "/ws"));
  auto ws = rt.block_on(ProtocolNetworkConnection::connect(h.registry, std::nullopt, ws_info, 2000));
  ASSERT_TRUE(ws && ws->is_value());
  EXPECT_EQ(ws->value().kind(), ProtocolNetworkConnection::Kind::Ws);
  auto second = h.network_manager->connections->accepted.pop();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind(), ProtocolNetworkConnection::Kind::WsAccepted);
  EXPECT_EQ(second->flow().remote.protocol_type, ProtocolType::WS);
}

TEST(SharedPort, ForeignRequestLinesAreDeclined) {
  Runtime rt(2);
  TransportHarness h;
  TestListener listener(rt, h, 300);
  for (std::string target : {"/wsx", "/ws?x=1", "/other"}) {
    SCOPED_TRACE(target);
    log::ScopedCapture capture;
    EXPECT_TRUE(closed_by_listener(listener.address, upgrade_request(target), kCloseWait));
    EXPECT_TRUE(testing::logged(capture.sink(), "no protocol handler for connection from "));
  }
  std::string lower = upgrade_request("/ws");
  lower.replace(0, 3, "get");
  EXPECT_TRUE(closed_by_listener(listener.address, lower, kCloseWait));
  EXPECT_EQ(h.network_manager->connections->accepted.size(), 0u);
}

TEST(SharedPort, ShortFramedBootstrapRequestIsAccepted) {
  Runtime rt(2);
  TransportHarness h;
  // The peek waits out the first-byte wait for a full first peek, then goes
  // on with the 8 bytes; they must be there by then, which a loaded
  // machine may delay past a short wait.
  TestListener listener(rt, h, 5000);
  asio::io_context io;
  ip::tcp::socket s(io);
  s.connect(to_tcp_endpoint(listener.address));
  const std::string boot("LM\x04\x00"
                         "BOOT",
                         8);
  asio::write(s, asio::buffer(boot));
  auto accepted = h.network_manager->connections->accepted.pop();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->kind(), ProtocolNetworkConnection::Kind::RawTcp);
  auto got = rt.block_on(accepted->recv());
  ASSERT_TRUE(got && got->is_value());
  EXPECT_EQ(std::string(got->value().begin(), got->value().end()), "BOOT");
}

TEST(Accept, SilentAndPunishedPeersAreClosedWithoutHandOver) {
  Runtime rt(2);
  TransportHarness h;
  TestListener listener(rt, h, 300);
  {
    log::ScopedCapture capture;
    EXPECT_TRUE(closed_by_listener(listener.address, "", kCloseWait));
    EXPECT_TRUE(testing::logged(capture.sink(), "connection initial timeout from: "));
  }
  h.network_manager->punish(listener.address.address);
  log::ScopedCapture capture;
  EXPECT_TRUE(closed_by_listener(listener.address, std::string("LM\x01\x00x", 5), kCloseWait));
  EXPECT_FALSE(testing::logged(capture.sink(), "TCP connection from: "));
  EXPECT_EQ(h.network_manager->connections->accepted.size(), 0u);
}

TEST(Accept, ConcurrentAcceptProceduresAreCapped) {
  Runtime rt(2);
  TransportHarness h;
  TestListener listener(rt, h, 120000);
  asio::io_context io;
  std::vector<ip::tcp::socket> silent;
  for (std::size_t i = 0; i < kMaxConcurrentAccepts; ++i) {
    silent.emplace_back(io);
    silent.back().connect(to_tcp_endpoint(listener.address));
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (listener.running_accepts() < kMaxConcurrentAccepts && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(listener.running_accepts(), kMaxConcurrentAccepts);
  // One more is closed at once, long before the 120 s first-byte wait.
  EXPECT_TRUE(closed_by_listener(listener.address, "", kCloseWait));
  silent.clear();
}

TEST(Accept, StoppedListenerLeavesTheListenerMap) {
  Runtime rt(2);
  TransportHarness h;
  TestListener listener(rt, h);
  EXPECT_TRUE(listener.listed());
  log::ScopedCapture capture;
  listener.stop();
  EXPECT_FALSE(listener.listed());
  EXPECT_TRUE(testing::logged(capture.sink(), "exited incoming loop for " + listener.address.to_string()));
  EXPECT_TRUE(testing::logged(capture.sink(), "listener state removed for " + listener.address.to_string()));
}

// Echoes every message reversed until the connection ends; the outcome
// that ended it.
Awaitable<std::string> echo_reversed(ProtocolNetworkConnection c) {
  for (;;) {
    auto got = co_await c.recv();
    if (!got) co_return got.error().message();
    if (!got->is_value()) {
      const error_code* e = got->io_error();
      co_return e ? e->message() : got->to_string();
    }
    std::vector<uint8_t> reply(got->value().rbegin(), got->value().rend());
    auto sent = co_await c.send(std::move(reply));
    if (!sent || !sent->is_value()) co_return "send failed";
  }
}

// Debian's interpreter, where python3-websockets installs the module.
std::string debian_python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

bool python_websockets_available() {
  return std::system((debian_python() + " -c 'import websockets' >/dev/null 2>&1").c_str()) == 0;
}

TEST(WebSocketInterop, ForeignClientExchangesPingsAndClosesCleanly) {
  if (!python_websockets_available())
    LUMERK_MISSING_PREREQUISITE() << "python3 with the websockets module (Debian python3-websockets) is not installed";
  Runtime rt(2);
  TransportHarness h;
  TestListener listener(rt, h);
  const auto script = testing::source_dir() / "lumerk_core/network_manager/network/native/tests/ws_peer.py";
  std::string output;
  int status = -1;
  std::thread client([&] {
    const std::string cmd = fmt::format("{} {} {} 2>&1", debian_python(), script.string(), listener.address.port);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) output += buf.data();
    status = ::pclose(p);
  });
  auto accepted = h.network_manager->connections->accepted.pop(20s);
  std::string ended = accepted ? rt.block_on(echo_reversed(*accepted)) : "not accepted";
  client.join();
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "OK\n");
  EXPECT_EQ(ended, "closeframe");
}

TEST(OutboundConnect, RefusedTimedOutAndNotConnectable) {
  Runtime rt(2);
  TransportHarness h;
  // A port nobody listens on.
  uint16_t closed_port = 0;
  {
    asio::io_context io;
    ip::tcp::acceptor a(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    closed_port = a.local_endpoint().port();
  }
  auto refused = rt.block_on(ProtocolNetworkConnection::connect(h.registry, std::nullopt,
                                                                DialInfo::tcp(testing::loopback(closed_port)), 2000));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->is_no_connection());

  {
    log::ScopedCapture capture;
    auto udp = rt.block_on(
        ProtocolNetworkConnection::connect(h.registry, std::nullopt, DialInfo::udp(testing::loopback(5150)), 2000));
    ASSERT_TRUE(udp);
    ASSERT_TRUE(udp->is_service_unavailable());
    EXPECT_EQ(*udp->service_unavailable_text(), "UDP dialinfo does not support 'connect'");
    EXPECT_TRUE(testing::logged(capture.sink(), "Should not 'connect' to UDP dialinfo"));
  }

  // A peer that takes the TCP connection and never answers the upgrade.
  asio::io_context io;
  ip::tcp::acceptor silent(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  const auto silent_addr = SocketAddress::from_endpoint(silent.local_endpoint());
  auto ws_info = unwrap_or_log(DialInfo::try_ws(silent_addr, "ws://" + silent_addr.to_string() + "/ws"));
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = rt.block_on(ProtocolNetworkConnection::connect(h.registry, std::nullopt, ws_info, 300));
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(timed_out->is_timeout());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  h.network_manager->punish(testing::loopback(1).address);
  auto punished = rt.block_on(
      ProtocolNetworkConnection::connect(h.registry, std::nullopt, DialInfo::udp(testing::loopback(5150)), 2000));
  ASSERT_TRUE(punished);
  ASSERT_TRUE(punished->is_no_connection());
  EXPECT_EQ(punished->io_error()->message(), "punished");
}

}  // namespace
}  // namespace lumerk::accept_test
