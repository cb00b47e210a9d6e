// Messages of every size that matters travel intact over each transport on
// loopback, with the flows both ends report; too large ones are refused on
// the way out and on the way in.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "lumerk_core/network_manager/network/native/low_level_protocol_udp.h"
#include "lumerk_core/network_manager/network/native/protocol/frame.h"
#include "lumerk_core/network_manager/network/native/protocol/mod.h"
#include "lumerk_core/network_manager/network/native/protocol/udp.h"
#include "lumerk_core/network_manager/network/native/tests/listener_harness.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::round_trip_test {
namespace {

using testing::loopback;
using testing::pattern;
using testing::TestListener;
using testing::TransportHarness;
namespace ip = asio::ip;

Awaitable<IoResult<NetworkResult<>>> raw_send(ip::udp::socket* s, std::vector<uint8_t> d, ip::udp::endpoint ep) {
  s->send_to(asio::buffer(d), ep);
  co_return NetworkResult<>::ok();
}

const std::vector<std::size_t> kSizes{1272, 0, 1, 1273, kMaxMessageLen};

RawUdpProtocolHandler udp_handler(Runtime& rt, const RegistryHandle& registry) {
  auto socket =
      unwrap_or_log(unwrap_or_log(new_udp_socket(rt.executor(), ip::udp::endpoint(ip::address_v4::loopback(), 0))));
  return RawUdpProtocolHandler(registry, std::move(socket), false);
}

SocketAddress local_of(const RawUdpProtocolHandler& h) { return unwrap_or_log(h.local_address()); }

struct StreamPair {
  ProtocolNetworkConnection client;
  ProtocolNetworkConnection server;
};

// Connects to the listener; the server end is taken once a first message
// (for framed TCP) or the handshake (for WebSocket) has arrived.
std::optional<StreamPair> connect_pair(Runtime& rt, TransportHarness& h, const TestListener& listener, ProtocolType p) {
  DialInfo dial_info = p == ProtocolType::TCP ? DialInfo::tcp(listener.address)
                                              : unwrap_or_log(DialInfo::try_ws(
                                                    listener.address, "ws://" + listener.address.to_string() + "/ws"));
  auto connected = rt.block_on(ProtocolNetworkConnection::connect(h.registry, std::nullopt, dial_info, 2000));
  if (!connected || !connected->is_value()) return std::nullopt;
  ProtocolNetworkConnection client = std::move(*connected).value();
  if (p == ProtocolType::TCP) {
    auto sent = rt.block_on(client.send(pattern(100)));
    if (!sent || !sent->is_value()) return std::nullopt;
  }
  auto server = h.network_manager->connections->accepted.pop();
  if (!server) return std::nullopt;
  if (p == ProtocolType::TCP) {
    auto first = rt.block_on(server->recv());
    if (!first || !first->is_value() || first->value() != pattern(100)) return std::nullopt;
  }
  return StreamPair{std::move(client), std::move(*server)};
}

class StreamRoundTrip : public ::testing::TestWithParam<ProtocolType> {};

TEST_P(StreamRoundTrip, EverySizeBothWaysWithFlows) {
  Runtime rt(2);
  TransportHarness h;
  TestListener listener(rt, h);
  const ProtocolType p = GetParam();
  auto pair = connect_pair(rt, h, listener, p);
  ASSERT_TRUE(pair);

  const Flow client_flow = pair->client.flow();
  const Flow server_flow = pair->server.flow();
  EXPECT_EQ(client_flow.remote, (PeerAddress{p, listener.address}));
  EXPECT_EQ(server_flow.local, listener.address);
  EXPECT_EQ(server_flow.remote, (PeerAddress{p, *client_flow.local}));
  EXPECT_EQ(pair->client.direction(), ConnectionDirection::Out);
  EXPECT_EQ(pair->server.direction(), ConnectionDirection::In);
  EXPECT_EQ(pair->server.kind(), p == ProtocolType::TCP ? ProtocolNetworkConnection::Kind::RawTcp
                                                        : ProtocolNetworkConnection::Kind::WsAccepted);

  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    auto sent = rt.block_on(pair->client.send(pattern(n, 3)));
    ASSERT_TRUE(sent && sent->is_value());
    auto got = rt.block_on(pair->server.recv());
    ASSERT_TRUE(got && got->is_value());
    EXPECT_EQ(got->value(), pattern(n, 3));
    auto back = rt.block_on(pair->server.send(pattern(n, 5)));
    ASSERT_TRUE(back && back->is_value());
    auto reply = rt.block_on(pair->client.recv());
    ASSERT_TRUE(reply && reply->is_value());
    EXPECT_EQ(reply->value(), pattern(n, 5));
  }

  auto too_large = rt.block_on(pair->client.send(pattern(kMaxMessageLen + 1)));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(),
            p == ProtocolType::TCP ? "sending too large TCP message" : "sending too large WS message");
  // Nothing of it was written: the next message still arrives whole.
  auto after = rt.block_on(pair->client.send(pattern(10)));
  ASSERT_TRUE(after && after->is_value());
  auto got = rt.block_on(pair->server.recv());
  ASSERT_TRUE(got && got->is_value());
  EXPECT_EQ(got->value(), pattern(10));

  // The server is reading when the client closes, as a connection's owner
  // always is: it sees the end, and a WebSocket answers the close.
  auto reading = spawn_on(rt.executor(), "server recv", pair->server.recv());
  auto closed = rt.block_on(pair->client.close());
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->is_value()) << closed->to_string();
  auto ended = rt.block_on(reading.join());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->is_no_connection()) << ended->to_string();
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamRoundTrip, ::testing::Values(ProtocolType::TCP, ProtocolType::WS),
                         [](const auto& info) { return std::string(to_string(info.param)); });

// A listener whose accept queue is full drops the next handshake, as a
// peer behind a firewall does: the connect ends at its deadline as a
// time-out, not as an error of its own.
TEST(TcpConnect, APeerThatNeverAnswersIsATimeOut) {
  Runtime rt(1);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Never accepted: the first fills the queue.
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(s, reinterpret_cast<sockaddr*>(&address), length);
    fillers.push_back(s);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const SocketAddress remote =
      SocketAddress::from_endpoint(ip::tcp::endpoint(ip::address_v4::loopback(), ntohs(address.sin_port)));
  const auto started = std::chrono::steady_clock::now();
  auto connected = rt.block_on(tcp_connect_with_timeout(std::nullopt, remote, 200));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_TRUE(connected->is_timeout()) << static_cast<int>(connected->kind());
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(2));
  for (int s : fillers) ::close(s);
  ::close(listener);
}

TEST(UdpRoundTrip, EverySizeWithFlowsAndTooLargeRefused) {
  Runtime rt(2);
  TransportHarness h;
  auto a = udp_handler(rt, h.registry);
  auto b = udp_handler(rt, h.registry);
  std::vector<uint8_t> buf(kUdpReceiveBufferLen, 0);
  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    auto sent = rt.block_on(a.send_message(pattern(n, 9), local_of(b)));
    ASSERT_TRUE(sent && sent->is_value());
    EXPECT_EQ(sent->value(), (Flow{{ProtocolType::UDP, local_of(b)}, local_of(a)}));
    auto got = rt.block_on(b.recv_message(buf));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->first, n);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), pattern(n, 9).begin()));
    EXPECT_EQ(got->second, (Flow{{ProtocolType::UDP, local_of(a)}, local_of(b)}));
  }
  auto too_large = rt.block_on(a.send_message(pattern(kMaxMessageLen + 1), local_of(b)));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "sending too large UDP message");
}

TEST(UdpReceive, CraftedOversizedMessageIsDroppedAndReadingGoesOn) {
  Runtime rt(2);
  TransportHarness h;
  auto b = udp_handler(rt, h.registry);
  auto raw =
      unwrap_or_log(unwrap_or_log(new_udp_socket(rt.executor(), ip::udp::endpoint(ip::address_v4::loopback(), 0))));
  // A well-formed fragment train of a 65,508-byte message, then a small one.
  AssemblyBuffer crafted;
  auto to = to_udp_endpoint(local_of(b));
  auto* socket = &raw;
  AssemblyBuffer::Sender sender = [socket](std::vector<uint8_t> d, ip::udp::endpoint ep) {
    return raw_send(socket, std::move(d), ep);
  };
  auto big = rt.block_on(crafted.split_message(pattern(kMaxMessageLen + 1), to, sender));
  ASSERT_TRUE(big && big->is_value());
  auto small = rt.block_on(crafted.split_message(pattern(5), to, sender));
  ASSERT_TRUE(small && small->is_value());

  log::ScopedCapture capture;
  std::vector<uint8_t> buf(kUdpReceiveBufferLen, 0);
  auto got = rt.block_on(b.recv_message(buf));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 5u);
  EXPECT_TRUE(testing::logged(capture.sink(), "Invalid message(received too large UDP message)"));
}

// The peer of an outbound framed-TCP connection is a plain socket here, so
// the test controls every byte on the wire.
struct RawTcpPeer {
  RawTcpPeer(Runtime& rt) : acceptor(rt.executor(), ip::tcp::endpoint(ip::address_v4::loopback(), 0)) {}
  SocketAddress address() const { return SocketAddress::from_endpoint(acceptor.local_endpoint()); }
  ip::tcp::acceptor acceptor;
};

TEST(TcpFraming, WireBytesOfEmptyAndLargestMessage) {
  Runtime rt(2);
  TransportHarness h;
  RawTcpPeer peer(rt);
  auto connected = rt.block_on(RawTcpProtocolHandler::connect(h.registry, std::nullopt, peer.address(), 2000));
  ASSERT_TRUE(connected && connected->is_value());
  ip::tcp::socket raw = peer.acceptor.accept();
  auto conn = std::move(*connected).value();

  ASSERT_TRUE(rt.block_on(conn.send({})));
  std::array<uint8_t, 4> header{};
  asio::read(raw, asio::buffer(header));
  EXPECT_EQ(header, (std::array<uint8_t, 4>{0x4C, 0x4D, 0x00, 0x00}));

  ASSERT_TRUE(rt.block_on(conn.send(pattern(kMaxMessageLen))));
  asio::read(raw, asio::buffer(header));
  EXPECT_EQ(header, (std::array<uint8_t, 4>{0x4C, 0x4D, 0xE3, 0xFF}));
  std::vector<uint8_t> payload(kMaxMessageLen);
  asio::read(raw, asio::buffer(payload));
  EXPECT_EQ(payload, pattern(kMaxMessageLen));
}

// Frames of every size written back to back, whole or cut at odd points, are
// received one by one and intact: a read that brings the end of one frame
// and the start of the next, or a header and part of a large payload, loses
// and repeats nothing.
TEST(TcpFraming, FramesBackToBackAndCutAtOddPointsArriveIntact) {
  const std::vector<std::size_t> sizes{0, 1, 5000, kMaxMessageLen, 20000, 3, 16 * 1024, kMaxMessageLen, 1027};
  std::vector<uint8_t> wire;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto frame = encode_tcp_frame(pattern(sizes[i], static_cast<uint8_t>(i)));
    wire.insert(wire.end(), frame.begin(), frame.end());
  }
  Runtime rt(2);
  TransportHarness h;
  for (const std::size_t chunk : {wire.size(), std::size_t{3}, std::size_t{1000}, std::size_t{17000}}) {
    SCOPED_TRACE(chunk);
    RawTcpPeer peer(rt);
    auto connected = rt.block_on(RawTcpProtocolHandler::connect(h.registry, std::nullopt, peer.address(), 2000));
    ASSERT_TRUE(connected && connected->is_value());
    auto conn = std::move(*connected).value();
    ip::tcp::socket raw = peer.acceptor.accept();
    raw.set_option(ip::tcp::no_delay(true));
    std::thread writer([&] {
      error_code ec;
      for (std::size_t off = 0; off < wire.size() && !ec; off += chunk)
        asio::write(raw, asio::buffer(wire.data() + off, std::min(chunk, wire.size() - off)), ec);
    });
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto got = rt.block_on(conn.recv());
      if (!got || !got->is_value()) {
        ADD_FAILURE() << "frame " << i << " not received";
        break;
      }
      EXPECT_EQ(got->value(), pattern(sizes[i], static_cast<uint8_t>(i))) << i;
    }
    // A receive that failed leaves the writer stuck on a full socket until
    // the connection lets its end go.
    (void)rt.block_on(conn.close());
    writer.join();
  }
}

TEST(TcpFraming, ReceivedHeadersThatAreRefused) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  };
  const std::vector<Case> cases{
      {{'X', 'Y', 1, 0}, "received invalid TCP frame header: [88, 89, 1, 0]"},
      {{'L', 'M', 0xE4, 0xFF}, "received too large TCP frame: len=65508 header=[76, 77, 228, 255]"},
      {{'L', 'M', 0xFF, 0xFF}, "received too large TCP frame: len=65535 header=[76, 77, 255, 255]"},
  };
  Runtime rt(2);
  TransportHarness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RawTcpPeer peer(rt);
    auto connected = rt.block_on(RawTcpProtocolHandler::connect(h.registry, std::nullopt, peer.address(), 2000));
    ASSERT_TRUE(connected && connected->is_value());
    ip::tcp::socket raw = peer.acceptor.accept();
    asio::write(raw, asio::buffer(c.bytes));
    auto got = rt.block_on(connected->value().recv());
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->is_invalid_message());
    EXPECT_EQ(*got->invalid_message_text(), c.text);
  }
}

TEST(TcpFraming, StreamEndingInsideAFrameAndClose) {
  Runtime rt(2);
  TransportHarness h;
  RawTcpPeer peer(rt);
  auto connected = rt.block_on(RawTcpProtocolHandler::connect(h.registry, std::nullopt, peer.address(), 2000));
  ASSERT_TRUE(connected && connected->is_value());
  auto conn = std::move(*connected).value();
  {
    ip::tcp::socket raw = peer.acceptor.accept();
    const std::array<uint8_t, 2> half{'L', 'M'};
    asio::write(raw, asio::buffer(half));
    raw.shutdown(ip::tcp::socket::shutdown_send);
    auto got = rt.block_on(conn.recv());
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->is_no_connection());
  }
  EXPECT_TRUE(rt.block_on(conn.close()).value().is_value());
  EXPECT_TRUE(rt.block_on(conn.close()).value().is_value());
  auto after = rt.block_on(conn.send(pattern(3)));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "already closed");
}

TEST(WsReceive, CraftedOversizedBinaryMessageIsRefused) {
  Runtime rt(2);
  TransportHarness h;
  TestListener listener(rt, h);
  namespace websocket = boost::beast::websocket;
  asio::io_context io;
  websocket::stream<ip::tcp::socket> client(io);
  client.next_layer().connect(to_tcp_endpoint(listener.address));
  client.handshake(listener.address.to_string(), "/ws");
  auto server = h.network_manager->connections->accepted.pop();
  ASSERT_TRUE(server);
  client.binary(true);
  std::vector<uint8_t> big = pattern(kMaxMessageLen + 1);
  client.write(asio::buffer(big));
  auto got = rt.block_on(server->recv());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "too large ws message");
}

// A WebSocket connection sends while its receive waits, from other tasks
// and threads; a receive its caller gives up on ends at once.
TEST(WsReceive, SendBesideAWaitingReceiveAndAReceiveGivenUp) {
  Runtime rt(2);
  TransportHarness h;
  TestListener listener(rt, h);
  auto pair = connect_pair(rt, h, listener, ProtocolType::WS);
  ASSERT_TRUE(pair);

  auto waiting = spawn_on(rt.executor(), "server recv", pair->server.recv());
  for (uint8_t i = 0; i < 5; ++i) {
    auto sent = rt.block_on(pair->server.send(pattern(20000, i)));
    ASSERT_TRUE(sent && sent->is_value());
    auto got = rt.block_on(pair->client.recv());
    ASSERT_TRUE(got && got->is_value());
    EXPECT_EQ(got->value(), pattern(20000, i));
  }
  auto sent = rt.block_on(pair->client.send(pattern(300, 9)));
  ASSERT_TRUE(sent && sent->is_value());
  auto got = rt.block_on(waiting.join());
  ASSERT_TRUE(got && got->is_value());
  EXPECT_EQ(got->value(), pattern(300, 9));

  // It ends, by the deadline or with the cancelled receive's own outcome,
  // and never with a message.
  auto given_up = rt.block_on(timeout(50, pair->client.recv()));
  if (given_up) {
    EXPECT_TRUE(!*given_up || !(*given_up)->is_value());
  }
}

TEST(WsReceive, TextMessageAndCloseFrame) {
  Runtime rt(2);
  TransportHarness h;
  TestListener listener(rt, h);
  namespace websocket = boost::beast::websocket;
  asio::io_context io;
  websocket::stream<ip::tcp::socket> client(io);
  client.next_layer().connect(to_tcp_endpoint(listener.address));
  client.handshake(listener.address.to_string(), "/ws");
  auto server = h.network_manager->connections->accepted.pop();
  ASSERT_TRUE(server);
  client.text(true);
  client.write(asio::buffer(std::string("hello")));
  auto got = rt.block_on(server->recv());
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->is_no_connection());
  EXPECT_EQ(got->io_error()->message(), "Unexpected WS message type: Text");

  websocket::stream<ip::tcp::socket> second(io);
  second.next_layer().connect(to_tcp_endpoint(listener.address));
  second.handshake(listener.address.to_string(), "/ws/");
  auto other = h.network_manager->connections->accepted.pop();
  ASSERT_TRUE(other);
  second.async_close(websocket::close_code::normal, [](boost::beast::error_code) {});
  std::thread peer([&] { io.run_for(std::chrono::seconds(5)); });
  auto closed = rt.block_on(other->recv());
  peer.join();
  ASSERT_TRUE(closed);
  ASSERT_TRUE(closed->is_no_connection());
  EXPECT_EQ(closed->io_error()->message(), "closeframe");
}

}  // namespace
}  // namespace lumerk::round_trip_test
