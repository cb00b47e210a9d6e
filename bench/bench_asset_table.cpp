// The built-in page files: serving "/assets/app.js" from the table (the
// brotli stream decoded on every request) against copying the same bytes
// kept decoded. BM_AssetTableServe also reports `ratio`, its time over the
// copy's, measured back to back after its own run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/smoke.h"
#include "src/desktop_shell/asset_table.h"

namespace desktop_shell {
namespace bench_asset_table {

constexpr const char* kPath = "/assets/app.js";

const std::string& decoded_app_js() {
  static const std::string bytes = AssetTable(frontend_assets()).serve(kPath)->bytes;
  return bytes;
}

void BM_AssetCopy(benchmark::State& state) {
  const std::string& bytes = decoded_app_js();
  for (auto _ : state) {
    std::string copy = bytes;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_AssetCopy);

void BM_AssetTableServe(benchmark::State& state) {
  AssetTable table(frontend_assets());
  for (auto _ : state) {
    auto asset = table.serve(kPath);
    benchmark::DoNotOptimize(asset->bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * decoded_app_js().size()));

  const int rounds = static_cast<int>(lumerk::bench::iterations(64));
  auto time = [rounds](auto&& step) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double serve = time([&] { benchmark::DoNotOptimize(table.serve(kPath)->bytes.data()); });
  double copy = time([&] {
    std::string copy = decoded_app_js();
    benchmark::DoNotOptimize(copy.data());
  });
  state.counters["ratio"] = copy > 0 ? serve / copy : 0;
}
BENCHMARK(BM_AssetTableServe);

}  // namespace bench_asset_table
}  // namespace desktop_shell
