// The set of one subkey on an offline storage manager (1 KiB: the guards,
// the local read and decryption of the last value, one encryption, the
// schema check, one signature, the local write and the offline queue)
// against its primitive cost in the same run: one signature, one
// encryption and one table-store transaction storing the same record row
// and subkey row. The aim is at most one and a half times the primitives.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "bench/storage_manager_bench.h"
#include "lumerk_core/storage_manager/record_encryption.h"

namespace lumerk {
namespace bench_set_value {

using namespace record_store_bench;

constexpr std::size_t kValueSize = 1024;

// A started storage manager, offline, with one record created and opened.
struct Setter : StartedStorageManager {
  Setter() : StartedStorageManager("bench_set_value") {
    const DHTSchema schema(*DHTSchemaDFLT::create(4));
    auto created = rt.block_on(sm->create_record(kCryptoKindLMK0, schema, std::nullopt, SafetySelection::unsafe()));
    if (!created) std::abort();
    record.emplace(std::move(*created));
  }
  // Bytes that differ from the last ones, so every write takes a new number.
  std::vector<uint8_t> data(uint64_t n) const {
    std::vector<uint8_t> bytes(kValueSize, 0x5a);
    for (std::size_t i = 0; i < sizeof n; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
    return bytes;
  }

  std::optional<DHTRecordDescriptor> record;
};

void BM_OfflineSetValue(benchmark::State& state) {
  Setter s;
  uint64_t n = 0;
  for (auto _ : state) {
    auto set = s.rt.block_on(s.sm->set_value(s.record->key(), 0, s.data(n++), std::nullopt));
    if (!set) state.SkipWithError(set.error().to_string().c_str());
  }
}
BENCHMARK(BM_OfflineSetValue)->Unit(benchmark::kMicrosecond);

// One encryption and one signature of a value of the same size, and the
// transaction writing the record row and that value's row.
void BM_SignEncryptAndRawTransaction(benchmark::State& state) {
  Setter s;
  if (!s.rt.block_on(s.sm->set_value(s.record->key(), 0, s.data(0), std::nullopt))) std::abort();
  const OpaqueRecordKey key(s.record->key().kind(), s.record->key().value().key);
  std::optional<LocalRecordStore> store = s.sm->local_record_store();
  auto held = store->with_record_mut(key, [](const LocalRecord& r) { return r; });
  if (!held || !*held) std::abort();
  LocalRecord record = **held;
  const TableDB& table = store->settings().table;
  const CryptoSystemGuard cs = *s.storage.crypto->get(kCryptoKindLMK0);
  const KeyPair owner = *s.record->owner_keypair();
  uint64_t n = 1;
  for (auto _ : state) {
    const ValueData plain = *ValueData::new_with_seq(static_cast<ValueSeqNum>(n), s.data(n), s.record->owner());
    ++n;
    auto blob = s.rt.block_on(encrypt_value_data(s.storage.registry->component_directory(), s.record->key(), plain));
    if (!blob) std::abort();
    auto signed_value = s.rt.block_on(SignedValueData::sign(std::move(*blob), s.record->owner(), 0, owner, cs));
    if (!signed_value) std::abort();
    const RecordData data(std::make_shared<const SignedValueData>(std::move(*signed_value)));
    record.last_touched_ts = monotonic_timestamp();
    auto written = s.rt.block_on(store_record_and_subkey(table, key, 0, record, data));
    if (!written) state.SkipWithError(written.error().to_string().c_str());
  }
}
BENCHMARK(BM_SignEncryptAndRawTransaction)->Unit(benchmark::kMicrosecond);

}  // namespace bench_set_value
}  // namespace lumerk
