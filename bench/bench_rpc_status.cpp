// Status questions and answers per second between two nodes in one process
// on real loopback UDP, next to the envelope round trip alone over the same
// two network managers and sockets, with bodies the size of the StatusQ and
// the StatusA that the status exchange sends. The ratio of the two times is
// what the RPC layer adds to a ping: render and sign, decode and check, the
// reply waiter, the handler and the answer's send path.
//
// Each node is a network manager over the real parts of a start, a real
// routing table and an RPC processor; the asker reaches the answerer by a
// DialInfo destination (a loopback dial info is never in a peer info).
// BM_StatusRoundTrip asks one status question at a time; BM_EnvelopeRoundTrip
// sends an envelope of the StatusQ's length and waits for one of the
// StatusA's length to come back, the answering side sending it from its
// receive routine. BM_StatusOverEnvelope alternates a batch of each inside
// every iteration and reports the ratio of their wall times directly, so a
// drift of the machine's speed falls on both sides alike.
//
// The process runs on one CPU (LUMERK_BENCH_CPU=N picks it, =all leaves it
// free), as the envelope benchmark does, so the rates are per core.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/pinned_cpu.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/network_manager/network/native/native_network.h"
#include "lumerk_core/network_manager/network/tests/interface_tables.h"
#include "lumerk_core/network_manager/network/tests/routing_domains_double.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/network_manager/tests/stand_in_neighbours.h"
#include "lumerk_core/rpc_coders/tests/routing_table_double.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_core/rpc_processor/answers/rpc_handlers.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/rpc_processor/rpc_routing_table.h"
#include "lumerk_core/rpc_processor/operations/rpc_status.h"
#include "lumerk_core/rpc_processor/send_tail.h"
#include "lumerk_core/rpc_processor/tests/send_path_fixture.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/blocking_queue.h"

namespace lumerk::bench_rpc_status {
namespace bench_rpc_status {

LumerkConfig loopback_udp_config() {
  LumerkConfig c;
  c.network.upnp = false;
  c.network.protocol.udp.enabled = true;
  c.network.protocol.udp.listen_address = "127.0.0.1:0";
  c.network.protocol.tcp.connect = false;
  c.network.protocol.tcp.listen = false;
  c.network.protocol.ws.connect = false;
  c.network.protocol.ws.listen = false;
  return c;
}

// The registry's network manager, passed through, noting the length of the
// last body handed to it.
class NotedNetwork final : public RPCSendNetwork {
 public:
  explicit NotedNetwork(ComponentDirectoryHandle registry) : inner_(registry_send_network(std::move(registry))) {}
  Awaitable<Result<SendDataResult, ErrorReport>> send_envelope(FilteredNetworkNodeRef node,
                                                               std::optional<DialInfo> dial_info,
                                                               std::vector<uint8_t> body) override {
    last_length = body.size();
    auto sending = inner_->send_envelope(std::move(node), std::move(dial_info), std::move(body));
    co_return co_await std::move(sending);
  }
  std::optional<ConnectionRefScope> try_connection_ref_scope(NetworkConnectionId id) override {
    return inner_->try_connection_ref_scope(id);
  }
  std::atomic<std::size_t> last_length = 0;

 private:
  std::shared_ptr<RPCSendNetwork> inner_;
};

// In front of the processor on the receive path. While `echo_length` is
// set, a message is not the processor's: the answering node sends an
// envelope of that length back to the sender, the asking node (length 0)
// notes its arrival.
class EchoOrProcessor final : public EnvelopeRpc {
 public:
  Result<void, std::string> enqueue_direct_message(DirectMessage m) override {
    const std::size_t back = echo_length.load();
    if (!echoing.load()) return processor->enqueue_direct_message(std::move(m));
    if (back == 0) {
      arrived.push(true);
      return {};
    }
    if (std::shared_ptr<NetworkManager> to = nm.lock())
      spawn_unjoined("echo", send_back(std::move(to), std::move(m.sender), back));
    return {};
  }
  Awaitable<Result<std::optional<NetworkNodeRefPtr>, std::string>> resolve_node(NodeId id, Sequencing s) override {
    auto resolving = processor->resolve_node(std::move(id), s);
    co_return co_await std::move(resolving);
  }

  std::shared_ptr<RPCProcessor> processor;
  std::weak_ptr<NetworkManager> nm;
  std::atomic<bool> echoing = false;
  std::atomic<std::size_t> echo_length = 0;
  testing::BlockingQueue<bool> arrived;

 private:
  static Awaitable<void> send_back(std::shared_ptr<NetworkManager> nm, FilteredNetworkNodeRef to, std::size_t length) {
    auto sending = nm->send_envelope(std::move(to), std::nullopt, std::vector<uint8_t>(length, 0x5a));
    auto sent = co_await std::move(sending);
    (void)sent;
  }
};

struct BenchNode {
  explicit BenchNode(Runtime& rt) : rt(rt) {
    registry->register_component<NodePunishmentMarks>(routing);
    registry->register_component<PlatformRoutingTable>(routing);
    registry->register_component<PlatformRoutingDomains>(std::make_shared<testing::RecordingRoutingDomains>());
    registry->register_component<RoutingTable>(routing->table);
    registry->register_component<RpcRouteStore>(std::make_shared<testing::NoRouteStore>());
    auto peer_info_routing = std::make_shared<testing::RoutingTableDouble>();
    peer_info_routing->own_keys.typed_group_add(key_pair_public(keys));
    registry->register_component<PeerInfoRoutingTable>(peer_info_routing);
    LumerkConfigInternalRPC rpc_config;
    rpc_config.concurrency = 1;
    processor = std::make_shared<RPCProcessor>(
        RPCProcessorDeps{registry, std::make_shared<RoutingTableRPCAdapter>(routing->table),
                         std::make_shared<testing::QuietNetworkHooks>(), handlers, nullptr, nullptr, nullptr, network,
                         nullptr, std::nullopt},
        rpc_config, 1);
    handlers->attach(processor);
    front->processor = processor;
    rt.block_on([this]() -> Awaitable<void> {
      ok = ok && bus.startup().has_value();
      co_return;
    }());
    NetworkNeighbours neighbours{routing->table, front, std::make_shared<testing::StandInBootstrap>()};
    NetworkManagerEnvironment env{registry, bus, std::move(neighbours), {}, "bench"};
    env.config = std::make_shared<const LumerkConfig>(loopback_udp_config());
    env.make_network = native_platform_network_maker(testing::fixed_interfaces(testing::lan_host_interfaces()));
    nm = rt.block_on(NetworkManager::create(std::move(env), std::make_shared<NetworkManagerStartupContext>(),
                                            std::nullopt, NetworkManagerSettings{2, 64}));
    registry->register_component(nm);
    front->nm = nm;
    rt.block_on([this]() -> Awaitable<void> {
      ok = ok && processor->startup().has_value();
      co_return;
    }());
    ok = ok && rt.block_on(nm->startup()).has_value();
  }

  DialInfo udp_dial_info() const {
    return DialInfo::udp(
        nm->net()->lookup_preferred_local_address_by_key(ProtocolType::UDP, AddressType::IPV4).value());
  }

  Runtime& rt;
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  EventBus bus;
  KeyPair keys = (*crypto->get(kCryptoKindLMK0))->generate_keypair();
  std::shared_ptr<testing::StandInRoutingTable> routing = std::make_shared<testing::StandInRoutingTable>(crypto, keys);
  std::shared_ptr<ProcessorOperationHandlers> handlers = std::make_shared<ProcessorOperationHandlers>();
  std::shared_ptr<NotedNetwork> network = std::make_shared<NotedNetwork>(registry);
  std::shared_ptr<EchoOrProcessor> front = std::make_shared<EchoOrProcessor>();
  std::shared_ptr<RPCProcessor> processor;
  std::shared_ptr<NetworkManager> nm;
  bool ok = true;
};

struct Pair {
  Pair() {
    const std::shared_ptr<NodeRef> b_at_a = a.routing->add(b.routing->own_id());
    to_b = Destination::dial_info(b.udp_dial_info(), *b_at_a);
    envelope_to_b = FilteredNetworkNodeRef{b_at_a, RoutingDomain::PublicInternet, ProtocolTypeSet{ProtocolType::UDP},
                                           AddressTypeSet{AddressType::IPV4}, Sequencing::PreferUnordered};
    // One exchange gives the lengths the two sides send.
    ok = a.ok && b.ok && status();
    q_length = a.network->last_length.load();
    a_length = b.network->last_length.load();
    ok = ok && q_length > 0 && a_length > 0;
  }

  bool status() {
    RPCResult<StatusOutcome> got = rt.block_on(a.processor->rpc_call_status(*to_b));
    return got && got->as_answer() != nullptr;
  }
  void echo(bool on) {
    b.front->echo_length = on ? a_length : 0;
    a.front->echoing = on;
    b.front->echoing = on;
  }
  bool envelope() {
    auto sent =
        rt.block_on(a.nm->send_envelope(envelope_to_b, b.udp_dial_info(), std::vector<uint8_t>(q_length, 0x5a)));
    if (!sent || !sent->network_result.is_value()) return false;
    return a.front->arrived.pop(std::chrono::seconds(5)).has_value();
  }

  bench_pinned::Pinned pinned;
  Runtime rt{2};
  BenchNode a{rt};
  BenchNode b{rt};
  std::optional<Destination> to_b;
  FilteredNetworkNodeRef envelope_to_b;
  std::size_t q_length = 0;
  std::size_t a_length = 0;
  bool ok = false;
};
Pair& pair() {
  static auto* p = new Pair();
  return *p;
}

void BM_StatusRoundTrip(benchmark::State& state) {
  Pair& p = pair();
  if (!p.ok) state.SkipWithError("the two nodes did not start or exchange a status");
  p.echo(false);
  for (auto _ : state) {
    if (!p.status()) state.SkipWithError("status call failed");
  }
  state.counters["statuses_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["q_bytes"] = static_cast<double>(p.q_length);
  state.counters["a_bytes"] = static_cast<double>(p.a_length);
}
BENCHMARK(BM_StatusRoundTrip)->UseRealTime();

void BM_EnvelopeRoundTrip(benchmark::State& state) {
  Pair& p = pair();
  if (!p.ok) state.SkipWithError("the two nodes did not start or exchange a status");
  p.echo(true);
  for (auto _ : state) {
    if (!p.envelope()) state.SkipWithError("envelope round trip failed");
  }
  p.echo(false);
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnvelopeRoundTrip)->UseRealTime();

void BM_StatusOverEnvelope(benchmark::State& state) {
  Pair& p = pair();
  if (!p.ok) state.SkipWithError("the two nodes did not start or exchange a status");
  constexpr int kBatch = 20;
  std::chrono::duration<double> envelope_time{0};
  std::chrono::duration<double> status_time{0};
  for (auto _ : state) {
    p.echo(true);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (!p.envelope()) state.SkipWithError("envelope round trip failed");
    }
    const auto t1 = std::chrono::steady_clock::now();
    p.echo(false);
    for (int i = 0; i < kBatch; ++i) {
      if (!p.status()) state.SkipWithError("status call failed");
    }
    const auto t2 = std::chrono::steady_clock::now();
    envelope_time += t1 - t0;
    status_time += t2 - t1;
  }
  const double rounds = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ratio"] = status_time / envelope_time;
  state.counters["status_us"] = status_time.count() / rounds * 1e6;
  state.counters["envelope_us"] = envelope_time.count() / rounds * 1e6;
}
BENCHMARK(BM_StatusOverEnvelope)->UseRealTime();

}  // namespace bench_rpc_status
}  // namespace lumerk::bench_rpc_status
