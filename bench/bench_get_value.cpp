// The storage manager's get of one subkey answered from the local store
// (the start-up lock, the subkey lock of its own table, the opened-record
// look-up, the local store's read and the decryption of a value without an
// encryption key) against its primitives, in one run: a cached get against
// the local store's read of the same row, a cold get (the value dropped
// from the subkey cache before each) against the table store's read of the
// same bytes plus the RecordData reader. The aim is at most one and a half
// times the primitive in both pairs.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "bench/record_store_bench.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {
namespace {

using namespace record_store_bench;

const RecordKey kRecordKey(kCryptoKindLMK0,
                           BareRecordKey{BareOpaqueRecordKey(std::vector<uint8_t>(32, 9)), std::nullopt});
const OpaqueRecordKey kKey(kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32, 9)));

LocalRecord empty_record() {
  return LocalRecord{dflt_descriptor(4), 4, {}, std::vector<ValueSeqNum>(4, kNoValueSeqNum),
                     std::vector<uint16_t>(4, 0), 0, 0, LocalRecordDetail(SafetySelection::unsafe())};
}

// A started storage manager whose local store holds one record, opened,
// with subkey 0 stored.
struct Store {
  Store() {
    storage.registry->register_component(
        [](const LumerkComponentRegistry& r) { return std::make_shared<StorageManager>(r); });
    sm = storage.registry->lookup<StorageManager>();
    if (!rt.block_on(sm->init())) std::abort();
    store.emplace(*sm->local_record_store());
    if (!rt.block_on(store->new_record(kKey, empty_record()))) std::abort();
    if (!rt.block_on(sm->set_local_subkey(kRecordKey, 0, std::make_shared<const SignedValueData>(signed_value(1)))))
      std::abort();
    sm->with_inner([](StorageManagerInner& inner) {
      inner.opened_records.insert_or_assign(kKey, OpenedRecord{std::nullopt, SafetySelection::unsafe(), std::nullopt});
    });
  }
  ~Store() {
    store.reset();
    rt.block_on(sm->terminate());
  }

  Storage storage{"bench_get_value", 2};
  Runtime& rt = storage.rt;
  std::shared_ptr<StorageManager> sm;
  std::optional<LocalRecordStore> store;
};

// Runs the benchmark's loop as one task on the runtime; wall time is
// reported.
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

void uncache(Store& s) {
  s.store->with_inner(
      [](LocalRecordStore::Inner& in) { (void)in.record_index.uncache_subkey(SubkeyTableKey{kKey, 0}); });
}

void BM_GetValueCached(benchmark::State& state) {
  Store s;
  loop_on_runtime(state, s.rt, [&]() -> Awaitable<void> {
    auto getting = s.sm->get_value(kRecordKey, 0, false);
    auto got = co_await std::move(getting);
    if (!got || !*got) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
  });
}
BENCHMARK(BM_GetValueCached)->UseRealTime();

void BM_GetSubkeyCached(benchmark::State& state) {
  Store s;
  (void)s.rt.block_on(s.store->get_subkey(kKey, 0, true));
  loop_on_runtime(state, s.rt, [&]() -> Awaitable<void> {
    auto reading = s.store->get_subkey(kKey, 0, true);
    auto got = co_await std::move(reading);
    if (!got || !got->opt_value) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(got);
  });
}
BENCHMARK(BM_GetSubkeyCached)->UseRealTime();

void BM_GetValueCold(benchmark::State& state) {
  Store s;
  loop_on_runtime(state, s.rt, [&]() -> Awaitable<void> {
    uncache(s);
    auto getting = s.sm->get_value(kRecordKey, 0, false);
    auto got = co_await std::move(getting);
    if (!got || !*got) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
  });
}
BENCHMARK(BM_GetValueCold)->UseRealTime();

void BM_TableLoadAndRecordDataReader(benchmark::State& state) {
  Store s;
  const TableDB& table = s.store->settings().table;
  const SubkeyTableKey key{kKey, 0};
  loop_on_runtime(state, s.rt, [&]() -> Awaitable<void> {
    uncache(s);
    auto loading = table.load(kSubkeyRowsColumn, key.bytes());
    auto row = co_await std::move(loading);
    auto data = record_data_from_json(row->value());
    benchmark::DoNotOptimize(data);
  });
}
BENCHMARK(BM_TableLoadAndRecordDataReader)->UseRealTime();

}  // namespace
}  // namespace lumerk
