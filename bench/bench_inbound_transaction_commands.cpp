// The commands on another node's transaction against their primitives, in
// one run: a Set of a signed 1 KiB value (the dispatch, the record lock,
// the value's checks and the staging) against one bare signature
// verification of that value, aiming at most 1.3 times; and a Commit of 16
// staged 1 KiB subkeys (the dispatch, the record lock, the checks, the
// deferred batch with its watch marks and the removal) against the same
// deferred batch written under the record lock alone, aiming at most 1.2
// times. Compare medians over interleaved repetitions
// (--benchmark_repetitions=8 --benchmark_enable_random_interleaving=true).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "bench/record_store_bench.h"
#include "lumerk_core/lumerk_api/types/dht/schema/dht_schema.h"
#include "lumerk_core/storage_manager/schema_check.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {
namespace {

using namespace record_store_bench;

constexpr uint16_t kSubkeys = 16;
constexpr std::size_t kValueBytes = 1024;

const InboundTransactionOrigin kOrigin =
    InboundTransactionOrigin::direct(NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, 7))));

// A started storage manager whose remote store holds one record of a real
// owner with 16 subkeys.
struct Store {
  Store() {
    storage.registry->component_directory()->register_component<Crypto>(storage.crypto);
    storage.registry->register_component(
        [](const LumerkComponentRegistry& r) { return std::make_shared<StorageManager>(r); });
    sm = storage.registry->lookup<StorageManager>();
    if (!rt.block_on(sm->init())) std::abort();
    store.emplace(*sm->remote_record_store());
    cs.emplace(*storage.crypto->get(kCryptoKindLMK0));
    owner_pair.emplace((*cs)->generate_keypair());
    const std::vector<uint8_t> schema = DHTSchema(DHTSchemaDFLT{kSubkeys}).compile();
    descriptor = std::make_shared<const SignedValueDescriptor>(
        *rt.block_on(SignedValueDescriptor::sign(*owner_pair, schema, *cs)));
    key = derive_record_key(**cs, descriptor->owner, schema);
    auto record = RemoteRecord::create(0, descriptor);
    if (!record || !rt.block_on(store->new_record(key, std::move(*record)))) std::abort();
    signer = *generate_member_id(*storage.crypto, key_pair_public(*owner_pair));
  }
  ~Store() {
    store.reset();
    rt.block_on(sm->terminate());
  }

  std::shared_ptr<const SignedValueData> value(uint32_t subkey, ValueSeqNum seq) {
    const KeyPair& owner = *owner_pair;
    auto blob = EncryptedValueData::create(seq, std::vector<uint8_t>(kValueBytes, 0x5A), key_pair_public(owner),
                                           (*cs)->random_nonce());
    return std::make_shared<const SignedValueData>(
        *rt.block_on(SignedValueData::sign(*blob, key_pair_public(owner), subkey, owner, *cs)));
  }
  InboundTransactionId begin() {
    auto o = rt.block_on(sm->inbound_transact_begin(key, nullptr, false, signer, kOrigin));
    if (!o || !o->is_value() || !o->value().accepted()) std::abort();
    return o->value().accepted()->transaction_id;
  }
  bool valid(const APIResult<NetworkResult<InboundTransactCommandResult>>& r) {
    return r && r->is_value() && std::holds_alternative<InboundTransactCommandResult::Valid>(r->value().value);
  }
  bool command(InboundTransactionId id, TransactCommandKind kind, std::optional<uint32_t> subkey = std::nullopt,
               std::shared_ptr<const SignedValueData> v = nullptr) {
    return valid(rt.block_on(sm->inbound_transact_command(key, id, kind, std::nullopt, subkey, std::move(v), kOrigin)));
  }

  Storage storage{"bench_inbound_transaction_commands", 2};
  Runtime& rt = storage.rt;
  std::shared_ptr<StorageManager> sm;
  std::optional<RemoteRecordStore> store;
  std::optional<CryptoSystemGuard> cs;
  std::optional<KeyPair> owner_pair;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  OpaqueRecordKey key{kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32))};
  MemberId signer{kCryptoKindLMK0, BareMemberId(std::vector<uint8_t>(32))};
};

constexpr std::size_t kSets = 1000;

// Values for subkey 0 with rising numbers, made ahead.
std::vector<std::shared_ptr<const SignedValueData>> subkey0_values(Store& s) {
  std::vector<std::shared_ptr<const SignedValueData>> out;
  out.reserve(kSets);
  for (std::size_t i = 0; i < kSets; ++i) out.push_back(s.value(0, static_cast<ValueSeqNum>(i)));
  return out;
}

void BM_InboundTransactionSet1KiB(benchmark::State& state) {
  Store s;
  const auto made = subkey0_values(s);
  const InboundTransactionId id = s.begin();
  std::size_t next = 0;
  for (auto _ : state) {
    if (!s.command(id, TransactCommandKind::Set, 0, made[next++ % made.size()])) state.SkipWithError("not staged");
  }
}
BENCHMARK(BM_InboundTransactionSet1KiB)->Unit(benchmark::kMicrosecond)->Iterations(kSets);

void BM_BareVerify1KiB(benchmark::State& state) {
  Store s;
  const auto made = subkey0_values(s);
  const PublicKey owner = key_pair_public(*s.owner_pair);
  std::size_t next = 0;
  for (auto _ : state) {
    const std::shared_ptr<const SignedValueData>& v = made[next++ % made.size()];
    const std::vector<uint8_t> message = SignedValueData::signature_message(v->value_data, owner, 0);
    const APIResult<bool> verified = (*s.cs)->verify(v->value_data.writer(), message, v->signature);
    if (!verified || !*verified) state.SkipWithError("not verified");
  }
}
BENCHMARK(BM_BareVerify1KiB)->Unit(benchmark::kMicrosecond)->Iterations(kSets);

constexpr std::size_t kCommits = 100;

// 16 values per commit, each round newer than the last.
std::vector<std::vector<std::shared_ptr<const SignedValueData>>> rounds(Store& s) {
  std::vector<std::vector<std::shared_ptr<const SignedValueData>>> out(kCommits);
  for (std::size_t r = 0; r < kCommits; ++r)
    for (uint32_t subkey = 0; subkey < kSubkeys; ++subkey)
      out[r].push_back(s.value(subkey, static_cast<ValueSeqNum>(r)));
  return out;
}

void BM_InboundTransactionCommit16(benchmark::State& state) {
  Store s;
  const auto made = rounds(s);
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const InboundTransactionId id = s.begin();
    for (uint32_t subkey = 0; subkey < kSubkeys; ++subkey)
      if (!s.command(id, TransactCommandKind::Set, subkey, made[round][subkey])) state.SkipWithError("not staged");
    if (!s.command(id, TransactCommandKind::End)) state.SkipWithError("not ended");
    ++round;
    state.ResumeTiming();
    if (!s.command(id, TransactCommandKind::Commit)) state.SkipWithError("not committed");
  }
}
BENCHMARK(BM_InboundTransactionCommit16)->Unit(benchmark::kMicrosecond)->Iterations(kCommits);

void BM_DeferredBatch16(benchmark::State& state) {
  Store s;
  const auto made = rounds(s);
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<RecordSubkeyWrites> batch(1, RecordSubkeyWrites{RecordTableKey{s.key}, {}});
    for (uint32_t subkey = 0; subkey < kSubkeys; ++subkey)
      batch[0].writes.push_back(SubkeyWrite{subkey, std::make_shared<const RecordData>(made[round][subkey])});
    ++round;
    state.ResumeTiming();
    std::vector<RemoteRecordStore::RecordGuard> guards;
    guards.push_back(
        s.rt.block_on(s.store->record_lock_table().lock_record(s.key, RecordStoreLockPurpose::TransactCommit)));
    auto written = s.rt.block_on(
        s.store->set_subkeys_multiple_records_locked(std::move(batch), WatchChangeMode::mark_all(), true, guards));
    if (!written) state.SkipWithError(written.error().to_string().c_str());
  }
}
BENCHMARK(BM_DeferredBatch16)->Unit(benchmark::kMicrosecond)->Iterations(kCommits);

}  // namespace
}  // namespace lumerk
