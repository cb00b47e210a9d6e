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
#include <optional>
#include <vector>

#include "bench/record_store_bench.h"
#include "lumerk_core/lumerk_api/types/dht/schema/dht_schema.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {
namespace {

using namespace record_store_bench;

constexpr uint16_t kSubkeys = 4;

// A started storage manager whose remote store holds one record of a
// real owner, and the owner's signed 1 KiB values.
struct Store {
  Store() {
    // The validation reaches the crypto component through the registry's
    // directory, as in a core.
    storage.registry->component_directory()->register_component<Crypto>(storage.crypto);
    storage.registry->register_component(
        [](const LumerkComponentRegistry& r) { return std::make_shared<StorageManager>(r); });
    sm = storage.registry->lookup<StorageManager>();
    if (!rt.block_on(sm->init())) std::abort();
    store.emplace(*sm->remote_record_store());
    cs.emplace(*storage.crypto->get(kCryptoKindLMK0));
    owner_pair.emplace((*cs)->generate_keypair());
    const KeyPair& owner = *owner_pair;
    const std::vector<uint8_t> schema = DHTSchema(DHTSchemaDFLT{kSubkeys}).compile();
    descriptor = std::make_shared<const SignedValueDescriptor>(
        *rt.block_on(SignedValueDescriptor::sign(owner, schema, *cs)));
    key = derive_record_key(**cs, descriptor->owner, schema);
    RemoteRecord record{descriptor,
                        kSubkeys,
                        {},
                        std::vector<ValueSeqNum>(kSubkeys, kNoValueSeqNum),
                        std::vector<uint16_t>(kSubkeys, 0),
                        0,
                        0,
                        RemoteRecordDetail{}};
    if (!rt.block_on(store->new_record(key, std::move(record)))) std::abort();
  }
  ~Store() {
    store.reset();
    rt.block_on(sm->terminate());
  }

  std::shared_ptr<const SignedValueData> value(ValueSeqNum seq) {
    const KeyPair& owner = *owner_pair;
    auto blob = EncryptedValueData::create(seq, std::vector<uint8_t>(1024, 0x5A), key_pair_public(owner),
                                           (*cs)->random_nonce());
    return std::make_shared<const SignedValueData>(
        *rt.block_on(SignedValueData::sign(*blob, key_pair_public(owner), 0, owner, *cs)));
  }

  Storage storage{"bench_remote_set_value", 2};
  Runtime& rt = storage.rt;
  std::shared_ptr<StorageManager> sm;
  std::optional<RemoteRecordStore> store;
  std::optional<CryptoSystemGuard> cs;
  std::optional<KeyPair> owner_pair;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  OpaqueRecordKey key{kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32))};
};

// Signed values made ahead, so signing stays out of the measured loops.
std::vector<std::shared_ptr<const SignedValueData>> values(Store& s, std::size_t n) {
  std::vector<std::shared_ptr<const SignedValueData>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(s.value(static_cast<ValueSeqNum>(i)));
  return out;
}

constexpr std::size_t kValues = 1001;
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
BENCHMARK(BM_HandleRemoteSetValue)->Unit(benchmark::kMicrosecond)->Iterations(kValues - 1);

// One bare verification of the same value, then the same two rows: the
// record as the write leaves it, and the value.
void BM_VerifyAndRawTwoRowTransaction(benchmark::State& state) {
  Store s;
  const auto made = values(s, kValues);
  RemoteRecord record{s.descriptor,
                      kSubkeys,
                      {},
                      std::vector<ValueSeqNum>(kSubkeys, kNoValueSeqNum),
                      std::vector<uint16_t>(kSubkeys, 0),
                      0,
                      0,
                      RemoteRecordDetail{}};
  record.stored_subkeys.insert(0, 0);
  record.subkey_seqs[0] = 0;
  record.subkey_sizes[0] = 1024;
  const TableDB& table = s.store->settings().table;
  const PublicKey owner = key_pair_public(*s.owner_pair);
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
BENCHMARK(BM_VerifyAndRawTwoRowTransaction)->Unit(benchmark::kMicrosecond)->Iterations(kValues - 1);

}  // namespace
}  // namespace lumerk
