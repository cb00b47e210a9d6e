// The storage manager's get of one subkey answered from the local store
// (the start-up lock, the opened-record look-up, the local store's read and
// the decryption of a value without an encryption key; a get that is not
// forced takes no subkey lock for a stored value) against its primitives,
// in one run: a cached get against the local store's read of the same row,
// a cold get (the value dropped from the subkey cache before each) against
// the table store's read of the same bytes plus the RecordData reader. The
// aim is at most one and a half times the primitive in both pairs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>

#include "bench/storage_manager_bench.h"

namespace lumerk {
namespace bench_get_value {

using namespace record_store_bench;

const RecordKey& kRecordKey = kLocalRecordKey;
const OpaqueRecordKey& kKey = kLocalKey;

// A started storage manager whose local store holds one record, opened,
// with subkey 0 stored.
struct Store : StartedStorageManager {
  Store() : StartedStorageManager("bench_get_value") {
    store.emplace(*sm->local_record_store());
    if (!rt.block_on(store->new_record(kKey, empty_local_record(4)))) std::abort();
    if (!rt.block_on(sm->set_local_subkey(kRecordKey, 0, std::make_shared<const SignedValueData>(signed_value(1)))))
      std::abort();
    sm->with_inner([](StorageManagerInner& inner) {
      inner.opened_records.insert_or_assign(kKey, OpenedRecord{std::nullopt, SafetySelection::unsafe(), std::nullopt});
    });
  }

  std::optional<LocalRecordStore> store;
};

void uncache(Store& s) {
  s.store->with_inner([](LocalRecordStore::Inner& in) {
    (void)in.record_index.uncache_subkey(SubkeyTableKey{kKey, 0});
  });
}

// One step of each kind; false when it did not read the value.
Awaitable<bool> get_once(Store& s) {
  auto getting = s.sm->get_value(kRecordKey, 0, false);
  auto got = co_await std::move(getting);
  benchmark::DoNotOptimize(got);
  co_return got&&* got;
}

Awaitable<bool> read_once(Store& s) {
  auto reading = s.store->get_subkey(kKey, 0, true);
  auto got = co_await std::move(reading);
  benchmark::DoNotOptimize(got);
  co_return got && got->opt_value;
}

Awaitable<bool> load_once(Store& s) {
  const SubkeyTableKey key{kKey, 0};
  auto loading = s.store->settings().table.load(kSubkeyRowsColumn, key.bytes());
  auto row = co_await std::move(loading);
  if (!row || !*row) co_return false;
  auto data = record_data_from_json(row->value());
  benchmark::DoNotOptimize(data);
  co_return data.has_value();
}

using Step = Awaitable<bool> (*)(Store&);

void loop_steps(benchmark::State& state, Step step, bool cold) {
  Store s;
  (void)s.rt.block_on(read_once(s));
  loop_on_runtime(state, s.rt, [&]() -> Awaitable<void> {
    if (cold) uncache(s);
    auto stepping = step(s);
    if (!co_await std::move(stepping)) state.SkipWithError("read failed");
  });
}

void BM_GetValueCached(benchmark::State& state) { loop_steps(state, get_once, false); }
BENCHMARK(BM_GetValueCached)->UseRealTime();

void BM_GetSubkeyCached(benchmark::State& state) { loop_steps(state, read_once, false); }
BENCHMARK(BM_GetSubkeyCached)->UseRealTime();

void BM_GetValueCold(benchmark::State& state) { loop_steps(state, get_once, true); }
BENCHMARK(BM_GetValueCold)->UseRealTime();

void BM_TableLoadAndRecordDataReader(benchmark::State& state) { loop_steps(state, load_once, true); }
BENCHMARK(BM_TableLoadAndRecordDataReader)->UseRealTime();

// A pair in alternating rounds of one run on one store, so that a shared
// machine's changing speed weighs on both alike: "get_ns" and
// "primitive_ns" per step, "ratio" the get's time over the primitive's.
Awaitable<void> alternate(Store& s, benchmark::State& state, Step primitive, bool cold, int round, double& get_ns,
                          double& primitive_ns) {
  using Clock = std::chrono::steady_clock;
  auto timed = [&](Step step) -> Awaitable<double> {
    double ns = 0;
    for (int i = 0; i < round; ++i) {
      if (cold) uncache(s);
      const auto t0 = Clock::now();
      auto stepping = step(s);
      const bool read = co_await std::move(stepping);
      ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      if (!read) state.SkipWithError("read failed");
    }
    co_return ns / round;
  };
  for (auto _ : state) {
    get_ns += co_await timed(get_once);
    primitive_ns += co_await timed(primitive);
  }
}

void alternating(benchmark::State& state, Step primitive, bool cold, int round) {
  Store s;
  (void)s.rt.block_on(read_once(s));
  double get_ns = 0, primitive_ns = 0;
  s.rt.block_on(alternate(s, state, primitive, cold, round, get_ns, primitive_ns));
  const double rounds = static_cast<double>(state.iterations());
  state.counters["get_ns"] = get_ns / rounds;
  state.counters["primitive_ns"] = primitive_ns / rounds;
  state.counters["ratio"] = get_ns / primitive_ns;
}

void BM_CachedGetOverGetSubkeyAlternating(benchmark::State& state) { alternating(state, read_once, false, 500); }
BENCHMARK(BM_CachedGetOverGetSubkeyAlternating)->UseRealTime();

void BM_ColdGetOverTableLoadAlternating(benchmark::State& state) { alternating(state, load_once, true, 40); }
BENCHMARK(BM_ColdGetOverTableLoadAlternating)->UseRealTime();

}  // namespace bench_get_value
}  // namespace lumerk
