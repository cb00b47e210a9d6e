// The record and subkey caches' RecordLruMap: get_and_touch hits on a map of
// 10,000 entries against std::unordered_map::find of the same keys in the
// same order, in one run. The touch moves each hit to the back of the
// recency list; the aim is at most twice the plain look-up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "lumerk_core/storage_manager/record_store/record_store_inner/record_lru_map.h"

namespace lumerk {
namespace bench_lru_map {

constexpr uint64_t kEntries = 10000;

// Every key once per pass, in a fixed shuffled order.
const std::vector<uint64_t>& probe_keys() {
  static const std::vector<uint64_t> keys = [] {
    std::vector<uint64_t> k(kEntries);
    for (uint64_t i = 0; i < kEntries; ++i) k[i] = i * 0x9e3779b97f4a7c15ull;
    std::shuffle(k.begin(), k.end(), std::mt19937_64(42));
    return k;
  }();
  return keys;
}

void BM_UnorderedMapFind(benchmark::State& state) {
  std::unordered_map<uint64_t, uint64_t> map;
  for (const uint64_t k : probe_keys()) map.emplace(k, k);
  const auto& keys = probe_keys();
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(keys[i]);
    benchmark::DoNotOptimize(it->second);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapFind);

void BM_LruMapGetAndTouch(benchmark::State& state) {
  RecordLruMap<uint64_t, uint64_t> map(kEntries);
  for (const uint64_t k : probe_keys()) map.insert(k, k);
  const auto& keys = probe_keys();
  std::size_t i = 0;
  for (auto _ : state) {
    uint64_t* v = map.get_and_touch(keys[i]);
    benchmark::DoNotOptimize(*v);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruMapGetAndTouch);

}  // namespace bench_lru_map
}  // namespace lumerk
