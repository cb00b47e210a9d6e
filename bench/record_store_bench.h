// What the record store benchmarks share: a fresh temporary folder with one
// core's storage or with a bare record table, the values and descriptors
// they store, and the primitive a record write is measured against.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "kv_database/key_value_database.h"
#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/protected_store/protected_store.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"
#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_settings.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_table_keys.h"
#include "lumerk_core/table_store/table_db.h"
#include "lumerk_core/table_store/table_store.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::record_store_bench {

namespace fs = std::filesystem;

// The folder `<temp>/<name>.<pid>`, emptied first.
inline fs::path fresh_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / (name + "." + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// One core's storage (the protected store on its fallback file, crypto, the
// table store, all started) in a fresh temporary folder, and a registry that
// serves the crypto component and the table store to what a benchmark
// starts on it. Whatever the benchmark starts on the registry must be let go
// before this is destroyed.
struct Storage {
  Storage(const std::string& name, unsigned blocking_threads) : rt(1, blocking_threads), dir(fresh_dir(name)) {
    LumerkConfig c;
    c.program_name = "bench";
    c.protected_store.directory = (dir / "protected_store").string();
    c.protected_store.always_use_insecure_storage = true;
    c.table_store.directory = (dir / "table_store").string();
    auto config = std::make_shared<const LumerkConfig>(std::move(c));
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
    rt.block_on(tables->post_init());
    registry.emplace(LumerkComponentRegistry::create(
        LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}), config}));
    registry->register_component([this](const LumerkComponentRegistry& r) {
      return std::make_shared<lumerk::testing::ComponentSlot<Crypto>>(r, crypto, "Crypto");
    });
    registry->register_component([this](const LumerkComponentRegistry& r) {
      return std::make_shared<lumerk::testing::ComponentSlot<TableStore>>(r, tables, "TableStore");
    });
  }
  ~Storage() {
    registry.reset();
    rt.block_on(tables->pre_terminate());
    rt.block_on(tables->terminate());
    rt.block_on(protected_store->terminate());
    components->release_all();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  Runtime rt;
  fs::path dir;
  std::shared_ptr<ComponentDirectory> components;
  std::shared_ptr<ProtectedStore> protected_store;
  std::shared_ptr<Crypto> crypto;
  std::shared_ptr<TableStore> tables;
  std::optional<LumerkComponentRegistry> registry;
};

// A store's settings over a bare two-column table (no table store, no
// device key) in a fresh temporary folder.
struct RecordTable {
  RecordTable(const std::string& name, const std::string& store_name, RecordStoreLimits limits) : dir(fresh_dir(name)) {
    components = std::make_shared<ComponentDirectory>();
    crypto = Crypto::create_registered(components);
    auto config = std::make_shared<const LumerkConfig>();
    registry = std::make_shared<TableRegistry>(TableRegistry{components, [config] { return config; }, "bench"});
    auto db = KeyValueDatabase::open((dir / "table").string(), KeyValueDatabase::config_with_columns({}, 2));
    auto table = rt.block_on(TableDB::create(store_name + "_records", registry, *db, std::nullopt, std::nullopt, 0));
    settings = std::make_shared<const RecordStoreSettings>(
        RecordStoreSettings{store_name, *table, std::move(limits), {}, "bench"});
  }
  ~RecordTable() {
    components->release_all();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  RecordTable(const RecordTable&) = delete;
  RecordTable& operator=(const RecordTable&) = delete;

  Runtime rt{1, 1};
  fs::path dir;
  std::shared_ptr<ComponentDirectory> components;
  std::shared_ptr<Crypto> crypto;
  TableRegistryHandle registry;
  std::shared_ptr<const RecordStoreSettings> settings;
};

// Runs the benchmark's loop as one task on the runtime, so that no step
// pays for a hand-over to the runtime and back; wall time is reported.
template <class F>
void loop_on_runtime(benchmark::State& state, Runtime& rt, F step) {
  auto loop = [](benchmark::State& st, F& f) -> Awaitable<void> {
    for (auto _ : st) {
      auto one = f();
      co_await std::move(one);
    }
  };
  rt.block_on(loop(state, step));
  state.SetItemsProcessed(state.iterations());
}

inline PublicKey writer() { return PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 1))); }

// A 512-byte value with sequence number `seq`, signed by a fixed signature.
inline SignedValueData signed_value(ValueSeqNum seq) {
  auto blob = EncryptedValueData::create(seq, std::vector<uint8_t>(512, 0xab), writer(), std::nullopt);
  return SignedValueData{std::move(*blob), Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 3)))};
}

// The descriptor of a DFLT record of `subkeys` subkeys.
inline std::shared_ptr<const SignedValueDescriptor> dflt_descriptor(uint8_t subkeys) {
  const std::vector<uint8_t> schema = {0x44, 0x46, 0x4c, 0x54, subkeys, 0x00};
  return std::make_shared<const SignedValueDescriptor>(
      SignedValueDescriptor{writer(), schema, Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 2)))});
}

// What a record write is measured against: one table-store transaction
// storing the record row and one subkey row.
template <class Detail>
Awaitable<APIResult<void>> store_record_and_subkey(const TableDB& table, OpaqueRecordKey key, uint32_t subkey,
                                                   const Record<Detail>& record, const RecordData& data) {
  TableDBTransaction tx = table.begin_transaction();
  auto storing_record = tx.store_json(kRecordRowsColumn, RecordTableKey{key}.bytes(), record);
  if (auto r = co_await std::move(storing_record); !r) co_return r;
  auto storing_value = tx.store_json(kSubkeyRowsColumn, SubkeyTableKey{key, subkey}.bytes(), data);
  if (auto r = co_await std::move(storing_value); !r) co_return r;
  auto committing = std::move(tx).commit();
  co_return co_await std::move(committing);
}

}  // namespace lumerk::record_store_bench
