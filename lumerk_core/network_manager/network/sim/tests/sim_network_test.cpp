// The router on its own: NAT tables per type, the punch matrix, the TTL-3
// punch, link timing, loss and duplication, streams, and determinism. Each
// scenario runs as one task on a runtime of one worker thread over a gated
// manual clock, so simulated time moves only while the scenario waits.
#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "lumerk_core/network_manager/network/sim/sim_network.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_test_support.h"
#include "lumerk_tools/network_interfaces.h"
#include "lumerk_tools/network_result.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/manual_clock.h"
#include "lumerk_tools/timer.h"

namespace lumerk::sim::sim_network_test {
namespace {

using testing::at;
using testing::bytes;

constexpr NatType kAllTypes[] = {NatType::None, NatType::FullCone, NatType::AddressRestricted, NatType::PortRestricted,
                                 NatType::Symmetric};

int64_t now_us() { return TimerClock::now().time_since_epoch().count() / 1000; }

// A simulated world: the clock, the runtime and the router.
struct World {
  explicit World(uint64_t seed = 1)
      : rt(1, 1, clock->gated_auto_advance()), net(SimNetwork::create(rt.executor(), seed)) {}
  template <class F>
  void run(F scenario) {
    rt.block_on(scenario());
  }

  lumerk::testing::ScopedManualClock clock;
  Runtime rt;
  std::shared_ptr<SimNetwork> net;
};

// A bound datagram socket that records what it receives (on the runtime's
// thread, where the scenarios run too).
struct Socket {
  Socket(SimNetwork& net, NodeIndex host, uint16_t port) : net(&net), host(host) {
    this->port = net.bind_datagram(host, port,
                                   [this](Datagram d) {
                                     arrivals.push_back(now_us());
                                     received.push_back(std::move(d));
                                   })
                     .value();
  }
  void send(const SocketAddress& to, std::vector<uint8_t> data = bytes(1), uint8_t ttl = 64) {
    net->send_datagram(host, port, to, std::move(data), ttl);
  }
  SocketAddress address() const { return at(net->address_of(host), port); }
  // Whether something came from `from` since the last call.
  bool got_from(const SocketAddress& from) {
    bool found = false;
    for (const auto& d : received) found = found || d.from == from;
    received.clear();
    return found;
  }
  std::optional<SocketAddress> last_source() const {
    if (received.empty()) return std::nullopt;
    return received.back().from;
  }

  SimNetwork* net;
  NodeIndex host;
  uint16_t port = 0;
  std::vector<Datagram> received;
  std::vector<int64_t> arrivals;
};

// The address the world outside reaches the host at, on `port`.
SocketAddress outside(SimNetwork& net, NodeIndex host, uint16_t port) {
  const auto nat = net.nat_of(host);
  return at(net.address_of(nat ? *nat : host), port);
}

TEST(SimNetworkTest, AddressesArePublicOrPrivateAsPlaced) {
  World w;
  const NodeIndex pub = w.net->add_public_host();
  const NodeIndex lan = w.net->add_host_behind(NatType::PortRestricted);
  const auto v4 = [](const Address& a) { return a.to_ip().to_v4(); };
  EXPECT_TRUE(ipv4_is_global(v4(w.net->address_of(pub))));
  EXPECT_TRUE(ipv4_is_global(v4(w.net->address_of(*w.net->nat_of(lan)))));
  EXPECT_FALSE(ipv4_is_global(v4(w.net->address_of(lan))));
  EXPECT_TRUE(ipv4_is_private(v4(w.net->address_of(lan))));
}

struct Expect {
  NatType type;
  bool before;  // inbound before any outbound
  bool s1p, s1q, s2r;
  bool same_port_for_s2;
  bool after_expiry;
};

std::vector<std::pair<Socket*, bool>> inbound_cases(Socket& s1p, Socket& s1q, Socket& s2r, const Expect& e) {
  return {{&s1p, e.s1p}, {&s1q, e.s1q}, {&s2r, e.s2r}};
}

TEST(SimNetworkTest, NatTablePerType) {
  const Expect table[] = {
      {NatType::None, true, true, true, true, true, true},
      {NatType::FullCone, false, true, true, true, true, false},
      {NatType::AddressRestricted, false, true, true, false, true, false},
      {NatType::PortRestricted, false, true, false, false, true, false},
      {NatType::Symmetric, false, true, false, false, false, false},
  };
  for (const Expect& e : table) {
    SCOPED_TRACE(std::string(to_string(e.type)));
    World w;
    const NodeIndex a = w.net->add_host_behind(e.type);
    const NodeIndex s1 = w.net->add_public_host();
    const NodeIndex s2 = w.net->add_public_host();
    w.run([&]() -> Awaitable<void> {
      Socket sa(*w.net, a, 5000), s1p(*w.net, s1, 7000), s1q(*w.net, s1, 7001), s2r(*w.net, s2, 7000);
      s1p.send(outside(*w.net, a, 5000));
      co_await sleep(50);
      EXPECT_EQ(!sa.received.empty(), e.before);
      sa.received.clear();

      sa.send(s1p.address());
      co_await sleep(50);
      const SocketAddress seen_by_s1 = s1p.last_source().value();
      for (auto [from, admitted] : inbound_cases(s1p, s1q, s2r, e)) {
        from->send(seen_by_s1);
        co_await sleep(50);
        EXPECT_EQ(sa.got_from(from->address()), admitted) << from->address().to_string();
      }

      sa.send(s2r.address());
      co_await sleep(50);
      const SocketAddress seen_by_s2 = s2r.last_source().value();
      EXPECT_EQ(seen_by_s1.address, seen_by_s2.address);
      EXPECT_EQ(seen_by_s1.port == seen_by_s2.port, e.same_port_for_s2);

      // A minute and more without outbound traffic: the mappings expire.
      co_await sleep(61'000);
      s1p.send(seen_by_s1);
      co_await sleep(50);
      EXPECT_EQ(sa.got_from(s1p.address()), e.after_expiry);

      if (const auto nat = w.net->nat_of(a)) {
        EXPECT_EQ(w.net->mapping_count(*nat), 0u);
        w.net->add_port_forward(*nat, ProtocolType::UDP, 6000, a, 5000);
        s2r.send(at(w.net->address_of(*nat), 6000));
        co_await sleep(50);
        EXPECT_TRUE(sa.got_from(s2r.address())) << "the static forward admits inbound";
      }
    });
  }
}

// Two NATed hosts learn each other's outside address from a rendezvous
// server, then send to it for three rounds, each answering the source it
// last heard from. Whether each heard the other.
bool punch(NatType x, NatType y) {
  World w;
  const NodeIndex a = w.net->add_host_behind(x);
  const NodeIndex b = w.net->add_host_behind(y);
  const NodeIndex s = w.net->add_public_host();
  bool a_heard = false, b_heard = false;
  w.run([&]() -> Awaitable<void> {
    Socket sa(*w.net, a, 5000), sb(*w.net, b, 5000), server(*w.net, s, 7000);
    sa.send(server.address());
    sb.send(server.address());
    co_await sleep(50);
    CO_ASSERT_TRUE(server.received.size() == 2u);
    SocketAddress a_target = server.received[1].from;  // B as the server saw it
    SocketAddress b_target = server.received[0].from;
    if (server.received[0].from.address != w.net->address_of(w.net->nat_of(a).value_or(a)))
      std::swap(a_target, b_target);
    for (int round = 0; round < 3; ++round) {
      sa.send(a_target);
      sb.send(b_target);
      co_await sleep(50);
      if (auto from = sa.last_source()) {
        a_heard = true;
        a_target = *from;
      }
      if (auto from = sb.last_source()) {
        b_heard = true;
        b_target = *from;
      }
      sa.received.clear();
      sb.received.clear();
    }
  });
  return a_heard && b_heard;
}

TEST(SimNetworkTest, PunchMatrix) {
  auto hard = [](NatType t) { return t == NatType::PortRestricted || t == NatType::Symmetric; };
  for (NatType x : kAllTypes) {
    for (NatType y : kAllTypes) {
      const bool fails = (x == NatType::Symmetric && hard(y)) || (y == NatType::Symmetric && hard(x));
      EXPECT_EQ(punch(x, y), !fails) << to_string(x) << " with " << to_string(y);
    }
  }
}

TEST(SimNetworkTest, TtlThreePunchOverSixHopsOpensTheMappingOnly) {
  World w;
  const NodeIndex a = w.net->add_host_behind(NatType::PortRestricted);
  const NodeIndex b = w.net->add_public_host();
  const NodeIndex s = w.net->add_public_host();
  LinkParams six;
  six.hops = 6;
  w.net->set_link(a, b, six);
  w.run([&]() -> Awaitable<void> {
    Socket sa(*w.net, a, 5000), sb(*w.net, b, 7000), server(*w.net, s, 7000);
    sa.send(server.address());
    co_await sleep(50);
    const SocketAddress a_outside = server.last_source().value();

    sb.send(a_outside);
    co_await sleep(50);
    EXPECT_FALSE(sa.got_from(sb.address())) << "no mapping toward B yet";

    sa.send(sb.address(), bytes(0), 3);
    co_await sleep(50);
    EXPECT_TRUE(sb.received.empty()) << "three hops do not reach a host six away";
    const auto trace = w.net->trace();
    CO_ASSERT_TRUE(!trace.empty());
    EXPECT_EQ(trace.back().kind, TraceKind::TtlExpired);

    sb.send(a_outside);
    co_await sleep(50);
    EXPECT_TRUE(sa.got_from(sb.address())) << "the punch opened A's mapping toward B";
  });
}

TEST(SimNetworkTest, LinksTimeLoseAndDuplicateExactly) {
  World w(7);
  const NodeIndex a = w.net->add_public_host();
  const NodeIndex b = w.net->add_public_host();
  LinkParams timed;
  timed.latency = std::chrono::milliseconds(7);
  w.net->set_link(a, b, timed);
  LinkParams lossy;
  lossy.latency = std::chrono::milliseconds(3);
  lossy.jitter = std::chrono::milliseconds(2);
  lossy.loss = 0.1;
  lossy.duplication = 0.2;
  w.net->set_link(b, a, lossy);
  w.run([&]() -> Awaitable<void> {
    Socket sa(*w.net, a, 5000), sb(*w.net, b, 5000);
    // Arrival = send + latency.
    const int64_t sent_at = now_us();
    sa.send(sb.address());
    co_await sleep(20);
    CO_ASSERT_TRUE(sb.arrivals.size() == 1u);
    EXPECT_EQ(sb.arrivals[0] - sent_at, 7000);

    // Three-fragment messages: lost with 1 - 0.9^3; the count is the one
    // the seed's streams give, and so is the number of duplicates.
    constexpr int kSent = 400;
    const std::vector<uint8_t> message(3000, 9);
    w.net->clear_trace();
    std::size_t lost = 0, duplicated = 0;
    for (int i = 0; i < kSent; ++i) {
      const PacketFate fate = packet_fate(7, b, a, static_cast<uint64_t>(i), fragment_count(message.size()), lossy);
      lost += fate.lost ? 1 : 0;
      duplicated += fate.duplicate_delay ? 1 : 0;
      EXPECT_GE(fate.delay, lossy.latency);
      EXPECT_LE(fate.delay, lossy.latency + lossy.jitter);
      sb.send(sa.address(), message);
    }
    co_await sleep(50);
    EXPECT_EQ(sa.received.size(), kSent - lost + duplicated);
    std::map<TraceKind, std::size_t> kinds;
    for (const auto& t : w.net->trace()) ++kinds[t.kind];
    EXPECT_EQ(kinds[TraceKind::Lost], lost);
    EXPECT_EQ(kinds[TraceKind::Duplicated], duplicated);
    EXPECT_EQ(kinds[TraceKind::Delivered], kSent - lost);
    EXPECT_NEAR(static_cast<double>(lost) / kSent, 1 - 0.9 * 0.9 * 0.9, 0.07);
    EXPECT_NEAR(static_cast<double>(duplicated) / (kSent - lost), 0.2, 0.07);
  });
}

TEST(SimNetworkTest, StreamsKeepOrderAndResetOnCut) {
  World w;
  const NodeIndex server = w.net->add_public_host();
  const NodeIndex client = w.net->add_host_behind(NatType::Symmetric);
  LinkParams jittery;
  jittery.jitter = std::chrono::milliseconds(20);
  w.net->set_default_link(jittery);
  w.run([&]() -> Awaitable<void> {
    std::shared_ptr<SimStreamEnd> accepted;
    const auto listening = w.net->listen_stream(server, ProtocolType::TCP, 5150,
                                                [&](std::shared_ptr<SimStreamEnd> e) { accepted = std::move(e); });
    CO_ASSERT_TRUE(listening);
    const SocketAddress open_port = at(w.net->address_of(server), 5150);
    auto refused = co_await w.net->connect_stream(client, ProtocolType::TCP, at(w.net->address_of(server), 5151), 1000);
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(io_error_kind(refused.error()), IoErrorKind::ConnectionRefused);

    auto connected = co_await w.net->connect_stream(client, ProtocolType::TCP, open_port, 1000);
    CO_ASSERT_TRUE(connected);
    auto end = *connected;
    CO_ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->remote().address, w.net->address_of(*w.net->nat_of(client)));
    for (uint8_t i = 0; i < 50; ++i) CO_ASSERT_TRUE(end->send(bytes(1, i)));
    for (uint8_t i = 0; i < 50; ++i) {
      auto got = co_await accepted->recv();
      CO_ASSERT_TRUE(got && *got);
      EXPECT_EQ(**got, bytes(1, i));
    }
    CO_ASSERT_TRUE(accepted->send(bytes(1, 42)));
    auto reply = co_await end->recv();
    CO_ASSERT_TRUE(reply && *reply);

    // A cut on the way back resets both ends.
    w.net->cut(server, *w.net->nat_of(client));
    auto at_client = co_await end->recv();
    CO_ASSERT_TRUE(!at_client);
    EXPECT_EQ(io_error_kind(at_client.error()), IoErrorKind::ConnectionReset);
    auto at_server = co_await accepted->recv();
    EXPECT_FALSE(at_server);
    EXPECT_FALSE(accepted->send(bytes(1)));
    // While cut, a new dial times out; restored, it connects.
    auto reopened = co_await w.net->connect_stream(client, ProtocolType::TCP, open_port, 300);
    EXPECT_FALSE(reopened) << "the way back is still cut";
    w.net->restore(server, *w.net->nat_of(client));
    w.net->cut(client, server);
    auto blocked = co_await w.net->connect_stream(client, ProtocolType::TCP, open_port, 300);
    CO_ASSERT_TRUE(!blocked);
    EXPECT_EQ(io_error_kind(blocked.error()), IoErrorKind::TimedOut);
    w.net->restore(client, server);
    auto again = co_await w.net->connect_stream(client, ProtocolType::TCP, open_port, 300);
    CO_ASSERT_TRUE(again);

    // The end of the stream follows what was sent before it.
    CO_ASSERT_TRUE((*again)->send(bytes(1, 5)));
    (*again)->close();
    auto first = co_await accepted->recv();
    CO_ASSERT_TRUE(first && *first);
    auto eof = co_await accepted->recv();
    CO_ASSERT_TRUE(eof);
    EXPECT_FALSE(eof->has_value());
  });
}

// Two hosts that dial each other from their listening ports at the same
// moment: one address pair carries one stream, as on a real network, so
// one dial connects and the other is refused; once the stream is closed
// the pair may be dialled again.
TEST(SimNetworkTest, TwoDialsBetweenOneAddressPairMakeOneStream) {
  World w;
  const NodeIndex a = w.net->add_public_host(), b = w.net->add_public_host();
  w.run([&]() -> Awaitable<void> {
    std::vector<std::shared_ptr<SimStreamEnd>> accepted_at_a, accepted_at_b;
    CO_ASSERT_TRUE(w.net->listen_stream(
        a, ProtocolType::TCP, 5150, [&](std::shared_ptr<SimStreamEnd> e) { accepted_at_a.push_back(std::move(e)); }));
    CO_ASSERT_TRUE(w.net->listen_stream(
        b, ProtocolType::TCP, 5150, [&](std::shared_ptr<SimStreamEnd> e) { accepted_at_b.push_back(std::move(e)); }));
    const SocketAddress to_a = at(w.net->address_of(a), 5150), to_b = at(w.net->address_of(b), 5150);
    auto from_a = spawn("a dials b", w.net->connect_stream(a, ProtocolType::TCP, to_b, 1000, uint16_t{5150}));
    auto from_b = spawn("b dials a", w.net->connect_stream(b, ProtocolType::TCP, to_a, 1000, uint16_t{5150}));
    auto dialled_a = co_await from_a.join();
    auto dialled_b = co_await from_b.join();
    CO_ASSERT_TRUE(dialled_a.has_value() != dialled_b.has_value());
    EXPECT_EQ(io_error_kind((dialled_a ? dialled_b : dialled_a).error()), IoErrorKind::AddrNotAvailable);
    CO_ASSERT_TRUE(accepted_at_a.size() + accepted_at_b.size() == 1u);
    const std::shared_ptr<SimStreamEnd> dialled = dialled_a ? *dialled_a : *dialled_b;
    const std::shared_ptr<SimStreamEnd> answered = dialled_a ? accepted_at_b.front() : accepted_at_a.front();
    CO_ASSERT_TRUE(answered->send(bytes(1, 7)));
    auto got = co_await dialled->recv();
    CO_ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, bytes(1, 7));

    dialled->close();
    answered->close();
    auto again = co_await w.net->connect_stream(b, ProtocolType::TCP, to_a, 1000, uint16_t{5150});
    EXPECT_TRUE(again);
  });
}

// Mixed traffic on two links (and, when asked, more on a third host's
// link), with jitter, loss and duplication: the trace.
std::vector<TraceEntry> scripted_traffic(uint64_t seed, bool extra) {
  World w(seed);
  const NodeIndex a = w.net->add_public_host(), b = w.net->add_public_host();
  const NodeIndex c = w.net->add_host_behind(NatType::FullCone), d = w.net->add_public_host();
  const NodeIndex e = w.net->add_public_host();
  LinkParams link;
  link.jitter = std::chrono::milliseconds(4);
  link.loss = 0.2;
  link.duplication = 0.2;
  w.net->set_default_link(link);
  w.run([&]() -> Awaitable<void> {
    Socket sa(*w.net, a, 1), sb(*w.net, b, 1), sc(*w.net, c, 1), sd(*w.net, d, 1), se(*w.net, e, 1);
    for (int i = 0; i < 60; ++i) {
      sa.send(sb.address(), std::vector<uint8_t>(static_cast<std::size_t>(i) * 50));
      if (extra) se.send(sb.address(), bytes(3));
      sc.send(sd.address(), std::vector<uint8_t>(2000));
      co_await sleep(1 + i % 3);
    }
    co_await sleep(100);
  });
  auto trace = w.net->trace();
  if (extra) std::erase_if(trace, [&](const TraceEntry& t) { return t.from.address == w.net->address_of(e); });
  // Equal arrival times from different links may fire in either order.
  std::sort(trace.begin(), trace.end(), [](const TraceEntry& x, const TraceEntry& y) {
    return std::tie(x.at_us, x.from, x.to, x.kind, x.bytes) < std::tie(y.at_us, y.from, y.to, y.kind, y.bytes);
  });
  return trace;
}

TEST(SimNetworkTest, FatesFollowTheSeedAndTheLinkOnly) {
  const auto first = scripted_traffic(11, false);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, scripted_traffic(11, false));
  EXPECT_NE(first, scripted_traffic(12, false));
  // Extra traffic from another host to B changes no fate of A's or C's
  // packets.
  EXPECT_EQ(first, scripted_traffic(11, true));
}

}  // namespace
}  // namespace lumerk::sim::sim_network_test
