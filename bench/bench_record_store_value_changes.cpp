// The taking of a remote record store's value changes over 1,000 watched
// records, each with one changed subkey (so each notification reads its
// value), against 1,000 plain subkey reads of the same rows, in one run.
// Both read through the subkey cache; the watch table's work and the
// notifications are the difference. The aim is at most 1.3 times the reads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "bench/record_store_bench.h"
#include "bench/smoke.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"

namespace lumerk {
namespace bench_record_store_value_changes {

using namespace record_store_bench;

// A smoke run watches a few records.
const int kRecords = lumerk::bench::full_or_smoke(1000, 20);
constexpr uint8_t kSubkeys = 4;

OpaqueRecordKey key_of(int n) {
  std::vector<uint8_t> bytes(32, 0);
  bytes[0] = static_cast<uint8_t>(n >> 8);
  bytes[1] = static_cast<uint8_t>(n);
  return OpaqueRecordKey(kCryptoKindLMK0, BareOpaqueRecordKey(std::move(bytes)));
}

RemoteRecord empty_record() {
  return RemoteRecord{
      dflt_descriptor(kSubkeys),          kSubkeys, {}, std::vector<ValueSeqNum>(kSubkeys, kNoValueSeqNum),
      std::vector<uint16_t>(kSubkeys, 0), 0,        0,  RemoteRecordDetail{}};
}

// The storage and the "remote" store with kRecords records, subkey 1 of
// each holding a value, each watched once on all its subkeys.
struct Store {
  Store() {
    // Room for every record and value in the caches.
    LumerkConfigDHT dht;
    dht.remote_max_records = 2 * kRecords;
    dht.remote_subkey_cache_size = 2 * kRecords;
    RecordStoreLimits limits = remote_limits_from_config(dht, 1);
    auto created = storage.rt.block_on(RemoteRecordStore::create(*storage.registry, "remote", limits));
    if (!created) std::abort();
    store.emplace(std::move(*created));
    ValueSubkeyRangeSet all;
    all.insert(0, kSubkeys - 1);
    for (int n = 0; n < kRecords; ++n) {
      if (!storage.rt.block_on(store->new_record(key_of(n), empty_record()))) std::abort();
      auto value = std::make_shared<const RecordData>(signed_value(1));
      if (!storage.rt.block_on(store->set_subkey(key_of(n), 1, value, WatchChangeMode::no_marking(), false)))
        std::abort();
      InboundWatchParameters p{all, monotonic_timestamp() + 3'600'000'000ull, 1'000'000'000,
                               MemberId(kCryptoKindLMK0, BareMemberId(std::vector<uint8_t>(32, 7))),
                               Target{NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, 8)))}};
      auto r = store->with_inner([&](RecordStoreInner<RemoteRecordDetail>& in) {
        return in.inbound_watches.add_watch(store->limits(), key_of(n), std::move(p),
                                            [](const MemberId&) { return false; });
      });
      if (!r || !std::holds_alternative<InboundWatchResult::Created>(r->value)) std::abort();
    }
  }
  // Subkey 1 of every record marked changed, as a write would mark it.
  void mark_all() {
    store->with_inner([&](RecordStoreInner<RemoteRecordDetail>& in) {
      for (int n = 0; n < kRecords; ++n) {
        for (InboundWatch& w : in.inbound_watches.record_watches[key_of(n)].watches) w.add_changed_subkey(1);
        in.inbound_watches.changed_records.insert(key_of(n));
      }
    });
  }

  Storage storage{"bench_record_store_value_changes", 2};
  Runtime& rt = storage.rt;
  std::optional<RemoteRecordStore> store;
};

// The marks are made, and the notifications taken and dropped, in tasks on
// the runtime, as the store's writes and its sending task make and drop
// them (and as the reads below drop theirs): no memory crosses to the
// benchmark's thread.
void BM_TakeValueChanges(benchmark::State& state) {
  Store s;
  for (auto _ : state) {
    state.PauseTiming();
    s.rt.block_on([](Store& st) -> Awaitable<void> {
      st.mark_all();
      co_return;
    }(s));
    state.ResumeTiming();
    s.rt.block_on([](RemoteRecordStore store, benchmark::State& st) -> Awaitable<void> {
      std::vector<ValueChangedInfo> changes;
      co_await store.take_value_changes(changes);
      if (changes.size() != static_cast<std::size_t>(kRecords) || !changes.back().value)
        st.SkipWithError("changes missing");
      benchmark::DoNotOptimize(changes);
    }(*s.store, state));
  }
}
BENCHMARK(BM_TakeValueChanges)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainSubkeyReads(benchmark::State& state) {
  Store s;
  for (auto _ : state) {
    s.rt.block_on([](RemoteRecordStore store, benchmark::State& st) -> Awaitable<void> {
      for (int n = 0; n < kRecords; ++n) {
        auto got = co_await store.get_subkey(key_of(n), 1, false);
        if (!got)
          st.SkipWithError(got.error().to_string().c_str());
        else if (!got->opt_value)
          st.SkipWithError("no value");
        benchmark::DoNotOptimize(got);
      }
    }(*s.store, state));
  }
}
BENCHMARK(BM_PlainSubkeyReads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace bench_record_store_value_changes
}  // namespace lumerk
