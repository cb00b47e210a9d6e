// Safety route compilation of a two-hop safety route toward a remote
// private route, served from the compiled-route cache beside built afresh,
// in the same run.
//
// BM_CompileCold builds every route anew (a new compiler, so an empty
// cache): the miss, the tag lock, the preferred route's selection, the
// private route's serialization and two layers sealed with the crypto
// system's cached key agreements. BM_CompileCached asks one warmed compiler
// again and again: the hit, read without the tag lock, and the check
// against the store.
// BM_CachedOverCold alternates a batch of each inside every iteration and
// reports the ratio of their wall times (target: at most 0.1), so a drift
// of the machine's speed falls on both sides alike. Each benchmark runs
// whole on the one runtime thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "bench/route_bench_peers.h"
#include "lumerk_core/rpc_processor/route_store_rpc/safety_route_compilation.h"
#include "lumerk_tools/runtime.h"

namespace bench_safety_route_compile {

using namespace lumerk;

// Compilations of each kind per round of BM_CachedOverCold.
constexpr int kBatch = 256;

struct CompileWorld {
  Runtime rt{1, 1};
  std::shared_ptr<ComponentDirectory> registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  CryptoSystemGuard system = crypto->get(kCryptoKindLMK0).value();
  std::shared_ptr<bench_route_peers::OwnPeerInfo> own = std::make_shared<bench_route_peers::OwnPeerInfo>();
  std::shared_ptr<RoutingTable> table;
  std::shared_ptr<RouteSpecStore> store = std::make_shared<RouteSpecStore>("bench");
  std::optional<SafetyRouteCompileRequest> request;
  SafetyRouteCompiler warm;

  CompileWorld() {
    table = bench_route_peers::make_table(crypto, own, system->generate_keypair());
    // Three peers: two safety hops and the destination route's first hop.
    std::vector<NodeRef> peers;
    for (int i = 0; i < 3; ++i) peers.push_back(bench_route_peers::add_peer(*table, system->generate_keypair()));
    const std::vector<NodeId> ids = {peers[0].best_node_id(), peers[1].best_node_id(), peers[2].best_node_id()};
    const KeyPair route = system->generate_keypair();
    const RouteId set = route_id_for_keys({key_pair_public(route)}).value();
    (void)store->add_allocated_route(
        set,
        RouteSetSpecDetail::create(
            {{key_pair_public(route), RouteSpecDetail{key_pair_secret(route), {ids[0], ids[1]}}}},
            DirectionSet{Direction::Inbound, Direction::Outbound}, Stability::Reliable,
            SequenceOrderingSet{SequenceOrdering::Ordered}, true)
            .value(),
        {peers[0], peers[1]});

    const PublicKey destination = key_pair_public(system->generate_keypair());
    auto remote = std::make_shared<const PrivateRoute>(PrivateRoute{
        destination,
        PrivateRouteHops{RouteHop{RouteNode::node_id(ids[2]),
                                  RouteHopData{system->random_nonce(), std::vector<uint8_t>(120, 0x3c)}}}});
    store->add_remote_route(store->now(), route_id_for_keys({destination}).value(),
                            {RemoteRouteEntry{destination, remote}});
    request.emplace(SafetyRouteCompileRequest{
        std::nullopt, remote,
        SafetySelection::safe(SafetySpec{set, 2, Stability::Reliable, Sequencing::PreferOrdered})});
    (void)rt.block_on(compile(warm)).value();
  }
  ~CompileWorld() { registry->release_all(); }

  SafetyRouteCompileParts parts() const { return {table, crypto, {}}; }
  Awaitable<APIResult<SharedCompiledRoute>> compile(SafetyRouteCompiler& compiler) {
    return compiler.compile(store, parts(), *request);
  }
};

Awaitable<void> compile_cold(CompileWorld& w) {
  SafetyRouteCompiler cold;
  auto compiling = w.compile(cold);
  APIResult<SharedCompiledRoute> route = co_await std::move(compiling);
  benchmark::DoNotOptimize(route);
}

Awaitable<void> compile_cached(CompileWorld& w) {
  auto compiling = w.compile(w.warm);
  APIResult<SharedCompiledRoute> route = co_await std::move(compiling);
  benchmark::DoNotOptimize(route);
}

// The whole run on the runtime thread, so that no hand-over between
// threads is measured.
template <class F>
void run_on_runtime(CompileWorld& w, benchmark::State& state, F body) {
  w.rt.block_on([&]() -> Awaitable<void> {
    for (auto _ : state) {
      auto running = body();
      co_await std::move(running);
    }
  }());
}

void BM_CompileCold(benchmark::State& state) {
  CompileWorld w;
  run_on_runtime(w, state, [&] { return compile_cold(w); });
}
BENCHMARK(BM_CompileCold)->UseRealTime();

void BM_CompileCached(benchmark::State& state) {
  CompileWorld w;
  run_on_runtime(w, state, [&] { return compile_cached(w); });
}
BENCHMARK(BM_CompileCached)->UseRealTime();

void BM_CachedOverCold(benchmark::State& state) {
  CompileWorld w;
  double cached_s = 0;
  double cold_s = 0;
  using Clock = std::chrono::steady_clock;
  run_on_runtime(w, state, [&]() -> Awaitable<void> {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto compiling = compile_cached(w);
      co_await std::move(compiling);
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto compiling = compile_cold(w);
      co_await std::move(compiling);
    }
    const auto t2 = Clock::now();
    cached_s += std::chrono::duration<double>(t1 - t0).count();
    cold_s += std::chrono::duration<double>(t2 - t1).count();
  });
  state.counters["ratio"] = cold_s > 0 ? cached_s / cold_s : 0;
}
BENCHMARK(BM_CachedOverCold)->UseRealTime();

}  // namespace bench_safety_route_compile
