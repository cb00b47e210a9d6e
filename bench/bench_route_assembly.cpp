// Assembly of a three-hop private route beside the three bare AEAD seals of
// the same layer sizes, in the same run.
//
// BM_AssembleThreeHops runs assemble_private_route_parts on an optimized
// route over three hops of a real routing table: per layer a random nonce,
// the hop's plaintext, the cached key agreement (a cache hit after the
// first round) and the in-place seal by the crypto guard's size rule.
// BM_ThreeBareSeals seals three buffers of the layers' plaintext sizes with
// a shared secret computed once. BM_AssemblyOverSeals alternates a batch of
// 32 of each inside every iteration (which goes first swaps each time) and
// reports the median and p90 of the iterations' ratios of their wall times
// (goal: at most 1.5), so a drift of the machine's speed falls on both
// sides alike. BM_SixYields runs only the six yields to the runtime that
// the guard's asynchronous forms of the nonce draw and the key agreement
// would add to one assembly (the assembly calls both directly). One runtime
// thread drives each batch.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "bench/alternating.h"
#include "bench/route_bench_peers.h"
#include "lumerk_core/rpc_processor/route_store_rpc/route_assembly.h"
#include "lumerk_core/rpc_coders/route_wire.h"
#include "lumerk_core/rpc_coders/wire_message.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"  // yield_now

namespace bench_route_assembly {

using namespace lumerk;

struct BenchKeys {
  PublicKey key;
  SecretKey secret;
};

BenchKeys bench_keys(const CryptoSystemGuard& system) {
  const KeyPair pair = system->generate_keypair();
  return BenchKeys{key_pair_public(pair), key_pair_secret(pair)};
}

struct AssemblyWorld {
  Runtime rt{1, 1};
  std::shared_ptr<ComponentDirectory> registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  CryptoSystemGuard system = crypto->get(kCryptoKindLMK0).value();
  std::shared_ptr<bench_route_peers::OwnPeerInfo> own = std::make_shared<bench_route_peers::OwnPeerInfo>();
  std::shared_ptr<RoutingTable> table;
  BenchKeys route = bench_keys(system);
  std::vector<BenchKeys> hop_keys;
  std::vector<NodeRef> hops;
  // The plaintext sizes of the three layers, innermost first.
  std::vector<std::size_t> layer_sizes;
  std::optional<SharedSecret> seal_secret;

  AssemblyWorld() {
    table = bench_route_peers::make_table(crypto, own, system->generate_keypair());
    for (int i = 0; i < 3; ++i) {
      const KeyPair pair = system->generate_keypair();
      hop_keys.push_back(BenchKeys{key_pair_public(pair), key_pair_secret(pair)});
      hops.push_back(bench_route_peers::add_peer(*table, pair));
    }
    // The layer sizes, read by opening one assembled route hop by hop.
    const SharedPrivateRoute sample = rt.block_on(assemble());
    RouteHopData data = *std::get<RouteHop>(sample->hops.value).next_hop;
    for (int i = 2; i >= 0; --i) {
      const SharedSecret secret = system->compute_dh(route.key, hop_keys[i].secret).value();
      const std::vector<uint8_t> plain = system->decrypt_aead(data.blob, data.nonce, secret, std::nullopt).value();
      layer_sizes.insert(layer_sizes.begin(), plain.size());
      if (i > 0) {
        const auto next = decode_message<wire::RouteHop>(
            plain, [](wire::RouteHop::Reader r) { return decode_route_hop_data(r.getNextHop()); });
        data = next.value();
      }
    }
    seal_secret = system->compute_dh(hop_keys[0].key, route.secret).value();
  }
  ~AssemblyWorld() { registry->release_all(); }
  AssemblyWorld(const AssemblyWorld&) = delete;
  AssemblyWorld& operator=(const AssemblyWorld&) = delete;

  Awaitable<SharedPrivateRoute> assemble() {
    auto assembling = assemble_private_route_parts(RouteAssemblyParts{*table, *crypto},
                                                   RouteSpecStore::AssemblyInputs{route.key, route.secret, hops, true});
    APIResult<SharedPrivateRoute> r = co_await std::move(assembling);
    co_return r.value();
  }
};

Awaitable<void> assembly_batch(AssemblyWorld& w, int n) {
  for (int i = 0; i < n; ++i) {
    auto assembling = w.assemble();
    SharedPrivateRoute route = co_await std::move(assembling);
    benchmark::DoNotOptimize(route);
  }
}

Awaitable<void> seal_batch(AssemblyWorld& w, int n) {
  const Nonce nonce = w.system->random_nonce();
  for (int i = 0; i < n; ++i) {
    for (const std::size_t size : w.layer_sizes) {
      std::vector<uint8_t> buffer(size, 0x5a);
      buffer.reserve(size + kRouteLayerAeadOverhead);
      auto sealed = w.system->encrypt_aead(buffer, nonce, *w.seal_secret, std::nullopt);
      benchmark::DoNotOptimize(sealed);
    }
  }
  co_return;
}

// The yields the guard's asynchronous nonce draw and key agreement would
// make in one assembly (two per layer), to show their share.
Awaitable<void> yield_batch(int n) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < 6; ++j) {
      auto yielding = lumerk::yield_now();
      co_await std::move(yielding);
    }
}

void BM_SixYields(benchmark::State& state) {
  AssemblyWorld w;
  for (auto _ : state) w.rt.block_on(yield_batch(32));
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_SixYields)->UseRealTime();

void BM_AssembleThreeHops(benchmark::State& state) {
  AssemblyWorld w;
  for (auto _ : state) w.rt.block_on(assembly_batch(w, 32));
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_AssembleThreeHops)->UseRealTime();

void BM_ThreeBareSeals(benchmark::State& state) {
  AssemblyWorld w;
  for (auto _ : state) w.rt.block_on(seal_batch(w, 32));
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_ThreeBareSeals)->UseRealTime();

void BM_AssemblyOverSeals(benchmark::State& state) {
  AssemblyWorld w;
  bench::AlternatingRatio ratio(bench::Timing::wall, 32);
  // Each batch is one task on the runtime, as in the two benchmarks above.
  const auto timed = [&](Awaitable<void> batch) {
    const double start = ratio.now_us();
    w.rt.block_on(std::move(batch));
    return ratio.now_us() - start;
  };
  for (auto _ : state) {
    const bool seals_first = ratio.baseline_first();
    const double before = seals_first ? timed(seal_batch(w, ratio.calls_a_batch())) : 0;
    const double assembly = timed(assembly_batch(w, ratio.calls_a_batch()));
    ratio.record(assembly, seals_first ? before : timed(seal_batch(w, ratio.calls_a_batch())));
  }
  ratio.report(state, "assembly", "seals");
}
BENCHMARK(BM_AssemblyOverSeals)->UseRealTime();

}  // namespace bench_route_assembly
