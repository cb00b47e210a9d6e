// The routing table's node look-up (own-id check, bucket index, the inner
// read lock, the bucket search, a node reference made and dropped, which
// queues the bucket for kicking) against a bare std::map find plus a
// shared_ptr copy of the same ids in the same run, on tables of 1,000 and
// 100,000 entries, reported as the counter "ratio".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "lumerk_core/routing_table/routing_table.h"

namespace bench_routing_table {

using namespace lumerk;

std::vector<uint8_t> own_bytes() { return std::vector<uint8_t>(32, 0x55); }

struct Table {
  std::shared_ptr<RoutingTable> rt;
  std::vector<NodeId> ids;
  std::map<BareNodeId, std::shared_ptr<int>> bare;
};

// The same table for every benchmark of one size.
const Table& table(std::size_t n) {
  static std::map<std::size_t, Table> tables;
  auto [it, added] = tables.try_emplace(n);
  Table& t = it->second;
  if (!added) return t;
  t.rt = RoutingTable::create({std::make_shared<Crypto>(std::make_shared<ComponentDirectory>()), nullptr, {}});
  const auto own = own_bytes();
  t.rt->set_own_identity(NodeIdGroup::typed_group_from_value(NodeId(kCryptoKindLMK0, BareNodeId(own))),
                         PublicKeyGroup::typed_group_from_value(PublicKey(kCryptoKindLMK0, BarePublicKey(own))),
                         SecretKeyGroup::typed_group_from_value(SecretKey(kCryptoKindLMK0, BareSecretKey(own))));
  std::mt19937_64 gen(42);
  while (t.ids.size() < n) {
    std::vector<uint8_t> b(32);
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    NodeId id(kCryptoKindLMK0, BareNodeId(b));
    if (t.bare.contains(id.value()) || id.value() == BareNodeId(own)) continue;
    const BucketIndex index = t.rt->calculate_bucket_index(id).value();
    t.rt->with_inner_mut(
        [&](RoutingTableInner& in) { in.insert_entry(in.bucket_mut(index).add_new_entry(id.value())); });
    t.bare.emplace(id.value(), std::make_shared<int>(0));
    t.ids.push_back(std::move(id));
  }
  // Look-ups visit the ids in a shuffled order.
  std::shuffle(t.ids.begin(), t.ids.end(), gen);
  return t;
}

// Every iteration alternates a batch of look-ups and a batch of bare finds
// over the same ids, timing each, so a loaded machine slows both alike; the
// counters give the time of one of each and their ratio.
void BM_lookup_node_ref_vs_map_find(benchmark::State& state) {
  const Table& t = table(static_cast<std::size_t>(state.range(0)));
  constexpr std::size_t kBatch = 256;
  using Clock = std::chrono::steady_clock;
  Clock::duration lookup{}, bare{};
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t first = i;
    const auto t0 = Clock::now();
    for (std::size_t k = 0; k < kBatch; ++k) {
      auto ref = t.rt->lookup_node_ref(t.ids[(first + k) % t.ids.size()]);
      benchmark::DoNotOptimize(ref);
    }
    const auto t1 = Clock::now();
    for (std::size_t k = 0; k < kBatch; ++k) {
      auto it = t.bare.find(t.ids[(first + k) % t.ids.size()].value());
      std::shared_ptr<int> copy = it == t.bare.end() ? nullptr : it->second;
      benchmark::DoNotOptimize(copy);
    }
    const auto t2 = Clock::now();
    lookup += t1 - t0;
    bare += t2 - t1;
    i = (first + kBatch) % t.ids.size();
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  const double lookup_ns = std::chrono::duration<double, std::nano>(lookup).count() / n;
  const double bare_ns = std::chrono::duration<double, std::nano>(bare).count() / n;
  state.counters["lookup_ns"] = lookup_ns;
  state.counters["map_find_ns"] = bare_ns;
  state.counters["ratio"] = bare_ns > 0 ? lookup_ns / bare_ns : 0;
}
BENCHMARK(BM_lookup_node_ref_vs_map_find)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace bench_routing_table
