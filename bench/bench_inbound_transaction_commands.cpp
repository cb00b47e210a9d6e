// The commands on another node's transaction against their primitives, in
// one run: a Set of a signed 1 KiB value (the dispatch, the record lock,
// the value's checks and the staging) against one bare signature
// verification of that value, aiming at most 1.3 times; and a Commit of 16
// staged 1 KiB subkeys (the dispatch, the record lock, the checks, the
// deferred batch with its watch marks and the removal) against the same
// deferred batch written under the record lock alone, aiming at most 1.2
// times. The two goals are read from BM_InboundTransactionSetOverBareVerify
// and BM_InboundTransactionCommitOverDeferredBatch, which time a batch of
// each side inside every iteration (which goes first swaps every
// iteration), so a change of the machine's speed falls on both alike; the
// sides alone stay for profiles.
//
// The store verifies a value on the CPU pool, never on a runtime thread, so
// a Set pays one hand-off to a pool thread and back. The same verification
// run as one pool job from a task on the runtime is measured beside the bare
// one: on a busy machine that hand-off alone can cost as much as the
// verification. The Sets and the pool jobs run in one task on the runtime.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "bench/alternating.h"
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

bool bare_verify(const Store& s, const PublicKey& owner, const SignedValueData& v) {
  const std::vector<uint8_t> message = SignedValueData::signature_message(v.value_data, owner, 0);
  const APIResult<bool> verified = (*s.cs)->verify(v.value_data.writer(), message, v.signature);
  return verified && *verified;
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
BENCHMARK(BM_InboundTransactionSet1KiB)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(static_cast<benchmark::IterationCount>(kSets));

void BM_BareVerify1KiB(benchmark::State& state) {
  Store s;
  const auto made = subkey0_values(s);
  const PublicKey owner = s.owner();
  std::size_t next = 0;
  for (auto _ : state) {
    if (!bare_verify(s, owner, *made[next++ % made.size()])) state.SkipWithError("not verified");
  }
}
BENCHMARK(BM_BareVerify1KiB)->Unit(benchmark::kMicrosecond)->Iterations(static_cast<benchmark::IterationCount>(kSets));

// Goal: a Set at most 1.3x the bare verification of its value, by wall
// time. Each iteration, in one task on the runtime, a batch of Sets of the
// next values and a batch of bare verifications of the same values, one
// right after the other; "ratio" is the median of the iterations' ratios.
constexpr int kSetBatch = 16;

void BM_InboundTransactionSetOverBareVerify(benchmark::State& state) {
  Store s;
  const auto made = subkey0_values(s);
  const PublicKey owner = s.owner();
  const InboundTransactionId id = s.begin();
  const int batch = static_cast<int>(std::min<std::size_t>(kSetBatch, made.size()));
  bench::AlternatingRatio ratio(bench::Timing::wall, batch);
  std::size_t next = 0;
  s.rt.block_on([](benchmark::State& st, Store& s, const std::vector<std::shared_ptr<const SignedValueData>>& made,
                   const PublicKey& owner, InboundTransactionId id, int batch, bench::AlternatingRatio& ratio,
                   std::size_t& next) -> Awaitable<void> {
    for (auto _ : st) {
      const std::size_t from = next;
      next += static_cast<std::size_t>(batch);
      const auto value = [&](int i) { return made[(from + static_cast<std::size_t>(i)) % made.size()]; };
      const auto verifies = [&] {
        const double t0 = ratio.now_us();
        for (int i = 0; i < batch; ++i)
          if (!bare_verify(s, owner, *value(i))) st.SkipWithError("not verified");
        return ratio.now_us() - t0;
      };
      const bool verifies_first = ratio.baseline_first();
      double verify_us = verifies_first ? verifies() : 0;
      const double t0 = ratio.now_us();
      for (int i = 0; i < batch; ++i) {
        auto setting =
            s.sm->inbound_transact_command(s.key, id, TransactCommandKind::Set, std::nullopt, 0, value(i), kOrigin);
        auto set = co_await std::move(setting);
        if (!s.valid(set)) st.SkipWithError("not staged");
      }
      const double set_us = ratio.now_us() - t0;
      if (!verifies_first) verify_us = verifies();
      ratio.record(set_us, verify_us);
    }
  }(state, s, made, owner, id, batch, ratio, next));
  ratio.report(state, "set", "bare_verify");
}
BENCHMARK(BM_InboundTransactionSetOverBareVerify)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(static_cast<benchmark::IterationCount>(std::max<std::size_t>(1, kSets / kSetBatch)));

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
std::vector<std::vector<std::shared_ptr<const SignedValueData>>> rounds(Store& s, std::size_t count = kCommits) {
  std::vector<std::vector<std::shared_ptr<const SignedValueData>>> out(count);
  for (std::size_t r = 0; r < count; ++r)
    for (uint32_t subkey = 0; subkey < kSubkeys; ++subkey)
      out[r].push_back(s.value(subkey, static_cast<ValueSeqNum>(r)));
  return out;
}

// A transaction of the 16 values staged and ended, ready to commit
// (untimed in every benchmark below).
InboundTransactionId staged_transaction(Store& s, benchmark::State& state,
                                        const std::vector<std::shared_ptr<const SignedValueData>>& values) {
  const InboundTransactionId id = s.begin();
  for (uint32_t subkey = 0; subkey < kSubkeys; ++subkey)
    if (!s.command(id, TransactCommandKind::Set, subkey, values[subkey])) state.SkipWithError("not staged");
  if (!s.command(id, TransactCommandKind::End)) state.SkipWithError("not ended");
  return id;
}

void BM_InboundTransactionCommit16(benchmark::State& state) {
  Store s;
  const auto made = rounds(s);
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const InboundTransactionId id = staged_transaction(s, state, made[round++]);
    state.ResumeTiming();
    if (!s.command(id, TransactCommandKind::Commit)) state.SkipWithError("not committed");
  }
}
BENCHMARK(BM_InboundTransactionCommit16)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(static_cast<benchmark::IterationCount>(kCommits));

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

// The 16 values as one deferred batch, after the same transaction as the
// commit's (begin, the 16 sets, end) was staged and rolled back, so the
// batch starts from the state the commit starts from.
std::vector<RecordSubkeyWrites> rolled_back_batch(Store& s, benchmark::State& state,
                                                  const std::vector<std::shared_ptr<const SignedValueData>>& values) {
  const InboundTransactionId id = staged_transaction(s, state, values);
  if (!s.command(id, TransactCommandKind::Rollback)) state.SkipWithError("not rolled back");
  std::vector<RecordSubkeyWrites> batch(1, RecordSubkeyWrites{RecordTableKey{s.key}, {}});
  for (uint32_t subkey = 0; subkey < kSubkeys; ++subkey)
    batch[0].writes.push_back(SubkeyWrite{subkey, std::make_shared<const RecordData>(values[subkey])});
  return batch;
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
    std::vector<RecordSubkeyWrites> batch = rolled_back_batch(s, state, made[round++]);
    state.ResumeTiming();
    APIResult<void> written = s.rt.block_on(locked_batch(*s.store, s.key, std::move(batch)));
    if (!written) state.SkipWithError(written.error().to_string().c_str());
  }
}
BENCHMARK(BM_DeferredBatch16)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(static_cast<benchmark::IterationCount>(kCommits));

// Goal: a Commit of 16 at most 1.2x the deferred batch under the record
// lock alone, by wall time. Each iteration commits one round and writes
// the next round's batch (each prepared untimed as above), which goes first
// swapping every iteration; "ratio" is the median of the iterations'
// ratios.
void BM_InboundTransactionCommitOverDeferredBatch(benchmark::State& state) {
  Store s;
  const auto made = rounds(s, 2 * kCommits);
  std::size_t round = 0;
  bench::AlternatingRatio ratio(bench::Timing::wall, 1);
  for (auto _ : state) {
    const auto commit = [&] {
      const InboundTransactionId id = staged_transaction(s, state, made[round++]);
      const double t0 = ratio.now_us();
      if (!s.command(id, TransactCommandKind::Commit)) state.SkipWithError("not committed");
      return ratio.now_us() - t0;
    };
    const auto deferred = [&] {
      std::vector<RecordSubkeyWrites> batch = rolled_back_batch(s, state, made[round++]);
      const double t0 = ratio.now_us();
      APIResult<void> written = s.rt.block_on(locked_batch(*s.store, s.key, std::move(batch)));
      const double us = ratio.now_us() - t0;
      if (!written) state.SkipWithError(written.error().to_string().c_str());
      return us;
    };
    if (ratio.baseline_first()) {
      const double batch_us = deferred();
      ratio.record(commit(), batch_us);
    } else {
      const double commit_us = commit();
      ratio.record(commit_us, deferred());
    }
  }
  ratio.report(state, "commit", "deferred_batch");
}
BENCHMARK(BM_InboundTransactionCommitOverDeferredBatch)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(static_cast<benchmark::IterationCount>(kCommits));

}  // namespace bench_inbound_transaction_commands
}  // namespace lumerk
