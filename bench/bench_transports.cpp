// Loopback throughput and round-trip latency of each transport for 1 KiB and
// 64 KiB messages, beside a bare Asio TCP and UDP echo in the same run.
// Throughput benchmarks send a batch of messages one way and report bytes
// per second; latency benchmarks run a batch of echoes and report round
// trips per second (the time per round trip is the inverse). The UDP
// transport sends a message longer than one datagram as fragments of 1,280
// bytes: its 64 KiB figures compare with the bare fragment benchmarks, the
// one-datagram ones show the kernel's cost of a single large datagram.
#include <benchmark/benchmark.h>

#include "bench/busy_threads.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <memory>
#include <optional>

#include "lumerk_core/network_manager/network/native/protocol/mod.h"
#include "lumerk_core/network_manager/network/native/protocol/tcp.h"
#include "lumerk_core/network_manager/network/native/protocol/udp.h"
#include "lumerk_core/network_manager/network/native/protocol/ws.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/socket_tools.h"
#include "lumerk_tools/spawn.h"

namespace lumerk {
namespace bench_transports {

namespace ip = asio::ip;
constexpr int kBatch = 32;

std::size_t message_len(int64_t arg) { return arg == 1 ? 1024 : 65507; }
// A UDP burst stays within the default socket receive buffer, so nothing
// is dropped on loopback.
int udp_batch(std::size_t len) { return len > 4096 ? 2 : kBatch; }

class BenchNetworkManager final : public NetworkManagerServices {
 public:
  bool is_ip_addr_punished(const Address&) const override { return false; }
  void count_bytes_sent(const Address&, uint64_t) override {}
  void count_bytes_received(const Address&, uint64_t) override {}
  Awaitable<Result<bool, std::string>> on_recv_envelope(std::vector<uint8_t>, Flow) override { co_return true; }
  std::shared_ptr<InboundConnectionSink> inbound_connection_sink() override { return nullptr; }
  std::shared_ptr<StreamConnectionSends> connection_sends() override { return nullptr; }
};

struct Env {
  Runtime rt{2};
  std::shared_ptr<BenchNetworkManager> nm = std::make_shared<BenchNetworkManager>();
  RegistryHandle registry = std::make_shared<const TransportRegistry>(nm);
};

Env& env() {
  static Env e;
  return e;
}

// ---- bare Asio ----

struct BareTcp {
  BareTcp()
      : acceptor(env().rt.executor(), ip::tcp::endpoint(ip::address_v4::loopback(), 0)),
        client(env().rt.executor()),
        server(env().rt.executor()) {
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
    client.set_option(ip::tcp::no_delay(true));
    server.set_option(ip::tcp::no_delay(true));
  }
  ip::tcp::acceptor acceptor;
  ip::tcp::socket client;
  ip::tcp::socket server;
};

Awaitable<void> bare_tcp_receive(ip::tcp::socket* s, std::size_t len, int count) {
  std::vector<uint8_t> buf(len);
  for (int i = 0; i < count; ++i) co_await asio::async_read(*s, asio::buffer(buf), asio::use_awaitable);
}

Awaitable<void> bare_tcp_send(ip::tcp::socket* s, std::size_t len, int count) {
  std::vector<uint8_t> msg(len, 7);
  for (int i = 0; i < count; ++i) co_await asio::async_write(*s, asio::buffer(msg), asio::use_awaitable);
}

Awaitable<void> bare_tcp_throughput(BareTcp* t, std::size_t len) {
  auto rx = spawn("rx", bare_tcp_receive(&t->server, len, kBatch));
  co_await bare_tcp_send(&t->client, len, kBatch);
  co_await rx.join();
}

Awaitable<void> bare_tcp_echo(BareTcp* t, std::size_t len) {
  std::vector<uint8_t> msg(len, 7), buf(len);
  for (int i = 0; i < kBatch; ++i) {
    co_await asio::async_write(t->client, asio::buffer(msg), asio::use_awaitable);
    co_await asio::async_read(t->server, asio::buffer(buf), asio::use_awaitable);
    co_await asio::async_write(t->server, asio::buffer(buf), asio::use_awaitable);
    co_await asio::async_read(t->client, asio::buffer(buf), asio::use_awaitable);
  }
}

struct BareUdp {
  BareUdp()
      : a(env().rt.executor(), ip::udp::endpoint(ip::address_v4::loopback(), 0)),
        b(env().rt.executor(), ip::udp::endpoint(ip::address_v4::loopback(), 0)) {
    a.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    b.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  }
  ip::udp::socket a;
  ip::udp::socket b;
};

Awaitable<void> bare_udp_receive(ip::udp::socket* s, int count) {
  std::vector<uint8_t> buf(65536);
  for (int i = 0; i < count; ++i) co_await s->async_receive(asio::buffer(buf), asio::use_awaitable);
}

Awaitable<void> bare_udp_throughput(BareUdp* u, std::size_t len) {
  auto rx = spawn("rx", bare_udp_receive(&u->b, udp_batch(len)));
  std::vector<uint8_t> msg(len, 7);
  for (int i = 0; i < udp_batch(len); ++i)
    co_await u->a.async_send_to(asio::buffer(msg), u->b.local_endpoint(), asio::use_awaitable);
  co_await rx.join();
}

// The datagrams the UDP transport sends for one message of `len` bytes.
constexpr std::size_t kUdpFragmentPayload = 1272;
constexpr std::size_t kUdpFragmentHeader = 8;
std::vector<std::size_t> udp_fragment_sizes(std::size_t len) {
  std::vector<std::size_t> sizes;
  for (std::size_t off = 0; off < len; off += kUdpFragmentPayload)
    sizes.push_back(kUdpFragmentHeader + std::min(kUdpFragmentPayload, len - off));
  return sizes;
}

Awaitable<void> bare_udp_fragments_throughput(BareUdp* u, std::size_t len) {
  const auto sizes = udp_fragment_sizes(len);
  const int count = udp_batch(len);
  auto rx = spawn("rx", bare_udp_receive(&u->b, count * static_cast<int>(sizes.size())));
  std::vector<uint8_t> datagram(kUdpFragmentHeader + kUdpFragmentPayload, 7);
  for (int i = 0; i < count; ++i)
    for (std::size_t n : sizes)
      co_await u->a.async_send_to(asio::buffer(datagram.data(), n), u->b.local_endpoint(), asio::use_awaitable);
  co_await rx.join();
}

Awaitable<void> bare_udp_echo(BareUdp* u, std::size_t len) {
  std::vector<uint8_t> msg(len, 7), buf(65536);
  for (int i = 0; i < kBatch; ++i) {
    co_await u->a.async_send_to(asio::buffer(msg), u->b.local_endpoint(), asio::use_awaitable);
    std::size_t n = co_await u->b.async_receive(asio::buffer(buf), asio::use_awaitable);
    co_await u->b.async_send_to(asio::buffer(buf.data(), n), u->a.local_endpoint(), asio::use_awaitable);
    co_await u->a.async_receive(asio::buffer(buf), asio::use_awaitable);
  }
}

// The datagrams of one message sent one way and then read, each way in
// turn: the bare side of the UDP transport's round trip for a message of
// more than one datagram, which it sends as these fragments.
Awaitable<void> bare_udp_fragments_one_way(ip::udp::socket* from, ip::udp::socket* to,
                                           const std::vector<std::size_t>* sizes) {
  std::vector<uint8_t> datagram(kUdpFragmentHeader + kUdpFragmentPayload, 7), buf(65536);
  for (std::size_t n : *sizes)
    co_await from->async_send_to(asio::buffer(datagram.data(), n), to->local_endpoint(), asio::use_awaitable);
  for (std::size_t i = 0; i < sizes->size(); ++i) co_await to->async_receive(asio::buffer(buf), asio::use_awaitable);
}

Awaitable<void> bare_udp_fragments_echo(BareUdp* u, std::size_t len) {
  const auto sizes = udp_fragment_sizes(len);
  for (int i = 0; i < kBatch; ++i) {
    co_await bare_udp_fragments_one_way(&u->a, &u->b, &sizes);
    co_await bare_udp_fragments_one_way(&u->b, &u->a, &sizes);
  }
}

// ---- the transports ----

struct StreamPair {
  std::optional<ProtocolNetworkConnection> client;
  std::optional<ProtocolNetworkConnection> server;
};

Awaitable<StreamPair> make_pair(bool ws) {
  auto& e = env();
  ip::tcp::acceptor acceptor(e.rt.executor(), ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  const SocketAddress addr = SocketAddress::from_endpoint(acceptor.local_endpoint());
  StreamPair p;
  DialInfo d = ws ? unwrap_or_log(DialInfo::try_ws(addr, "ws://" + addr.to_string() + "/ws")) : DialInfo::tcp(addr);
  auto connecting = spawn("connect", ProtocolNetworkConnection::connect(e.registry, std::nullopt, d, 2000));
  auto strand = asio::make_strand(e.rt.executor());
  ip::tcp::socket accepted = co_await acceptor.async_accept(strand, asio::use_awaitable);
  accepted.set_option(ip::tcp::no_delay(true));
  const SocketAddress peer = SocketAddress::from_endpoint(accepted.remote_endpoint());
  AsyncPeekStream stream(std::move(accepted));
  if (ws) {
    WebsocketProtocolHandler handler(e.registry, "ws");
    auto conn = co_await handler.on_accept(stream, peer, addr);
    p.server = unwrap_or_log(std::move(conn));
  } else {
    p.server = ProtocolNetworkConnection::raw_tcp(
        RawTcpNetworkConnection(e.registry, Flow{{ProtocolType::TCP, peer}, addr}, ConnectionDirection::In, stream));
  }
  auto connected = co_await connecting.join();
  p.client = std::move(unwrap_or_log(std::move(connected))).value();
  co_return p;
}

Awaitable<void> stream_receive(ProtocolNetworkConnection c, int count) {
  for (int i = 0; i < count; ++i) {
    auto got = co_await c.recv();
    unwrap_or_log(std::move(got));
  }
}

Awaitable<void> stream_throughput(StreamPair* p, std::size_t len) {
  auto rx = spawn("rx", stream_receive(*p->server, kBatch));
  const std::vector<uint8_t> payload(len, 7);
  for (int i = 0; i < kBatch; ++i) {
    std::vector<uint8_t> msg(payload);
    auto sent = co_await p->client->send(std::move(msg));
    unwrap_or_log(std::move(sent));
  }
  co_await rx.join();
}

Awaitable<void> stream_echo(StreamPair* p, std::size_t len) {
  const std::vector<uint8_t> payload(len, 7);
  for (int i = 0; i < kBatch; ++i) {
    std::vector<uint8_t> msg(payload);
    auto sent = co_await p->client->send(std::move(msg));
    unwrap_or_log(std::move(sent));
    auto got = co_await p->server->recv();
    auto payload = std::move(unwrap_or_log(std::move(got))).value();
    auto back = co_await p->server->send(std::move(payload));
    unwrap_or_log(std::move(back));
    auto reply = co_await p->client->recv();
    unwrap_or_log(std::move(reply));
  }
}

struct UdpPair {
  UdpPair()
      : a(make()), b(make()), a_addr(unwrap_or_log(a.local_address())), b_addr(unwrap_or_log(b.local_address())) {}
  static RawUdpProtocolHandler make() {
    auto s = unwrap_or_log(
        unwrap_or_log(new_udp_socket(env().rt.executor(), ip::udp::endpoint(ip::address_v4::loopback(), 0))));
    s.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    return RawUdpProtocolHandler(env().registry, std::move(s), false);
  }
  RawUdpProtocolHandler a, b;
  SocketAddress a_addr, b_addr;
};

Awaitable<void> udp_receive(RawUdpProtocolHandler h, int count) {
  std::vector<uint8_t> buf(65536);
  for (int i = 0; i < count; ++i) {
    auto got = co_await h.recv_message(buf);
    unwrap_or_log(std::move(got));
  }
}

Awaitable<void> udp_throughput(UdpPair* u, std::size_t len) {
  auto rx = spawn("rx", udp_receive(u->b, udp_batch(len)));
  const std::vector<uint8_t> payload(len, 7);
  for (int i = 0; i < udp_batch(len); ++i) {
    std::vector<uint8_t> msg(payload);
    auto sent = co_await u->a.send_message(std::move(msg), u->b_addr);
    unwrap_or_log(std::move(sent));
  }
  co_await rx.join();
}

Awaitable<void> udp_echo(UdpPair* u, std::size_t len) {
  std::vector<uint8_t> buf(65536);
  const std::vector<uint8_t> payload(len, 7);
  for (int i = 0; i < kBatch; ++i) {
    std::vector<uint8_t> msg(payload);
    auto sent = co_await u->a.send_message(std::move(msg), u->b_addr);
    unwrap_or_log(std::move(sent));
    auto got = co_await u->b.recv_message(buf);
    const std::size_t n = unwrap_or_log(std::move(got)).first;
    std::vector<uint8_t> echo(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    auto back = co_await u->b.send_message(std::move(echo), u->a_addr);
    unwrap_or_log(std::move(back));
    auto reply = co_await u->a.recv_message(buf);
    unwrap_or_log(std::move(reply));
  }
}

void report(benchmark::State& state, std::size_t len, bool throughput, int batch = kBatch) {
  if (throughput)
    state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(len));
  else
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BareTcpThroughput(benchmark::State& state) {
  BareTcp t;
  const auto len = message_len(state.range(0));
  for (auto _ : state) env().rt.block_on(bare_tcp_throughput(&t, len));
  report(state, len, true);
}
void BM_FramedTcpThroughput(benchmark::State& state) {
  auto p = env().rt.block_on(make_pair(false));
  const auto len = message_len(state.range(0));
  for (auto _ : state) env().rt.block_on(stream_throughput(&p, len));
  report(state, len, true);
}
void BM_WsThroughput(benchmark::State& state) {
  auto p = env().rt.block_on(make_pair(true));
  const auto len = message_len(state.range(0));
  for (auto _ : state) env().rt.block_on(stream_throughput(&p, len));
  report(state, len, true);
}
void BM_BareUdpThroughput(benchmark::State& state) {
  BareUdp u;
  const auto len = message_len(state.range(0));
  for (auto _ : state) env().rt.block_on(bare_udp_throughput(&u, len));
  report(state, len, true, udp_batch(len));
}
void BM_BareUdpFragmentsThroughput(benchmark::State& state) {
  BareUdp u;
  const auto len = message_len(state.range(0));
  for (auto _ : state) env().rt.block_on(bare_udp_fragments_throughput(&u, len));
  report(state, len, true, udp_batch(len));
}
void BM_UdpThroughput(benchmark::State& state) {
  UdpPair u;
  const auto len = message_len(state.range(0));
  for (auto _ : state) env().rt.block_on(udp_throughput(&u, len));
  report(state, len, true, udp_batch(len));
}
void BM_BareTcpRoundTrip(benchmark::State& state) {
  BareTcp t;
  const auto len = message_len(state.range(0));
  for (auto _ : state) env().rt.block_on(bare_tcp_echo(&t, len));
  report(state, len, false);
}
void BM_FramedTcpRoundTrip(benchmark::State& state) {
  auto p = env().rt.block_on(make_pair(false));
  const auto len = message_len(state.range(0));
  for (auto _ : state) env().rt.block_on(stream_echo(&p, len));
  report(state, len, false);
}
void BM_WsRoundTrip(benchmark::State& state) {
  auto p = env().rt.block_on(make_pair(true));
  const auto len = message_len(state.range(0));
  for (auto _ : state) env().rt.block_on(stream_echo(&p, len));
  report(state, len, false);
}
void BM_BareUdpRoundTrip(benchmark::State& state) {
  BareUdp u;
  const auto len = message_len(state.range(0));
  for (auto _ : state) env().rt.block_on(bare_udp_echo(&u, len));
  report(state, len, false);
}
void BM_BareUdpFragmentsRoundTrip(benchmark::State& state) {
  BareUdp u;
  const auto len = message_len(state.range(0));
  for (auto _ : state) env().rt.block_on(bare_udp_fragments_echo(&u, len));
  report(state, len, false);
}
void BM_UdpRoundTrip(benchmark::State& state) {
  UdpPair u;
  const auto len = message_len(state.range(0));
  for (auto _ : state) env().rt.block_on(udp_echo(&u, len));
  report(state, len, false);
}

// Argument 1: 1 KiB; 64: 64 KiB (65,507 bytes, the largest message).
#define TRANSPORT_BENCH(name) BENCHMARK(name)->Arg(1)->Arg(64)->UseRealTime()
TRANSPORT_BENCH(BM_BareTcpThroughput);
TRANSPORT_BENCH(BM_FramedTcpThroughput);
TRANSPORT_BENCH(BM_WsThroughput);
TRANSPORT_BENCH(BM_BareUdpThroughput);
TRANSPORT_BENCH(BM_BareUdpFragmentsThroughput);
TRANSPORT_BENCH(BM_UdpThroughput);
TRANSPORT_BENCH(BM_BareTcpRoundTrip);
TRANSPORT_BENCH(BM_FramedTcpRoundTrip);
TRANSPORT_BENCH(BM_WsRoundTrip);
TRANSPORT_BENCH(BM_BareUdpRoundTrip);
TRANSPORT_BENCH(BM_BareUdpFragmentsRoundTrip);
TRANSPORT_BENCH(BM_UdpRoundTrip);

}  // namespace bench_transports
}  // namespace lumerk

LUMERK_BENCHMARK_MAIN()
