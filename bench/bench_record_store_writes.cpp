// A record store's subkey write (its subkey lock, the index write and one
// commit of the record row and the subkey row) against its primitive cost,
// one table-store transaction storing the same two rows on the same table,
// in one run. The aim is at most one and a half times the transaction.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "bench/record_store_bench.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"

namespace lumerk {
namespace bench_record_store_writes {

using namespace record_store_bench;

SharedRecordData value(ValueSeqNum seq) { return std::make_shared<const RecordData>(signed_value(seq)); }

RemoteRecord empty_record() {
  return RemoteRecord{dflt_descriptor(32),          32, {}, std::vector<ValueSeqNum>(32, kNoValueSeqNum),
                      std::vector<uint16_t>(32, 0), 0,  0,  RemoteRecordDetail{}};
}

const OpaqueRecordKey kKey(kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32, 9)));

// The storage, and the "remote" record store on it holding one record.
struct Store {
  Store() {
    auto created = storage.rt.block_on(
        RemoteRecordStore::create(*storage.registry, "remote", remote_limits_from_config(LumerkConfigDHT{}, 1)));
    if (!created) std::abort();
    store.emplace(std::move(*created));
    if (!storage.rt.block_on(store->new_record(kKey, empty_record()))) std::abort();
  }

  Storage storage{"bench_record_store_writes", 2};
  Runtime& rt = storage.rt;
  std::optional<RemoteRecordStore> store;
};

void BM_SetSubkey(benchmark::State& state) {
  Store s;
  ValueSeqNum seq = 0;
  for (auto _ : state) {
    auto written = s.rt.block_on(s.store->set_subkey(kKey, 0, value(seq++), WatchChangeMode::no_marking(), false));
    if (!written) state.SkipWithError(written.error().to_string().c_str());
  }
}
BENCHMARK(BM_SetSubkey)->Unit(benchmark::kMicrosecond);

// The same two rows: the record as the write leaves it, and the value.
void BM_RawTwoRowTransaction(benchmark::State& state) {
  Store s;
  RemoteRecord record = empty_record();
  record.stored_subkeys.insert(0, 0);
  record.subkey_seqs[0] = 0;
  record.subkey_sizes[0] = 512;
  const TableDB& table = s.store->settings().table;
  ValueSeqNum seq = 0;
  for (auto _ : state) {
    SharedRecordData data = value(seq++);
    record.last_touched_ts = monotonic_timestamp();
    auto written = s.rt.block_on(store_record_and_subkey(table, kKey, 0, record, *data));
    if (!written) state.SkipWithError(written.error().to_string().c_str());
  }
}
BENCHMARK(BM_RawTwoRowTransaction)->Unit(benchmark::kMicrosecond);

}  // namespace bench_record_store_writes
}  // namespace lumerk
