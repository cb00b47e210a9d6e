// The storage side of another node's SetValue question on a record the
// remote store holds (the held value read, the value validated and checked
// against the schema, the subkey lock, the second read and one commit of
// the record row and the subkey row) against its primitive cost: one bare
// signature verification plus one table-store transaction storing the same
// two rows on the same table, in one run. The aim is at most one and a half
// times the primitive. Both are dominated by the commit, so on a busy
// machine compare them over interleaved repetitions
// (--benchmark_repetitions=8 --benchmark_enable_random_interleaving=true).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/remote_record_store_bench.h"
#include "bench/smoke.h"

namespace lumerk {
namespace bench_remote_set_value {

using namespace record_store_bench;

constexpr uint16_t kSubkeys = 4;

struct Store : RemoteStore {
  Store() : RemoteStore("bench_remote_set_value", kSubkeys) {}
  std::shared_ptr<const SignedValueData> value(ValueSeqNum seq) { return RemoteStore::value(0, seq); }
};

// Signed values made ahead, so signing stays out of the measured loops.
std::vector<std::shared_ptr<const SignedValueData>> values(Store& s, std::size_t n) {
  std::vector<std::shared_ptr<const SignedValueData>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(s.value(static_cast<ValueSeqNum>(i)));
  return out;
}

// One more value than iterations (a smoke run makes one iteration).
const std::size_t kValues = static_cast<std::size_t>(lumerk::bench::iterations(1000)) + 1;
const Target kAsker{NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, 7)))};

void BM_HandleRemoteSetValue(benchmark::State& state) {
  Store s;
  const auto made = values(s, kValues);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == made.size()) {
      state.SkipWithError("out of values");
      break;
    }
    auto r = s.rt.block_on(s.sm->handle_remote_set_value(s.key, 0, made[next++], s.descriptor, kAsker));
    if (!r || !r->is_value() || !r->value().is_stored()) state.SkipWithError("not stored");
  }
}
BENCHMARK(BM_HandleRemoteSetValue)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(static_cast<benchmark::IterationCount>(kValues - 1));

// One bare verification of the same value, then the same two rows: the
// record as the write leaves it, and the value.
void BM_VerifyAndRawTwoRowTransaction(benchmark::State& state) {
  Store s;
  const auto made = values(s, kValues);
  RemoteRecord record = *RemoteRecord::create(0, s.descriptor);
  record.stored_subkeys.insert(0, 0);
  record.subkey_seqs[0] = 0;
  record.subkey_sizes[0] = kRemoteValueBytes;
  const TableDB& table = s.store->settings().table;
  const PublicKey owner = s.owner();
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == made.size()) {
      state.SkipWithError("out of values");
      break;
    }
    const std::shared_ptr<const SignedValueData>& v = made[next++];
    const std::vector<uint8_t> message = SignedValueData::signature_message(v->value_data, owner, 0);
    const APIResult<bool> verified = (*s.cs)->verify(v->value_data.writer(), message, v->signature);
    if (!verified || !*verified) state.SkipWithError("not verified");
    record.last_touched_ts = monotonic_timestamp();
    auto written = s.rt.block_on(store_record_and_subkey(table, s.key, 0, record, RecordData(v)));
    if (!written) state.SkipWithError(written.error().to_string().c_str());
  }
}
BENCHMARK(BM_VerifyAndRawTwoRowTransaction)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(static_cast<benchmark::IterationCount>(kValues - 1));

}  // namespace bench_remote_set_value
}  // namespace lumerk
