// A record index's subkey write on a cached record against its primitive
// cost, two JSON writes of the same record (the storage sizes before and
// after), in one run. The aim is at most one and a half times the JSON
// writes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <unistd.h>

#include "kv_database/key_value_database.h"
#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_index.h"
#include "lumerk_core/table_store/table_db.h"
#include "lumerk_tools/runtime.h"

namespace lumerk {
namespace {

namespace fs = std::filesystem;

// A store's settings over a table in a fresh temporary folder.
struct Store {
  Store() {
    dir = fs::temp_directory_path() / ("bench_record_index_writes." + std::to_string(::getpid()));
    fs::create_directories(dir);
    components = std::make_shared<ComponentDirectory>();
    crypto = Crypto::create_registered(components);
    auto config = std::make_shared<const LumerkConfig>();
    registry = std::make_shared<TableRegistry>(TableRegistry{components, [config] { return config; }, "bench"});
    auto db = KeyValueDatabase::open((dir / "table").string(), KeyValueDatabase::config_with_columns({}, 2));
    auto table = rt.block_on(TableDB::create("remote_records", registry, *db, std::nullopt, std::nullopt, 0));
    RecordStoreLimits limits = remote_limits_from_config(LumerkConfigDHT{}, 1);
    settings = std::make_shared<const RecordStoreSettings>(RecordStoreSettings{"remote", *table, limits, {}, "bench"});
  }
  ~Store() {
    components->release_all();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  Runtime rt{1, 1};
  fs::path dir;
  std::shared_ptr<ComponentDirectory> components;
  std::shared_ptr<Crypto> crypto;
  TableRegistryHandle registry;
  std::shared_ptr<const RecordStoreSettings> settings;
};

SignedValueDescriptor descriptor() {
  const std::vector<uint8_t> schema = {0x44, 0x46, 0x4c, 0x54, 0x20, 0x00};  // DFLT, 32 subkeys
  return SignedValueDescriptor{PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 1))), schema,
                               Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 2)))};
}

RemoteRecord record() {
  RemoteRecord r{std::make_shared<const SignedValueDescriptor>(descriptor()),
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
  auto blob = EncryptedValueData::create(seq, std::vector<uint8_t>(512, 0xab),
                                         PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 1))),
                                         std::nullopt);
  return std::make_shared<const RecordData>(
      SignedValueData{std::move(*blob), Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 3)))});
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

}  // namespace
}  // namespace lumerk
