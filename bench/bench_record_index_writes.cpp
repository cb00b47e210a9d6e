// A record index's subkey write on a cached record against its primitive
// cost, two JSON writes of the same record (the storage sizes before and
// after), in one run. The aim is at most one and a half times the JSON
// writes.
#include <benchmark/benchmark.h>

#include "bench/record_store_bench.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_index.h"

namespace lumerk {
namespace bench_record_index_writes {

// A remote store's settings over a bare table in a fresh temporary folder.
struct Store : record_store_bench::RecordTable {
  Store() : RecordTable("bench_record_index_writes", "remote", remote_limits_from_config(LumerkConfigDHT{}, 1)) {}
};

RemoteRecord record() {
  RemoteRecord r{record_store_bench::dflt_descriptor(32),
                 32,
                 {},
                 std::vector<ValueSeqNum>(32, kNoValueSeqNum),
                 std::vector<uint16_t>(32, 0),
                 0,
                 0,
                 RemoteRecordDetail{}};
  return r;
}

SharedRecordData value(ValueSeqNum seq) {
  return std::make_shared<const RecordData>(record_store_bench::signed_value(seq));
}

const RecordTableKey kKey{OpaqueRecordKey(kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32, 9)))};

void BM_TwoRecordJsonWrites(benchmark::State& state) {
  RemoteRecord r = record();
  const auto data = value(1);
  for (uint32_t n = 0; n < 16; ++n) (void)r.store_subkey(n, *data, 1048576);
  for (auto _ : state) {
    auto before = write_json_text(r);
    auto after = write_json_text(r);
    benchmark::DoNotOptimize(before);
    benchmark::DoNotOptimize(after);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoRecordJsonWrites);

void BM_SetSubkeyOnCachedRecord(benchmark::State& state) {
  Store store;
  RecordIndex<RemoteRecordDetail> index(store.settings);
  (void)index.new_record(kKey, record());
  std::vector<SharedRecordData> values;
  for (ValueSeqNum seq = 1; seq <= 64; ++seq) values.push_back(value(seq));
  for (uint32_t n = 0; n < 16; ++n) (void)index.set_subkey(kKey, n, values[0]);
  uint64_t i = 0;
  for (auto _ : state) {
    auto written = index.set_subkey(kKey, static_cast<uint32_t>(i % 16), values[i % values.size()]);
    benchmark::DoNotOptimize(written);
    ++i;
    // The log holds one entry a key; a commit would empty it now and then.
    if (i % 1024 == 0) {
      state.PauseTiming();
      index.uncommitted_record_changes.clear();
      index.uncommitted_subkey_changes.clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetSubkeyOnCachedRecord);

}  // namespace bench_record_index_writes
}  // namespace lumerk
