// The storage manager's local subkey write (the local store's subkey lock,
// the index write, one commit of the record row and the subkey row, and the
// offline queue's withdrawal) against its primitive cost, one table-store
// transaction storing the same two rows on the same table, in one run. The
// aim is at most one and a half times the transaction.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "bench/storage_manager_bench.h"

namespace lumerk {
namespace bench_local_record_store_writes {

using namespace record_store_bench;

std::shared_ptr<const SignedValueData> value(ValueSeqNum seq) {
  return std::make_shared<const SignedValueData>(signed_value(seq));
}

LocalRecord empty_record() { return empty_local_record(32); }

const RecordKey& kRecordKey = kLocalRecordKey;
const OpaqueRecordKey& kKey = kLocalKey;

// The storage, and a started storage manager whose local store holds one
// record.
struct Store : StartedStorageManager {
  Store() : StartedStorageManager("bench_local_record_store_writes") {
    store.emplace(*sm->local_record_store());
    if (!rt.block_on(store->new_record(kKey, empty_record()))) std::abort();
  }

  std::optional<LocalRecordStore> store;
};

void BM_SetLocalSubkey(benchmark::State& state) {
  Store s;
  ValueSeqNum seq = 0;
  for (auto _ : state) {
    auto written = s.rt.block_on(s.sm->set_local_subkey(kRecordKey, 0, value(seq++)));
    if (!written) state.SkipWithError(written.error().to_string().c_str());
  }
}
BENCHMARK(BM_SetLocalSubkey)->Unit(benchmark::kMicrosecond);

// The same two rows: the record as the write leaves it, and the value.
void BM_RawTwoRowTransaction(benchmark::State& state) {
  Store s;
  LocalRecord record = empty_record();
  record.stored_subkeys.insert(0, 0);
  record.subkey_seqs[0] = 0;
  record.subkey_sizes[0] = 512;
  const TableDB& table = s.store->settings().table;
  ValueSeqNum seq = 0;
  for (auto _ : state) {
    const RecordData data(value(seq++));
    record.last_touched_ts = monotonic_timestamp();
    auto written = s.rt.block_on(store_record_and_subkey(table, kKey, 0, record, data));
    if (!written) state.SkipWithError(written.error().to_string().c_str());
  }
}
BENCHMARK(BM_RawTwoRowTransaction)->Unit(benchmark::kMicrosecond);

}  // namespace bench_local_record_store_writes
}  // namespace lumerk
