// The record accessor on a cached local record with ten nodes, running a
// read-only operation under the store's lock, against its primitive cost,
// one compact JSON write of the same record, in one run. Each call measures
// the record twice, copies it and logs an update; the aim is at most three
// times the one JSON write.
#include <benchmark/benchmark.h>

#include <mutex>

#include "bench/record_store_bench.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"

namespace lumerk {
namespace bench_record_store_accessor {

// A local store's settings over a bare table in a fresh temporary folder.
struct Store : record_store_bench::RecordTable {
  Store() : RecordTable("bench_record_store_accessor", "local", local_limits_from_config(LumerkConfigDHT{})) {}
};

template <class T>
T filled(uint8_t fill, std::size_t size) {
  return T(kCryptoKindLMK0, typename T::bare_type(std::vector<uint8_t>(size, fill)));
}

// A DFLT record of 32 subkeys, 16 of them stored, seen on ten nodes.
LocalRecord record() {
  LocalRecord r{record_store_bench::dflt_descriptor(32),
                32,
                {},
                std::vector<ValueSeqNum>(32, kNoValueSeqNum),
                std::vector<uint16_t>(32, 0),
                1700000000000000,
                0,
                LocalRecordDetail(SafetySelection::unsafe(Sequencing::PreferOrdered))};
  for (uint32_t n = 0; n < 16; ++n) {
    r.stored_subkeys.insert(n, n);
    r.subkey_seqs[n] = n + 1;
    r.subkey_sizes[n] = 512;
    r.record_data_size += 512;
  }
  for (uint8_t n = 0; n < 10; ++n) {
    ValueSubkeyRangeSet seen;
    seen.insert(0, 7 + n);
    r.detail.nodes.emplace(filled<NodeId>(0x40 + n, 32),
                           PerNodeRecordDetail{1700000000000000u + n, 1700000000000100u + n, seen});
  }
  return r;
}

const OpaqueRecordKey kKey = filled<OpaqueRecordKey>(9, 32);

void BM_OneRecordJsonWrite(benchmark::State& state) {
  const LocalRecord r = record();
  for (auto _ : state) {
    auto text = write_json_text(r);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneRecordJsonWrite);

// What RecordStore::with_record_mut does: the store's lock, then the inner
// accessor.
void BM_ReadOnlyAccessorCall(benchmark::State& state) {
  Store store;
  std::mutex mutex;
  RecordStoreInner<LocalRecordDetail> inner(store.settings);
  const LocalRecord r = record();
  const RecordTableKey key{kKey};
  auto guard = inner.record_index.total_storage_space.modify().value();
  guard.set(record_storage_size(key, r).value());
  (void)std::move(guard).commit();
  inner.record_index.record_cache.insert(key, r);
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    auto read = inner.with_record_mut(
        kKey, [](const LocalRecord& rec) { return rec.detail.transaction_membership.has_value(); });
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadOnlyAccessorCall);

}  // namespace bench_record_store_accessor
}  // namespace lumerk
