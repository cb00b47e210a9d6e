// A remote record store's subkey write on a record that other nodes watch
// (32 public watches from 8 watchers and 8 watches of the record's owner,
// every one covering the written subkey) against the same write on a record
// nobody watches, in one run. The marking of the watches is the difference;
// the aim is at most 1.1 times the unwatched write.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "bench/record_store_bench.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_core/storage_manager/record_store/watch_value_key_matcher.h"

namespace lumerk {
namespace bench_record_store_watched_writes {

using namespace record_store_bench;

constexpr uint8_t kSubkeys = 32;

SharedRecordData value(ValueSeqNum seq) { return std::make_shared<const RecordData>(signed_value(seq)); }

RemoteRecord empty_record() {
  return RemoteRecord{
      dflt_descriptor(kSubkeys),          kSubkeys, {}, std::vector<ValueSeqNum>(kSubkeys, kNoValueSeqNum),
      std::vector<uint16_t>(kSubkeys, 0), 0,        0,  RemoteRecordDetail{}};
}

const OpaqueRecordKey kKey(kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32, 9)));

MemberId member(uint8_t fill) { return MemberId(kCryptoKindLMK0, BareMemberId(std::vector<uint8_t>(32, fill))); }
Target to_node(uint8_t fill) { return Target{NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, fill)))}; }

// The storage, and the "remote" record store on it holding one record,
// watched or not.
struct Store {
  explicit Store(bool watched) {
    auto created = storage.rt.block_on(
        RemoteRecordStore::create(*storage.registry, "remote", remote_limits_from_config(LumerkConfigDHT{}, 1)));
    if (!created) std::abort();
    store.emplace(std::move(*created));
    if (!storage.rt.block_on(store->new_record(kKey, empty_record()))) std::abort();
    if (watched) watch();
  }

  // 4 watches by each of 8 non-members, 8 by the owner, each its own target.
  void watch() {
    const MemberId owner = member(1);
    auto schema = DHTSchema::decode(dflt_descriptor(kSubkeys)->schema_data);
    if (!schema) std::abort();
    const InboundWatchIsMember is_member = watch_value_key_matcher(std::move(*schema), owner);
    ValueSubkeyRangeSet all;
    all.insert(0, kSubkeys - 1);
    const Timestamp expiration = monotonic_timestamp() + 3'600'000'000ull;
    uint8_t target = 0;
    auto add = [&](const MemberId& watcher) {
      InboundWatchParameters p{all, expiration, 1'000'000, watcher, to_node(++target)};
      auto r = store->with_inner([&](RecordStoreInner<RemoteRecordDetail>& in) {
        return in.inbound_watches.add_watch(store->limits(), kKey, std::move(p), is_member);
      });
      if (!r || !std::holds_alternative<InboundWatchResult::Created>(r->value)) std::abort();
    };
    for (uint8_t w = 0; w < 8; ++w)
      for (int i = 0; i < 4; ++i) add(member(static_cast<uint8_t>(0x10 + w)));
    for (int i = 0; i < 8; ++i) add(owner);
    if (store->with_inner(
            [](const RecordStoreInner<RemoteRecordDetail>& in) { return in.inbound_watches.watch_count(); }) != 40)
      std::abort();
  }

  Storage storage{"bench_record_store_watched_writes", 2};
  Runtime& rt = storage.rt;
  std::optional<RemoteRecordStore> store;
};

void write_loop(benchmark::State& state, bool watched) {
  Store s(watched);
  ValueSeqNum seq = 0;
  uint32_t subkey = 0;
  for (auto _ : state) {
    auto written = s.rt.block_on(
        s.store->set_subkey(kKey, subkey, value(seq++), WatchChangeMode::mark_except_target(to_node(0xff)), false));
    if (!written) state.SkipWithError(written.error().to_string().c_str());
    subkey = (subkey + 1) % kSubkeys;
  }
}

void BM_SetSubkeyWatched(benchmark::State& state) { write_loop(state, true); }
BENCHMARK(BM_SetSubkeyWatched)->Unit(benchmark::kMicrosecond);

void BM_SetSubkeyUnwatched(benchmark::State& state) { write_loop(state, false); }
BENCHMARK(BM_SetSubkeyUnwatched)->Unit(benchmark::kMicrosecond);

}  // namespace bench_record_store_watched_writes
}  // namespace lumerk
