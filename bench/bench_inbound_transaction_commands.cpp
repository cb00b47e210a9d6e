// The commands on another node's transaction against their primitives, in
// one run: a Set of a signed 1 KiB value (the dispatch, the record lock,
// the value's checks and the staging) against one bare signature
// verification of that value, aiming at most 1.3 times; and a Commit of 16
// staged 1 KiB subkeys (the dispatch, the record lock, the checks, the
// deferred batch with its watch marks and the removal) against the same
// deferred batch written under the record lock alone, aiming at most 1.2
// times. Compare medians over interleaved repetitions
// (--benchmark_repetitions=8 --benchmark_enable_random_interleaving=true).
//
// The store verifies a value on the CPU pool, never on a runtime thread, so
// a Set pays one hand-off to a pool thread and back. The same verification
// run as one pool job from a task on the runtime is measured beside the bare
// one: on a busy machine that hand-off alone can cost as much as the
// verification. The Sets and the pool jobs run in one task on the runtime.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "bench/remote_record_store_bench.h"
#include "bench/smoke.h"
#include "lumerk_core/storage_manager/schema_check.h"

namespace lumerk {
namespace bench_inbound_transaction_commands {

using namespace record_store_bench;

constexpr uint16_t kSubkeys = 16;

const InboundTransactionOrigin kOrigin =
    InboundTransactionOrigin::direct(NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, 7))));

// The remote store's record of 16 subkeys, and the commands on it from one
// origin.
struct Store : RemoteStore {
  Store() : RemoteStore("bench_inbound_transaction_commands", kSubkeys) {
    signer = *generate_member_id(*storage.crypto, owner());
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

  MemberId signer{kCryptoKindLMK0, BareMemberId(std::vector<uint8_t>(32))};
};

// A smoke run makes one iteration of each, and only the values it uses.
const std::size_t kSets = static_cast<std::size_t>(lumerk::bench::iterations(1000));

// Values for subkey 0 with rising numbers, made ahead.
std::vector<std::shared_ptr<const SignedValueData>> subkey0_values(Store& s) {
  std::vector<std::shared_ptr<const SignedValueData>> out;
  out.reserve(kSets);
  for (std::size_t i = 0; i < kSets; ++i) out.push_back(s.value(0, static_cast<ValueSeqNum>(i)));
  return out;
}

// The commands run one after another in one task on the runtime, as a
// handler runs them: no step pays for a hand-over to the runtime and back.
void BM_InboundTransactionSet1KiB(benchmark::State& state) {
  Store s;
  const auto made = subkey0_values(s);
  const InboundTransactionId id = s.begin();
  std::size_t next = 0;
  loop_on_runtime(state, s.rt, [&]() -> Awaitable<void> {
    auto setting = s.sm->inbound_transact_command(s.key, id, TransactCommandKind::Set, std::nullopt, 0,
                                                  made[next++ % made.size()], kOrigin);
    auto set = co_await std::move(setting);
    if (!s.valid(set)) state.SkipWithError("not staged");
  });
}
BENCHMARK(BM_InboundTransactionSet1KiB)->Unit(benchmark::kMicrosecond)->Iterations(static_cast<benchmark::IterationCount>(kSets));

void BM_BareVerify1KiB(benchmark::State& state) {
  Store s;
  const auto made = subkey0_values(s);
  const PublicKey owner = s.owner();
  std::size_t next = 0;
  for (auto _ : state) {
    const std::shared_ptr<const SignedValueData>& v = made[next++ % made.size()];
    const std::vector<uint8_t> message = SignedValueData::signature_message(v->value_data, owner, 0);
    const APIResult<bool> verified = (*s.cs)->verify(v->value_data.writer(), message, v->signature);
    if (!verified || !*verified) state.SkipWithError("not verified");
  }
}
BENCHMARK(BM_BareVerify1KiB)->Unit(benchmark::kMicrosecond)->Iterations(static_cast<benchmark::IterationCount>(kSets));

// The same verification as one CPU-pool job awaited in a task on the
// runtime, where the store runs it, the loop as the Set's.
void BM_PoolVerify1KiB(benchmark::State& state) {
  Store s;
  const auto made = subkey0_values(s);
  const PublicKey owner = s.owner();
  std::size_t next = 0;
  loop_on_runtime(state, s.rt, [&]() -> Awaitable<void> {
    std::shared_ptr<const SignedValueData> v = made[next++ % made.size()];
    auto verifying = s.cs->async_op([v, owner](const CryptoSystem& cs) {
      return cs.verify(v->value_data.writer(), SignedValueData::signature_message(v->value_data, owner, 0),
                       v->signature);
    });
    const APIResult<bool> verified = co_await std::move(verifying);
    if (!verified || !*verified) state.SkipWithError("not verified");
  });
}
BENCHMARK(BM_PoolVerify1KiB)->Unit(benchmark::kMicrosecond)->Iterations(static_cast<benchmark::IterationCount>(kSets));

const std::size_t kCommits = static_cast<std::size_t>(lumerk::bench::iterations(100));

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
BENCHMARK(BM_InboundTransactionCommit16)->Unit(benchmark::kMicrosecond)->Iterations(static_cast<benchmark::IterationCount>(kCommits));

// The record lock, then the deferred batch with it, in one task as the
// commit's are.
Awaitable<APIResult<void>> locked_batch(RemoteRecordStore store, OpaqueRecordKey key,
                                        std::vector<RecordSubkeyWrites> batch) {
  std::vector<RemoteRecordStore::RecordGuard> guards;
  auto locking = store.record_lock_table().lock_record(key, RecordStoreLockPurpose::TransactCommit);
  guards.push_back(co_await std::move(locking));
  auto writing = store.set_subkeys_multiple_records_locked(std::move(batch), WatchChangeMode::mark_all(), true, guards);
  co_return co_await std::move(writing);
}

// The same batch under the record lock alone. Untimed, each round first
// runs the same transaction as the commit's (begin, the 16 sets, end) and
// rolls it back, so the batch starts from the state the commit starts from.
void BM_DeferredBatch16(benchmark::State& state) {
  Store s;
  const auto made = rounds(s);
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const InboundTransactionId id = s.begin();
    for (uint32_t subkey = 0; subkey < kSubkeys; ++subkey)
      if (!s.command(id, TransactCommandKind::Set, subkey, made[round][subkey])) state.SkipWithError("not staged");
    if (!s.command(id, TransactCommandKind::End)) state.SkipWithError("not ended");
    if (!s.command(id, TransactCommandKind::Rollback)) state.SkipWithError("not rolled back");
    std::vector<RecordSubkeyWrites> batch(1, RecordSubkeyWrites{RecordTableKey{s.key}, {}});
    for (uint32_t subkey = 0; subkey < kSubkeys; ++subkey)
      batch[0].writes.push_back(SubkeyWrite{subkey, std::make_shared<const RecordData>(made[round][subkey])});
    ++round;
    state.ResumeTiming();
    APIResult<void> written = s.rt.block_on(locked_batch(*s.store, s.key, std::move(batch)));
    if (!written) state.SkipWithError(written.error().to_string().c_str());
  }
}
BENCHMARK(BM_DeferredBatch16)->Unit(benchmark::kMicrosecond)->Iterations(static_cast<benchmark::IterationCount>(kCommits));

}  // namespace bench_inbound_transaction_commands
}  // namespace lumerk
