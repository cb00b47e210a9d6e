// The native network as a platform network: the shared contract, the
// unbound send-and-receive over UDP, TCP and WebSocket on loopback, the
// hole punch's per-datagram TTL beside ordinary traffic, and the choice of
// the local address to send from.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "lumerk_core/network_manager/network/native/protocol/frame.h"
#include "lumerk_core/network_manager/network/native/tests/native_world.h"
#include "lumerk_core/network_manager/network/tests/interface_tables.h"
#include "lumerk_core/network_manager/network/tests/platform_network_contract.h"
#include "lumerk_tools/socket_tools.h"
#include "lumerk_tools/spawn.h"

namespace lumerk::testing::native_platform_test {

INSTANTIATE_TYPED_TEST_SUITE_P(Native, PlatformNetworkContract, NativeWorld);

namespace {

namespace ip = asio::ip;
using Clock = std::chrono::steady_clock;
using ReplyResult = Result<NetworkResult<Message>, ErrorReport>;

RawUdpProtocolHandler udp_handler_at(NativeWorld& w, const std::string& host) {
  auto socket = unwrap_or_log(
      unwrap_or_log(new_bound_udp_socket(w.runtime().executor(), ip::udp::endpoint(ip::make_address(host), 0))));
  return RawUdpProtocolHandler(w.harness.registry, std::move(socket), false);
}

// One message from a UDP handler, with the flow it came on.
std::pair<Message, Flow> receive_one(NativeWorld& w, const RawUdpProtocolHandler& h) {
  Message buffer(kMaxMessageLen, 0);
  auto got = unwrap_or_log(w.run(h.recv_message(buffer)));
  buffer.resize(got.first);
  return {std::move(buffer), std::move(got.second)};
}

TEST(NativeSendRecvUnbound, AStrayDatagramIsCountedAndTheWaitGoesOnForTheReply) {
  NativeWorld w(native_test_config(true, false, false));
  auto server = udp_handler_at(w, process_loopback_address(2));
  auto stray = udp_handler_at(w, process_loopback_address(3));
  const SocketAddress server_address = unwrap_or_log(server.local_address());
  const SocketAddress stray_address = unwrap_or_log(stray.local_address());

  // The reply is the largest message a UDP message can be, and comes whole.
  for (std::size_t reply_size : {std::size_t{5}, kMaxMessageLen}) {
    auto call = spawn_on(w.runtime().executor(), "send_recv",
                         w.native->send_recv_data_unbound_to_dial_info(DialInfo::udp(server_address),
                                                                       make_shared_bytes(pattern(9)), 10'000));
    auto [request, flow] = receive_one(w, server);
    EXPECT_EQ(request, pattern(9));
    const SocketAddress client = flow.remote.socket_address;
    ASSERT_TRUE(w.run(stray.send_message(pattern(3), client)));
    ASSERT_TRUE(w.run(server.send_message(pattern(reply_size, 5), client)));
    ReplyResult reply = w.run(call.join());
    ASSERT_TRUE(reply) << reply.error().to_string();
    ASSERT_TRUE(reply->is_value()) << reply->to_string();
    EXPECT_EQ(reply->value(), pattern(reply_size, 5));
  }
  EXPECT_EQ(w.harness.network_manager->received_from(stray_address.address), 6u);
  EXPECT_EQ(w.harness.network_manager->received_from(server_address.address), 5u + kMaxMessageLen);
  EXPECT_EQ(w.harness.network_manager->sent_to(server_address.address), (std::pair<uint64_t, uint64_t>{2, 18}));
  server.stop();
  stray.stop();
}

TEST(NativeSendRecvUnbound, NoReplyIsATimeoutCountedFromTheSend) {
  NativeWorld w(native_test_config(true, false, false));
  const SocketAddress silent = w.peer(ProtocolType::UDP);
  const auto start = Clock::now();
  ReplyResult r =
      w.run(w.native->send_recv_data_unbound_to_dial_info(DialInfo::udp(silent), make_shared_bytes({1}), 300));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->is_timeout()) << r->to_string();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(w.harness.network_manager->sent_to(silent.address), (std::pair<uint64_t, uint64_t>{1, 1}));
}

TEST(NativeSendRecvUnbound, StreamsSendOneMessageAndReadOneReply) {
  NativeWorld w(native_test_config(false, true, true));
  const SocketAddress listener = w.bound(ProtocolType::TCP);
  // The URL's host is never looked up: the socket address is dialled.
  const DialInfo ws =
      DialInfo::try_ws(listener, "ws://unresolvable.invalid:" + std::to_string(listener.port) + "/ws").value();
  for (const DialInfo& target : {DialInfo::tcp(listener), ws}) {
    auto call = spawn_on(w.runtime().executor(), "send_recv",
                         w.native->send_recv_data_unbound_to_dial_info(target, make_shared_bytes(pattern(40)), 10'000));
    auto accepted = w.harness.network_manager->connections->accepted.pop();
    ASSERT_TRUE(accepted) << target.to_string();
    auto request = w.run(accepted->recv());
    ASSERT_TRUE(request && request->is_value());
    EXPECT_EQ(request->value(), pattern(40));
    ASSERT_TRUE(w.run(accepted->send(pattern(kMaxMessageLen, 3))));
    ReplyResult reply = w.run(call.join());
    ASSERT_TRUE(reply && reply->is_value()) << target.to_string();
    EXPECT_EQ(reply->value(), pattern(kMaxMessageLen, 3));
  }
  EXPECT_EQ(w.harness.network_manager->received_from(listener.address), 2u * (kMaxMessageLen));
}

TEST(NativeSendToExistingFlow, AUdpFlowWithoutAHandlerOfItsFamilyHandsTheBytesBack) {
  NativeWorld w(native_test_config(false, true, false));
  const SharedBytes bytes = make_shared_bytes({9});
  const Flow flow{PeerAddress{ProtocolType::UDP, w.peer(ProtocolType::UDP)}, std::nullopt};
  auto r = w.run(w.native->send_data_to_existing_flow(flow, bytes));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_sent());
  EXPECT_EQ(r->not_sent, bytes);
  EXPECT_EQ(w.harness.network_manager->sent_to(flow.remote.socket_address.address),
            (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST(NativeSendUnbound, OneDatagramFromAFreshSocket) {
  NativeWorld w(native_test_config(true, false, false));
  auto server = udp_handler_at(w, process_loopback_address(2));
  const SocketAddress server_address = unwrap_or_log(server.local_address());
  auto sent =
      w.run(w.native->send_data_unbound_to_dial_info(DialInfo::udp(server_address), make_shared_bytes(pattern(4))));
  ASSERT_TRUE(sent && sent->is_value());
  auto [message, flow] = receive_one(w, server);
  EXPECT_EQ(message, pattern(4));
  EXPECT_NE(flow.remote.socket_address, w.bound(ProtocolType::UDP)) << "not the node's bound socket";
  EXPECT_EQ(w.harness.network_manager->sent_to(server_address.address), (std::pair<uint64_t, uint64_t>{1, 4}));
  server.stop();
}

// The fresh connection ends after its message instead of being reset: a
// receiver that reads only once the send has returned (as a busy node may)
// still gets the whole frame, then the end of the stream.
TEST(NativeSendUnbound, AStreamMessageIsStillThereWhenTheReceiverReadsLate) {
  NativeWorld w(native_test_config(false, true, false));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip::make_address_v4(process_loopback_address(6)).to_uint());
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  SocketAddress target;
  target.address = Address::from_ip(ip::make_address(process_loopback_address(6)));
  target.port = ntohs(sa.sin_port);

  auto sent = w.run(w.native->send_data_unbound_to_dial_info(DialInfo::tcp(target), make_shared_bytes(pattern(300))));
  ASSERT_TRUE(sent && sent->is_value());

  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  // A reset connection has no peer any more (an accept loop drops it here).
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  EXPECT_EQ(::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peer_len), 0) << std::strerror(errno);
  timeval tv{10, 0};
  ::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> received;
  int read_error = 0;
  for (;;) {
    uint8_t chunk[512];
    const ssize_t n = ::read(accepted, chunk, sizeof chunk);
    if (n < 0) read_error = errno;
    if (n <= 0) break;
    received.insert(received.end(), chunk, chunk + n);
  }
  EXPECT_EQ(read_error, 0) << std::strerror(read_error);
  const std::array<uint8_t, kTcpFrameHeaderLen> header = tcp_frame_header(300);
  std::vector<uint8_t> expected(header.begin(), header.end());
  const Message payload = pattern(300);
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(received, expected);
  ::close(accepted);
  ::close(listener);
}

// A receiver that reads the TTL (IPv6: hop limit) each datagram came with.
struct TtlReceiver {
  explicit TtlReceiver(bool v6) : v6(v6), fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0)) {
    int on = 1;
    if (v6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TtlReceiver() { ::close(fd); }
  SocketAddress address() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ip::udp::endpoint ep;
    std::memcpy(ep.data(), &a, len);
    return SocketAddress::from_endpoint(ep);
  }
  // (payload length, TTL) of the next datagram; TTL -1 when none was given.
  std::pair<ssize_t, int> next() const {
    std::array<uint8_t, 2048> buf{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) std::array<char, 128> control{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    int ttl = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      const bool v4_ttl = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL;
      const bool v6_hops = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT;
      if (v4_ttl || v6_hops) std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
    }
    return {n, ttl};
  }
  bool v6;
  int fd;
};

TEST(NativeHolePunch, TheTtlGoesWithThePunchAloneWhileOrdinaryDatagramsKeepTheDefault) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    NativeWorld w(native_test_config(true, false, false, v6 ? "[::1]:0" : process_loopback_address(1) + ":0"));
    TtlReceiver receiver(v6);
    const DialInfo target = DialInfo::udp(receiver.address());
    auto handler =
        w.native->find_udp_protocol_handler(receiver.address(), w.native->get_preferred_local_address(target));
    ASSERT_TRUE(handler);

    // A punch and an ordinary datagram from the same socket at once.
    constexpr int kRounds = 20;
    std::vector<MustJoinHandle<Result<NetworkResult<void>, ErrorReport>>> punches;
    std::vector<MustJoinHandle<IoResult<NetworkResult<Flow>>>> sends;
    for (int i = 0; i < kRounds; ++i) {
      punches.push_back(spawn_on(w.runtime().executor(), "punch", w.native->send_hole_punch(target)));
      sends.push_back(spawn_on(w.runtime().executor(), "send", handler->send_message(pattern(5), receiver.address())));
    }
    for (auto& p : punches) {
      auto r = w.run(p.join());
      ASSERT_TRUE(r && r->is_value()) << (r ? r->to_string() : r.error().to_string());
    }
    for (auto& s : sends) ASSERT_TRUE(w.run(s.join()));
    for (int i = 0; i < 2 * kRounds; ++i) {
      auto [len, ttl] = receiver.next();
      ASSERT_GE(len, 0);
      if (len == 0) {
        EXPECT_EQ(ttl, 3);
      } else {
        EXPECT_EQ(ttl, static_cast<int>(handler->default_ttl()));
        EXPECT_NE(ttl, 3);
      }
    }
    // Zero bytes counted per punch: the destination's entry exists.
    EXPECT_EQ(w.harness.network_manager->sent_to(receiver.address().address),
              (std::pair<uint64_t, uint64_t>{kRounds, 0}));
  }
}

// The messages of net at `level` that start with one of `prefixes`, in order.
std::vector<std::string> net_lines(const log::CaptureSink& sink, log::Level level,
                                   const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const auto& r : sink.matching(level, "net"))
    for (const auto& p : prefixes)
      if (r.message.starts_with(p)) out.push_back(r.message);
  return out;
}

TEST(NativeLifecycleMessages, IgnoredRequestsTheUnreachableWarningAndTheStopOfTheTasks) {
  const std::string warning =
      "This node has no valid PublicInternet dial info. Configure this node with a static public IP address and "
      "correct firewall rules.";
  for (bool require_inbound_relay : {false, true}) {
    SCOPED_TRACE(require_inbound_relay);
    log::ScopedCapture capture;
    auto config = native_test_config(true, false, false);
    config.network.privacy.require_inbound_relay = require_inbound_relay;
    config.network.detect_address_changes = false;
    NativeWorld w(config, false);
    EXPECT_FALSE(w.native->routing_domain_request_confirm_dial_info(RoutingDomain::PublicInternet));
    EXPECT_TRUE(w.native->routing_domain_detect_address_changes().empty());
    EXPECT_EQ(net_lines(capture.sink(), log::Level::Debug, {"ignoring '"}),
              (std::vector<std::string>{
                  "ignoring 'routing_domain_request_confirm_dial_info' due to not started up",
                  "ignoring 'routing_domain_detect_address_changes' due to not started up or initialized yet"}));
    w.start();
    // No public dial info (the listener is on loopback) and the public
    // address is not watched: unreachable from the internet unless an
    // inbound relay is required.
    EXPECT_EQ(net_lines(capture.sink(), log::Level::Warn, {"This node"}).size(), require_inbound_relay ? 0u : 1u);
    if (!require_inbound_relay) EXPECT_EQ(net_lines(capture.sink(), log::Level::Warn, {"This node"})[0], warning);

    w.run(w.native->cancel_tasks());
    EXPECT_EQ(net_lines(capture.sink(), log::Level::Debug, {"stopping "}),
              (std::vector<std::string>{"stopping upnp task", "stopping network interfaces task",
                                        "stopping confirm dial info task for routing domain: LocalNetwork",
                                        "stopping confirm dial info task for routing domain: PublicInternet"}));
    EXPECT_TRUE(
        net_lines(capture.sink(), log::Level::Warn, {"upnp_task", "network_interfaces_task", "confirm_dial"}).empty());
  }
}

TEST(NativePreferredLocalAddress, AnUnspecifiedListenerSendsFromTheFirstGlobalInterfaceAddress) {
  NativeWorld w(native_test_config(true, false, false), false);
  const SocketAddress listener = *SocketAddress::parse("0.0.0.0:5150");
  {
    // As the binding files a listener on the unspecified address.
    std::lock_guard lock(w.native->shared()->mutex);
    w.native->shared()->preferred_local_addresses[{ProtocolType::UDP, AddressType::IPV4}] = listener;
  }
  const DialInfo public_target = DialInfo::udp(*SocketAddress::parse("11.1.1.1:5150"));
  const DialInfo local_target = DialInfo::udp(*SocketAddress::parse("192.168.1.9:5150"));
  w.routing->set_domain(local_target.address(), RoutingDomain::LocalNetwork);

  struct Case {
    const char* name;
    std::vector<std::string> interface_addresses;
    DialInfo target;
    std::optional<SocketAddress> expected;
  };
  const std::vector<Case> cases{
      {"first global, non-multicast",
       {"10.0.0.5", "224.0.0.9", "12.0.0.7", "13.0.0.8"},
       public_target,
       SocketAddress::parse("12.0.0.7:5150")},
      {"private addresses only", {"10.0.0.5", "192.168.1.2"}, public_target, std::nullopt},
      {"local network target", {"12.0.0.7"}, local_target, std::nullopt},
      {"no listener for the protocol",
       {"12.0.0.7"},
       DialInfo::tcp(*SocketAddress::parse("11.1.1.1:5150")),
       std::nullopt},
  };
  for (const auto& c : cases) {
    w.native->network_interfaces().apply(interfaces_with(c.interface_addresses));
    EXPECT_EQ(w.native->get_preferred_local_address(c.target), c.expected) << c.name;
  }
  // The look-up itself answers from the table, whatever the domain.
  EXPECT_EQ(w.native->lookup_preferred_local_address(local_target), listener);
  EXPECT_EQ(w.native->lookup_preferred_local_address_by_key(ProtocolType::UDP, AddressType::IPV4), listener);

  // A listener on a specific address is the answer unchanged.
  const SocketAddress specific = *SocketAddress::parse("12.0.0.7:6000");
  {
    std::lock_guard lock(w.native->shared()->mutex);
    w.native->shared()->preferred_local_addresses[{ProtocolType::UDP, AddressType::IPV4}] = specific;
  }
  EXPECT_EQ(w.native->get_preferred_local_address(public_target), specific);
  w.routing->set_domain(public_target.address(), std::nullopt);
  EXPECT_EQ(w.native->get_preferred_local_address(public_target), std::nullopt) << "no routing domain";
}

}  // namespace
}  // namespace lumerk::testing::native_platform_test
