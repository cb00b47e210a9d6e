// The routing table's save and restore on 5,000 entries (each with a peer
// info, latency and RPC timestamps) in 256 buckets: writing the three saved
// documents from a snapshot, and restoring buckets and entries from them,
// against the general JSON library's dump and parse of the same documents
// (the outer documents and every bucket and entry text inside them) in the
// same run. Every iteration times one of each, alternating, so a loaded
// machine slows both alike; the counters give the times and the ratios.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <random>

#include "bench/smoke.h"
#include "lumerk_core/routing_table/persistence/saved_routing_table.h"
#include "lumerk_core/routing_table/testing/peer_info_sample.h"

namespace bench_saved_routing_table {

using namespace lumerk;
using Clock = std::chrono::steady_clock;

// A smoke run saves and restores a small table.
const std::size_t kEntries = lumerk::bench::full_or_smoke<std::size_t>(5000, 100);

struct Fixture {
  SharedBucketEntryContext context = std::make_shared<const BucketEntryContext>();
  std::map<CryptoKind, std::vector<Bucket>> buckets;
  NetworkEstimator estimator;
  SavedRoutingTable saved;
  // The same documents as the general library holds them: the outer ones
  // with every inner text parsed.
  nlohmann::json bucket_map;
  nlohmann::json entry_list;
  nlohmann::json estimator_json;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    auto& list = f.buckets[kCryptoKindLMK0];
    for (std::size_t i = 0; i < kBucketCount; ++i) list.emplace_back(f.context, kCryptoKindLMK0);
    std::mt19937_64 gen(7);
    for (std::size_t n = 0; n < kEntries; ++n) {
      std::vector<uint8_t> id(32);
      for (auto& b : id) b = static_cast<uint8_t>(gen());
      const NodeId node_id(kCryptoKindLMK0, BareNodeId(id));
      auto entry = std::make_shared<BucketEntry>(f.context, node_id, 1700000000000000 + n);
      entry->with_mut([&](BucketEntryInner& e) {
        e.set_envelope_support({{'E', 'N', 'V', '0'}});
        e.domain_info(RoutingDomain::PublicInternet).peer_info = lumerk::testing::shared_sample_peer_info(id[0]);
        e.domain_info(RoutingDomain::PublicInternet).node_status = NodeStatus{};
        e.peer_stats_mut().latency = LatencyStats{1000 + n, 2000, 3000, 1900, 1800, 2900, 2500};
        e.rpc_stats_mut() =
            RPCStats{10, 9, 0, 1700000000000010 + n, 1700000000000011, std::nullopt, std::nullopt, 0, 0};
      });
      list[id[1]].add_existing_entry(node_id.value(), std::move(entry));
    }
    for (auto& slot : f.estimator.histogram) slot.bucket_counts[kCryptoKindLMK0] = std::vector<uint16_t>(256, 20);
    f.estimator.cur_slot = 472222;
    f.saved = write_saved_routing_table(snapshot_buckets(f.buckets), f.estimator);

    const auto inner = [](const nlohmann::json& outer) {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& bytes : outer) out.push_back(nlohmann::json::parse(bytes.get<std::vector<uint8_t>>()));
      return out;
    };
    f.bucket_map = nlohmann::json::object();
    const nlohmann::json outer_map = nlohmann::json::parse(*f.saved.serialized_bucket_map);
    for (const auto& [kind, buckets] : outer_map.items()) f.bucket_map[kind] = inner(buckets);
    f.entry_list = inner(nlohmann::json::parse(*f.saved.all_entry_bytes));
    f.estimator_json = nlohmann::json::parse(*f.saved.network_estimator_history);
    return f;
  }();
  return f;
}

// The general library's write: every inner document dumped, its bytes put
// into the outer document, the outer ones dumped.
std::size_t plain_dump(const Fixture& f) {
  const auto outer = [](const nlohmann::json& inner) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& doc : inner) {
      const std::string text = doc.dump();
      out.push_back(std::vector<uint8_t>(text.begin(), text.end()));
    }
    return out.dump();
  };
  std::size_t n = 0;
  for (const auto& [kind, buckets] : f.bucket_map.items()) n += outer(buckets).size();
  n += outer(f.entry_list).size();
  n += f.estimator_json.dump().size();
  return n;
}

// The general library's read: the outer documents parsed, every inner
// text parsed.
std::size_t plain_parse(const Fixture& f) {
  std::size_t n = 0;
  const auto inner = [&](const nlohmann::json& outer) {
    for (const auto& bytes : outer) {
      auto doc = nlohmann::json::parse(bytes.get<std::vector<uint8_t>>());
      n += doc.size();
    }
  };
  const nlohmann::json map = nlohmann::json::parse(*f.saved.serialized_bucket_map);
  for (const auto& [kind, buckets] : map.items()) inner(buckets);
  inner(nlohmann::json::parse(*f.saved.all_entry_bytes));
  n += nlohmann::json::parse(*f.saved.network_estimator_history).size();
  return n;
}

void report(benchmark::State& state, const char* ours_name, Clock::duration ours, const char* plain_name,
            Clock::duration plain) {
  const double n = static_cast<double>(state.iterations());
  const double ours_ms = std::chrono::duration<double, std::milli>(ours).count() / n;
  const double plain_ms = std::chrono::duration<double, std::milli>(plain).count() / n;
  state.counters[ours_name] = ours_ms;
  state.counters[plain_name] = plain_ms;
  state.counters["ratio"] = plain_ms > 0 ? ours_ms / plain_ms : 0;
}

void BM_save_vs_plain_dump(benchmark::State& state) {
  const Fixture& f = fixture();
  Clock::duration ours{}, plain{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      auto saved = write_saved_routing_table(snapshot_buckets(f.buckets), f.estimator);
      benchmark::DoNotOptimize(saved);
    }
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(plain_dump(f));
    const auto t2 = Clock::now();
    ours += t1 - t0;
    plain += t2 - t1;
  }
  report(state, "save_ms", ours, "dump_ms", plain);
}
BENCHMARK(BM_save_vs_plain_dump)->Unit(benchmark::kMillisecond);

void BM_restore_vs_plain_parse(benchmark::State& state) {
  const Fixture& f = fixture();
  Clock::duration ours{}, plain{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      auto restored = restore_routing_table(f.saved, f.context);
      if (!restored || restored->entries.size() != kEntries) state.SkipWithError("restore failed");
      benchmark::DoNotOptimize(restored);
    }
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(plain_parse(f));
    const auto t2 = Clock::now();
    ours += t1 - t0;
    plain += t2 - t1;
  }
  report(state, "restore_ms", ours, "parse_ms", plain);
}
BENCHMARK(BM_restore_vs_plain_parse)->Unit(benchmark::kMillisecond);

}  // namespace bench_saved_routing_table
