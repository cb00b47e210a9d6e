// Three network managers A, B and C in one process on loopback, each with
// its own ports and keys and the real parts of a start: native network,
// connection manager, receipt manager, relay workers and the envelope send
// and receive paths. Only the routing table and the RPC processor are small
// stand-ins that record what the receive path hands them.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/envelope_format/envelope/envelope.h"
#include "lumerk_core/network_manager/envelopes/boot_v1_response.h"
#include "lumerk_core/network_manager/network/native/native_network.h"
#include "lumerk_core/network_manager/network/tests/interface_tables.h"
#include "lumerk_core/network_manager/network/tests/routing_domains_double.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/network_manager/tests/stand_in_neighbours.h"
#include "lumerk_tools/assembly_buffer.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/blocking_queue.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::three_nodes_test {
namespace {

using namespace std::chrono_literals;
using testing::Delivered;
using testing::StandInBootstrap;
using testing::StandInRoutingTable;
using testing::StandInRpc;

LumerkConfig loopback_config() {
  LumerkConfig c;
  // A gateway search would leave loopback.
  c.network.upnp = false;
  c.network.protocol.udp.enabled = true;
  c.network.protocol.udp.listen_address = testing::process_loopback_address(1) + ":0";
  c.network.protocol.tcp.connect = true;
  c.network.protocol.tcp.listen = true;
  c.network.protocol.tcp.listen_address = testing::process_loopback_address(1) + ":0";
  c.network.protocol.ws.connect = true;
  c.network.protocol.ws.listen = true;
  // Its own address: a WS dial to the TCP listener's address would share
  // the TCP connection already there (one connection per remote address).
  c.network.protocol.ws.listen_address = testing::process_loopback_address(2) + ":0";
  return c;
}

// One node: its own registry, crypto, event bus, keys and stand-ins, and a
// network manager over the real parts.
struct Node {
  Node(Runtime& rt, std::string name, std::optional<std::string> password) : rt(rt), name(std::move(name)) {
    registry->register_component<NodePunishmentMarks>(routing);
    registry->register_component<PlatformRoutingTable>(routing);
    registry->register_component<PlatformRoutingDomains>(domains);
    rt.block_on([this]() -> Awaitable<void> {
      EXPECT_TRUE(bus.startup().has_value());
      co_return;
    }());
    NetworkNeighbours neighbours{routing->table, rpc, bootstrap};
    NetworkManagerEnvironment env{registry, bus, std::move(neighbours), {}, "test"};
    env.config = std::make_shared<const LumerkConfig>(loopback_config());
    env.make_network = native_platform_network_maker(testing::fixed_interfaces(testing::lan_host_interfaces()));
    nm = rt.block_on(NetworkManager::create(std::move(env), std::make_shared<NetworkManagerStartupContext>(),
                                            std::move(password), NetworkManagerSettings{2, 64}));
    registry->register_component(nm);
  }
  ~Node() {
    if (nm->opt_net()) rt.block_on(nm->shutdown());
    rt.block_on(bus.shutdown());
    registry->release_all();
  }

  NodeId id() const { return routing->own_id(); }
  SocketAddress listener(ProtocolType p) const {
    auto a = nm->net()->lookup_preferred_local_address_by_key(p, AddressType::IPV4);
    EXPECT_TRUE(a.has_value()) << name << " has no listener for " << to_string(p);
    return a.value_or(SocketAddress{});
  }
  DialInfo dial_info(ProtocolType p) const {
    const SocketAddress at = listener(p);
    switch (p) {
      case ProtocolType::UDP: return DialInfo::udp(at);
      case ProtocolType::TCP: return DialInfo::tcp(at);
      case ProtocolType::WS: break;
    }
    return unwrap_or_log(DialInfo::try_ws(at, "ws://" + at.to_string() + "/ws"));
  }
  // Sends `body` to `to` (known here as a node) at its dial info of `p`.
  Result<SendDataResult, ErrorReport> send(const Node& to, ProtocolType p, std::vector<uint8_t> body,
                                           std::optional<NodeId> recipient = std::nullopt) {
    auto node = routing->add(recipient.value_or(to.id()));
    FilteredNetworkNodeRef target{node, std::nullopt, std::nullopt, std::nullopt, Sequencing::PreferUnordered};
    return rt.block_on(nm->send_envelope(std::move(target), to.dial_info(p), std::move(body)));
  }

  Runtime& rt;
  std::string name;
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  EventBus bus;
  KeyPair keys = (*crypto->get(kCryptoKindLMK0))->generate_keypair();
  std::shared_ptr<StandInRoutingTable> routing = std::make_shared<StandInRoutingTable>(crypto, keys);
  std::shared_ptr<testing::RecordingRoutingDomains> domains = std::make_shared<testing::RecordingRoutingDomains>();
  std::shared_ptr<StandInRpc> rpc = std::make_shared<StandInRpc>();
  std::shared_ptr<StandInBootstrap> bootstrap = std::make_shared<StandInBootstrap>();
  std::shared_ptr<NetworkManager> nm;
};

std::vector<uint8_t> body_of(const std::string& text) { return {text.begin(), text.end()}; }

// A whole message in one datagram: version 1, sequence, offset 0, length.
std::vector<uint8_t> one_fragment(uint16_t sequence, const std::vector<uint8_t>& message) {
  const auto n = static_cast<uint16_t>(message.size());
  std::vector<uint8_t> d = {1, 0, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
                            0, 0, static_cast<uint8_t>(n >> 8),        static_cast<uint8_t>(n)};
  d.insert(d.end(), message.begin(), message.end());
  return d;
}

// Sends `request` in one datagram to the UDP listener of `to` and returns
// the reassembled answer (empty when none came within 10 s).
std::string ask_over_udp(const Node& to, const std::string& request) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const timeval wait{10, 0};
  EXPECT_EQ(setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  s.send_to(asio::buffer(one_fragment(1, body_of(request))), to.listener(ProtocolType::UDP).to_udp_endpoint());
  AssemblyBuffer assembly;
  std::array<uint8_t, 2048> datagram{};
  for (;;) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = s.receive_from(asio::buffer(datagram), from, 0, ec);
    if (ec) return {};
    auto message = assembly.insert_frame(std::span<const uint8_t>(datagram.data(), n), from);
    if (message.is_value() && message.value()) return std::string(message.value()->begin(), message.value()->end());
  }
}

void expect_delivered(Node& to, const Node& from, const std::vector<uint8_t>& body, ProtocolType p) {
  auto got = to.rpc->next();
  ASSERT_TRUE(got.has_value()) << to.name << " got nothing over " << to_string(p);
  EXPECT_EQ(got->body, body);
  EXPECT_EQ(got->sender, from.id());
  EXPECT_EQ(got->flow.protocol_type(), p);
  // Outbound sockets are bound to the sender's listener of the protocol.
  EXPECT_EQ(got->flow.remote.socket_address, from.listener(p));
  EXPECT_EQ(got->flow.local, to.listener(p));
}

std::size_t count_messages(const log::CaptureSink& sink, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& r : sink.records())
    if (r.message.rfind(prefix, 0) == 0) ++n;
  return n;
}

// Waits (up to 10 s, however loaded the machine) until `n` records start
// with `prefix`; returns how many there are then.
std::size_t await_messages(const log::CaptureSink& sink, const std::string& prefix, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::size_t seen = count_messages(sink, prefix);
  while (seen < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    seen = count_messages(sink, prefix);
  }
  return seen;
}

TEST(ThreeNodes, EnvelopesRelaysReplaysAndBootstrapOverLoopback) {
  Runtime rt{4};
  Node a(rt, "A", std::string("milestone")), b(rt, "B", std::string("milestone")), c(rt, "C", std::string("milestone"));
  ASSERT_EQ(*a.nm->network_key(), *b.nm->network_key());
  for (Node* n : {&a, &b, &c}) ASSERT_EQ(rt.block_on(n->nm->startup()), PlatformStartup::Started) << n->name;

  // A to B over each protocol in turn: exactly the body, A's id and the flow.
  for (ProtocolType p : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}) {
    SCOPED_TRACE(to_string(p));
    const auto body = body_of(std::string("hello over ") + std::string(to_string(p)));
    auto sent = a.send(b, p, body);
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_TRUE(sent->network_result.is_value()) << sent->network_result.debug_text();
    expect_delivered(b, a, body, p);
  }

  // A replayed datagram is dropped as a duplicate: the same bytes twice
  // reach B's receive path, one reaches its RPC queue.
  {
    log::ScopedCapture capture;
    auto cs = *a.crypto->get(kCryptoKindLMK0);
    auto envelope =
        EnvelopeENV0::create(*a.crypto, kCryptoKindLMK0, unique_timestamp(), cs->random_nonce(), a.id(), b.id());
    ASSERT_TRUE(envelope);
    const auto body = body_of("once only");
    auto sealing = envelope->to_encrypted_data(*a.crypto, body, key_pair_secret(a.keys), a.nm->network_key()->value());
    auto sealed = rt.block_on(std::move(sealing));
    ASSERT_TRUE(sealed);
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    for (uint16_t seq : {7, 8})
      s.send_to(asio::buffer(one_fragment(seq, *sealed)), b.listener(ProtocolType::UDP).to_udp_endpoint());
    auto got = b.rpc->next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->body, body);
    EXPECT_EQ(await_messages(capture.sink(), "Duplicate envelope from " + a.id().to_string(), 1), 1u);
    EXPECT_FALSE(b.rpc->next(100ms).has_value());
  }

  // A to C for recipient B, where B uses C as its relay: B has a stream to
  // C (its first message makes C record the flow), and C relays over it.
  {
    auto b_at_c = c.routing->add(b.id());
    c.routing->relay_for(*b_at_c);
    auto sent = b.send(c, ProtocolType::TCP, body_of("hello relay"));
    ASSERT_TRUE(sent && sent->network_result.is_value());
    ASSERT_TRUE(c.rpc->next().has_value());
    const std::optional<Flow> b_flow = b_at_c->last_flow(Sequencing::PreferUnordered);
    ASSERT_TRUE(b_flow.has_value());
    EXPECT_TRUE(c.nm->has_connection(*b_flow)) << "the live-flow check finds B's stream";

    const auto body = body_of("through C");
    auto relayed = a.send(c, ProtocolType::UDP, body, b.id());
    ASSERT_TRUE(relayed && relayed->network_result.is_value());
    auto got = b.rpc->next();
    ASSERT_TRUE(got.has_value()) << "the relayed envelope did not reach B";
    EXPECT_EQ(got->body, body);
    EXPECT_EQ(got->sender, a.id());
    EXPECT_EQ(got->flow.protocol_type(), ProtocolType::TCP);
    EXPECT_EQ(got->flow.remote.socket_address, c.listener(ProtocolType::TCP));
    EXPECT_FALSE(c.rpc->next(200ms).has_value());
  }

  // BOOT and B01T requests to B over UDP get B's JSON answers on the same
  // flow: the list of its source's peer infos, and the sorted records with
  // the peer info of the one node it knows.
  {
    auto list = peer_info_list_from_json(ask_over_udp(b, "BOOT"));
    ASSERT_TRUE(list.has_value()) << list.error().to_string();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], *b.bootstrap->peer_infos[0]);
    EXPECT_EQ((*list)[1], *b.bootstrap->peer_infos[1]);

    auto answer = boot_v1_response_from_json(ask_over_udp(b, "B01T"));
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_EQ(*answer, (BootV1Response{{"record one", "record two"}, {b.bootstrap->peer_infos[0]}}));
  }

  // Start, shut down and start again on the same object: B binds afresh
  // and is reachable again.
  rt.block_on(b.nm->shutdown());
  EXPECT_FALSE(b.nm->opt_net());
  ASSERT_EQ(rt.block_on(b.nm->startup()), PlatformStartup::Started);
  const auto body = body_of("after restart");
  auto sent = a.send(b, ProtocolType::UDP, body);
  ASSERT_TRUE(sent && sent->network_result.is_value());
  expect_delivered(b, a, body, ProtocolType::UDP);
}

TEST(ThreeNodes, MismatchedNetworkKeyIsDropped) {
  Runtime rt{4};
  Node a(rt, "A", std::string("milestone")), d(rt, "D", std::string("another network")), open(rt, "E", std::nullopt);
  EXPECT_NE(*a.nm->network_key(), *d.nm->network_key());
  for (Node* n : {&a, &d, &open}) ASSERT_EQ(rt.block_on(n->nm->startup()), PlatformStartup::Started) << n->name;
  log::ScopedCapture capture;
  std::size_t refused = 0;
  for (Node* to : {&d, &open}) {
    SCOPED_TRACE(to->name);
    auto sent = a.send(*to, ProtocolType::UDP, body_of("wrong network"));
    ASSERT_TRUE(sent && sent->network_result.is_value());
    ++refused;
    EXPECT_EQ(await_messages(capture.sink(), "envelope failed to decode", refused), refused);
    EXPECT_FALSE(to->rpc->next(100ms).has_value());
    // Over UDP a bad envelope costs its source address nothing.
    EXPECT_FALSE(to->nm->address_filter().is_ip_addr_punished(a.listener(ProtocolType::UDP).address));
  }
}

}  // namespace
}  // namespace lumerk::three_nodes_test
