// A record store's subkey read against its primitive cost, the table
// store's read of the same row plus the RecordData reader, on a table with
// a device key, in one run: a cold read (the subkey cache emptied of the
// value before each read; the step is timed with it) aims at one and a
// half times the primitive, a cached read at a fifth of it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <unistd.h>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/lumerk_api/types/update.h"
#include "lumerk_core/protected_store/protected_store.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"
#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"
#include "lumerk_core/table_store/table_store.h"
#include "lumerk_tools/runtime.h"

namespace lumerk {
namespace {

namespace fs = std::filesystem;

const OpaqueRecordKey kKey(kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32, 9)));

RecordData value() {
  auto blob = EncryptedValueData::create(1, std::vector<uint8_t>(512, 0xab),
                                         PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 1))),
                                         std::nullopt);
  return RecordData(SignedValueData{std::move(*blob), Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 3)))});
}

LocalRecord record() {
  const std::vector<uint8_t> schema = {0x44, 0x46, 0x4c, 0x54, 0x04, 0x00};  // DFLT, 4 subkeys
  LocalRecord r{std::make_shared<const SignedValueDescriptor>(SignedValueDescriptor{
                    PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 1))), schema,
                    Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 2)))}),
                4,
                {},
                {},
                {},
                0,
                0,
                LocalRecordDetail(SafetySelection::unsafe(Sequencing::PreferOrdered))};
  r.rebuild_subkey_info({{1, 512}, {std::nullopt, 0}, {std::nullopt, 0}, {std::nullopt, 0}});
  return r;
}

// A table store with its device key in a fresh temporary folder and a local
// store holding one record with a stored subkey 0.
struct Store {
  Store() {
    dir = fs::temp_directory_path() / ("bench_record_store_subkey_reads." + std::to_string(::getpid()));
    fs::create_directories(dir);
    LumerkConfig c;
    c.program_name = "bench";
    c.protected_store.directory = (dir / "protected_store").string();
    c.protected_store.always_use_insecure_storage = true;
    c.table_store.directory = (dir / "table_store").string();
    auto config = std::make_shared<const LumerkConfig>(c);
    components = std::make_shared<ComponentDirectory>();
    auto table_registry =
        std::make_shared<TableRegistry>(TableRegistry{components, [config] { return config; }, "bench"});
    pstore = std::make_shared<ProtectedStore>(
        [config] {
          ProtectedStoreConfig p;
          p.program_name = config->program_name;
          p.directory = config->protected_store.directory;
          p.always_use_insecure_storage = true;
          return p;
        },
        "bench");
    components->register_component<ProtectedStore>(pstore);
    crypto = Crypto::create_registered(components);
    tstore = TableStore::create_registered(table_registry);
    if (!rt.block_on(pstore->init()) || !rt.block_on(tstore->init())) std::abort();
    rt.block_on(tstore->post_init());

    registry.emplace(LumerkComponentRegistry::create(
        LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}), config}));
    std::shared_ptr<TableStore> slot(std::shared_ptr<TableStore>{}, tstore.get());
    registry->register_component([&](const LumerkComponentRegistry& r) {
      return std::make_shared<testing::ComponentSlot<TableStore>>(r, slot, "TableStore");
    });
    const RecordStoreLimits limits = local_limits_from_config({});
    auto table = rt.block_on(open_record_store_table(*tstore, "local", limits));
    if (!table || !rt.block_on(table->store_json(kRecordRowsColumn, RecordTableKey{kKey}.bytes(), record())) ||
        !rt.block_on(table->store_json(kSubkeyRowsColumn, SubkeyTableKey{kKey, 0}.bytes(), value())))
      std::abort();
    auto created = rt.block_on(LocalRecordStore::create(*registry, "local", limits));
    if (!created) std::abort();
    store.emplace(std::move(*created));
  }
  ~Store() {
    store.reset();
    registry.reset();
    rt.block_on(tstore->pre_terminate());
    rt.block_on(tstore->terminate());
    rt.block_on(pstore->terminate());
    components->release_all();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  Runtime rt{1, 1};
  fs::path dir;
  ComponentDirectoryHandle components;
  std::shared_ptr<ProtectedStore> pstore;
  std::shared_ptr<Crypto> crypto;
  std::shared_ptr<TableStore> tstore;
  std::optional<LumerkComponentRegistry> registry;
  std::optional<LocalRecordStore> store;
};

// Runs the benchmark's loop as one task on the store's runtime, so that no
// step pays for a hand-over to the runtime and back; wall time is reported.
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

}  // namespace
}  // namespace lumerk
