// A record store's subkey read against its primitive cost, the table
// store's read of the same row plus the RecordData reader, on a table with
// a device key, in one run: a cold read (the subkey cache emptied of the
// value before each read; the step is timed with it) aims at one and a
// half times the primitive, a cached read at a fifth of it.
#include <benchmark/benchmark.h>

#include <optional>

#include "bench/record_store_bench.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"

namespace lumerk {
namespace bench_record_store_subkey_reads {

using namespace record_store_bench;

const OpaqueRecordKey kKey(kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32, 9)));

LocalRecord record() {
  LocalRecord r{
      dflt_descriptor(4), 4, {}, {}, {}, 0, 0, LocalRecordDetail(SafetySelection::unsafe(Sequencing::PreferOrdered))};
  r.rebuild_subkey_info({{1, 512}, {std::nullopt, 0}, {std::nullopt, 0}, {std::nullopt, 0}});
  return r;
}

// The storage (its table store with a device key) and a local store holding
// one record with a stored subkey 0.
struct Store {
  Store() {
    const RecordStoreLimits limits = local_limits_from_config({});
    auto table = rt.block_on(open_record_store_table(*storage.tables, "local", limits));
    if (!table || !rt.block_on(table->store_json(kRecordRowsColumn, RecordTableKey{kKey}.bytes(), record())) ||
        !rt.block_on(
            table->store_json(kSubkeyRowsColumn, SubkeyTableKey{kKey, 0}.bytes(), RecordData(signed_value(1)))))
      std::abort();
    auto created = rt.block_on(LocalRecordStore::create(*storage.registry, "local", limits));
    if (!created) std::abort();
    store.emplace(std::move(*created));
  }

  Storage storage{"bench_record_store_subkey_reads", 1};
  Runtime& rt = storage.rt;
  std::optional<LocalRecordStore> store;
};

void BM_TableLoadAndRecordDataReader(benchmark::State& state) {
  Store s;
  const TableDB& table = s.store->settings().table;
  const SubkeyTableKey key{kKey, 0};
  loop_on_runtime(state, s.rt, [&]() -> Awaitable<void> {
    auto loading = table.load(kSubkeyRowsColumn, key.bytes());
    auto row = co_await std::move(loading);
    auto data = record_data_from_json(row->value());
    benchmark::DoNotOptimize(data);
  });
}
BENCHMARK(BM_TableLoadAndRecordDataReader)->UseRealTime();

void BM_GetSubkeyCold(benchmark::State& state) {
  Store s;
  const SubkeyTableKey key{kKey, 0};
  loop_on_runtime(state, s.rt, [&]() -> Awaitable<void> {
    s.store->with_inner([&](LocalRecordStore::Inner& in) { (void)in.record_index.uncache_subkey(key); });
    auto reading = s.store->get_subkey(kKey, 0, false);
    auto got = co_await std::move(reading);
    if (!got || !got->opt_value) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(got);
  });
}
BENCHMARK(BM_GetSubkeyCold)->UseRealTime();

void BM_GetSubkeyCached(benchmark::State& state) {
  Store s;
  (void)s.rt.block_on(s.store->get_subkey(kKey, 0, false));
  loop_on_runtime(state, s.rt, [&]() -> Awaitable<void> {
    auto reading = s.store->get_subkey(kKey, 0, false);
    auto got = co_await std::move(reading);
    if (!got || !got->opt_value) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(got);
  });
}
BENCHMARK(BM_GetSubkeyCached)->UseRealTime();

}  // namespace bench_record_store_subkey_reads
}  // namespace lumerk
