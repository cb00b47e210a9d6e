// The storage manager's local subkey write (the local store's subkey lock,
// the index write, one commit of the record row and the subkey row, and the
// offline queue's withdrawal) against its primitive cost, one table-store
// transaction storing the same two rows on the same table, in one run. The
// aim is at most one and a half times the transaction.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <unistd.h>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/lumerk_api/types/update.h"
#include "lumerk_core/protected_store/protected_store.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"
#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/table_store/table_store.h"
#include "lumerk_tools/runtime.h"

namespace lumerk {
namespace {

namespace fs = std::filesystem;

PublicKey writer() { return PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 1))); }

std::shared_ptr<const SignedValueData> value(ValueSeqNum seq) {
  auto blob = EncryptedValueData::create(seq, std::vector<uint8_t>(512, 0xab), writer(), std::nullopt);
  return std::make_shared<const SignedValueData>(
      SignedValueData{std::move(*blob), Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 3)))});
}

LocalRecord empty_record() {
  const std::vector<uint8_t> schema = {0x44, 0x46, 0x4c, 0x54, 0x20, 0x00};  // DFLT, 32 subkeys
  auto descriptor = std::make_shared<const SignedValueDescriptor>(SignedValueDescriptor{
      writer(), schema, Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 2)))});
  return LocalRecord{descriptor, 32, {}, std::vector<ValueSeqNum>(32, kNoValueSeqNum), std::vector<uint16_t>(32, 0),
                     0,          0,  LocalRecordDetail(SafetySelection::unsafe())};
}

const RecordKey kRecordKey(kCryptoKindLMK0, BareRecordKey{BareOpaqueRecordKey(std::vector<uint8_t>(32, 9)), std::nullopt});
const OpaqueRecordKey kKey(kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32, 9)));

// A core's storage (protected store on its fallback file, crypto, table
// store) in a fresh temporary folder, and a started storage manager whose
// local store holds one record.
struct Storage {
  Storage() {
    dir = fs::temp_directory_path() / ("bench_local_record_store_writes." + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    LumerkConfig c;
    c.program_name = "bench";
    c.protected_store.directory = (dir / "protected_store").string();
    c.protected_store.always_use_insecure_storage = true;
    c.table_store.directory = (dir / "table_store").string();
    auto config = std::make_shared<const LumerkConfig>(std::move(c));
    registry.emplace(LumerkComponentRegistry::create(
        LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}), config}));
    components = std::make_shared<ComponentDirectory>();
    protected_store = std::make_shared<ProtectedStore>(
        [config] {
          ProtectedStoreConfig p;
          p.program_name = config->program_name;
          p.directory = config->protected_store.directory;
          p.always_use_insecure_storage = true;
          return p;
        },
        "bench");
    components->register_component<ProtectedStore>(protected_store);
    crypto = Crypto::create_registered(components);
    tables = TableStore::create_registered(
        std::make_shared<TableRegistry>(TableRegistry{components, [config] { return config; }, "bench"}));
    if (!rt.block_on(protected_store->init()) || !rt.block_on(tables->init())) std::abort();
    registry->register_component([&](const LumerkComponentRegistry& r) {
      return std::make_shared<lumerk::testing::ComponentSlot<Crypto>>(r, crypto, "Crypto");
    });
    registry->register_component([&](const LumerkComponentRegistry& r) {
      return std::make_shared<lumerk::testing::ComponentSlot<TableStore>>(r, tables, "TableStore");
    });
    registry->register_component([](const LumerkComponentRegistry& r) { return std::make_shared<StorageManager>(r); });
    sm = registry->lookup<StorageManager>();
    if (!rt.block_on(sm->init())) std::abort();
    store.emplace(*sm->local_record_store());
    if (!rt.block_on(store->new_record(kKey, empty_record()))) std::abort();
  }
  ~Storage() {
    store.reset();
    rt.block_on(sm->terminate());
    sm.reset();
    registry.reset();
    rt.block_on(tables->terminate());
    rt.block_on(protected_store->terminate());
    components->release_all();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  Runtime rt{1, 2};
  fs::path dir;
  std::optional<LumerkComponentRegistry> registry;
  std::shared_ptr<ComponentDirectory> components;
  std::shared_ptr<ProtectedStore> protected_store;
  std::shared_ptr<Crypto> crypto;
  std::shared_ptr<TableStore> tables;
  std::shared_ptr<StorageManager> sm;
  std::optional<LocalRecordStore> store;
};

void BM_SetLocalSubkey(benchmark::State& state) {
  Storage s;
  ValueSeqNum seq = 0;
  for (auto _ : state) {
    auto written = s.rt.block_on(s.sm->set_local_subkey(kRecordKey, 0, value(seq++)));
    if (!written) state.SkipWithError(written.error().to_string().c_str());
  }
}
BENCHMARK(BM_SetLocalSubkey)->Unit(benchmark::kMicrosecond);

// The same two rows: the record as the write leaves it, and the value.
void BM_RawTwoRowTransaction(benchmark::State& state) {
  Storage s;
  LocalRecord record = empty_record();
  record.stored_subkeys.insert(0, 0);
  record.subkey_seqs[0] = 0;
  record.subkey_sizes[0] = 512;
  const std::vector<uint8_t> record_key = RecordTableKey{kKey}.bytes();
  const std::vector<uint8_t> subkey_key = SubkeyTableKey{kKey, 0}.bytes();
  const TableDB& table = s.store->settings().table;
  ValueSeqNum seq = 0;
  for (auto _ : state) {
    const RecordData data(value(seq++));
    record.last_touched_ts = monotonic_timestamp();
    auto written = s.rt.block_on([&]() -> Awaitable<APIResult<void>> {
      TableDBTransaction tx = table.begin_transaction();
      auto storing_record = tx.store_json(kRecordRowsColumn, record_key, record);
      if (auto r = co_await std::move(storing_record); !r) co_return r;
      auto storing_value = tx.store_json(kSubkeyRowsColumn, subkey_key, data);
      if (auto r = co_await std::move(storing_value); !r) co_return r;
      auto committing = std::move(tx).commit();
      co_return co_await std::move(committing);
    }());
    if (!written) state.SkipWithError(written.error().to_string().c_str());
  }
}
BENCHMARK(BM_RawTwoRowTransaction)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lumerk
