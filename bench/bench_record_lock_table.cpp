// An uncontended subkey lock of the record lock table and its release,
// against the three owned acquisitions it makes (lifetime lock shared,
// transaction lock shared, the subkey's mutex) made directly on the locks of
// the same entry, in the same run. The lock adds two look-ups with their
// sweeps, two short bookkeeping sections and a duration recorder; the target
// is at most twice the direct cost while the record is in use. A lock of a
// record nobody else uses also builds and frees its entry every time.
#include <benchmark/benchmark.h>

#include <boost/asio/detached.hpp>

#include <chrono>
#include <boost/asio/io_context.hpp>

#include "bench/pinned_cpu.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/storage_manager/record_lock_table/record_lock_table.h"

namespace lumerk {
namespace bench_record_lock_table {

const bench_pinned::Pinned pinned;

LumerkComponentRegistry bench_registry() {
  LumerkConfig config;
  config.program_name = "bench";
  return LumerkComponentRegistry::create(
      LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                           std::make_shared<const LumerkConfig>(std::move(config))});
}

OpaqueRecordKey bench_key() {
  return OpaqueRecordKey(kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32, 7)));
}

struct Setup {
  LumerkComponentRegistry registry = bench_registry();
  StorageManagerRecordLockTable table{registry};
  OpaqueRecordKey key = bench_key();
  // Other records in use, so that the table's sweep has a map to walk.
  std::vector<std::shared_ptr<StorageManagerRecordLockTable::Lock>> others;
  Setup() {
    for (uint8_t i = 0; i < 16; ++i)
      others.push_back(table.lock_entry_for(
          OpaqueRecordKey(kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32, i + 100)))));
  }
};

Awaitable<void> lock_subkey_loop(Setup* s, benchmark::State* state) {
  for (auto _ : *state) {
    auto guard = co_await s->table.lock_subkey(s->key, 3, StorageManagerSubkeyLockPurpose::Set);
    benchmark::DoNotOptimize(guard.subkey());
  }
}

// The record's entry and the subkey's mutex stay in use beside the lock (a
// record being worked on), as the direct acquisitions below find them.
void BM_LockSubkeyUncontended(benchmark::State& state) {
  asio::io_context io(1);
  Setup s;
  auto entry = s.table.lock_entry_for(s.key);
  auto subkey = entry->subkey_lock_for(3);
  asio::co_spawn(io, lock_subkey_loop(&s, &state), asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockSubkeyUncontended);

// Nothing else uses the record: each lock makes its entry and the subkey's
// mutex afresh, and each release lets them go.
void BM_LockSubkeyOfARecordNotInUse(benchmark::State& state) {
  asio::io_context io(1);
  Setup s;
  asio::co_spawn(io, lock_subkey_loop(&s, &state), asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockSubkeyOfARecordNotInUse);

Awaitable<void> direct_loop(Setup* s, benchmark::State* state) {
  auto entry = s->table.lock_entry_for(s->key);
  auto subkey = entry->subkey_lock_for(3);
  for (auto _ : *state) {
    auto lifetime = co_await entry->lifetime_lock().read_owned();
    auto transaction = co_await entry->transaction_lock().read_owned();
    auto held = co_await subkey->lock_owned();
    benchmark::DoNotOptimize(&held);
  }
}

void BM_ThreeOwnedAcquisitionsDirectly(benchmark::State& state) {
  asio::io_context io(1);
  Setup s;
  asio::co_spawn(io, direct_loop(&s, &state), asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreeOwnedAcquisitionsDirectly);

// Both loops in alternating rounds of one run, so that a shared machine's
// changing speed weighs on both alike; "ratio" is the lock's time over the
// direct acquisitions' time.
Awaitable<void> alternating_loop(Setup* s, benchmark::State* state, double* lock_ns, double* direct_ns) {
  constexpr int kRound = 2'000;
  auto entry = s->table.lock_entry_for(s->key);
  auto subkey = entry->subkey_lock_for(3);
  using Clock = std::chrono::steady_clock;
  for (auto _ : *state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kRound; ++i) {
      auto guard = co_await s->table.lock_subkey(s->key, 3, StorageManagerSubkeyLockPurpose::Set);
      benchmark::DoNotOptimize(guard.subkey());
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kRound; ++i) {
      auto lifetime = co_await entry->lifetime_lock().read_owned();
      auto transaction = co_await entry->transaction_lock().read_owned();
      auto held = co_await subkey->lock_owned();
      benchmark::DoNotOptimize(&held);
    }
    const auto t2 = Clock::now();
    *lock_ns += std::chrono::duration<double, std::nano>(t1 - t0).count() / kRound;
    *direct_ns += std::chrono::duration<double, std::nano>(t2 - t1).count() / kRound;
  }
}

void BM_LockSubkeyOverDirectAcquisitions(benchmark::State& state) {
  asio::io_context io(1);
  Setup s;
  double lock_ns = 0, direct_ns = 0;
  asio::co_spawn(io, alternating_loop(&s, &state, &lock_ns, &direct_ns), asio::detached);
  io.run();
  const double rounds = static_cast<double>(state.iterations());
  state.counters["lock_ns"] = lock_ns / rounds;
  state.counters["direct_ns"] = direct_ns / rounds;
  state.counters["ratio"] = lock_ns / direct_ns;
}
BENCHMARK(BM_LockSubkeyOverDirectAcquisitions);

}  // namespace bench_record_lock_table
}  // namespace lumerk
